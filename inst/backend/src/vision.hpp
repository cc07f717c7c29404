// Images for vision models, through llama.cpp's multimodal library (mtmd):
// the projector kept with a model, images read and checked, a prompt with
// images turned into chunks of text and image tokens and evaluated into a
// context. vision.cpp; generation calls it from its one path.
#pragma once

#include "generate.hpp"

#include "mtmd.h"

#include <chrono>

namespace tmb {

// The encoder's graph computed in slices: llama.cpp's scheduler asks its
// eval callback whether to observe each node, computes the nodes up to an
// observed one as one graph, then calls it on that node, and an answer of
// false stops the rest of the graph. Observing every so many nodes gives a
// place to ask the host whether to stop while an image is encoded, which
// otherwise is one engine call of up to many seconds. Once a stop request
// is seen, `stopped` stays set for the rest of the prompt: every node is
// then observed and refused at once, so a graph of several parts computes
// one node of each. The number of nodes a slice takes follows the time
// slices take (vision.cpp), and is kept for the projector's next images.
struct EncodeSlices {
    uint32_t every = 16;   // nodes a slice computes
    uint32_t left = 16;    // nodes the current slice has still to take
    std::chrono::steady_clock::time_point started;  // when the current slice was asked for
    bool stopped = false;  // a stop request cut the encoder's graph short
};

// A model's projector and its media marker (handles.hpp declares the type).
struct Projector {
    mtmd_context* ctx = nullptr;
    std::string marker;
    EncodeSlices slices;  // the eval callback's state, given to mtmd when loading
    ~Projector();
};

// The chunks of a text prompt with its images (tokens of text, and image
// tokens), as the projector's library lays them out: a marker for each
// image, images beyond the text's markers before the text, special-token
// text read as parse_special says. `what` names the prompt ("the prompt",
// or "prompt 2") in messages. Fails for a model without a projector, and
// for images that are empty, damaged, too large or of an unknown format.
int32_t media_chunks(const Model* m, const char* text, const tormaven_images& images, bool parse_special,
                     const std::string& what, std::shared_ptr<mtmd_input_chunks>& out, const char** err);

// A prompt with its images made ready for generation: its chunks become
// seq.media, the text tokens of all chunks seq.prompt (for the penalties).
// Fails as media_chunks does, for a prompt that ends with an image, and
// for one longer than the context.
int32_t prepare_media_prompt(const Context* c, const tormaven_prompt& p, const tormaven_images& images,
                             const Task& t, const std::string& what, Seq& s, const char** err);

// Evaluates seq's chunks (text and images) into sequence id of the
// context's cache, from position 0, the last text token with logits; seq's
// position then follows them. The sequence's cache was emptied before (its
// remembered tokens stay empty, so the next run does not reuse it). A stop
// request of the host, also one that comes while an image is encoded,
// fails with interrupted(err), and no image's partial embeddings are
// decoded.
int32_t eval_media_prompt(Context* c, Seq& s, llama_seq_id id, const char** err);

}  // namespace tmb
