// Reranking: how well each document answers a query, scored by a reranking
// model's own head (pooling "rank": a classification head on the first
// token's vector, or the last one's for Qwen3 rerankers).
//
// Each query and document pair is one sequence, laid out as llama.cpp's
// server lays it out: through the model's "rerank" chat template when it
// has one ({query} and {document} replaced), else BOS, the query, EOS, SEP,
// the document, EOS (each added where the vocabulary adds it; SEP stands in
// for a missing EOS). The pairs are decoded together in the pooling
// context the backend keeps with the model (embed.hpp); the score is the
// head's first output.
#include "embed.hpp"

#include <cmath>
#include <cstring>

using namespace tmb;

namespace {

void replace_all(std::string& s, const std::string& what, const std::string& with) {
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
}

// The tokens of one pair; false with why when the text cannot be tokenized.
bool pair_tokens(const Model* m, const std::string& query, const std::string& doc,
                 std::vector<llama_token>& out, std::string& why) {
    out.clear();
    if (const char* tmpl = llama_model_chat_template(m->model, "rerank")) {
        std::string prompt = tmpl;
        replace_all(prompt, "{query}", query);
        replace_all(prompt, "{document}", doc);
        return tokenize_text(m, prompt, false, out, why, true);
    }
    std::vector<llama_token> q, d;
    if (!tokenize_text(m, query, false, q, why, false) || !tokenize_text(m, doc, false, d, why, false))
        return false;
    const llama_vocab* v = m->vocab;
    llama_token eos = llama_vocab_eos(v);
    if (eos == LLAMA_TOKEN_NULL) eos = llama_vocab_sep(v);
    if (llama_vocab_get_add_bos(v)) out.push_back(llama_vocab_bos(v));
    out.insert(out.end(), q.begin(), q.end());
    if (llama_vocab_get_add_eos(v)) out.push_back(eos);
    if (llama_vocab_get_add_sep(v)) out.push_back(llama_vocab_sep(v));
    out.insert(out.end(), d.begin(), d.end());
    if (llama_vocab_get_add_eos(v)) out.push_back(eos);
    return true;
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_rerank(void* model, const char* query, const char* const* documents,
                                    int32_t count, int32_t n_ctx, int32_t n_threads,
                                    float** scores_out, const char** err) {
    TM_GUARD_BEGIN
    if (!scores_out) return fail(err, ERR_ARGUMENT, "scores_out is NULL");
    *scores_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!query) return fail(err, ERR_ARGUMENT, "query is NULL");
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && !documents) return fail(err, ERR_ARGUMENT, "documents is NULL");
    if (std::string why; !model_file_unchanged(m, why)) return fail(err, ERR_MODEL, why);
    if (declared_pooling(m->model) != LLAMA_POOLING_TYPE_RANK)
        return fail(err, ERR_MODEL, "this model is not a reranker: it declares no pooling 'rank' "
                                    "(and no relevance head)");
    const int32_t n_train = llama_model_n_ctx_train(m->model);
    if (n_train > 0 && n_ctx > n_train)
        return fail(err, ERR_ARGUMENT, "n_ctx " + std::to_string(n_ctx) +
                                           " is larger than the model's training context (" +
                                           std::to_string(n_train) + " tokens)");
    InterruptScope scope;
    EmbedState* es = nullptr;
    const int32_t threads = n_threads > 0 ? n_threads : default_threads();
    if (int32_t rc = embed_context(m, LLAMA_POOLING_TYPE_RANK, n_ctx, threads, es, err); rc != OK) return rc;
    const int32_t cap = static_cast<int32_t>(llama_n_batch(es->ctx));

    std::vector<std::vector<llama_token>> tokens(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        if (!documents[i]) return fail(err, ERR_ARGUMENT, "document " + std::to_string(i + 1) + " is NULL");
        std::string why;
        auto& t = tokens[static_cast<size_t>(i)];
        if (!pair_tokens(m, query, documents[i], t, why))
            return fail(err, ERR_MODEL, "document " + std::to_string(i + 1) + ": " + why);
        if (static_cast<int64_t>(t.size()) > cap)
            return fail(err, ERR_CONTEXT,
                        "the query and document " + std::to_string(i + 1) + " have " + std::to_string(t.size()) +
                            " tokens but the reranking context holds only " + std::to_string(cap) +
                            " (the model was trained on " + std::to_string(n_train) + ")");
    }
    float* scores = static_cast<float*>(std::malloc(count > 0 ? static_cast<size_t>(count) * sizeof(float) : 1));
    if (!scores) return fail(err, ERR_MEMORY, "out of memory");
    for (int32_t i = 0; i < count; ++i) scores[i] = std::nanf("");  // a pair with no tokens
    const int32_t rc = decode_sequences(es, tokens, [&](size_t doc, llama_seq_id seq, int32_t) -> int32_t {
        const float* e = llama_get_embeddings_seq(es->ctx, seq);
        if (!e) return fail(err, ERR_CONTEXT, "the engine gave no score");
        scores[doc] = e[0];
        return OK;
    }, "reranking failed", err);
    if (rc != OK) {
        std::free(scores);
        return rc;
    }
    *scores_out = scores;
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
