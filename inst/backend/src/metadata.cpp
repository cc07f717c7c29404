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
    // Captured in one pass over the header when the model was loaded (the
    // engine's by-index lookups walk its map from the start each time).
    const auto& meta = m->metadata;
    const int32_t n = static_cast<int32_t>(meta.size());
    if (n <= 0) return OK;
    auto** keys = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    auto** vals = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    if (!keys || !vals) {
        std::free(keys);
        std::free(vals);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    for (int32_t i = 0; i < n; ++i) {
        keys[i] = dup_string(meta[static_cast<size_t>(i)].first);
        vals[i] = dup_string(meta[static_cast<size_t>(i)].second);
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
