// Training a model through the engine's optimizer (tormaven_train): the
// data (train_data.cpp) and the run (train.cpp).
#pragma once

#include "common.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tmb {

// Training data as the engine's optimizer takes it: windows of n_ctx
// input tokens, each with the next token at every position as its labels.
// With a beginning-of-text token (`bos`, for models that add one), window w
// labels tokens[w * n_ctx ...] and its input is that token followed by the
// window's own tokens but the last, so that every window starts as prompts
// and the perplexity tool's chunks start; without one, window w is tokens
// w * n_ctx .. + n_ctx and its labels the tokens one further.
struct TrainWindows {
    std::vector<llama_token> tokens;
    int32_t n_ctx = 0;
    llama_token bos = LLAMA_TOKEN_NULL;
    // Tokens the first n windows take.
    size_t tokens_for(int64_t n) const {
        return static_cast<size_t>(n * n_ctx) + (bos == LLAMA_TOKEN_NULL ? 1 : 0);
    }
    int64_t count() const {
        const size_t extra = bos == LLAMA_TOKEN_NULL ? 1 : 0;
        return tokens.size() > extra ? static_cast<int64_t>(tokens.size() - extra) / n_ctx : 0;
    }
    // Writes window w's input and labels (n_ctx tokens each).
    void fill(int64_t w, llama_token* input, llama_token* labels) const;
};

// The texts' tokens (special-token text read as plain text, no
// beginning-of-text token), each followed by the end-of-text token where the
// model has one, joined. False with a message in why ("interrupted" when a
// stop request came while long texts were tokenized).
bool join_text_tokens(const Model* m, const char* const* texts, int32_t n, std::vector<llama_token>& out,
                      std::string& why);

// Cuts the joined tokens into training and validation windows: the
// validation texts' own windows when there are any, else the last
// `share` of the windows (as llama.cpp's finetune splits). False with a
// message when there is not at least one training window.
bool make_windows(std::vector<llama_token> train_tokens, std::vector<llama_token> validation_tokens,
                  double share, int32_t n_ctx, llama_token bos, TrainWindows& train, TrainWindows& validation,
                  std::string& why);

// Window order of one epoch: 0 .. n - 1 shuffled by a generator that
// gives the same order for the same seed and epoch on every platform.
std::vector<int64_t> window_order(int64_t n, int32_t seed, int32_t epoch);

// Bytes training a model of n_params parameters (F32) with these sizes is
// expected to need: weights, gradients and the optimizer's two moments,
// the logits of a micro-batch and their gradients, activations, a margin.
uint64_t training_bytes(const llama_model* lm, int32_t n_ctx, int32_t n_ubatch);

}  // namespace tmb
