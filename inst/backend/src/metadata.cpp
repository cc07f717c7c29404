// A model's metadata as key and value strings.
#include "common.hpp"

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_model_metadata(void* model, char*** keys_out, char*** values_out,
                                            int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    if (!keys_out || !values_out || !count_out)
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    *keys_out = nullptr;
    *values_out = nullptr;
    *count_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    const int32_t n = llama_model_meta_count(m->model);
    if (n <= 0) return OK;
    auto read = [](int32_t (*fn)(const llama_model*, int32_t, char*, size_t),
                   const llama_model* lm, int32_t i) -> std::string {
        std::string buf(256, '\0');
        int32_t len = fn(lm, i, &buf[0], buf.size());
        if (len < 0) return std::string();
        if (static_cast<size_t>(len) >= buf.size()) {
            buf.assign(static_cast<size_t>(len) + 1, '\0');
            len = fn(lm, i, &buf[0], buf.size());
            if (len < 0) return std::string();
        }
        buf.resize(static_cast<size_t>(len));
        return buf;
    };
    auto** keys = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    auto** vals = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    if (!keys || !vals) {
        std::free(keys);
        std::free(vals);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    for (int32_t i = 0; i < n; ++i) {
        keys[i] = dup_string(read(llama_model_meta_key_by_index, m->model, i));
        vals[i] = dup_string(read(llama_model_meta_val_str_by_index, m->model, i));
        if (!keys[i] || !vals[i]) {
            tormaven_free_string_array(keys, n);
            tormaven_free_string_array(vals, n);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    *keys_out = keys;
    *values_out = vals;
    *count_out = n;
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
