// The pieces of a generation shared by its four files: generate.cpp (the
// exported functions and the extension records), generate_sample.cpp (the
// sampler chain, the grammar, stop strings, the piece callback and
// log-probabilities), generate_cache.cpp (decoding and the reuse of the KV
// cache across runs) and generate_run.cpp (prompts and the single and
// parallel generation loops).
#pragma once

#include "common.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tmb {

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

// The tokens a grammar allows next, by grammar state, shared by the
// sequences of one run: sequences that accepted the same tokens are in the
// same state (a batch of prompts answered from one set of labels starts in
// one), so the grammar's pass over the vocabulary is made once per state.
// A state is keyed by the ids of the tokens accepted so far; its answer is
// one bit per token.
struct GrammarMasks {
    static constexpr size_t max_states = 1024;
    std::unordered_map<std::string, std::vector<uint64_t>> allowed;
};

// One sequence in a generation run.
struct Seq {
    int32_t index = 0;         // the prompt's position, for the piece callback
    std::vector<llama_token> prompt;
    SamplerPtr chain;
    SamplerPtr grammar;        // null without a grammar
    std::shared_ptr<GrammarMasks> masks;  // with a grammar: the run's answers by state
    std::string grammar_key;   // the ids of the tokens the grammar accepted, as bytes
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

// ---- generate_sample.cpp

// NaN settings would turn every probability into NaN; infinities and huge
// counts have a meaning (or are clamped below), so only NaN is refused.
int32_t check_settings(const Settings& s, const char** err);
// penalties -> top_k -> top_p -> temperature -> dist(seed); with a
// temperature <= 0 the chain is penalties -> greedy. The penalty window is
// at most the context: its buffer is allocated up front, per sequence.
SamplerPtr make_chain(const Model* m, const Settings& s, int32_t n_ctx);
// Appends the raw bytes of token t. A token may carry part of a character;
// append_valid_utf8 later moves only whole characters into the text.
void append_piece(const Model* m, llama_token t, std::string& out);
// Ends a sequence. An incomplete character at the end is dropped. When the
// callback or an interrupt stopped it, nothing more goes to the callback and
// the text is what the callback has seen; otherwise the rest is handed on.
void finish(const Output& out, Seq& s, int32_t reason);
// Samples the next token of seq from the logits at seq.logits_idx, adds its
// text and decides whether the sequence continues. Returns the token to feed
// back, or -1 when the sequence is finished.
llama_token step(const Model* m, llama_context* lctx, Seq& s, const Settings& st,
                 const Output& out, int32_t n_ctx);
// Gives every sequence its own copy of the grammar's sampler (the grammar
// is parsed once); fails with the parser's message when it does not parse.
int32_t attach_grammar(const Context* c, const Output& out, std::vector<Seq>& seqs,
                       const char** err);
// Whether the text of a finished sequence is a whole sentence of its
// grammar: it ended where the grammar allows the end of generation. A text
// cut at a stop string or by the callback does not count as whole.
int32_t grammar_complete(const Model* m, const Seq& s);

// ---- generate_cache.cpp

// Decodes batch b. On success its tokens join the remembered tokens of
// their sequences. On failure every sequence in the batch is cut back to
// what it remembers (llama_decode may leave the ubatches it managed in the
// cache), and the call fails with `what` and the engine's reason, or with
// ERR_INTERRUPTED when the host asked to stop (before the decode, or during
// it through the engine's abort callback).
int32_t decode_batch(Context* c, const llama_batch& b, const std::string& what, const char** err);
// Prepares the cache for a run of seqs (sequence k uses seq id k) and sets
// each seqs[k]->pos to the number of its prompt tokens already in place.
// Sequence ids the run does not use are emptied, so the run has the whole
// cache. Each sequence keeps its common prefix with what the cache holds,
// short of its last prompt token, which is always decoded again for its
// logits. When the prompts begin with the same tokens (a shared system
// prompt), that prefix is decoded once into sequence 0 and copied to the
// others, whose cells then share it.
int32_t reuse_cache(Context* c, std::vector<Seq*>& seqs, BatchHolder& bh, const char** err);

// ---- generate_run.cpp

// The prompt of one generation from token ids.
int32_t prepare_ids(const Context* c, const int32_t* ids, size_t count, const Settings& st,
                    Seq& s, const char** err);
// The prompt of one generation from text; `what` names it in messages.
int32_t prepare_text(const Context* c, const char* text, bool parse_special, const Settings& st,
                     const std::string& what, Seq& s, const char** err);
// Generates for every sequence: side by side in waves when `parallel`, else
// one after another.
int32_t run_all(Context* c, std::vector<Seq>& seqs, const Settings& st, const Output& out,
                bool parallel, const char** err);
// Whether a stop request from the host ended any of the sequences.
bool any_interrupted(const std::vector<Seq>& seqs);

}  // namespace tmb
