// Text generation: one prompt at a time, and several prompts decoded
// together in one batch per step. The plain functions take the seven
// settings; the extensions (generate_ex, generate_parallel_ex) take the
// options record, which adds stop strings, a callback for each new piece of
// text, and reports why each generation stopped and how many tokens it used.
#include "common.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

using namespace tmb;

namespace {

struct Settings {
    int32_t max_tokens;      // <= 0: until end-of-generation or the context is full
    int32_t top_k;           // <= 0: off
    float top_p;             // <= 0 or >= 1: off
    float temperature;       // <= 0: greedy
    int32_t repeat_last_n;   // 0: no penalty; < 0 or more than the context: the context
    float repeat_penalty;    // 1: no penalty; <= 0 is treated as 1
    int32_t seed;            // < 0: a random seed
};

// What a run hands out besides the text: stop strings, the callback that
// receives each new piece, the grammar the text follows and how many
// alternatives to report with each token's log-probability (none of these
// for the plain functions).
struct Output {
    std::vector<std::string> stop;
    tormaven_piece_fn on_piece = nullptr;
    void* on_piece_data = nullptr;
    const char* grammar = nullptr;  // NULL or "": none
    int32_t logprobs = 0;           // 0: none
};

struct SamplerDeleter {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

struct BatchHolder {
    llama_batch batch;
    explicit BatchHolder(int32_t n_tokens, int32_t n_seq) : batch(llama_batch_init(n_tokens, 0, n_seq)) {}
    ~BatchHolder() { llama_batch_free(batch); }
    BatchHolder(const BatchHolder&) = delete;
    BatchHolder& operator=(const BatchHolder&) = delete;
    void clear() { batch.n_tokens = 0; }
    void add(llama_token t, llama_pos pos, llama_seq_id seq, bool logits) {
        const int32_t i = batch.n_tokens++;
        batch.token[i] = t;
        batch.pos[i] = pos;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = seq;
        batch.logits[i] = logits ? 1 : 0;
    }
};

// NaN settings would turn every probability into NaN; infinities and huge
// counts have a meaning (or are clamped below), so only NaN is refused.
int32_t check_settings(const Settings& s, const char** err) {
    const struct {
        const char* name;
        float value;
    } floats[] = {{"top_p", s.top_p}, {"temperature", s.temperature},
                  {"repeat_penalty", s.repeat_penalty}};
    for (const auto& f : floats)
        if (std::isnan(f.value)) return fail(err, ERR_ARGUMENT, std::string(f.name) + " is NaN");
    return OK;
}

// penalties -> top_k -> top_p -> temperature -> dist(seed); with a
// temperature <= 0 the chain is penalties -> greedy. The penalty window is
// at most the context: its buffer is allocated up front, per sequence.
SamplerPtr make_chain(const Model* m, const Settings& s, int32_t n_ctx) {
    llama_sampler_chain_params p = llama_sampler_chain_default_params();
    p.no_perf = true;
    SamplerPtr chain(llama_sampler_chain_init(p));
    // The penalty's window never reaches past the context (a larger one
    // would only allocate a buffer of that size for nothing).
    int32_t last_n = s.repeat_last_n < 0 || s.repeat_last_n > n_ctx ? n_ctx : s.repeat_last_n;
    float penalty = s.repeat_penalty > 0.0f ? s.repeat_penalty : 1.0f;
    if (last_n != 0 && penalty != 1.0f)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(m->n_vocab, last_n, penalty, 0.0f, 0.0f));
    if (s.temperature <= 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }
    if (s.top_k > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(s.top_k));
    if (s.top_p > 0.0f && s.top_p < 1.0f)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(s.top_p, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(s.temperature));
    const uint32_t seed = s.seed < 0 ? LLAMA_DEFAULT_SEED : static_cast<uint32_t>(s.seed);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    return chain;
}

// Appends the raw bytes of token t. A token may carry part of a character;
// append_valid_utf8 later moves only whole characters into the text.
void append_piece(const Model* m, llama_token t, std::string& out) {
    char buf[128];
    int32_t n = llama_token_to_piece(m->vocab, t, buf, sizeof buf, 0, /*special=*/false);
    if (n >= 0) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(-n), '\0');
    n = llama_token_to_piece(m->vocab, t, &big[0], static_cast<int32_t>(big.size()), 0, false);
    if (n > 0) out.append(big.data(), static_cast<size_t>(n));
}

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

size_t common_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Empties sequence seq, in the cache and in what the context remembers.
void forget_seq(Context* c, llama_seq_id seq) {
    c->cached[static_cast<size_t>(seq)].tokens.clear();
    c->cached[static_cast<size_t>(seq)].batched = false;
    llama_memory_seq_rm(llama_get_memory(c->ctx), seq, -1, -1);
}

// Cuts sequence seq down to its first keep remembered tokens and returns how
// many it still holds: keep, or 0 when the memory cannot drop only a tail
// (recurrent state) or no longer holds what the next position attends to
// (a sliding-window cache that discarded old positions).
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

// One sequence in a generation run.
struct Seq {
    int32_t index = 0;         // the prompt's position, for the piece callback
    std::vector<llama_token> prompt;
    SamplerPtr chain;
    SamplerPtr grammar;        // null without a grammar
    std::vector<llama_token_data> candidates;  // the sampler's working array
    std::string bytes;         // the start of a character whose other bytes are still to come
    std::string text;          // valid UTF-8
    size_t emitted = 0;        // bytes of text already handed to the piece callback
    llama_pos pos = 0;         // next position to fill
    int32_t n_gen = 0;
    int32_t logits_idx = -1;   // where this sequence's logits are in the last batch
    llama_token next = -1;     // sampled token still to be fed back
    bool done = false;
    int32_t reason = 0;        // TORMAVEN_STOP_*
    // With logprobs: per generated token the token and then its most likely
    // alternatives (Output::logprobs of them): ids and log-probabilities.
    int32_t n_lp = 0;
    std::vector<int32_t> lp_ids;
    std::vector<float> lp_values;
};

// ------------------------------------------------- stop strings and pieces

// Where the first stop string in text begins, looking only at matches that
// end in the bytes from `from` on (earlier text was checked before); npos
// when there is none.
size_t find_stop(const Output& out, const std::string& text, size_t from) {
    size_t best = std::string::npos;
    for (const std::string& stop : out.stop) {
        if (stop.empty()) continue;
        const size_t start = from >= stop.size() - 1 ? from - (stop.size() - 1) : 0;
        best = std::min(best, text.find(stop, start));
    }
    return best;
}

// Bytes at the end of the text, after `from`, that may be the beginning of a
// stop string: they are held back from the piece callback until the next
// tokens show whether the stop string follows.
size_t stop_holdback(const Output& out, const std::string& text, size_t from) {
    size_t hold = 0;
    for (const std::string& stop : out.stop) {
        if (stop.empty()) continue;
        const size_t longest = std::min(stop.size() - 1, text.size() - from);
        for (size_t k = longest; k > hold; --k) {
            if (text.compare(text.size() - k, k, stop, 0, k) == 0) {
                hold = k;
                break;
            }
        }
    }
    return hold;
}

// Hands the text not yet passed on to the piece callback: all of it when
// `final`, else all but a possible stop string's beginning. The text is
// whole characters, so every piece is too. False when the callback asks to
// stop.
bool emit(const Output& out, Seq& s, bool final) {
    if (!out.on_piece) return true;
    size_t end = s.text.size();
    if (!final) end -= stop_holdback(out, s.text, s.emitted);
    if (end <= s.emitted) return true;
    const int answer = out.on_piece(out.on_piece_data, s.index, s.text.data() + s.emitted,
                                    end - s.emitted);
    s.emitted = end;
    return answer == 0;
}

// Ends a sequence. An incomplete character at the end is dropped. When the
// callback or an interrupt stopped it, nothing more goes to the callback and
// the text is what the callback has seen; otherwise the rest is handed on.
void finish(const Output& out, Seq& s, int32_t reason) {
    s.done = true;
    s.reason = reason;
    s.bytes.clear();
    // The working array is a float or two per vocabulary entry: a finished
    // sequence of a long list of prompts keeps none of it.
    std::vector<llama_token_data>().swap(s.candidates);
    if (reason == TORMAVEN_STOP_CALLBACK || reason == TORMAVEN_STOP_INTERRUPTED) {
        if (out.on_piece) s.text.resize(s.emitted);
        return;
    }
    emit(out, s, true);
}

// ------------------------------------------------------------ sampling

llama_token_data_array candidates(Seq& s, const float* logits, int32_t n_vocab) {
    s.candidates.resize(static_cast<size_t>(n_vocab));
    for (int32_t i = 0; i < n_vocab; ++i) s.candidates[static_cast<size_t>(i)] = {i, logits[i], 0.0f};
    return {s.candidates.data(), s.candidates.size(), -1, false};
}

// Whether the grammar allows token t next.
bool grammar_allows(llama_sampler* grammar, llama_token t) {
    llama_token_data one = {t, 1.0f, 0.0f};
    llama_token_data_array single = {&one, 1, -1, false};
    llama_sampler_apply(grammar, &single);
    return single.data[0].logit != -INFINITY;
}

// Picks the next token of s from the logits as llama.cpp's common sampler
// does: the chain draws from all tokens; with a grammar, a token it refuses
// is replaced by a second draw in which the grammar first removes every
// token it does not allow. The token is then accepted by the chain (the
// repetition penalty's memory) and the grammar. -1 when the grammar allows
// no token at all (it is complete and the model has no end-of-generation
// token).
llama_token sample(const Model* m, const float* logits, Seq& s) {
    llama_sampler* chain = s.chain.get();
    llama_token_data_array cur = candidates(s, logits, m->n_vocab);
    llama_sampler_apply(chain, &cur);
    if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) return -1;
    llama_token t = cur.data[cur.selected].id;
    if (s.grammar && !grammar_allows(s.grammar.get(), t)) {
        cur = candidates(s, logits, m->n_vocab);
        llama_sampler_apply(s.grammar.get(), &cur);
        bool any = false;
        for (size_t i = 0; i < cur.size && !any; ++i) any = cur.data[i].logit != -INFINITY;
        if (!any) return -1;
        llama_sampler_apply(chain, &cur);
        if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) return -1;
        t = cur.data[cur.selected].id;
    }
    llama_sampler_accept(chain, t);
    // The grammar has no state past its end: an end-of-generation token
    // finishes the sequence and is not fed to it.
    if (s.grammar && !llama_vocab_is_eog(m->vocab, t)) llama_sampler_accept(s.grammar.get(), t);
    return t;
}

// Keeps token t's log-probability and the k most likely tokens' under the
// model's distribution (the logits before penalties, temperature or the
// grammar), most likely first, ties by id.
void keep_logprobs(const float* logits, int32_t n_vocab, llama_token t, int32_t k, Seq& s) {
    const float top = *std::max_element(logits, logits + n_vocab);
    double sum = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) sum += std::exp(static_cast<double>(logits[i] - top));
    const double log_total = static_cast<double>(top) + std::log(sum);
    ++s.n_lp;
    s.lp_ids.push_back(t);
    s.lp_values.push_back(static_cast<float>(logits[t] - log_total));
    k = std::min(k, n_vocab);
    std::vector<int32_t> order(static_cast<size_t>(n_vocab));
    for (int32_t i = 0; i < n_vocab; ++i) order[static_cast<size_t>(i)] = i;
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [logits](int32_t a, int32_t b) {
        return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
    });
    for (int32_t j = 0; j < k; ++j) {
        const int32_t id = order[static_cast<size_t>(j)];
        s.lp_ids.push_back(id);
        s.lp_values.push_back(static_cast<float>(logits[id] - log_total));
    }
}

// Samples the next token of seq from the logits at seq.logits_idx, adds its
// text and decides whether the sequence continues. Returns the token to feed
// back, or -1 when the sequence is finished.
llama_token step(const Model* m, llama_context* lctx, Seq& s, const Settings& st,
                 const Output& out, int32_t n_ctx) {
    const float* logits = llama_get_logits_ith(lctx, s.logits_idx);
    llama_token t = logits ? sample(m, logits, s) : -1;
    if (t < 0 || llama_vocab_is_eog(m->vocab, t)) {
        finish(out, s, TORMAVEN_STOP_EOG);
        return -1;
    }
    if (out.logprobs > 0) keep_logprobs(logits, m->n_vocab, t, out.logprobs, s);
    ++s.n_gen;
    append_piece(m, t, s.bytes);
    const size_t from = s.text.size();
    append_valid_utf8(s.bytes, s.text);
    const size_t at = find_stop(out, s.text, from);
    if (at != std::string::npos) {
        s.text.resize(at);
        finish(out, s, TORMAVEN_STOP_STRING);
        return -1;
    }
    if (!emit(out, s, false)) {
        finish(out, s, TORMAVEN_STOP_CALLBACK);
        return -1;
    }
    if (st.max_tokens > 0 && s.n_gen >= st.max_tokens) {
        finish(out, s, TORMAVEN_STOP_MAX_TOKENS);
        return -1;
    }
    if (s.pos >= n_ctx) {
        finish(out, s, TORMAVEN_STOP_CONTEXT_FULL);
        return -1;
    }
    return t;
}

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
        const bool usable = n > 1 || !c->cached[k].batched;
        keep[k] = keep_seq_prefix(c, static_cast<llama_seq_id>(k),
                                  usable ? std::min(limit, common_prefix(c->cached[k].tokens, p)) : 0);
        shared = k == 0 ? limit : std::min({shared, limit, common_prefix(seqs[0]->prompt, p)});
    }
    // Recurrent state cannot be copied up to a position, only as a whole.
    const llama_model* lm = c->owner->model;
    if (n > 1 && shared > 0 && !llama_model_is_recurrent(lm) && !llama_model_is_hybrid(lm)) {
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

// Runs the sequences together in one KV cache: the prompts go in as one
// batch (split at n_batch) after what the cache already holds of them, then
// every step decodes one token of each live sequence in a single batch. With
// one sequence this is plain generation. A stop request from the host ends
// every sequence still running with TORMAVEN_STOP_INTERRUPTED; that is not a
// failure here.
int32_t run_group(Context* c, std::vector<Seq*>& seqs, const Settings& st, const Output& out,
                  const char** err) {
    const Model* m = c->owner;
    llama_context* lctx = c->ctx;
    if (seqs.empty()) return OK;
    auto stopped = [&](int32_t rc) {
        if (rc != ERR_INTERRUPTED) return false;
        for (Seq* s : seqs)
            if (!s->done) finish(out, *s, TORMAVEN_STOP_INTERRUPTED);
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
            s.next = step(m, lctx, s, st, out, c->n_ctx);
        }
        pending.clear();
        bh.clear();
        return OK;
    };
    for (int32_t k = 0; k < n_seq; ++k) {
        Seq& s = *seqs[static_cast<size_t>(k)];
        for (llama_token t : s.prompt) llama_sampler_accept(s.chain.get(), t);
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

    // Generation: one token per live sequence per batch.
    for (;;) {
        bh.clear();
        for (int32_t k = 0; k < n_seq; ++k) {
            Seq& s = *seqs[static_cast<size_t>(k)];
            if (s.done) continue;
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
            s.next = step(m, lctx, s, st, out, c->n_ctx);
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

// The prompt of one generation from token ids.
int32_t prepare_ids(const Context* c, const int32_t* ids, size_t count, const Settings& st,
                    Seq& s, const char** err) {
    int32_t rc = check_prompt(c, count, "the prompt", err);
    if (rc != OK) return rc;
    if (!ids) return fail(err, ERR_ARGUMENT, "ids is NULL");
    const Model* m = c->owner;
    for (size_t i = 0; i < count; ++i)
        if (ids[i] < 0 || ids[i] >= m->n_vocab)
            return fail(err, ERR_ARGUMENT, "token id " + std::to_string(ids[i]) + " at position " +
                                               std::to_string(i + 1) + " is out of range");
    s.prompt.assign(ids, ids + count);
    s.chain = make_chain(m, st, c->n_ctx);
    return OK;
}

// The prompt of one generation from text; `what` names it in messages.
int32_t prepare_text(const Context* c, const char* text, bool parse_special, const Settings& st,
                     const std::string& what, Seq& s, const char** err) {
    if (!text) return fail(err, ERR_ARGUMENT, what + " is NULL");
    std::string why;
    if (!tokenize_text(c->owner, text, true, s.prompt, why, parse_special))
        return fail(err, ERR_MODEL, what + ": " + why);
    int32_t rc = check_prompt(c, s.prompt.size(), what, err);
    if (rc != OK) return rc;
    // Every sequence has its own chain with the same seed, so each text
    // matches what a generation of that prompt alone gives.
    s.chain = make_chain(c->owner, st, c->n_ctx);
    return OK;
}

// Generates for every sequence: side by side in waves when `parallel`, else
// one after another.
int32_t run_all(Context* c, std::vector<Seq>& seqs, const Settings& st, const Output& out,
                bool parallel, const char** err) {
    if (!parallel) {
        for (auto& s : seqs) {
            std::vector<Seq*> one{&s};
            int32_t rc = run_group(c, one, st, out, err);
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
            int64_t need = static_cast<int64_t>(seqs[i].prompt.size()) +
                           (st.max_tokens > 0 ? st.max_tokens : c->n_ctx);
            need = std::min<int64_t>(need, c->n_ctx);
            if (!wave.empty() && budget + need > c->n_ctx) break;
            budget += need;
            wave.push_back(&seqs[i++]);
        }
        int32_t rc = run_group(c, wave, st, out, err);
        if (rc != OK) return rc;
    }
    return OK;
}

bool any_interrupted(const std::vector<Seq>& seqs) {
    for (const Seq& s : seqs)
        if (s.reason == TORMAVEN_STOP_INTERRUPTED) return true;
    return false;
}

// ------------------------------------------------- the extension records

// True when the record, of the size its caller declared, holds `field`.
#define TM_HAS_FIELD(record, type, field) \
    ((record)->size >= offsetof(type, field) + sizeof((record)->field))

// Reads an options record of whatever size the caller's header gave it:
// fields beyond that size count as zero.
int32_t read_options(const tormaven_generate_options* given, Settings& st, Output& out,
                     tormaven_generate_options& o, const char** err) {
    if (!given) return fail(err, ERR_ARGUMENT, "options is NULL");
    std::memset(&o, 0, sizeof o);
    std::memcpy(&o, given, std::min<uint64_t>(given->size, sizeof o));
    if (!TM_HAS_FIELD(&o, tormaven_generate_options, seed))
        return fail(err, ERR_ARGUMENT, "the options record is too small");
    st = Settings{o.max_tokens,    o.top_k,          o.top_p, o.temperature,
                  o.repeat_last_n, o.repeat_penalty, o.seed};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;
    if (o.n_stop > 0 && !o.stop) return fail(err, ERR_ARGUMENT, "stop is NULL");
    for (size_t i = 0; i < o.n_stop; ++i) {
        if (!o.stop[i]) return fail(err, ERR_ARGUMENT, "stop string " + std::to_string(i + 1) + " is NULL");
        out.stop.emplace_back(o.stop[i]);
    }
    out.on_piece = o.on_piece;
    out.on_piece_data = o.on_piece_data;
    out.grammar = o.grammar;
    if (o.logprobs < 0) return fail(err, ERR_ARGUMENT, "logprobs is negative");
    out.logprobs = o.logprobs;
    return OK;
}

// Gives every sequence its own copy of the grammar's sampler (the grammar
// is parsed once); fails with the parser's message when it does not parse.
int32_t attach_grammar(const Context* c, const Output& out, std::vector<Seq>& seqs,
                       const char** err) {
    if (!out.grammar || !*out.grammar) return OK;
    std::string why;
    SamplerPtr grammar(make_grammar_sampler(c->owner, out.grammar, why));
    if (!grammar) return fail(err, ERR_ARGUMENT, why);
    for (Seq& s : seqs) {
        s.grammar.reset(llama_sampler_clone(grammar.get()));
        if (!s.grammar) return fail(err, ERR_MEMORY, "out of memory");
    }
    return OK;
}

// Whether the text of a finished sequence is a whole sentence of its
// grammar: it ended where the grammar allows the end of generation. A text
// cut at a stop string or by the callback does not count as whole.
int32_t grammar_complete(const Model* m, const Seq& s) {
    if (!s.grammar) return -1;
    if (s.reason == TORMAVEN_STOP_EOG) return 1;
    if (s.reason != TORMAVEN_STOP_MAX_TOKENS && s.reason != TORMAVEN_STOP_CONTEXT_FULL) return 0;
    llama_token end = llama_vocab_eos(m->vocab);
    if (end == LLAMA_TOKEN_NULL) end = llama_vocab_eot(m->vocab);
    return end != LLAMA_TOKEN_NULL && grammar_allows(s.grammar.get(), end) ? 1 : 0;
}

void clear_result(tormaven_generate_result* r) {
    using R = tormaven_generate_result;
    if (TM_HAS_FIELD(r, R, text)) r->text = nullptr;
    if (TM_HAS_FIELD(r, R, stop_reason)) r->stop_reason = 0;
    if (TM_HAS_FIELD(r, R, n_prompt_tokens)) r->n_prompt_tokens = 0;
    if (TM_HAS_FIELD(r, R, n_generated_tokens)) r->n_generated_tokens = 0;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = -1;
    if (TM_HAS_FIELD(r, R, logprob_texts)) {
        r->n_logprobs = 0;
        r->n_top = 0;
        r->logprob_ids = nullptr;
        r->logprobs = nullptr;
        r->logprob_texts = nullptr;
    }
}

// A token's piece as valid UTF-8: the bytes of a character it carries only
// part of become U+FFFD.
std::string piece_text(const Model* m, llama_token t) {
    std::string bytes, text;
    append_piece(m, t, bytes);
    append_valid_utf8(bytes, text);
    if (!bytes.empty()) text += "\xEF\xBF\xBD";
    return text;
}

// The pieces of `ids` as malloc'd strings; false when out of memory.
bool hand_out_pieces(const Model* m, const std::vector<int32_t>& ids, char*** out) {
    *out = nullptr;
    if (ids.empty()) return true;
    auto** texts = static_cast<char**>(std::calloc(ids.size(), sizeof(char*)));
    if (!texts) return false;
    for (size_t i = 0; i < ids.size(); ++i) {
        texts[i] = dup_string(piece_text(m, ids[i]));
        if (!texts[i]) {
            for (size_t j = 0; j < i; ++j) std::free(texts[j]);
            std::free(texts);
            return false;
        }
    }
    *out = texts;
    return true;
}

// A malloc'd copy of v (nullptr for an empty v); false when out of memory.
template <typename T>
bool hand_out_array(const std::vector<T>& v, T** out) {
    *out = nullptr;
    if (v.empty()) return true;
    *out = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
    if (!*out) return false;
    std::memcpy(*out, v.data(), v.size() * sizeof(T));
    return true;
}

int32_t check_result_record(const tormaven_generate_result* r, const std::string& what,
                            const char** err) {
    if (!r) return fail(err, ERR_ARGUMENT, what + " is NULL");
    if (!TM_HAS_FIELD(r, tormaven_generate_result, text))
        return fail(err, ERR_ARGUMENT, what + " is too small");
    return OK;
}

int32_t fill_result(tormaven_generate_result* r, const Model* m, const Seq& s, const Output& out,
                    const char** err) {
    using R = tormaven_generate_result;
    int32_t rc = hand_out_string(s.text, &r->text, err);
    if (rc != OK) return rc;
    if (TM_HAS_FIELD(r, R, stop_reason)) r->stop_reason = s.reason;
    if (TM_HAS_FIELD(r, R, n_prompt_tokens)) r->n_prompt_tokens = static_cast<int32_t>(s.prompt.size());
    if (TM_HAS_FIELD(r, R, n_generated_tokens)) r->n_generated_tokens = s.n_gen;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = grammar_complete(m, s);
    if (TM_HAS_FIELD(r, R, logprob_texts) && out.logprobs > 0) {
        r->n_logprobs = s.n_lp;
        r->n_top = std::min(out.logprobs, m->n_vocab);
        if (!hand_out_array(s.lp_ids, &r->logprob_ids) || !hand_out_array(s.lp_values, &r->logprobs) ||
            !hand_out_pieces(m, s.lp_ids, &r->logprob_texts)) {
            tormaven_free_generate_result(r);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    return OK;
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_generate(void* context, const int32_t* ids, size_t count,
                                      int32_t max_tokens, int32_t top_k, float top_p,
                                      float temperature, int32_t repeat_last_n,
                                      float repeat_penalty, int32_t seed, char** text_out,
                                      const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Context* c = as_context(context);
    if (!c) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_file_unchanged(c->owner, why)) return fail(err, ERR_MODEL, why);
    Settings st{max_tokens, top_k, top_p, temperature, repeat_last_n, repeat_penalty, seed};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(1);
    rc = prepare_ids(c, ids, count, st, seqs[0], err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, Output(), false, err);
    if (rc != OK) return rc;
    if (any_interrupted(seqs)) return interrupted(err);
    return hand_out_string(seqs[0].text, text_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_parallel(void* context, const char** prompts, int32_t count,
                                               const parallel_settings* settings, char*** texts_out,
                                               const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!texts_out) return fail(err, ERR_ARGUMENT, "texts_out is NULL");
    *texts_out = nullptr;
    Context* c = as_context(context);
    if (!c) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_file_unchanged(c->owner, why)) return fail(err, ERR_MODEL, why);
    if (!settings) return fail(err, ERR_ARGUMENT, "settings is NULL");
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count == 0) return OK;
    if (!prompts) return fail(err, ERR_ARGUMENT, "prompts is NULL");
    Settings st{settings->setting1, settings->setting2, settings->setting3, settings->setting4,
                settings->setting5, settings->setting6, settings->setting7};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;

    std::vector<Seq> seqs(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        rc = prepare_text(c, prompts[i], true, st, "prompt " + std::to_string(i + 1),
                          seqs[static_cast<size_t>(i)], err);
        if (rc != OK) return rc;
    }
    rc = run_all(c, seqs, st, Output(), settings->parallel, err);
    if (rc != OK) return rc;
    if (any_interrupted(seqs)) return interrupted(err);

    auto** texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
    if (!texts) return fail(err, ERR_MEMORY, "out of memory");
    for (int32_t i = 0; i < count; ++i) {
        texts[i] = dup_string(seqs[static_cast<size_t>(i)].text);
        if (!texts[i]) {
            tormaven_free_string_array(texts, count);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    *texts_out = texts;
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_ex(void* context, const int32_t* ids, size_t count,
                                         const char* text, const tormaven_generate_options* options,
                                         tormaven_generate_result* result, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    int32_t rc = check_result_record(result, "result", err);
    if (rc != OK) return rc;
    clear_result(result);
    Context* c = as_context(context);
    if (!c) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_file_unchanged(c->owner, why)) return fail(err, ERR_MODEL, why);
    Settings st;
    Output out;
    tormaven_generate_options o;
    rc = read_options(options, st, out, o, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(1);
    rc = text ? prepare_text(c, text, o.parse_special, st, "the prompt", seqs[0], err)
              : prepare_ids(c, ids, count, st, seqs[0], err);
    if (rc != OK) return rc;
    rc = attach_grammar(c, out, seqs, err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, out, false, err);
    if (rc != OK) return rc;
    return fill_result(result, c->owner, seqs[0], out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_parallel_ex(void* context, const char* const* prompts,
                                                  int32_t count,
                                                  const tormaven_generate_options* options,
                                                  tormaven_generate_result* results,
                                                  const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && (!prompts || !results))
        return fail(err, ERR_ARGUMENT, "prompts or results is NULL");
    for (int32_t i = 0; i < count; ++i) {
        int32_t rc = check_result_record(&results[i], "result " + std::to_string(i + 1), err);
        if (rc != OK) return rc;
        clear_result(&results[i]);
    }
    Context* c = as_context(context);
    if (!c) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_file_unchanged(c->owner, why)) return fail(err, ERR_MODEL, why);
    Settings st;
    Output out;
    tormaven_generate_options o;
    int32_t rc = read_options(options, st, out, o, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Seq& s = seqs[static_cast<size_t>(i)];
        s.index = i;
        rc = prepare_text(c, prompts[i], o.parse_special, st, "prompt " + std::to_string(i + 1), s, err);
        if (rc != OK) return rc;
    }
    rc = attach_grammar(c, out, seqs, err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, out, o.parallel, err);
    if (rc != OK) return rc;
    for (int32_t i = 0; i < count; ++i) {
        rc = fill_result(&results[i], c->owner, seqs[static_cast<size_t>(i)], out, err);
        if (rc != OK) {
            for (int32_t j = 0; j < i; ++j) tormaven_free_generate_result(&results[j]);
            return rc;
        }
    }
    return OK;
    TM_GUARD_END(err)
}

void tormaven_free_generate_result(tormaven_generate_result* result) {
    if (!result || !TM_HAS_FIELD(result, tormaven_generate_result, text)) return;
    std::free(result->text);
    result->text = nullptr;
    if (!TM_HAS_FIELD(result, tormaven_generate_result, logprob_texts)) return;
    if (result->logprob_texts) {
        const size_t n = static_cast<size_t>(result->n_logprobs) * (1 + static_cast<size_t>(result->n_top));
        for (size_t i = 0; i < n; ++i) std::free(result->logprob_texts[i]);
    }
    std::free(result->logprob_texts);
    std::free(result->logprob_ids);
    std::free(result->logprobs);
    result->logprob_texts = nullptr;
    result->logprob_ids = nullptr;
    result->logprobs = nullptr;
    result->n_logprobs = 0;
    result->n_top = 0;
}

void tormaven_generate_record_sizes(uint64_t* options_size, uint64_t* result_size) {
    if (options_size) *options_size = sizeof(tormaven_generate_options);
    if (result_size) *result_size = sizeof(tormaven_generate_result);
}

}  // extern "C"
