// Speculative decoding, a mode of the generation loop for one sequence:
// llama.cpp's speculative code (common/speculative.cpp) drafts the next
// tokens, with a draft model of the same vocabulary or by n-gram lookup in
// the prompt and the text so far; the model decodes the last token and the
// draft in one batch, and the tokens are then taken one at a time with
// step(), as the plain loop takes them, from the logits at each position:
// a drafted token is kept while it is the token step() picks (llama.cpp's
// acceptance rule, common_sampler_sample_and_accept_n). The text is
// therefore the plain loop's, token for token, for any settings and seed,
// with grammars, stop strings, callbacks and log-probabilities; what the
// draft gets right only saves decoding steps. See generate.hpp.
#include "generate.hpp"

#include "speculative.h"

#include <algorithm>

using namespace tmb;

namespace tmb {

namespace {

constexpr int32_t kDefaultDraftMax = 16;
// The n-gram whose earlier occurrence is looked up (the tokens after it are
// the draft).
constexpr uint16_t kNgramSize = 3;

struct SpeculativeDeleter {
    void operator()(common_speculative* s) const { common_speculative_free(s); }
};
struct ContextDeleter {
    void operator()(llama_context* c) const { llama_free(c); }
};

std::string vocab_text(const llama_vocab* v, llama_token t) {
    const char* text = llama_vocab_get_text(v, t);
    return text ? text : "";
}

// The draft model's own context, beside the model's: the same size, batch
// and threads, one sequence, holding the prompt.
int32_t draft_context(Context* c, const Model* draft, const Seq& s,
                      std::unique_ptr<llama_context, ContextDeleter>& out, const char** err) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(c->n_ctx);
    cp.n_batch = static_cast<uint32_t>(c->n_batch);
    cp.n_ubatch = std::min<uint32_t>(cp.n_ubatch, cp.n_batch);
    cp.n_seq_max = 1;
    cp.n_threads = llama_n_threads(c->ctx);
    cp.n_threads_batch = llama_n_threads_batch(c->ctx);
    out.reset(llama_init_from_model(draft->model, cp));
    if (!out) return fail(err, ERR_CONTEXT, "cannot make a context for the draft model: " + take_engine_error());
    BatchHolder bh(c->n_batch, 1);
    for (size_t i = 0; i < s.prompt.size();) {
        if (interrupt_requested()) return interrupted(err);
        bh.clear();
        for (; i < s.prompt.size() && bh.batch.n_tokens < c->n_batch; ++i)
            bh.add(s.prompt[i], static_cast<llama_pos>(i), 0, false);
        if (llama_decode(out.get(), bh.batch) != 0)
            return fail(err, ERR_CONTEXT, "the draft model could not decode the prompt: " + take_engine_error());
    }
    return OK;
}

}  // namespace

int32_t draft_compatible(const Model* m, const Model* draft, const char** err) {
    const llama_vocab* a = m->vocab;
    const llama_vocab* b = draft->vocab;
    const std::string no = "the draft model cannot draft for this model: ";
    if (llama_vocab_type(a) != llama_vocab_type(b))
        return fail(err, ERR_ARGUMENT, no + "its tokenizer is of another kind");
    if (llama_vocab_get_add_bos(a) != llama_vocab_get_add_bos(b) ||
        (llama_vocab_get_add_bos(a) && llama_vocab_bos(a) != llama_vocab_bos(b)))
        return fail(err, ERR_ARGUMENT, no + "its begin-of-text token differs");
    if (llama_vocab_get_add_eos(a) != llama_vocab_get_add_eos(b) ||
        (llama_vocab_get_add_eos(a) && llama_vocab_eos(a) != llama_vocab_eos(b)))
        return fail(err, ERR_ARGUMENT, no + "its end-of-text token differs");
    // llama.cpp's speculative code allows vocabularies of slightly different
    // sizes whose common tokens agree; here they must be the same size, so
    // that every token either model picks is one the other knows.
    if (m->n_vocab != draft->n_vocab)
        return fail(err, ERR_ARGUMENT, no + "its vocabulary has " + std::to_string(draft->n_vocab) +
                                           " tokens, the model's " + std::to_string(m->n_vocab));
    for (llama_token t = 0; t < m->n_vocab; ++t) {
        if (vocab_text(a, t) != vocab_text(b, t))
            return fail(err, ERR_ARGUMENT, no + "token " + std::to_string(t) + " is \"" + vocab_text(b, t) +
                                               "\" there but \"" + vocab_text(a, t) + "\" here");
    }
    return OK;
}

int32_t run_speculative(Context* c, BatchHolder& bh, Seq& s, const Task& t, const char** err) {
    if (s.done) return OK;
    const Model* m = c->owner;
    llama_context* lctx = c->ctx;
    if (llama_model_is_recurrent(m->model) || llama_model_is_hybrid(m->model))
        return fail(err, ERR_ARGUMENT,
                    "speculative decoding needs a model whose cache can drop its last positions; "
                    "this model's recurrent state cannot");

    std::unique_ptr<llama_context, ContextDeleter> dft;
    if (t.draft) {
        int32_t rc = draft_context(c, t.draft, s, dft, err);
        if (rc != OK) return rc;
    }
    const int32_t draft_max = t.request.draft_max > 0 ? t.request.draft_max : kDefaultDraftMax;
    common_params_speculative params;
    if (dft) {
        params.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
        params.draft.n_max = draft_max;
        params.draft.ctx_tgt = lctx;
        params.draft.ctx_dft = dft.get();
    } else {
        // The map of n-grams (ngram-map-k): unlike the plain lookup
        // (ngram-simple), which gives up when the nearest earlier occurrence
        // has too few tokens after it, it takes an occurrence with a whole
        // draft after it, so a text that repeats itself closely is drafted too.
        params.types = {COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K};
        params.ngram_map_k.size_n = kNgramSize;
        params.ngram_map_k.size_m = static_cast<uint16_t>(std::min(draft_max, 1024));
        params.ngram_map_k.min_hits = 1;
    }
    std::unique_ptr<common_speculative, SpeculativeDeleter> spec(common_speculative_init(params, 1));
    if (!spec) return fail(err, ERR_INTERNAL, "llama.cpp's speculative decoding did not start");

    // The tokens the cache holds, in order (the speculative code's history).
    llama_tokens history(s.prompt.begin(), s.prompt.end());
    common_speculative_begin(spec.get(), 0, history);
    llama_tokens draft;
    for (;;) {
        // Room for the draft: the tokens still allowed, the context, a batch.
        int32_t room = c->n_ctx - s.pos - 2;
        if (t.request.max_tokens > 0) room = std::min(room, t.request.max_tokens - s.n_gen - 1);
        room = std::min({room, draft_max, c->n_batch - 1});
        draft.clear();
        if (room > 0) {
            common_speculative_get_draft_params(spec.get(), 0) = {
                /* drafting */ true, /* n_max */ room, /* n_past */ s.pos, /* id_last */ s.next,
                /* prompt */ &history, /* result */ &draft};
            common_speculative_draft(spec.get());
            if (static_cast<int32_t>(draft.size()) > room) draft.resize(static_cast<size_t>(room));
            // The draft model's own guesses leave its cache; the batch below
            // puts back what the model decodes.
            if (dft) llama_memory_seq_rm(llama_get_memory(dft.get()), 0, s.pos, -1);
        }

        bh.clear();
        const llama_pos base = s.pos;
        bh.add(s.next, base, 0, true);
        for (size_t i = 0; i < draft.size(); ++i)
            bh.add(draft[i], base + 1 + static_cast<llama_pos>(i), 0, true);
        int32_t rc = decode_batch(c, bh.batch, "decoding failed", err);
        if (rc != OK) return rc;
        if (dft && !common_speculative_process(spec.get(), bh.batch))
            return fail(err, ERR_CONTEXT, "the draft model could not decode: " + take_engine_error());

        history.push_back(s.next);
        s.pos = base + 1;
        uint16_t accepted = 0;
        for (size_t i = 0; i <= draft.size(); ++i) {
            s.logits_idx = static_cast<int32_t>(i);
            const llama_token token = step(m, lctx, s, t, c->n_ctx);
            if (token < 0) break;
            if (i < draft.size() && token == draft[i]) {
                ++accepted;
                history.push_back(token);
                ++s.pos;
                continue;
            }
            s.next = token;
            break;
        }
        s.n_drafted += static_cast<int32_t>(draft.size());
        s.n_accepted += accepted;
        common_speculative_accept(spec.get(), 0, accepted);
        // The positions after the tokens taken leave both caches.
        keep_seq_prefix(c, 0, static_cast<size_t>(s.pos));
        if (dft) llama_memory_seq_rm(llama_get_memory(dft.get()), 0, s.pos, -1);
        if (s.done) return OK;
    }
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_draft_check(void* context, void* draft_model, const char** err) {
    TM_GUARD_BEGIN
    Context* c = nullptr;
    if (int32_t rc = open_context(context, c, err); rc != OK) return rc;
    const Model* draft = as_model(draft_model);
    if (!draft) return fail(err, ERR_ARGUMENT, "draft model handle is NULL or invalid");
    return draft_compatible(c->owner, draft, err);
    TM_GUARD_END(err)
}

}  // extern "C"
