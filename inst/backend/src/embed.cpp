// Embeddings: texts in, one vector per text (or per token) out.
//
// The work runs in an embedding context of its own, made on first use and
// kept with the model (Model::embed) until the model is released, so a loop
// of small calls does not pay for a new context each time. The context is
// made again only when the pooling or the context size asked for changes.
// Texts are packed into batches of whole sequences, each with its own
// sequence id, the way llama.cpp's embedding example does it.
#include "embed.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

using namespace tmb;

namespace tmb {

void embed_state_free(EmbedState* s) {
    if (!s) return;
    if (s->ctx) llama_free(s->ctx);
    delete s;
}

// The pooling the model file declares ("<arch>.pooling_type"), or -1 when it
// declares none.
int32_t declared_pooling(const llama_model* model) {
    char arch[128];
    if (llama_model_meta_val_str(model, "general.architecture", arch, sizeof arch) < 0) return -1;
    char value[32];
    const std::string key = std::string(arch) + ".pooling_type";
    if (llama_model_meta_val_str(model, key.c_str(), value, sizeof value) < 0) return -1;
    char* end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end == value) return -1;
    return static_cast<int32_t>(v);
}

// The embedding context for this pooling and size: the kept one, or a new
// one that replaces it.
int32_t embed_context(Model* m, int32_t pooling, int32_t n_ctx, int32_t n_threads,
                      EmbedState*& out, const char** err) {
    EmbedState* s = m->embed;
    if (!s || s->pooling != pooling || s->n_ctx != n_ctx) {
        embed_state_free(s);
        m->embed = nullptr;
        llama_context_params cp = llama_context_default_params();
        const int32_t size = n_ctx > 0 ? n_ctx : default_n_ctx(llama_model_n_ctx_train(m->model));
        cp.n_ctx = static_cast<uint32_t>(size);
        // A text must fit in one micro-batch: models with non-causal
        // attention see a whole sequence at once.
        cp.n_batch = cp.n_ctx;
        cp.n_ubatch = cp.n_ctx;
        cp.n_seq_max = static_cast<uint32_t>(
            std::min<size_t>(llama_max_parallel_sequences(), static_cast<size_t>(size)));
        cp.kv_unified = true;
        cp.embeddings = true;
        cp.pooling_type = static_cast<enum llama_pooling_type>(pooling);
        cp.no_perf = true;
        cp.n_threads = n_threads;
        cp.n_threads_batch = n_threads;
        take_engine_error();
        take_engine_abort();
        llama_context* lc = nullptr;
        {
            CatchEngineAborts scope;
            lc = llama_init_from_model(m->model, cp);
        }
        if (!lc) {
            std::string msg = "failed to create an embedding context (n_ctx " + std::to_string(cp.n_ctx) + ")";
            std::string a = take_engine_abort();
            if (!a.empty()) {
                take_engine_error();
                return fail(err, ERR_CONTEXT, msg + ": the engine rejected the model: " + a);
            }
            return fail(err, ERR_CONTEXT, with_engine_error(msg));
        }
        s = new (std::nothrow) EmbedState();
        if (!s) {
            llama_free(lc);
            return fail(err, ERR_MEMORY, "out of memory");
        }
        s->ctx = lc;
        s->pooling = pooling;
        s->n_ctx = n_ctx;
        s->n_seq_max = static_cast<int32_t>(llama_n_seq_max(lc));
        m->embed = s;
    }
    llama_set_n_threads(s->ctx, n_threads, n_threads);
    out = s;
    return OK;
}

struct BatchHolder {
    llama_batch batch;
    explicit BatchHolder(int32_t n) : batch(llama_batch_init(n, 0, 1)) {}
    ~BatchHolder() { llama_batch_free(batch); }
    BatchHolder(const BatchHolder&) = delete;
    BatchHolder& operator=(const BatchHolder&) = delete;
};

int32_t decode_sequences(EmbedState* es, const std::vector<std::vector<llama_token>>& tokens,
                         const std::function<int32_t(size_t, llama_seq_id, int32_t)>& done,
                         const std::string& what, const char** err) {
    llama_context* lctx = es->ctx;
    const int32_t cap = static_cast<int32_t>(llama_n_batch(lctx));
    BatchHolder bh(cap);
    llama_batch& batch = bh.batch;
    std::vector<size_t> in_batch;  // the lists of the current batch, by sequence id
    auto flush = [&]() -> int32_t {
        if (batch.n_tokens == 0) return OK;
        if (interrupt_requested()) return interrupted(err);
        llama_memory_clear(llama_get_memory(lctx), true);
        int32_t drc = llama_decode(lctx, batch);
        if (drc != 0) {
            if (interrupt_requested()) return interrupted(err);
            std::string e = take_engine_error();
            return fail(err, ERR_CONTEXT, what + ": llama_decode returned " + std::to_string(drc) +
                                              (e.empty() ? "" : " (" + e + ")"));
        }
        int32_t first = 0;
        for (size_t s = 0; s < in_batch.size(); ++s) {
            if (int32_t rc = done(in_batch[s], static_cast<llama_seq_id>(s), first); rc != OK) return rc;
            first += static_cast<int32_t>(tokens[in_batch[s]].size());
        }
        in_batch.clear();
        batch.n_tokens = 0;
        return OK;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.empty()) continue;
        const int32_t n = static_cast<int32_t>(t.size());
        if (batch.n_tokens + n > cap || static_cast<int32_t>(in_batch.size()) >= es->n_seq_max) {
            if (int32_t rc = flush(); rc != OK) return rc;
        }
        const llama_seq_id seq = static_cast<llama_seq_id>(in_batch.size());
        for (int32_t k = 0; k < n; ++k) {
            const int32_t j = batch.n_tokens++;
            batch.token[j] = t[static_cast<size_t>(k)];
            batch.pos[j] = k;
            batch.n_seq_id[j] = 1;
            batch.seq_id[j][0] = seq;
            batch.logits[j] = 1;
        }
        in_batch.push_back(i);
    }
    return flush();
}

}  // namespace tmb

namespace {

enum : int32_t { POOL_MODEL = -1 };

// The pooling the context is made with. "model" takes what the file
// declares; a model that declares nothing (most text-generation models) is
// pooled by the mean of its token vectors.
int32_t resolve_pooling(const Model* m, int32_t asked, const char** err, int32_t& out) {
    if (asked == POOL_MODEL) {
        int32_t declared = declared_pooling(m->model);
        asked = declared < 0 ? LLAMA_POOLING_TYPE_MEAN : declared;
    }
    if (asked == LLAMA_POOLING_TYPE_RANK)
        return fail(err, ERR_ARGUMENT,
                    "this model is a reranker (pooling 'rank'): it scores documents against a "
                    "query (rerank), it gives no embeddings");
    if (asked < LLAMA_POOLING_TYPE_NONE || asked > LLAMA_POOLING_TYPE_LAST)
        return fail(err, ERR_ARGUMENT,
                    "pooling must be -1 (the model's), 0 (none), 1 (mean), 2 (cls) or 3 (last); got " +
                        std::to_string(asked));
    out = asked;
    return OK;
}

void normalize_row(float* v, int32_t n) {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
    const double norm = sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
    for (int32_t i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] * norm);
}

// The result arrays, released unless handed out.
struct Output {
    float* values = nullptr;
    int32_t* rows = nullptr;
    ~Output() {
        std::free(values);
        std::free(rows);
    }
};

}  // namespace

extern "C" {

tormaven_error_code tormaven_embed(void* model, const char** texts, int32_t count, int32_t pooling,
                                   bool normalize, int32_t n_ctx, int32_t n_threads,
                                   float** values_out, int32_t** rows_out, int32_t* dim_out,
                                   int32_t* pooling_out, const char** err) {
    TM_GUARD_BEGIN
    if (!values_out || !rows_out || !dim_out || !pooling_out)
        return fail(err, ERR_ARGUMENT, "an output pointer is NULL");
    *values_out = nullptr;
    *rows_out = nullptr;
    *dim_out = 0;
    *pooling_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && !texts) return fail(err, ERR_ARGUMENT, "texts is NULL");
    if (std::string why; !model_usable(m, why)) return fail(err, ERR_MODEL, why);
    // Positions past the training context are outside what models with
    // learned position embeddings (BERT) have rows for.
    const int32_t n_train = llama_model_n_ctx_train(m->model);
    if (n_train > 0 && n_ctx > n_train)
        return fail(err, ERR_ARGUMENT, "n_ctx " + std::to_string(n_ctx) +
                                           " is larger than the model's training context (" +
                                           std::to_string(n_train) + " tokens)");
    if (llama_model_has_encoder(m->model) && llama_model_has_decoder(m->model))
        return fail(err, ERR_MODEL, "embeddings of encoder-decoder models are not supported");
    int32_t pool = 0;
    int32_t rc = resolve_pooling(m, pooling, err, pool);
    if (rc != OK) return rc;
    const int32_t threads = n_threads > 0 ? n_threads : default_threads();
    const int32_t dim = llama_model_n_embd_out(m->model);

    Output out;
    out.rows = static_cast<int32_t*>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(int32_t)));
    if (!out.rows) return fail(err, ERR_MEMORY, "out of memory");

    EmbedState* es = nullptr;
    rc = embed_context(m, pool, n_ctx, threads, es, err);
    if (rc != OK) return rc;
    llama_context* lctx = es->ctx;
    const int32_t cap = static_cast<int32_t>(llama_n_batch(lctx));

    // Tokenize everything first: the row count, and so the size of the
    // result, is then known, and a text that does not fit fails before any
    // decoding.
    std::vector<std::vector<llama_token>> tokens(static_cast<size_t>(count));
    std::vector<size_t> first_row(static_cast<size_t>(count), 0);
    size_t n_rows = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!texts[i]) continue;
        std::string why;
        auto& t = tokens[static_cast<size_t>(i)];
        if (!tokenize_text(m, texts[i], true, t, why))
            return fail(err, ERR_MODEL, "text " + std::to_string(i + 1) + ": " + why);
        if (static_cast<int64_t>(t.size()) > cap)
            return fail(err, ERR_CONTEXT,
                        "text " + std::to_string(i + 1) + " has " + std::to_string(t.size()) +
                            " tokens but the embedding context holds only " + std::to_string(cap) +
                            " (the model was trained on " + std::to_string(n_train) + ")");
        const size_t r = t.empty() ? 0 : (pool == LLAMA_POOLING_TYPE_NONE ? t.size() : 1);
        out.rows[i] = static_cast<int32_t>(r);
        first_row[static_cast<size_t>(i)] = n_rows;
        n_rows += r;
    }
    if (n_rows > SIZE_MAX / sizeof(float) / static_cast<size_t>(dim > 0 ? dim : 1))
        return fail(err, ERR_MEMORY, "the embeddings are too large");
    out.values = static_cast<float*>(std::malloc(n_rows > 0 ? n_rows * static_cast<size_t>(dim) * sizeof(float) : 1));
    if (!out.values) return fail(err, ERR_MEMORY, "out of memory");

    rc = decode_sequences(es, tokens, [&](size_t text, llama_seq_id seq, int32_t first) -> int32_t {
        const auto& t = tokens[text];
        float* dst = out.values + first_row[text] * static_cast<size_t>(dim);
        if (pool == LLAMA_POOLING_TYPE_NONE) {
            for (size_t k = 0; k < t.size(); ++k) {
                const float* e = llama_get_embeddings_ith(lctx, first + static_cast<int32_t>(k));
                if (!e) return fail(err, ERR_CONTEXT, "the engine gave no token embeddings");
                std::memcpy(dst + k * static_cast<size_t>(dim), e, static_cast<size_t>(dim) * sizeof(float));
                if (normalize) normalize_row(dst + k * static_cast<size_t>(dim), dim);
            }
        } else {
            const float* e = llama_get_embeddings_seq(lctx, seq);
            if (!e) return fail(err, ERR_CONTEXT, "the engine gave no pooled embedding");
            std::memcpy(dst, e, static_cast<size_t>(dim) * sizeof(float));
            if (normalize) normalize_row(dst, dim);
        }
        return OK;
    }, "computing embeddings failed", err);
    if (rc != OK) return rc;

    *values_out = out.values;
    *rows_out = out.rows;
    *dim_out = dim;
    *pooling_out = pool;
    out.values = nullptr;
    out.rows = nullptr;
    return OK;
    TM_GUARD_END(err)
}

void tormaven_free_embeddings(float* values, int32_t* rows) {
    std::free(values);
    std::free(rows);
}

}  // extern "C"
