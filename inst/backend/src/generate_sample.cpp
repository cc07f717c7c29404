// Sampling for a generation: the sampler chain, the grammar, stop strings,
// the piece callback and log-probabilities; see generate.hpp.
#include "generate.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tmb {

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

namespace {

// The temperature step of the chain. Dividing the logits by a tiny positive
// temperature overflows a float (10 / 1e-40 is infinite): the draw would
// then see infinities and NaNs and pick among the least likely tokens. When
// the largest logit over the temperature would overflow, the logits are
// scaled from the largest one instead, (logit - max) / temperature, which
// is the same distribution (a softmax does not change when every logit
// moves alike) and never exceeds 0: the most likely token keeps 0 and the
// others go to large negative values or -inf, so the draw is (near)
// greedy, as such a temperature means. Otherwise the logits are divided as
// the engine's own temperature sampler divides them, to the same bits.
struct Temperature {
    float t;
};

void temperature_apply(llama_sampler* smpl, llama_token_data_array* cur) {
    const float t = static_cast<const Temperature*>(smpl->ctx)->t;
    if (cur->size == 0) return;
    float top = -INFINITY, largest = 0.0f;
    for (size_t i = 0; i < cur->size; ++i) {
        const float l = cur->data[i].logit;
        if (l > top) top = l;
        if (std::isfinite(l)) largest = std::max(largest, std::fabs(l));
    }
    const bool overflows = t < 1.0f && largest > t * std::numeric_limits<float>::max();
    for (size_t i = 0; i < cur->size; ++i) {
        float& l = cur->data[i].logit;
        l = overflows ? (l == top ? 0.0f : (l - top) / t) : l / t;
    }
}

const char* temperature_name(const llama_sampler*) { return "temp"; }

llama_sampler* temperature_clone(const llama_sampler* smpl);

void temperature_free(llama_sampler* smpl) { delete static_cast<Temperature*>(smpl->ctx); }

llama_sampler_i temperature_iface = [] {
    llama_sampler_i i{};
    i.name = temperature_name;
    i.apply = temperature_apply;
    i.clone = temperature_clone;
    i.free = temperature_free;
    return i;
}();

llama_sampler* temperature_sampler(float t) {
    return llama_sampler_init(&temperature_iface, new Temperature{t});
}

llama_sampler* temperature_clone(const llama_sampler* smpl) {
    return temperature_sampler(static_cast<const Temperature*>(smpl->ctx)->t);
}

}  // namespace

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
    llama_sampler_chain_add(chain.get(), temperature_sampler(s.temperature));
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

namespace {

// ------------------------------------------------- stop strings and pieces

// Where the first stop string in text begins, looking only at matches that
// end in the bytes from `from` on (earlier text was checked before); npos
// when there is none.
size_t find_stop(const Task& t, const std::string& text, size_t from) {
    size_t best = std::string::npos;
    for (const std::string& stop : t.stop) {
        if (stop.empty()) continue;
        const size_t start = from >= stop.size() - 1 ? from - (stop.size() - 1) : 0;
        best = std::min(best, text.find(stop, start));
    }
    return best;
}

// Bytes at the end of the text, after `from`, that may be the beginning of a
// stop string: they are held back from the piece callback until the next
// tokens show whether the stop string follows.
size_t stop_holdback(const Task& t, const std::string& text, size_t from) {
    size_t hold = 0;
    for (const std::string& stop : t.stop) {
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
bool emit(const Task& t, Seq& s, bool final) {
    const tormaven_piece_callback& callback = t.request.callback;
    if (!callback.fn) return true;
    size_t end = s.text.size();
    if (!final) end -= stop_holdback(t, s.text, s.emitted);
    if (end <= s.emitted) return true;
    const int answer = callback.fn(callback.data, s.index, s.text.data() + s.emitted,
                                   end - s.emitted);
    s.emitted = end;
    return answer == 0;
}

}  // namespace

// Ends a sequence. An incomplete character at the end is dropped. When the
// callback or an interrupt stopped it, nothing more goes to the callback and
// the text is what the callback has seen; otherwise the rest is handed on.
void finish(const Task& t, Seq& s, int32_t reason) {
    s.done = true;
    s.reason = reason;
    s.bytes.clear();
    // The working array is a float or two per vocabulary entry: a finished
    // sequence of a long list of prompts keeps none of it.
    std::vector<llama_token_data>().swap(s.candidates);
    if (reason == TORMAVEN_STOP_CALLBACK || reason == TORMAVEN_STOP_INTERRUPTED) {
        if (t.request.callback.fn) s.text.resize(s.emitted);
        return;
    }
    emit(t, s, true);
}

namespace {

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

// The grammar's answer for the state of s: one bit per token it allows
// next, from the run's masks when a sequence in the same state asked
// before, else from a pass of the grammar over the whole vocabulary (whose
// answer does not depend on the logits), kept for the others. The pass is
// made in slices with interrupt polls between them; nullptr when the host
// asked to stop meanwhile.
const std::vector<uint64_t>* grammar_mask(const Model* m, Seq& s, std::vector<uint64_t>& own) {
    if (s.masks) {
        auto it = s.masks->allowed.find(s.grammar_key);
        if (it != s.masks->allowed.end()) return &it->second;
    }
    const size_t n = static_cast<size_t>(m->n_vocab);
    std::vector<llama_token_data> probe(n);
    for (size_t i = 0; i < n; ++i) probe[i] = {static_cast<llama_token>(i), 0.0f, 0.0f};
    llama_token_data_array all = {probe.data(), n, -1, false};
    if (!apply_grammar(s.grammar.get(), all)) return nullptr;
    std::vector<uint64_t> bits((n + 63) / 64, 0);
    for (size_t i = 0; i < all.size; ++i) {
        if (all.data[i].logit == -INFINITY) continue;
        const auto id = static_cast<size_t>(all.data[i].id);
        bits[id / 64] |= uint64_t{1} << (id % 64);
    }
    if (s.masks && s.masks->allowed.size() < GrammarMasks::max_states)
        return &s.masks->allowed.emplace(s.grammar_key, std::move(bits)).first->second;
    own = std::move(bits);
    return &own;
}

enum class Masked { some, none, interrupted };

// Removes the tokens the grammar does not allow from cur: whether some are
// left, none, or the host asked to stop before the grammar answered.
Masked apply_grammar(const Model* m, Seq& s, llama_token_data_array& cur) {
    std::vector<uint64_t> own;
    const std::vector<uint64_t>* mask = grammar_mask(m, s, own);
    if (!mask) return Masked::interrupted;
    const std::vector<uint64_t>& bits = *mask;
    bool any = false;
    for (size_t i = 0; i < cur.size; ++i) {
        const auto id = static_cast<size_t>(cur.data[i].id);
        if (bits[id / 64] >> (id % 64) & 1) {
            any = any || cur.data[i].logit != -INFINITY;
        } else {
            cur.data[i].logit = -INFINITY;
        }
    }
    return any ? Masked::some : Masked::none;
}

// Picks the next token of s from the logits as llama.cpp's common sampler
// does: the chain draws from all tokens; with a grammar, a token it refuses
// is replaced by a second draw in which the grammar first removes every
// token it does not allow. The token is then accepted by the chain (the
// repetition penalty's memory) and the grammar. -1 when the grammar allows
// no token at all (it is complete and the model has no end-of-generation
// token), kSampleInterrupted when the host asked to stop meanwhile.
constexpr llama_token kSampleInterrupted = -2;
llama_token sample(const Model* m, const float* logits, Seq& s) {
    llama_sampler* chain = s.chain.get();
    llama_token_data_array cur = candidates(s, logits, m->n_vocab);
    llama_sampler_apply(chain, &cur);
    if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) return -1;
    llama_token t = cur.data[cur.selected].id;
    if (s.grammar && !grammar_allows(s.grammar.get(), t)) {
        cur = candidates(s, logits, m->n_vocab);
        const Masked left = apply_grammar(m, s, cur);
        if (left == Masked::interrupted) return kSampleInterrupted;
        if (left == Masked::none) return -1;
        llama_sampler_apply(chain, &cur);
        if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) return -1;
        t = cur.data[cur.selected].id;
    }
    llama_sampler_accept(chain, t);
    // The grammar has no state past its end: an end-of-generation token
    // finishes the sequence and is not fed to it.
    if (s.grammar && !llama_vocab_is_eog(m->vocab, t)) {
        llama_sampler_accept(s.grammar.get(), t);
        s.grammar_key.append(reinterpret_cast<const char*>(&t), sizeof t);
    }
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

}  // namespace

// Samples the next token of seq from the logits at seq.logits_idx, adds its
// text and decides whether the sequence continues. Returns the token to feed
// back, or -1 when the sequence is finished.
llama_token step(const Model* m, llama_context* lctx, Seq& s, const Task& t, int32_t n_ctx) {
    const float* logits = llama_get_logits_ith(lctx, s.logits_idx);
    llama_token token = logits ? sample(m, logits, s) : -1;
    if (token == kSampleInterrupted) {
        finish(t, s, TORMAVEN_STOP_INTERRUPTED);
        return -1;
    }
    if (token < 0 || llama_vocab_is_eog(m->vocab, token)) {
        finish(t, s, TORMAVEN_STOP_EOG);
        return -1;
    }
    if (t.request.logprobs > 0) keep_logprobs(logits, m->n_vocab, token, t.request.logprobs, s);
    ++s.n_gen;
    s.last = token;
    append_piece(m, token, s.bytes);
    const size_t from = s.text.size();
    append_valid_utf8(s.bytes, s.text);
    const size_t at = find_stop(t, s.text, from);
    if (at != std::string::npos) {
        s.text.resize(at);
        finish(t, s, TORMAVEN_STOP_STRING);
        return -1;
    }
    if (!emit(t, s, false)) {
        finish(t, s, TORMAVEN_STOP_CALLBACK);
        return -1;
    }
    if (t.request.max_tokens > 0 && s.n_gen >= t.request.max_tokens) {
        finish(t, s, TORMAVEN_STOP_MAX_TOKENS);
        return -1;
    }
    // With context shift the loop makes room before the token goes in.
    if (s.pos >= n_ctx && !t.request.context_shift) {
        finish(t, s, TORMAVEN_STOP_CONTEXT_FULL);
        return -1;
    }
    return token;
}

// Gives every sequence its own copy of the grammar's sampler (the grammar
// is parsed once) and the run's shared masks; fails with the parser's
// message when it does not parse.
int32_t attach_grammar(const Context* c, const Task& t, std::vector<Seq>& seqs, const char** err) {
    const char* text = t.request.grammar;
    if (!text || !*text) return OK;
    std::string why;
    int32_t code = ERR_GRAMMAR;
    SamplerPtr grammar(make_grammar_sampler(c->owner, text, why, &code));
    if (!grammar) return code == ERR_INTERRUPTED ? interrupted(err) : fail(err, ERR_GRAMMAR, why);
    auto masks = std::make_shared<GrammarMasks>();
    for (Seq& s : seqs) {
        s.grammar.reset(llama_sampler_clone(grammar.get()));
        if (!s.grammar) return fail(err, ERR_MEMORY, "out of memory");
        s.masks = masks;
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

}  // namespace tmb
