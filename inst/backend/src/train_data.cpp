// Training data: texts into windows of tokens, and the order of the
// windows in each epoch; see train.hpp.
#include "train.hpp"

#include "gguf_check.hpp"

#include <algorithm>

namespace tmb {

// Copies straight from tokens with no bounds check, so w must be below count(). With n_ctx 4 and
// window tokens a b c d, a model with bos gets input bos a b c and labels a b c d. Without bos the
// labels reach one token past the window, which is the extra token that count() sets aside.
void TrainWindows::fill(int64_t w, llama_token* input, llama_token* labels) const {
    const llama_token* src = tokens.data() + w * n_ctx;
    if (bos == LLAMA_TOKEN_NULL) {
        std::copy_n(src, n_ctx, input);
        std::copy_n(src + 1, n_ctx, labels);
    } else {
        input[0] = bos;
        std::copy_n(src, n_ctx - 1, input + 1);
        std::copy_n(src, n_ctx, labels);
    }
}

// Appends to out without clearing it, so a failure leaves the texts joined so far in place. Stop
// requests are polled once per text, before it is tokenized.
bool join_text_tokens(const Model* m, const char* const* texts, int32_t n, std::vector<llama_token>& out,
                      std::string& why) {
    const llama_token eos = llama_vocab_eos(m->vocab);
    std::vector<llama_token> ids;
    for (int32_t i = 0; i < n; ++i) {
        if (!texts[i]) {
            why = "text " + std::to_string(i + 1) + " is NULL";
            return false;
        }
        if (interrupt_requested()) {
            why = "interrupted";
            return false;
        }
        if (!tokenize_text(m, texts[i], false, ids, why, /*parse_special=*/false)) return false;
        out.insert(out.end(), ids.begin(), ids.end());
        // The end token keeps neighbouring texts apart, since a window may span the end of one
        // text and the start of the next.
        if (eos != LLAMA_TOKEN_NULL) out.push_back(eos);
    }
    return true;
}

bool make_windows(std::vector<llama_token> train_tokens, std::vector<llama_token> validation_tokens,
                  double share, int32_t n_ctx, llama_token bos, TrainWindows& train, TrainWindows& validation,
                  std::string& why) {
    // Both must be set before count() or tokens_for() is called: count() divides by n_ctx, and bos
    // decides whether one extra token is needed.
    train.n_ctx = validation.n_ctx = n_ctx;
    train.bos = validation.bos = bos;
    train.tokens = std::move(train_tokens);
    const int64_t all = train.count();
    if (all == 0) {
        why = "the texts give " + std::to_string(train.tokens.size()) +
              " tokens, fewer than one training window of " + std::to_string(train.tokens_for(1)) +
              " tokens: give more text or a shorter context_length";
        return false;
    }
    // With validation texts of their own, share is ignored and all the training windows stay in
    // training.
    if (!validation_tokens.empty()) {
        validation.tokens = std::move(validation_tokens);
        if (validation.count() == 0) {
            why = "the validation texts give " + std::to_string(validation.tokens.size()) +
                  " tokens, fewer than one window of " + std::to_string(validation.tokens_for(1));
            return false;
        }
        return true;
    }
    // The first (1 - share) of the windows train, as llama.cpp's finetune
    // splits its data; the rest validate.
    const int64_t n_train = static_cast<int64_t>(static_cast<double>(all) * (1.0 - share));
    if (n_train < 1) {
        why = "the texts give " + std::to_string(all) + " windows of " + std::to_string(n_ctx) +
              " tokens, none left for training after the validation share: give more text, a shorter "
              "context_length or a smaller validation share";
        return false;
    }
    if (n_train < all) {
        // Copied before train is cut. Without bos, 2049 tokens at n_ctx 256 make 8 windows; a
        // share of 0.25 trains on 6, so validation starts at token 1536 and train keeps 1537.
        // Token 1536 is in both: the last training label and the first validation input.
        validation.tokens.assign(train.tokens.begin() + n_train * n_ctx, train.tokens.end());
        train.tokens.resize(train.tokens_for(n_train));
    }
    return true;
}

std::vector<int64_t> window_order(int64_t n, int32_t seed, int32_t epoch) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[i] = i;
    // splitmix64, seeded by seed and epoch: the same order everywhere.
    uint64_t s = (static_cast<uint64_t>(static_cast<uint32_t>(seed)) << 32) ^ static_cast<uint32_t>(epoch);
    auto next = [&s]() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // Fisher-Yates from the back: slot i swaps with a drawn slot in 0 .. i, so the result stays a
    // permutation. An n of 0 or 1 draws nothing.
    for (int64_t i = n - 1; i > 0; --i) std::swap(order[i], order[next() % static_cast<uint64_t>(i + 1)]);
    return order;
}

uint64_t training_bytes(const llama_model* lm, int32_t n_ctx, int32_t n_ubatch) {
    const uint64_t params = llama_model_n_params(lm);
    // Clamping at 0 keeps a negative count from turning into a huge unsigned one.
    const uint64_t n_vocab = static_cast<uint64_t>(std::max(0, llama_vocab_n_tokens(llama_model_get_vocab(lm))));
    const uint64_t n_embd = static_cast<uint64_t>(std::max(0, llama_model_n_embd(lm)));
    const uint64_t n_layer = static_cast<uint64_t>(std::max(0, llama_model_n_layer(lm)));
    const uint64_t n_head = static_cast<uint64_t>(std::max(1, llama_model_n_head(lm)));
    const uint64_t ub = static_cast<uint64_t>(n_ubatch);
    // Weights, gradients, AdamW's two moments: 4 floats a parameter.
    uint64_t bytes = sat_mul(params, 16);
    // Logits, their softmax and gradient, and the one-hot labels.
    bytes = sat_add(bytes, sat_mul(sat_mul(ub, n_vocab), 16));
    // Activations kept for the backward pass, attention scores included.
    const uint64_t per_layer = sat_add(sat_mul(n_embd, 32), sat_mul(n_head, static_cast<uint64_t>(n_ctx) * 3));
    bytes = sat_add(bytes, sat_mul(sat_mul(sat_mul(n_layer, ub), per_layer), 4));
    return sat_add(bytes, 64ull << 20);
}

}  // namespace tmb
