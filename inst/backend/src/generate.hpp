// Generation, one path for every way in. Each exported function reads its
// arguments once into a Task (the request record and what is derived from
// it), lists its prompts, and runs the same core (generate.cpp): prompts
// prepared, the grammar attached, every sequence generated; the adapters
// then hand out what the caller's shape asks for. The files:
// generate.cpp (the core and the plain functions tormaven_generate and
// tormaven_generate_parallel), generate_records.cpp (the extension
// generate_with: request, prompt and result records), generate_sample.cpp
// (the sampler chain, the grammar, stop strings, the piece callback and
// log-probabilities), generate_cache.cpp (decoding and the reuse of the KV
// cache across runs) and generate_run.cpp (prompts and the single and
// parallel generation loops).
#pragma once

#include "common.hpp"

#include <memory>

struct mtmd_input_chunks;
#include <string>
#include <unordered_map>
#include <vector>

namespace tmb {

// The sampler reads the request's seven sampling settings (max_tokens,
// top_k, top_p, temperature, repeat_last_n, repeat_penalty, seed).
using Settings = tormaven_generation_request;

// One generation request as it runs: the request record, whole (fields the
// caller's record did not hold read as off), and what is read out of it
// once. A new request field is read here and used by its step.
struct Task {
    tormaven_generation_request request;
    std::vector<std::string> stop;  // the stop strings, copied
    const Model* draft = nullptr;   // the draft model of speculative decoding
    // Speculative decoding (a draft model or n-gram lookup): the sequences
    // of a run go through run_speculative().
    bool speculative() const { return draft != nullptr || request.draft_ngram; }
    // A request that asks for nothing but the seven settings and the
    // parallel flag (the plain functions' requests).
    Task();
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
    // A prompt with images: its chunks of text and image tokens (vision.cpp),
    // evaluated in place of prompt, which then holds only the text tokens.
    std::shared_ptr<mtmd_input_chunks> media;
    int32_t media_pos = 0;     // with media: the positions the prompt takes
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
    llama_token last = -1;     // the last token taken into the text
    bool done = false;
    int32_t reason = 0;        // TORMAVEN_STOP_*
    // With logprobs: per generated token the token and then its most likely
    // alternatives (the request's logprobs of them): ids and log-probabilities.
    int32_t n_lp = 0;
    std::vector<int32_t> lp_ids;
    std::vector<float> lp_values;
    // With speculative decoding: tokens drafted, and those the model took.
    int32_t n_drafted = 0;
    int32_t n_accepted = 0;
};

// ---- generate.cpp

// The context a generation runs in; fails when the handle is not one or
// its model's mapped file has changed since it was loaded.
int32_t open_context(void* context, Context*& ctx, const char** err);
// The core every exported generator runs: the context checked, each prompt
// (text tokenized, or ids; `what(i)` names prompt i in messages) prepared,
// the grammar attached, and every sequence generated. A stop request of the
// host ends generation with TORMAVEN_STOP_INTERRUPTED and is not a failure
// here. On success `ctx` is the context and `seqs` one finished sequence per
// prompt.
int32_t run_task(void* context, const Task& t, const std::vector<tormaven_prompt>& prompts,
                 Context*& ctx, std::vector<Seq>& seqs, const char** err);
// Whether a stop request from the host ended any of the sequences.
bool any_interrupted(const std::vector<Seq>& seqs);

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
void finish(const Task& t, Seq& s, int32_t reason);
// Samples the next token of seq from the logits at seq.logits_idx, adds its
// text and decides whether the sequence continues. Returns the token to feed
// back, or -1 when the sequence is finished.
llama_token step(const Model* m, llama_context* lctx, Seq& s, const Task& t, int32_t n_ctx);
// Gives every sequence its own copy of the grammar's sampler (the grammar
// is parsed once); fails with the parser's message when it does not parse.
int32_t attach_grammar(const Context* c, const Task& t, std::vector<Seq>& seqs, const char** err);
// Whether the text of a finished sequence is a whole sentence of its
// grammar: it ended where the grammar allows the end of generation. A text
// cut at a stop string or by the callback does not count as whole.
int32_t grammar_complete(const Model* m, const Seq& s);

// ---- generate_cache.cpp

// The number of tokens a and b begin with alike.
size_t common_prefix(const std::vector<llama_token>& a, const std::vector<llama_token>& b);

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
// Cuts sequence seq down to its first keep remembered tokens (in the cache
// and in what the context remembers) and returns how many it still holds:
// keep, or 0 when the memory cannot drop only a tail (recurrent state) or no
// longer holds what the next position attends to (a sliding-window cache
// that discarded old positions).
size_t keep_seq_prefix(Context* c, llama_seq_id seq, size_t keep);

// ---- generate_speculative.cpp

// Whether draft can draft for m: the same vocabulary (kind, begin and end
// tokens, size, every token's text); fails with what differs.
int32_t draft_compatible(const Model* m, const Model* draft, const char** err);
// Generates seqs (seqs[k] in sequence id k, each prompt decoded and its
// first token sampled into next) by speculative decoding, side by side:
// the same tokens as the plain loop, several of them a decoding step where
// the draft is right. Every step decodes each live sequence's last token
// and draft in one batch.
int32_t run_speculative(Context* c, BatchHolder& bh, std::vector<Seq*>& seqs, const Task& t, const char** err);

// Whether the context can shift keeping n_keep tokens; fails with the
// reason when the memory cannot move positions or n_keep leaves no room.
int32_t check_context_shift(const Context* c, int32_t n_keep, const char** err);
// Makes room in sequence seq, full at s.pos: its first n_keep tokens stay,
// half of the rest is discarded and the others move back, s.pos with them.
int32_t shift_context(Context* c, Seq& s, llama_seq_id seq, int32_t n_keep, const char** err);

// ---- generate_run.cpp

// The prompt of one sequence, from text or from ids, with its images (none:
// count 0); `what` names it in messages.
int32_t prepare_prompt(const Context* c, const tormaven_prompt& p, const tormaven_images& images,
                       const Task& t, const std::string& what, Seq& s, const char** err);
// Generates for every sequence: side by side in waves when the request says
// parallel, else one after another.
int32_t run_all(Context* c, std::vector<Seq>& seqs, const Task& t, const char** err);

}  // namespace tmb
