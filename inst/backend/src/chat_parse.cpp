// A model's reply read back into its answer, its reasoning text and its
// tool calls, by the parser llama.cpp's chat library built for the model's
// format when the conversation was rendered (chat_render.cpp).
#include "chat_template.hpp"

namespace tmb {

namespace {

// Looks a format up by the name common_chat_format_name gives it, the same text
// tormaven_chat_render puts in its "format" field. An unknown name throws, which
// tormaven_chat_parse turns into ERR_TEMPLATE.
common_chat_format format_named(const std::string& name) {
    for (int i = 0; i < COMMON_CHAT_FORMAT_COUNT; ++i) {
        const auto f = static_cast<common_chat_format>(i);
        if (name == common_chat_format_name(f)) return f;
    }
    throw std::invalid_argument("unknown chat format '" + name + "'");
}

// The "tool_calls" array is present even when the reply made no calls; it is then empty.
common_json describe(const common_chat_msg& msg) {
    common_json out = common_json::object();
    out["content"] = msg.content;
    out["reasoning_content"] = msg.reasoning_content;
    common_json calls = common_json::array();
    for (const auto& call : msg.tool_calls) {
        calls.push_back(common_json::object(
            {{"name", call.name}, {"arguments", call.arguments}, {"id", call.id}}));
    }
    out["tool_calls"] = calls;
    return out;
}

}  // namespace

}  // namespace tmb

using namespace tmb;

extern "C" {

// Takes "format", "parser" and "generation_prompt" as tormaven_chat_render returned them, plus the
// reply in "text". The result is allocated by hand_out_string and must be released with
// tormaven_free_string; on failure it stays null.
tormaven_error_code tormaven_chat_parse(const char* request, char** result_out, const char** err) {
    TM_GUARD_BEGIN
    if (!result_out) return fail(err, ERR_ARGUMENT, "result_out is NULL");
    *result_out = nullptr;
    if (!request) return fail(err, ERR_ARGUMENT, "request is NULL");
    const common_json req = common_json::parse_no_throw(request);
    // Valid JSON of another kind, such as [1], parses but is refused here, since the fields below
    // are read by key.
    if (req.is_discarded() || !req.is_object())
        return fail(err, ERR_ARGUMENT, "the request is not a JSON object");
    CatchEngineAborts aborts;
    try {
        common_chat_parser_params params;
        params.format = format_named(req.value("format", std::string("Content-only")));
        params.generation_prompt = req.value("generation_prompt", std::string());
        // The same switch and default as read_inputs uses when rendering.
        params.reasoning_format = req.value("reasoning", true) ? COMMON_REASONING_FORMAT_DEEPSEEK
                                                               : COMMON_REASONING_FORMAT_NONE;
        params.parse_tool_calls = req.value("parse_tool_calls", true);
        const std::string parser = req.value("parser", std::string());
        // Without a saved parser, params.parser keeps its default state.
        if (!parser.empty()) params.parser.load(parser);
        const std::string text = req.value("text", std::string());
        const common_chat_msg msg = common_chat_parse(text, req.value("partial", false), params);
        return hand_out_string(describe(msg).dump(), result_out, err);
    } catch (const std::exception& e) {
        // Running out of memory is passed on to the guard, so it is not reported as a reply that
        // could not be parsed.
        if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
        return fail(err, ERR_TEMPLATE, std::string("the reply could not be parsed: ") + e.what());
    }
    TM_GUARD_END(err)
}

}  // extern "C"
