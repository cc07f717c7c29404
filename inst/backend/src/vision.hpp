// Images for vision models, through llama.cpp's multimodal library (mtmd):
// the projector kept with a model, images read and checked, a prompt with
// images turned into chunks of text and image tokens and evaluated into a
// context. vision.cpp; generation calls it from its one path.
#pragma once

#include "generate.hpp"

#include "mtmd.h"

namespace tmb {

// A model's projector and its media marker (handles.hpp declares the type).
struct Projector {
    mtmd_context* ctx = nullptr;
    std::string marker;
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
// remembered tokens stay empty, so the next run does not reuse it).
int32_t eval_media_prompt(Context* c, Seq& s, llama_seq_id id, const char** err);

}  // namespace tmb
