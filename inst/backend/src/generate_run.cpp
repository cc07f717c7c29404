// The prompts of a generation and its loops: one sequence at a time, or
// several decoded together in one batch per step; see generate.hpp.
#include "generate.hpp"
#include "vision.hpp"

#include <algorithm>

namespace tmb {

namespace {

// Runs the sequences together in one KV cache: the prompts go in as one
// batch (split at n_batch) after what the cache already holds of them, then
// every step decodes one token of each live sequence in a single batch. With
// one sequence this is plain generation. A stop request from the host ends
// every sequence still running with TORMAVEN_STOP_INTERRUPTED; that is not a
// failure here.
int32_t run_group(Context* c, std::vector<Seq*>& seqs, const Task& t, const char** err) {
    const Model* m = c->owner;
    llama_context* lctx = c->ctx;
    if (seqs.empty()) return OK;
    auto stopped = [&](int32_t rc) {
        if (rc != ERR_INTERRUPTED) return false;
        for (Seq* s : seqs)
            if (!s->done) finish(t, *s, TORMAVEN_STOP_INTERRUPTED);
        return true;
    };

    const int32_t n_batch = c->n_batch;
    BatchHolder bh(std::max<int32_t>(n_batch, static_cast<int32_t>(seqs.size())), 1);
    const int32_t n_seq = static_cast<int32_t>(seqs.size());
    int32_t rc = reuse_cache(c, seqs, bh, err);
    if (stopped(rc)) return OK;
    if (rc != OK) return rc;

    // Prompt ingestion. The penalties sampler also sees the prompt, so a
    // repeat penalty applies to text repeated from the prompt too.
    std::vector<int32_t> pending;  // sequences whose last prompt token is in the batch
    auto flush = [&]() -> int32_t {
        if (bh.batch.n_tokens == 0) return OK;
        int32_t rc = decode_batch(c, bh.batch, "decoding the prompt failed", err);
        if (rc != OK) return rc;
        for (int32_t k : pending) {
            Seq& s = *seqs[static_cast<size_t>(k)];
            s.next = step(m, lctx, s, t, c->n_ctx);
        }
        pending.clear();
        bh.clear();
        return OK;
    };
    for (int32_t k = 0; k < n_seq; ++k) {
        Seq& s = *seqs[static_cast<size_t>(k)];
        for (llama_token t : s.prompt) llama_sampler_accept(s.chain.get(), t);
        if (s.media) {
            // Text and images go in through the projector's library.
            rc = flush();
            if (rc == OK) rc = eval_media_prompt(c, s, k, err);
            if (stopped(rc)) return OK;
            if (rc != OK) return rc;
            s.next = step(m, lctx, s, t, c->n_ctx);
            continue;
        }
        const int32_t n = static_cast<int32_t>(s.prompt.size());
        for (int32_t i = s.pos; i < n; ++i) {
            const bool last = (i == n - 1);
            if (last) {
                s.logits_idx = bh.batch.n_tokens;
                pending.push_back(k);
            }
            bh.add(s.prompt[static_cast<size_t>(i)], s.pos++, k, last);
            if (bh.batch.n_tokens == n_batch) {
                rc = flush();
                if (stopped(rc)) return OK;
                if (rc != OK) return rc;
            }
        }
    }
    rc = flush();
    if (stopped(rc)) return OK;
    if (rc != OK) return rc;

    if (t.speculative()) {
        rc = run_speculative(c, bh, seqs, t, err);
        if (stopped(rc)) return OK;
        return rc;
    }

    // Generation: one token per live sequence per batch.
    for (;;) {
        bh.clear();
        for (int32_t k = 0; k < n_seq; ++k) {
            Seq& s = *seqs[static_cast<size_t>(k)];
            if (s.done) continue;
            if (s.pos >= c->n_ctx) {
                rc = shift_context(c, s, k, t.request.n_keep, err);
                if (rc != OK) return rc;
            }
            s.logits_idx = bh.batch.n_tokens;
            bh.add(s.next, s.pos++, k, true);
        }
        if (bh.batch.n_tokens == 0) break;
        rc = decode_batch(c, bh.batch, "decoding failed", err);
        if (stopped(rc)) return OK;
        if (rc != OK) return rc;
        for (int32_t k = 0; k < n_seq; ++k) {
            Seq& s = *seqs[static_cast<size_t>(k)];
            if (s.done) continue;
            s.next = step(m, lctx, s, t, c->n_ctx);
        }
    }
    return OK;
}

int32_t check_prompt(const Context* c, size_t n, const std::string& what, const char** err) {
    if (n == 0) return fail(err, ERR_ARGUMENT, what + " is empty: at least one token is needed");
    if (n > static_cast<size_t>(c->n_ctx))
        return fail(err, ERR_CONTEXT,
                    what + " has " + std::to_string(n) + " tokens but the context holds only " +
                        std::to_string(c->n_ctx));
    return OK;
}

}  // namespace

// The prompt of one sequence, from text or from ids, with its images;
// `what` names it in messages.
int32_t prepare_prompt(const Context* c, const tormaven_prompt& p, const tormaven_images& images,
                       const Task& t, const std::string& what, Seq& s, const char** err) {
    const Model* m = c->owner;
    if (images.count > 0) return prepare_media_prompt(c, p, images, t, what, s, err);
    if (p.text) {
        std::string why;
        if (!tokenize_text(m, p.text, true, s.prompt, why, t.request.parse_special))
            return fail(err, ERR_MODEL, what + ": " + why);
        int32_t rc = check_prompt(c, s.prompt.size(), what, err);
        if (rc != OK) return rc;
    } else {
        int32_t rc = check_prompt(c, p.n_ids, what, err);
        if (rc != OK) return rc;
        if (!p.ids) return fail(err, ERR_ARGUMENT, what + ": ids is NULL");
        for (size_t i = 0; i < p.n_ids; ++i)
            if (p.ids[i] < 0 || p.ids[i] >= m->n_vocab)
                return fail(err, ERR_ARGUMENT, "token id " + std::to_string(p.ids[i]) +
                                                   " at position " + std::to_string(i + 1) +
                                                   " is out of range");
        s.prompt.assign(p.ids, p.ids + p.n_ids);
    }
    // Every sequence has its own chain with the same seed, so each text
    // matches what a generation of that prompt alone gives.
    s.chain = make_chain(m, t.request, c->n_ctx);
    return OK;
}

// Generates for every sequence: side by side in waves when the request says
// parallel, else one after another.
int32_t run_all(Context* c, std::vector<Seq>& seqs, const Task& t, const char** err) {
    const int32_t max_tokens = t.request.max_tokens;
    if (!t.request.parallel) {
        for (auto& s : seqs) {
            std::vector<Seq*> one{&s};
            int32_t rc = run_group(c, one, t, err);
            if (rc != OK) return rc;
        }
        return OK;
    }
    // Waves: at most n_seq_max sequences, and no more than the shared KV
    // cache can hold when every sequence runs to its limit.
    size_t i = 0;
    while (i < seqs.size()) {
        std::vector<Seq*> wave;
        int64_t budget = 0;
        const int32_t max_wave = std::min(c->n_seq_max, c->n_batch);
        while (i < seqs.size() && static_cast<int32_t>(wave.size()) < max_wave) {
            const Seq& s = seqs[i];
            int64_t need = static_cast<int64_t>(s.media ? s.media_pos : s.prompt.size()) +
                           (max_tokens > 0 ? max_tokens : c->n_ctx);
            need = std::min<int64_t>(need, c->n_ctx);
            if (!wave.empty() && budget + need > c->n_ctx) break;
            budget += need;
            wave.push_back(&seqs[i++]);
        }
        int32_t rc = run_group(c, wave, t, err);
        if (rc != OK) return rc;
    }
    return OK;
}

}  // namespace tmb
