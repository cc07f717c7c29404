// Facts about a model and a context as key and value strings, for the
// package's print methods: what the engine actually uses, which can differ
// from what was asked for (the engine rounds the context size up, clamps the
// batch to the context ...).
#include "common.hpp"

#include <algorithm>

using namespace tmb;

namespace {

// The text an engine function writes into a buffer (cut at 255 bytes);
// empty when it fails.
template <typename Read>
std::string engine_text(Read read) {
    char buf[256];
    int32_t n = read(buf, sizeof(buf));
    if (n < 0) return std::string();
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

// The pooling the model file declares, by name ("" when none).
std::string declared_pooling(const llama_model* lm) {
    const std::string arch = engine_text([&](char* buf, size_t size) {
        return llama_model_meta_val_str(lm, "general.architecture", buf, size);
    });
    const std::string value = engine_text([&](char* buf, size_t size) {
        return llama_model_meta_val_str(lm, (arch + ".pooling_type").c_str(), buf, size);
    });
    static const char* const names[] = {"none", "mean", "cls", "last", "rank"};
    for (int i = 0; i < 5; ++i)
        if (value == std::to_string(i)) return names[i];
    return "";
}

// LoRA adapters, one a line: scale, a tab, the path.
std::string lora_lines(const std::vector<LoraUse>& adapters) {
    std::string s;
    for (const LoraUse& l : adapters) s += (s.empty() ? "" : "\n") + scale_text(l.scale) + "\t" + l.path;
    return s;
}

string_pairs model_facts(Model* m) {
    const llama_model* lm = m->model;
    return {
        {"path", m->path},
        {"architecture", engine_text([&](char* buf, size_t size) {
             return llama_model_meta_val_str(lm, "general.architecture", buf, size);
         })},
        {"description", engine_text([&](char* buf, size_t size) { return llama_model_desc(lm, buf, size); })},
        {"size_bytes", std::to_string(llama_model_size(lm))},
        {"n_params", std::to_string(llama_model_n_params(lm))},
        {"n_vocab", std::to_string(m->n_vocab)},
        {"n_ctx_train", std::to_string(llama_model_n_ctx_train(lm))},
        {"n_embd", std::to_string(llama_model_n_embd(lm))},
        {"n_layer", std::to_string(llama_model_n_layer(lm))},
        {"n_head", std::to_string(llama_model_n_head(lm))},
        {"pooling", declared_pooling(lm)},
        {"lora", lora_lines(m->lora_defaults)},
        {"trained", m->trained ? "true" : "false"},
    };
}

// A context handle whose engine context is still there.
Context* live_context(void* p) {
    Context* c = as_context(p);
    return c && c->ctx ? c : nullptr;
}

// The tokens whose keys and values the context's cache holds, all sequences.
size_t cached_tokens(const Context* c) {
    size_t n = 0;
    for (const CachedSeq& cs : c->cached) n += cs.tokens.size();
    return n;
}

string_pairs context_facts(Context* c) {
    return {
        {"n_ctx", std::to_string(llama_n_ctx(c->ctx))},
        {"n_batch", std::to_string(llama_n_batch(c->ctx))},
        {"n_ubatch", std::to_string(llama_n_ubatch(c->ctx))},
        {"n_seq_max", std::to_string(llama_n_seq_max(c->ctx))},
        {"n_threads", std::to_string(llama_n_threads(c->ctx))},
        {"n_threads_batch", std::to_string(llama_n_threads_batch(c->ctx))},
        {"lora", lora_lines(c->lora)},
        {"cached_tokens", std::to_string(cached_tokens(c))},
    };
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_model_info(void* model, char*** keys_out, char*** values_out,
                                        int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    return pair_query<Model>(model, as_model, "model handle is NULL or invalid", keys_out, values_out,
                             count_out, err, model_facts);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_context_info(void* context, char*** keys_out, char*** values_out,
                                          int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    return pair_query<Context>(context, live_context, "context handle is NULL or invalid", keys_out,
                               values_out, count_out, err, context_facts);
    TM_GUARD_END(err)
}

}  // extern "C"
