// What llama.cpp's speculative decoding takes from common.cpp, which the
// backend does not compile: the batch, timing, piece, format and regex
// helpers as there. The functions that turn llama.cpp's command-line parameters into
// engine parameters serve only common_speculative_init_from_params (a draft
// model loaded by the speculative code itself); the backend hands the
// speculative code contexts of its own, so they only fail.
#include "common.h"

#include "llama.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

common_time_meas::common_time_meas(int64_t& t_acc, bool disable)
    : t_start_us(disable ? -1 : ggml_time_us()), t_acc(t_acc) {}

common_time_meas::~common_time_meas() {
    if (t_start_us >= 0) t_acc += ggml_time_us() - t_start_us;
}

void common_batch_clear(struct llama_batch& batch) { batch.n_tokens = 0; }

void common_batch_add(struct llama_batch& batch, llama_token id, llama_pos pos,
                      const std::vector<llama_seq_id>& seq_ids, bool logits) {
    GGML_ASSERT(batch.seq_id[batch.n_tokens] && "llama_batch size exceeded");
    batch.token[batch.n_tokens] = id;
    batch.pos[batch.n_tokens] = pos;
    batch.n_seq_id[batch.n_tokens] = static_cast<int32_t>(seq_ids.size());
    for (size_t i = 0; i < seq_ids.size(); ++i) batch.seq_id[batch.n_tokens][i] = seq_ids[i];
    batch.logits[batch.n_tokens] = logits;
    batch.n_tokens++;
}

std::string common_token_to_piece(const struct llama_context* ctx, llama_token token, bool special) {
    return common_token_to_piece(llama_model_get_vocab(llama_get_model(ctx)), token, special);
}

std::string string_format(const char* fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(NULL, 0, fmt, ap);
    GGML_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), static_cast<size_t>(size));
}

std::string regex_escape(const std::string& s) {
    static const std::regex special_chars("[.^$|()*+?\\[\\]{}\\\\]");
    return std::regex_replace(s, special_chars, "\\$&");
}

struct llama_model_params common_model_params_to_llama(common_params&) {
    throw std::runtime_error("the backend makes the draft model's context itself");
}

struct llama_context_params common_context_params_to_llama(const common_params&) {
    throw std::runtime_error("the backend makes the draft model's context itself");
}

void common_memory_breakdown_print(const struct llama_context*) {}

#ifdef _WIN32
// The engine's Windows library does not export the internal functions of
// its multi-token-prediction, EAGLE-3 and DFlash drafters, which
// speculative.cpp references, nor the token-embedding copy that the
// multimodal library's speech-generation pipelines use. The backend never
// builds those drafters (it drafts with a model of its own or by n-gram
// lookup) and never generates speech (it takes images), so these stand in
// for the link only and answer "nothing there".
struct llama_context;
struct llama_model;
void llama_set_embeddings_nextn(llama_context*, bool, bool) {}
void llama_set_nextn_layer_offset(llama_context*, int32_t) {}
float* llama_get_embeddings_nextn(llama_context*) { return nullptr; }
float* llama_get_embeddings_nextn_ith(llama_context*, int32_t) { return nullptr; }
void llama_set_embeddings_layer_inp(llama_context*, uint32_t, bool) {}
float* llama_get_embeddings_layer_inp(llama_context*, uint32_t) { return nullptr; }
llama_context* llama_get_ctx_other(llama_context*) { return nullptr; }
int32_t llama_model_dflash_selector_top_k(const llama_model*) { return 0; }
const int32_t* llama_model_target_layer_ids(const llama_model*) { return nullptr; }
uint32_t llama_model_target_layer_ids_n(const llama_model*) { return 0; }
uint32_t llama_model_get_tok_embd(const llama_model*, float*) { return 0; }
#endif
