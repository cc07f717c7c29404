// Models and contexts: loading a model file (with or without a memory
// check first), creating an inference context, releasing both.
#include "common.hpp"

#include <cstdio>
#include <new>

using namespace tmb;

static std::string mib(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    return buf;
}

extern "C" {

tormaven_error_code tormaven_model_load(const char* path, int32_t n_gpu_layers,
                                        bool use_mmap, bool use_mlock,
                                        void** model_out, const char** err) {
    TM_GUARD_BEGIN
    if (!model_out) return fail(err, ERR_ARGUMENT, "model_out is NULL");
    *model_out = nullptr;
    int32_t rc = check_model_file(path, err);
    if (rc != OK) return rc;
    rc = ensure_backend(err);
    if (rc != OK) return rc;

    llama_model_params mp = llama_model_default_params();
    if (n_gpu_layers >= 0) mp.n_gpu_layers = n_gpu_layers;
    mp.load_mode = use_mmap ? (use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP)
                            : (use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE);
    take_engine_error();
    llama_model* lm = llama_model_load_from_file(path, mp);
    if (!lm) {
        return fail(err, ERR_MODEL,
                    with_engine_error(std::string("failed to load model from '") + path +
                                      "': the file is corrupt, truncated or of an unsupported kind"));
    }
    auto* m = new (std::nothrow) Model();
    if (!m) {
        llama_model_free(lm);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    m->model = lm;
    m->vocab = llama_model_get_vocab(lm);
    m->n_vocab = llama_vocab_n_tokens(m->vocab);
    m->path = path;
    *model_out = m;
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_model_load_safe(const char* path, int32_t n_gpu_layers,
                                             bool use_mmap, bool use_mlock,
                                             bool check_memory, int32_t reserve_mb,
                                             void** model_out, const char** err) {
    TM_GUARD_BEGIN
    if (!model_out) return fail(err, ERR_ARGUMENT, "model_out is NULL");
    *model_out = nullptr;
    if (check_memory) {
        int32_t rc = check_model_file(path, err);
        if (rc != OK) return rc;
        const char* est_err = nullptr;
        uint64_t need = tormaven_estimate_model_memory(path, &est_err);
        if (need == 0)
            return fail(err, ERR_MODEL, est_err ? std::string(est_err) : "memory estimate failed");
        uint64_t reserve = reserve_mb > 0 ? static_cast<uint64_t>(reserve_mb) << 20 : 0;
        bool ok = false;
        uint64_t avail = mem_available_bytes(ok);
        if (!ok)
            return fail(err, ERR_MEMORY, memory_unreadable());
        if (need + reserve > avail) {
            return fail(err, ERR_MEMORY,
                        "not enough memory to load '" + std::string(path) +
                            "': the model needs about " + mib(need) + " plus a reserve of " +
                            mib(reserve) + " (" + mib(need + reserve) +
                            " in all), but only " + mib(avail) + " is available");
        }
    }
    return tormaven_model_load(path, n_gpu_layers, use_mmap, use_mlock, model_out, err);
    TM_GUARD_END(err)
}

void tormaven_model_free(void* model) {
    Model* m = as_model(model);
    if (m) model_release(m);
}

tormaven_error_code tormaven_context_create(void* model, int32_t n_ctx, int32_t n_batch,
                                            int32_t n_threads, int32_t n_seq_max,
                                            void** context_out, const char** err) {
    TM_GUARD_BEGIN
    if (!context_out) return fail(err, ERR_ARGUMENT, "context_out is NULL");
    *context_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(n_ctx > 0 ? n_ctx : default_n_ctx(llama_model_n_ctx_train(m->model)));
    cp.n_batch = static_cast<uint32_t>(n_batch > 0 ? n_batch : 512);
    cp.n_ubatch = cp.n_batch;
    int32_t threads = n_threads > 0 ? n_threads : default_threads();
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.n_seq_max = static_cast<uint32_t>(n_seq_max > 0 ? n_seq_max : 8);
    // One KV buffer shared by all sequences: a single generation may use the
    // whole context, and parallel generation packs several sequences into it.
    cp.kv_unified = true;
    cp.no_perf = true;

    take_engine_error();
    llama_context* lc = llama_init_from_model(m->model, cp);
    if (!lc) {
        return fail(err, ERR_CONTEXT,
                    with_engine_error("failed to create a context (n_ctx " +
                                      std::to_string(cp.n_ctx) + ", n_batch " +
                                      std::to_string(cp.n_batch) + ", n_seq_max " +
                                      std::to_string(cp.n_seq_max) + ")"));
    }
    auto* c = new (std::nothrow) Context();
    if (!c) {
        llama_free(lc);
        return fail(err, ERR_MEMORY, "out of memory");
    }
    c->owner = m;
    c->ctx = lc;
    c->n_ctx = static_cast<int32_t>(llama_n_ctx(lc));
    c->n_batch = static_cast<int32_t>(llama_n_batch(lc));
    c->n_seq_max = static_cast<int32_t>(llama_n_seq_max(lc));
    threads_attach(c, threads, n_threads <= 0);
    m->refs.fetch_add(1);
    *context_out = c;
    return OK;
    TM_GUARD_END(err)
}

void tormaven_context_free(void* context) {
    Context* c = as_context(context);
    if (!c) return;
    llama_free(c->ctx);
    threads_release(c);
    Model* m = c->owner;
    c->magic = 0;
    delete c;
    model_release(m);
}

}  // extern "C"
