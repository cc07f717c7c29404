// Models and contexts: loading a model file (with or without a memory
// check first), creating an inference context, releasing both.
#include "common.hpp"
#include "gguf_check.hpp"
#include "model_file.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

using namespace tmb;

static std::string mib(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    return buf;
}

// Context limits: positions are 32-bit, and the engine handles at most 256
// sequences in one context (LLAMA_MAX_SEQ) and at most 512 threads.
static constexpr int64_t CONTEXT_MAX_TOKENS = int64_t(1) << 30;
static constexpr int64_t MAX_SEQ = 256;
static constexpr int64_t MIN_BATCH = 1;
static constexpr int32_t MAX_THREADS = 512;

// Bytes a context is expected to take: the f16 K and V cache of every layer
// for every cell, the logits of one micro-batch and of every sequence, and
// a fixed allowance for the compute graph. Saturating arithmetic.
static uint64_t context_bytes(const llama_model* lm, uint64_t cells, uint64_t n_ubatch, uint64_t n_seq) {
    const uint64_t n_layer = static_cast<uint64_t>(std::max(0, llama_model_n_layer(lm)));
    const uint64_t n_embd = static_cast<uint64_t>(std::max(0, llama_model_n_embd(lm)));
    const uint64_t n_head = static_cast<uint64_t>(std::max(1, llama_model_n_head(lm)));
    const uint64_t n_head_kv = static_cast<uint64_t>(std::max(0, llama_model_n_head_kv(lm)));
    const uint64_t n_vocab = static_cast<uint64_t>(
        std::max(0, llama_vocab_n_tokens(llama_model_get_vocab(lm))));
    const uint64_t kv_row = sat_mul(n_embd / n_head, n_head_kv);           // per layer and cell
    uint64_t kv = sat_mul(sat_mul(sat_mul(n_layer, cells), kv_row), 4);  // K + V, 2 bytes each
    uint64_t logits = sat_mul(sat_add(n_ubatch, n_seq), sat_mul(n_vocab, 4));
    uint64_t acts = sat_mul(sat_mul(n_ubatch, n_embd), 64);
    return sat_add(sat_add(kv, logits), sat_add(acts, 16ull << 20));
}

namespace tmb {

int32_t check_context_memory(const Model* m, const llama_context_params& cp, const std::string& what,
                             const char** err) {
    // The engine rounds the context up to a multiple of 256 cells.
    const uint64_t cells = (uint64_t{cp.n_ctx} + 255) / 256 * 256;
    const uint64_t need = context_bytes(m->model, cells, cp.n_ubatch, cp.n_seq_max);
    bool have_avail = false;
    const uint64_t avail = mem_available_bytes(have_avail);
    if (have_avail && need > avail) {
        return fail(err, ERR_MEMORY,
                    "not enough memory to create " + what + " of " + std::to_string(cells) +
                        " tokens: its cache and buffers need about " + mib(need) + ", but only " +
                        mib(avail) + " is available");
    }
    return OK;
}

int32_t init_engine_context(const Model* m, llama_context_params& cp, const std::string& what, llama_context*& out,
                            const char** err) {
    out = nullptr;
    // Lets a stop request end a long batch between graph nodes.
    cp.abort_callback = engine_abort_callback;
    cp.abort_callback_data = nullptr;
    take_engine_error();
    take_engine_abort();
    rpc_forget_failures();
    llama_context* lc = nullptr;
    {
        CatchEngineAborts scope;
        lc = llama_init_from_model(m->model, cp);
    }
    std::string rpc_why;
    if (rpc_exchange_failed(rpc_why)) {
        if (lc) llama_free(lc);
        return fail(err, ERR_NETWORK, "failed to create " + what + ": " + rpc_why);
    }
    if (!lc) {
        std::string msg = "failed to create " + what + " (n_ctx " + std::to_string(cp.n_ctx) + ", n_batch " +
                          std::to_string(cp.n_batch) + ", n_seq_max " + std::to_string(cp.n_seq_max) + ")";
        std::string a = take_engine_abort();
        if (!a.empty()) {
            take_engine_error();
            return fail(err, ERR_CONTEXT, msg + ": the engine rejected the model: " + a);
        }
        return fail(err, ERR_CONTEXT, with_engine_error(msg));
    }
    out = lc;
    return OK;
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_model_load(const char* path, int32_t n_gpu_layers,
                                        bool use_mmap, bool use_mlock,
                                        void** model_out, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!model_out) return fail(err, ERR_ARGUMENT, "model_out is NULL");
    *model_out = nullptr;
    int32_t rc = check_model_file(path, err);
    if (rc != OK) return rc;
    rc = ensure_backend(err);
    if (rc != OK) return rc;

    // The header is read and checked first: the engine's loader would
    // spend minutes or gigabytes on absurd counts and asserts on values it
    // does not expect.
    GgufHeader header;
    std::string why;
    std::string refused;
    if (!read_gguf_header(path, header, why))
        refused = std::string("failed to load model from '") + path +
                  "': the file is corrupt, truncated or of an unsupported kind (it " + why + ")";
    else if (!check_model_header(header, why))
        refused = std::string("the model file '") + path + "' " + why;
    if (!refused.empty()) {
        log_error_line(refused);
        return fail(err, ERR_MODEL, refused);
    }

    auto m = std::make_unique<Model>();
    m->path = path;
    m->metadata = header_metadata(header);
    m->text_metadata = header_text_metadata(header);
    m->quantized = first_quantized_tensor(header);
    if (use_mmap) record_file_identity(m.get());

    llama_model_params mp = llama_model_default_params();
    if (n_gpu_layers >= 0) mp.n_gpu_layers = n_gpu_layers;
    mp.load_mode = use_mmap ? (use_mlock ? LLAMA_LOAD_MODE_MMAP_MLOCK : LLAMA_LOAD_MODE_MMAP)
                            : (use_mlock ? LLAMA_LOAD_MODE_MLOCK : LLAMA_LOAD_MODE_NONE);
    // The loader reports progress per tensor; a stop request cancels it.
    mp.progress_callback = engine_progress_callback;
    mp.progress_callback_user_data = nullptr;
    // With RPC servers in use, the model's offloaded layers go to them (and
    // to any local GPU).
    std::vector<ggml_backend_dev_t> devices = model_devices_for_load();
    if (!devices.empty()) mp.devices = devices.data();
    take_engine_error();
    take_engine_abort();
    rpc_forget_failures();
    std::string load_log;
    llama_model* lm = nullptr;
    {
        CatchEngineAborts scope;
        LogCapture capture(load_log);
        lm = llama_model_load_from_file(path, mp);
    }
    std::string rpc_why;
    if (rpc_exchange_failed(rpc_why)) {
        if (lm) llama_model_free(lm);
        return fail(err, ERR_NETWORK, "failed to load model from '" + std::string(path) + "': " + rpc_why);
    }
    if (!lm && interrupt_requested()) return interrupted(err);
    if (!lm) {
        // An assertion inside the loader was caught there (it is a
        // std::exception) and the loader released what it had made.
        std::string abort_msg = take_engine_abort();
        if (!abort_msg.empty()) {
            take_engine_error();
            return fail(err, ERR_MODEL, std::string("failed to load model from '") + path +
                                            "': the engine rejected the model: " + abort_msg);
        }
        return fail(err, ERR_MODEL,
                    with_engine_error(std::string("failed to load model from '") + path +
                                      "': the file is corrupt, truncated or of an unsupported kind"));
    }
    m->model = lm;
    m->vocab = llama_model_get_vocab(lm);
    m->n_vocab = llama_vocab_n_tokens(m->vocab);
    m->placement = placement_from_log(load_log);
    m->loaded_by = platform::process_id();
    // One line per device; the engine's CPU buffers are named CPU, CPU_REPACK, ...
    for (size_t at = 0; at < m->placement.size();) {
        if (m->placement.compare(at, 3, "CPU") != 0) m->memory_only = false;
        const size_t end = m->placement.find('\n', at);
        at = end == std::string::npos ? m->placement.size() : end + 1;
    }
    *model_out = m.release();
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
        if (sat_add(need, reserve) > avail) {
            return fail(err, ERR_MEMORY,
                        "not enough memory to load '" + std::string(path) +
                            "': the model needs about " + mib(need) + " plus a reserve of " +
                            mib(reserve) + " (" + mib(sat_add(need, reserve)) +
                            " in all), but only " + mib(avail) + " is available");
        }
    }
    return tormaven_model_load(path, n_gpu_layers, use_mmap, use_mlock, model_out, err);
    TM_GUARD_END(err)
}

void tormaven_model_free(void* model) {
    Model* m = as_model(model);
    if (m) model_release(m);
    // Releasing a model whose RPC server is gone fails quietly; that is not
    // a failure of the next call.
    rpc_forget_failures();
}

tormaven_error_code tormaven_context_create(void* model, int32_t n_ctx, int32_t n_batch,
                                            int32_t n_threads, int32_t n_seq_max,
                                            void** context_out, const char** err) {
    TM_GUARD_BEGIN
    if (!context_out) return fail(err, ERR_ARGUMENT, "context_out is NULL");
    *context_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (std::string why; !model_usable(m, why)) return fail(err, ERR_MODEL, why);

    // Sizes are brought into what the engine supports before it sees them:
    // it asserts, or spins, on some combinations instead of refusing them.
    const int64_t ctx_req = n_ctx > 0 ? n_ctx : default_n_ctx(llama_model_n_ctx_train(m->model));
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(ctx_req);
    // A batch never holds more tokens than the context; the engine's
    // micro-batch (which sizes the compute buffers) stays at 512 at most.
    const int64_t batch_req = n_batch > 0 ? n_batch : 512;
    cp.n_batch = static_cast<uint32_t>(std::max<int64_t>(MIN_BATCH, std::min<int64_t>(batch_req, ctx_req)));
    cp.n_ubatch = std::min<uint32_t>(cp.n_batch, 512);
    // An explicit count is kept within the machine's hardware threads (and
    // the engine's limit of 512, beyond which it asserts): more threads than
    // cores only make the engine's spinning workers wait on each other
    // (1000 threads on 2 cores never finish).
    const int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
    const int32_t max_threads = std::min(MAX_THREADS, std::max({1, hw, default_threads()}));
    int32_t threads = n_threads > 0 ? std::min(n_threads, max_threads) : default_threads();
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    // Each sequence decoded together needs a row of the batch and a cell of
    // the context; the engine supports at most 256.
    int64_t seq = n_seq_max > 0 ? n_seq_max : 8;
    seq = std::min<int64_t>({seq, MAX_SEQ, static_cast<int64_t>(cp.n_batch), ctx_req});
    cp.n_seq_max = static_cast<uint32_t>(std::max<int64_t>(1, seq));
    // One KV buffer shared by all sequences: a single generation may use the
    // whole context, and parallel generation packs several sequences into it.
    cp.kv_unified = true;
    cp.no_perf = true;

    int32_t rc = check_context_memory(m, cp, "a context", err);
    if (rc != OK) return rc;
    if (ctx_req > CONTEXT_MAX_TOKENS)
        return fail(err, ERR_ARGUMENT, "n_ctx " + std::to_string(ctx_req) + " is too large (at most " +
                                           std::to_string(CONTEXT_MAX_TOKENS) + ")");
    llama_context* lc = nullptr;
    rc = init_engine_context(m, cp, "a context", lc, err);
    if (rc != OK) return rc;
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
    // The model's LoRA adapters, when it was given some.
    if (!m->lora_defaults.empty()) {
        const int32_t rc = apply_lora(c, m->lora_defaults, err);
        if (rc != OK) {
            tormaven_context_free(c);
            return rc;
        }
    }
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
    rpc_forget_failures();
}

}  // extern "C"
