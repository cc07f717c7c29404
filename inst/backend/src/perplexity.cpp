// Perplexity of a text, computed as llama.cpp's perplexity tool
// (tools/perplexity, its default mode) computes it, so the two give the
// same numbers for the same text and context size: the text's tokens
// (special tokens added, special-token text read as plain text) cut into
// chunks of n_ctx, each decoded from a beginning-of-text token in a fresh
// cache, and the second half of every chunk scored by the log-probability
// the model gave each next token.
#include "common.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace tmb;

namespace {

// -log p(tok) from one row of logits, as the tool computes it (float
// logits, the sum of exponentials in double).
double token_nll(const float* logits, int32_t n_vocab, llama_token tok) {
    float max_logit = logits[0];
    for (int32_t i = 1; i < n_vocab; ++i) max_logit = std::max(max_logit, logits[i]);
    double sum_exp = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) sum_exp += expf(logits[i] - max_logit);
    return -(logits[tok] - max_logit - std::log(sum_exp));
}

struct ContextFree {
    void operator()(void* c) const { tormaven_context_free(c); }
};

struct BatchFree {
    void operator()(llama_batch* b) const {
        llama_batch_free(*b);
        delete b;
    }
};

}  // namespace

extern "C" {

tormaven_error_code tormaven_perplexity(void* model, const char* text, int32_t n_ctx, int32_t n_threads,
                                        tormaven_perplexity_result* result, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!text) return fail(err, ERR_ARGUMENT, "text is NULL");
    if (!result || result->size < sizeof(uint64_t)) return fail(err, ERR_ARGUMENT, "result record is NULL or too small");
    if (llama_vocab_get_add_eos(m->vocab))
        return fail(err, ERR_MODEL, "perplexity needs a model that adds no end-of-text token when tokenizing");
    if (n_ctx <= 0) n_ctx = std::min<int32_t>(512, llama_model_n_ctx_train(m->model));
    std::string why;
    if (!model_file_unchanged(m, why)) return fail(err, ERR_IO, why);

    std::vector<llama_token> tokens;
    if (!tokenize_text(m, text, true, tokens, why, /*parse_special=*/false)) {
        if (interrupt_requested()) return interrupted(err);
        return fail(err, ERR_ARGUMENT, why);
    }
    if (static_cast<int64_t>(tokens.size()) < 2 * static_cast<int64_t>(n_ctx))
        return fail(err, ERR_ARGUMENT,
                    "the text gives " + std::to_string(tokens.size()) + " tokens; perplexity with a context of " +
                        std::to_string(n_ctx) + " needs at least " + std::to_string(2 * int64_t(n_ctx)));

    // One sequence, the batch as large as the chunk: each chunk is one
    // decode (the tool does the same when its batch size equals n_ctx).
    void* ctx_raw = nullptr;
    int32_t rc = tormaven_context_create(model, n_ctx, n_ctx, n_threads, 1, &ctx_raw, err);
    if (rc != OK) return rc;
    std::unique_ptr<void, ContextFree> ctx_owner(ctx_raw);
    Context* c = as_context(ctx_raw);
    std::unique_ptr<llama_batch, BatchFree> batch(new llama_batch(llama_batch_init(n_ctx, 0, 1)));

    const int32_t n_vocab = m->n_vocab;
    const bool add_bos = llama_vocab_get_add_bos(m->vocab);
    const int32_t first = n_ctx / 2;
    const int64_t n_chunk = static_cast<int64_t>(tokens.size()) / n_ctx;
    double nll = 0.0, nll2 = 0.0;
    int64_t count = 0;
    for (int64_t i = 0; i < n_chunk; ++i) {
        if (interrupt_requested()) return interrupted(err);
        const int64_t start = i * n_ctx;
        llama_memory_clear(llama_get_memory(c->ctx), true);
        batch->n_tokens = n_ctx;
        for (int32_t k = 0; k < n_ctx; ++k) {
            batch->token[k] = (k == 0 && add_bos) ? llama_vocab_bos(m->vocab) : tokens[start + k];
            batch->pos[k] = k;
            batch->n_seq_id[k] = 1;
            batch->seq_id[k][0] = 0;
            batch->logits[k] = k >= first;
        }
        rc = decode(c, *batch);
        if (rc != 0) {
            if (interrupt_requested()) return interrupted(err);
            return fail(err, ERR_CONTEXT, with_engine_error("decoding chunk " + std::to_string(i + 1) + " failed"));
        }
        // Outputs are the positions first .. n_ctx - 1, in order; the last
        // one predicts the next chunk's first token, which is not scored.
        for (int32_t k = first; k < n_ctx - 1; ++k) {
            const double v = token_nll(llama_get_logits_ith(c->ctx, k), n_vocab, tokens[start + k + 1]);
            nll += v;
            nll2 += v * v;
            ++count;
        }
    }
    const double mean = nll / count;
    double var = nll2 / count - mean * mean;
    const double error = var > 0 && count > 1 ? std::sqrt(var / (count - 1)) : 0.0;

    tormaven_perplexity_result r{};
    r.size = sizeof r;
    r.perplexity = std::exp(mean);
    r.mean_nll = mean;
    r.nll_error = error;
    r.tokens = static_cast<int64_t>(tokens.size());
    r.scored = count;
    r.chunks = static_cast<int32_t>(n_chunk);
    r.n_ctx = n_ctx;
    std::memcpy(reinterpret_cast<char*>(result) + sizeof(uint64_t), reinterpret_cast<const char*>(&r) + sizeof(uint64_t),
                std::min<uint64_t>(result->size, sizeof r) - sizeof(uint64_t));
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
