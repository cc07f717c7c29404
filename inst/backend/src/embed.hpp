// What embeddings (embed.cpp) and reranking (rerank.cpp) share: the
// context with pooling that the backend keeps with a model, and decoding
// whole token sequences in it.
#pragma once

#include "common.hpp"

#include <functional>
#include <vector>

namespace tmb {

struct EmbedState {
    llama_context* ctx = nullptr;
    int32_t pooling = 0;  // the pooling type the context was made with
    int32_t n_ctx = 0;    // the context size asked for (0: default)
    int32_t n_seq_max = 0;
};

// The pooling-context of model m for this pooling and size: the kept one,
// or a new one that replaces it; its threads set to n_threads.
int32_t embed_context(Model* m, int32_t pooling, int32_t n_ctx, int32_t n_threads,
                      EmbedState*& out, const char** err);

// The pooling the model file declares ("<arch>.pooling_type"), or -1.
int32_t declared_pooling(const llama_model* model);

// Decodes the token lists in batches of whole sequences, one sequence id
// each (llama.cpp's embedding example's packing); empty lists are skipped.
// After each batch, done(i, seq, first) is called for each list i in it,
// with its sequence id and the batch position of its first token. A list
// longer than the context's batch must be refused before. OK or a failure
// through err, starting with `what` (done's own failure passes through);
// a stop request is seen between batches.
int32_t decode_sequences(EmbedState* es, const std::vector<std::vector<llama_token>>& tokens,
                         const std::function<int32_t(size_t, llama_seq_id, int32_t)>& done,
                         const std::string& what, const char** err);

}  // namespace tmb
