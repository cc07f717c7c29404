// Decoding for a generation and the reuse of the KV cache across runs; see
// generate.hpp.
#include "generate.hpp"

#include <algorithm>
#include <cstddef>

namespace tmb {

namespace {

std::string decode_error(int32_t rc) {
    switch (rc) {
        case 1: return "no room left in the context's KV cache";
        case 2: return "decoding was aborted";
        case -1: return "invalid batch";
        case DECODE_RPC_FAILED:
            return "an RPC server stopped answering (it was stopped, crashed or the network "
                   "failed); the model's layers on it are lost: load the model again";
        default: return "llama_decode returned " + std::to_string(rc);
    }
}

// ---- KV cache reuse --------------------------------------------------------
//
// A context remembers, per sequence id, the tokens its cache holds
// (Context::cached). A run keeps the longest common prefix of those and its
// prompt, removes the positions after it and decodes only the rest, as
// llama.cpp's server does with its slots. Generated tokens that were fed
// back stay in the cache, so a next prompt that starts with this prompt and
// its reply (a conversation's next turn) decodes only what is new.
//
// Invariant: cached[s].tokens is what the cache holds for sequence s at
// positions 0 .. size - 1; the cache may hold positions after those (a
// decode that failed half-way), which are removed before s is used again.
// Every decode goes through decode_batch(), which extends the tokens only
// after a successful decode, so an error or an interruption anywhere leaves
// the invariant intact.
//
// The engine's kernels give a token's keys and values the same bits whether
// it is decoded alone or with more tokens of its own sequence, but not
// always when other sequences share the batch. So a run of one sequence
// (generate) reuses only cells decoded by runs of one sequence, and its text
// is exactly a fresh context's for any settings and seed.

// Empties sequence seq, in the cache and in what the context remembers.
void forget_seq(Context* c, llama_seq_id seq) {
    c->cached[static_cast<size_t>(seq)].tokens.clear();
    c->cached[static_cast<size_t>(seq)].batched = false;
    llama_memory_seq_rm(llama_get_memory(c->ctx), seq, -1, -1);
}

}  // namespace

size_t common_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

size_t keep_seq_prefix(Context* c, llama_seq_id seq, size_t keep) {
    llama_memory_t mem = llama_get_memory(c->ctx);
    std::vector<llama_token>& toks = c->cached[static_cast<size_t>(seq)].tokens;
    if (keep > toks.size()) keep = toks.size();
    toks.resize(keep);  // shrinking: cannot throw
    if (keep == 0 || !llama_memory_seq_rm(mem, seq, static_cast<llama_pos>(keep), -1)) {
        forget_seq(c, seq);
        return 0;
    }
    const llama_pos pos_min = llama_memory_seq_pos_min(mem, seq);
    const int32_t n_swa = std::max<int32_t>(1, llama_model_n_swa(c->owner->model));
    if (pos_min > 0 && pos_min > static_cast<llama_pos>(keep) - n_swa) {
        forget_seq(c, seq);
        return 0;
    }
    return keep;
}

// Decodes batch b. On success its tokens join the remembered tokens of
// their sequences. On failure every sequence in the batch is cut back to
// what it remembers (llama_decode may leave the ubatches it managed in the
// cache), and the call fails with `what` and the engine's reason, or with
// ERR_INTERRUPTED when the host asked to stop (before the decode, or during
// it through the engine's abort callback).
int32_t decode_batch(Context* c, const llama_batch& b, const std::string& what, const char** err) {
    if (interrupt_requested()) return interrupted(err);
    const int32_t rc = decode(c, b);
    if (rc != 0) {
        std::string e = take_engine_error();
        for (int32_t i = 0; i < b.n_tokens; ++i) {
            const llama_seq_id seq = b.seq_id[i][0];
            if (i > 0 && seq == b.seq_id[i - 1][0]) continue;
            keep_seq_prefix(c, seq, c->cached[static_cast<size_t>(seq)].tokens.size());
        }
        // The engine's abort callback stopped it: a stop request, not a fault.
        if (interrupt_requested()) return interrupted(err);
        return fail(err, ERR_CONTEXT, what + ": " + decode_error(rc) + (e.empty() ? "" : " (" + e + ")"));
    }
    bool mixed = false;
    for (int32_t i = 1; i < b.n_tokens && !mixed; ++i) mixed = b.seq_id[i][0] != b.seq_id[0][0];
    for (int32_t i = 0; i < b.n_tokens; ++i) {
        CachedSeq& cs = c->cached[static_cast<size_t>(b.seq_id[i][0])];
        cs.batched = cs.batched || mixed;
        // Positions are filled in order; anything else is not remembered (and
        // removed before the sequence is reused).
        if (static_cast<size_t>(b.pos[i]) == cs.tokens.size()) cs.tokens.push_back(b.token[i]);
    }
    return OK;
}

namespace {

// ------------------------------------------------------------ decoding

// Decodes tokens [from, to) of seq's prompt into sequence id, in batches of
// at most n_batch tokens, without logits.
int32_t decode_span(Context* c, BatchHolder& bh, const Seq& s, llama_seq_id id, size_t from,
                    size_t to, const char** err) {
    while (from < to) {
        bh.clear();
        for (; from < to && bh.batch.n_tokens < c->n_batch; ++from)
            bh.add(s.prompt[from], static_cast<llama_pos>(from), id, false);
        int32_t rc = decode_batch(c, bh.batch, "decoding the prompt failed", err);
        if (rc != OK) return rc;
    }
    bh.clear();
    return OK;
}

}  // namespace

// Whether the context can shift with n_keep tokens kept: the memory can
// move positions (not recurrent state, for one), and a shift of a full
// context frees at least one cell.
int32_t check_context_shift(const Context* c, int32_t n_keep, const char** err) {
    if (!llama_memory_can_shift(llama_get_memory(c->ctx)))
        return fail(err, ERR_CONTEXT, "context shift: this model's memory cannot be shifted");
    if (n_keep < 1 || n_keep > c->n_ctx - 2)
        return fail(err, ERR_ARGUMENT,
                    "n_keep is " + std::to_string(n_keep) + " but a context of " +
                        std::to_string(c->n_ctx) + " tokens can keep from 1 to " +
                        std::to_string(c->n_ctx - 2) + " tokens in a shift");
    return OK;
}

// Makes room at the end of a full sequence as llama.cpp's own programs do:
// the first n_keep tokens stay, half of the rest is removed and the tokens
// after it move back by as many positions (the engine re-rotates their
// keys at the next decode).
int32_t shift_context(Context* c, Seq& s, llama_seq_id seq, int32_t n_keep, const char** err) {
    llama_memory_t mem = llama_get_memory(c->ctx);
    const llama_pos n_past = s.pos;
    const llama_pos n_discard = (n_past - n_keep) / 2;
    if (n_discard < 1 || !llama_memory_seq_rm(mem, seq, n_keep, n_keep + n_discard))
        return fail(err, ERR_CONTEXT, "context shift: the engine could not remove tokens from the cache");
    llama_memory_seq_add(mem, seq, n_keep + n_discard, n_past, -n_discard);
    s.pos -= n_discard;
    // Only the kept start still holds what a fresh decode of those tokens
    // gives; later cells are not offered to the next run.
    std::vector<llama_token>& toks = c->cached[static_cast<size_t>(seq)].tokens;
    if (toks.size() > static_cast<size_t>(n_keep)) toks.resize(static_cast<size_t>(n_keep));
    return OK;
}

// Prepares the cache for a run of seqs (sequence k uses seq id k) and sets
// each seqs[k]->pos to the number of its prompt tokens already in place.
// Sequence ids the run does not use are emptied, so the run has the whole
// cache. Each sequence keeps its common prefix with what the cache holds,
// short of its last prompt token, which is always decoded again for its
// logits. When the prompts begin with the same tokens (a shared system
// prompt), that prefix is decoded once into sequence 0 and copied to the
// others, whose cells then share it.
int32_t reuse_cache(Context* c, std::vector<Seq*>& seqs, BatchHolder& bh, const char** err) {
    const size_t n = seqs.size();
    if (c->cached.size() < static_cast<size_t>(c->n_seq_max))
        c->cached.resize(static_cast<size_t>(c->n_seq_max));
    for (size_t k = n; k < c->cached.size(); ++k) forget_seq(c, static_cast<llama_seq_id>(k));

    std::vector<size_t> keep(n);
    size_t shared = 0;  // prefix common to all prompts, short of each one's last token
    for (size_t k = 0; k < n; ++k) {
        const std::vector<llama_token>& p = seqs[k]->prompt;
        const size_t limit = p.size() - 1;
        // A prompt with images is evaluated whole (what the cache remembers
        // is tokens only).
        const bool usable = (n > 1 || !c->cached[k].batched) && !seqs[k]->media;
        keep[k] = keep_seq_prefix(c, static_cast<llama_seq_id>(k),
                                  usable ? std::min(limit, common_prefix(c->cached[k].tokens, p)) : 0);
        shared = k == 0 ? limit : std::min({shared, limit, common_prefix(seqs[0]->prompt, p)});
    }
    // Recurrent state cannot be copied up to a position, only as a whole;
    // the text tokens of a prompt with images are not its positions.
    const llama_model* lm = c->owner->model;
    bool any_media = false;
    for (const Seq* s : seqs) any_media = any_media || s->media;
    if (n > 1 && shared > 0 && !any_media && !llama_model_is_recurrent(lm) && !llama_model_is_hybrid(lm)) {
        bool others_need_it = false;
        for (size_t k = 1; k < n; ++k) others_need_it = others_need_it || keep[k] < shared;
        if (others_need_it) {
            if (keep[0] < shared) {
                int32_t rc = decode_span(c, bh, *seqs[0], 0, keep[0], shared, err);
                if (rc != OK) return rc;
                keep[0] = shared;
            }
            llama_memory_t mem = llama_get_memory(c->ctx);
            for (size_t k = 1; k < n; ++k) {
                if (keep[k] >= shared) continue;
                const auto id = static_cast<llama_seq_id>(k);
                forget_seq(c, id);
                llama_memory_seq_cp(mem, 0, id, 0, static_cast<llama_pos>(shared));
                c->cached[k].tokens.assign(seqs[k]->prompt.begin(),
                                           seqs[k]->prompt.begin() + static_cast<std::ptrdiff_t>(shared));
                c->cached[k].batched = c->cached[0].batched;
                keep[k] = shared;
            }
        }
    }
    for (size_t k = 0; k < n; ++k) seqs[k]->pos = static_cast<llama_pos>(keep[k]);
    return OK;
}

}  // namespace tmb
