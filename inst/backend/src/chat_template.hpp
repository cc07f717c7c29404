// Chat templates as the model wrote them (chat_render.cpp, chat_parse.cpp,
// chat_limits.cpp): llama.cpp's chat library, compiled from the engine's
// source with bounds on its Jinja engine (chat/llama_chat_patch.h).
#pragma once

#include "common.hpp"

#include "chat.h"
#include "llama_chat_patch.h"

#include <string>

namespace tmb {

// The longest template source taken, in bytes (real templates are tens of
// kilobytes).
constexpr size_t kMaxTemplateBytes = size_t(1) << 20;

// Checks a template's source before the engine parses it: its size, the
// tokens of one {{ }} or {% %} block and the nesting of brackets and of
// blocks, which bound the depth of what the engine's recursive parser and
// evaluator build. False with a message in `why` when one is exceeded.
bool template_shape_ok(const std::string& source, std::string& why);

// The bounds a request asks for (its "bounds" object: steps, seconds,
// depth, value_bytes, live_bytes, nesting), else the defaults, with the host's
// interrupt check as the stop check.
tormaven_jinja::bounds template_bounds(const common_json& request);

// The message of an exception thrown by the Jinja engine or the chat
// library, trimmed of the engine's decoration.
std::string template_error(const std::exception& e);

}  // namespace tmb
