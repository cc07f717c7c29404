// Speculative decoding, a mode of the generation loop, for one sequence or
// several side by side:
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
// The most tokens drafted in one step (llama.cpp counts the accepted ones
// of a step in 16 bits).
constexpr int32_t kMostDrafted = 65535;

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
// and threads, a sequence for each of seqs (sequence k for seqs[k]),
// holding its prompt. A beginning all the prompts share is decoded once and
// its cells shared, as the model's own cache does.
int32_t draft_context(Context* c, const Model* draft, const std::vector<Seq*>& seqs,
                      std::unique_ptr<llama_context, ContextDeleter>& out, const char** err) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(c->n_ctx);
    cp.n_batch = static_cast<uint32_t>(c->n_batch);
    cp.n_ubatch = std::min<uint32_t>(cp.n_ubatch, cp.n_batch);
    cp.n_seq_max = static_cast<uint32_t>(seqs.size());
    cp.kv_unified = true;
    cp.n_threads = llama_n_threads(c->ctx);
    cp.n_threads_batch = llama_n_threads_batch(c->ctx);
    cp.no_perf = true;
    const std::string what = "the draft model's context";
    int32_t rc = check_context_memory(draft, cp, what, err);
    if (rc != OK) return rc;
    llama_context* made = nullptr;
    rc = init_engine_context(draft, cp, what, made, err);
    if (rc != OK) return rc;
    out.reset(made);
    size_t shared = seqs[0]->prompt.size();
    for (const Seq* s : seqs) shared = std::min(shared, common_prefix(s->prompt, seqs[0]->prompt));
    if (seqs.size() == 1 || llama_model_is_recurrent(draft->model) || llama_model_is_hybrid(draft->model))
        shared = 0;
    BatchHolder bh(c->n_batch, 1);
    auto decode = [&](const Seq& s, llama_seq_id id, size_t from) -> int32_t {
        for (size_t i = from; i < s.prompt.size();) {
            if (interrupt_requested()) return interrupted(err);
            bh.clear();
            for (; i < s.prompt.size() && bh.batch.n_tokens < c->n_batch; ++i)
                bh.add(s.prompt[i], static_cast<llama_pos>(i), id, false);
            if (llama_decode(out.get(), bh.batch) != 0)
                return fail(err, ERR_CONTEXT, "the draft model could not decode the prompt: " + take_engine_error());
        }
        return OK;
    };
    if (shared > 0) {
        Seq start;
        start.prompt.assign(seqs[0]->prompt.begin(), seqs[0]->prompt.begin() + static_cast<std::ptrdiff_t>(shared));
        if (int32_t rc = decode(start, 0, 0); rc != OK) return rc;
        for (size_t k = 1; k < seqs.size(); ++k)
            llama_memory_seq_cp(llama_get_memory(out.get()), 0, static_cast<llama_seq_id>(k), 0,
                                static_cast<llama_pos>(shared));
    }
    for (size_t k = 0; k < seqs.size(); ++k)
        if (int32_t rc = decode(*seqs[k], static_cast<llama_seq_id>(k), shared); rc != OK) return rc;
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

int32_t run_speculative(Context* c, BatchHolder& bh, std::vector<Seq*>& seqs, const Task& t, const char** err) {
    const Model* m = c->owner;
    llama_context* lctx = c->ctx;
    if (llama_model_is_recurrent(m->model) || llama_model_is_hybrid(m->model))
        return fail(err, ERR_ARGUMENT,
                    "speculative decoding needs a model whose cache can drop its last positions; "
                    "this model's recurrent state cannot");
    const size_t n = seqs.size();

    std::unique_ptr<llama_context, ContextDeleter> dft;
    if (t.draft) {
        int32_t rc = draft_context(c, t.draft, seqs, dft, err);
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
    std::unique_ptr<common_speculative, SpeculativeDeleter> drafter(
        common_speculative_init(params, static_cast<uint32_t>(n)));
    if (!drafter) return fail(err, ERR_INTERNAL, "llama.cpp's speculative decoding did not start");

    // Per sequence: the tokens the cache holds, in order (the speculative
    // code's history), its draft, where its tokens start in the batch, and
    // how many tokens its draft may have this step.
    std::vector<llama_tokens> history(n), draft(n);
    std::vector<int32_t> first(n), room(n);
    for (size_t k = 0; k < n; ++k) {
        history[k].assign(seqs[k]->prompt.begin(), seqs[k]->prompt.end());
        common_speculative_begin(drafter.get(), static_cast<llama_seq_id>(k), history[k]);
    }
    llama_memory_t dft_mem = dft ? llama_get_memory(dft.get()) : nullptr;
    for (;;) {
        int32_t n_live = 0;
        for (const Seq* s : seqs) n_live += s->done ? 0 : 1;
        if (n_live == 0) return OK;
        // Room for each draft: the tokens still allowed, the context, and a
        // share of the batch, which holds every sequence's token and draft.
        bool drafting = false;
        for (size_t k = 0; k < n; ++k) {
            Seq& s = *seqs[k];
            const auto id = static_cast<llama_seq_id>(k);
            draft[k].clear();
            room[k] = c->n_ctx - s.pos - 2;
            if (t.request.max_tokens > 0) room[k] = std::min(room[k], t.request.max_tokens - s.n_gen - 1);
            room[k] = std::max(0, std::min({room[k], draft_max, c->n_batch / n_live - 1, kMostDrafted}));
            common_speculative_draft_params& dp = common_speculative_get_draft_params(drafter.get(), id);
            if (s.done || room[k] == 0) {
                dp.drafting = false;
                continue;
            }
            dp = {/* drafting */ true, /* n_max */ room[k], /* n_past */ s.pos, /* id_last */ s.next,
                  /* prompt */ &history[k], /* result */ &draft[k]};
            drafting = true;
        }
        if (drafting) {
            common_speculative_draft(drafter.get());
            for (size_t k = 0; k < n; ++k) {
                Seq& s = *seqs[k];
                if (s.done) continue;
                if (static_cast<int32_t>(draft[k].size()) > room[k]) draft[k].resize(static_cast<size_t>(room[k]));
                // The draft model's own guesses leave its cache; the batch
                // below puts back what the model decodes.
                if (dft_mem) llama_memory_seq_rm(dft_mem, static_cast<llama_seq_id>(k), s.pos, -1);
            }
        }

        bh.clear();
        for (size_t k = 0; k < n; ++k) {
            Seq& s = *seqs[k];
            if (s.done) continue;
            const auto id = static_cast<llama_seq_id>(k);
            first[k] = bh.batch.n_tokens;
            bh.add(s.next, s.pos, id, true);
            for (size_t i = 0; i < draft[k].size(); ++i)
                bh.add(draft[k][i], s.pos + 1 + static_cast<llama_pos>(i), id, true);
        }
        int32_t rc = decode_batch(c, bh.batch, "decoding failed", err);
        if (rc != OK) return rc;
        if (dft && !common_speculative_process(drafter.get(), bh.batch))
            return fail(err, ERR_CONTEXT, "the draft model could not decode: " + take_engine_error());

        for (size_t k = 0; k < n; ++k) {
            Seq& s = *seqs[k];
            if (s.done) continue;
            const auto id = static_cast<llama_seq_id>(k);
            history[k].push_back(s.next);
            s.pos += 1;
            uint16_t accepted = 0;
            for (size_t i = 0; i <= draft[k].size(); ++i) {
                s.logits_idx = first[k] + static_cast<int32_t>(i);
                const int32_t n_gen = s.n_gen;
                const llama_token token = step(m, lctx, s, t, c->n_ctx);
                if (token < 0) {
                    // A token that ended the text (a stop string, the
                    // callback, the limit) was still taken from the draft.
                    if (i < draft[k].size() && s.n_gen > n_gen && s.last == draft[k][i]) ++accepted;
                    break;
                }
                if (i < draft[k].size() && token == draft[k][i]) {
                    ++accepted;
                    history[k].push_back(token);
                    ++s.pos;
                    continue;
                }
                s.next = token;
                break;
            }
            s.n_drafted += static_cast<int32_t>(draft[k].size());
            s.n_accepted += accepted;
            common_speculative_accept(drafter.get(), id, accepted);
            // The positions after the tokens taken leave both caches.
            keep_seq_prefix(c, id, static_cast<size_t>(s.pos));
            if (dft_mem) llama_memory_seq_rm(dft_mem, id, s.pos, -1);
        }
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
