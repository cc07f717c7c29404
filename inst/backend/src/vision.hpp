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

// Prompt i of a request with images: its text with a marker for each image
// (images beyond the text's markers go first), tokenized into chunks; the
// text tokens of all chunks become seq.prompt (for the penalties), the
// chunks seq.media. Fails for a model without a projector, for images that
// are empty, damaged, too large or of an unknown format, and for a prompt
// longer than the context.
int32_t prepare_media_prompt(const Context* c, const tormaven_prompt& p, const Task& t,
                             const std::string& what, Seq& s, const char** err);

// Evaluates seq's chunks (text and images) into sequence id of the
// context's cache, from position 0, the last text token with logits; seq's
// position then follows them. The sequence's cache was emptied before (its
// remembered tokens stay empty, so the next run does not reuse it).
int32_t eval_media_prompt(Context* c, Seq& s, llama_seq_id id, const char** err);

}  // namespace tmb
