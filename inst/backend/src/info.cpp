// Facts about a model and a context as key and value strings, for the
// package's print methods: what the engine actually uses, which can differ
// from what was asked for (the engine rounds the context size up, clamps the
// batch to the context ...).
#include "common.hpp"

#include <algorithm>
#include <utility>

using namespace tmb;

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Hands the pairs out as two malloc'd string arrays released with
// tormaven_free_string_array.
int32_t hand_out_pairs(const pairs& facts, char*** keys_out, char*** values_out,
                       int32_t* count_out, const char** err) {
    const auto n = static_cast<int32_t>(facts.size());
    auto** keys = static_cast<char**>(std::calloc(facts.size(), sizeof(char*)));
    auto** vals = static_cast<char**>(std::calloc(facts.size(), sizeof(char*)));
    bool ok = keys && vals;
    for (int32_t i = 0; ok && i < n; ++i) {
        keys[i] = dup_string(facts[i].first);
        vals[i] = dup_string(facts[i].second);
        ok = keys[i] && vals[i];
    }
    if (!ok) {
        if (keys) tormaven_free_string_array(keys, n);
        if (vals) tormaven_free_string_array(vals, n);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    *keys_out = keys;
    *values_out = vals;
    *count_out = n;
    return OK;
}

bool null_outputs(char*** keys_out, char*** values_out, int32_t* count_out) {
    if (!keys_out || !values_out || !count_out) return true;
    *keys_out = nullptr;
    *values_out = nullptr;
    *count_out = 0;
    return false;
}

std::string model_text(int32_t (*read)(const llama_model*, char*, size_t), const llama_model* m) {
    char buf[256];
    int32_t n = read(m, buf, sizeof(buf));
    if (n < 0) return std::string();
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

std::string meta_text(const llama_model* m, const char* key) {
    char buf[256];
    int32_t n = llama_model_meta_val_str(m, key, buf, sizeof(buf));
    if (n < 0) return std::string();
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_model_info(void* model, char*** keys_out, char*** values_out,
                                        int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    if (null_outputs(keys_out, values_out, count_out))
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    const llama_model* lm = m->model;
    pairs facts = {
        {"path", m->path},
        {"architecture", meta_text(lm, "general.architecture")},
        {"description", model_text(llama_model_desc, lm)},
        {"size_bytes", std::to_string(llama_model_size(lm))},
        {"n_params", std::to_string(llama_model_n_params(lm))},
        {"n_vocab", std::to_string(m->n_vocab)},
        {"n_ctx_train", std::to_string(llama_model_n_ctx_train(lm))},
        {"n_embd", std::to_string(llama_model_n_embd(lm))},
        {"n_layer", std::to_string(llama_model_n_layer(lm))},
        {"n_head", std::to_string(llama_model_n_head(lm))},
    };
    return hand_out_pairs(facts, keys_out, values_out, count_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_context_info(void* context, char*** keys_out, char*** values_out,
                                          int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    if (null_outputs(keys_out, values_out, count_out))
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    Context* c = as_context(context);
    if (!c || !c->ctx) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    pairs facts = {
        {"n_ctx", std::to_string(llama_n_ctx(c->ctx))},
        {"n_batch", std::to_string(llama_n_batch(c->ctx))},
        {"n_ubatch", std::to_string(llama_n_ubatch(c->ctx))},
        {"n_seq_max", std::to_string(llama_n_seq_max(c->ctx))},
        {"n_threads", std::to_string(llama_n_threads(c->ctx))},
        {"n_threads_batch", std::to_string(llama_n_threads_batch(c->ctx))},
    };
    return hand_out_pairs(facts, keys_out, values_out, count_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
