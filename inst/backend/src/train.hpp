// Training a model through the engine's optimizer (tormaven_train): the
// data (train_data.cpp) and the run (train.cpp).
#pragma once

#include "common.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tmb {

// Training data as the engine's optimizer takes it: windows of n_ctx + 1
// consecutive tokens of the joined texts (window w starts at token
// w * n_ctx), each the input (its first n_ctx tokens) and the labels (its
// last n_ctx, the next token at every position).
struct TrainWindows {
    std::vector<llama_token> tokens;
    int32_t n_ctx = 0;
    int64_t count() const {
        return tokens.size() > 1 ? static_cast<int64_t>(tokens.size() - 1) / n_ctx : 0;
    }
    const llama_token* window(int64_t w) const { return tokens.data() + w * n_ctx; }
};

// The texts' tokens (special tokens added, special-token text read as plain
// text, an end-of-text token after each where the model has one and does
// not add it itself), joined. False with a message in why ("interrupted"
// when a stop request came while long texts were tokenized).
bool join_text_tokens(const Model* m, const char* const* texts, int32_t n, std::vector<llama_token>& out,
                      std::string& why);

// Cuts the joined tokens into training and validation windows: the
// validation texts' own windows when there are any, else the last
// `share` of the windows (as llama.cpp's finetune splits). False with a
// message when there is not at least one training window.
bool make_windows(std::vector<llama_token> train_tokens, std::vector<llama_token> validation_tokens,
                  double share, int32_t n_ctx, TrainWindows& train, TrainWindows& validation,
                  std::string& why);

// Window order of one epoch: 0 .. n - 1 shuffled by a generator that
// gives the same order for the same seed and epoch on every platform.
std::vector<int64_t> window_order(int64_t n, int32_t seed, int32_t epoch);

// Bytes training a model of n_params parameters (F32) with these sizes is
// expected to need: weights, gradients and the optimizer's two moments,
// the logits of a micro-batch and their gradients, activations, a margin.
uint64_t training_bytes(const llama_model* lm, int32_t n_ctx, int32_t n_ubatch);

}  // namespace tmb
