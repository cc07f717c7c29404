// Conversations rendered with a chat template as the model wrote it, by
// llama.cpp's chat library (the same code path as llama.cpp's server:
// common_chat_templates_init and common_chat_templates_apply), with tools,
// the template's switches, and what parsing the reply needs.
#include "chat_template.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace tmb {

// The parsed templates of a model, by template source ("" for the model's
// own). Parsing a template also runs it to learn what it supports, so a
// template is parsed once per model.
struct ChatTemplates {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<common_chat_templates>> by_source;
};

void chat_templates_free(ChatTemplates* t) { delete t; }

namespace {

// A failure whose message says everything.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Enough for the model's own templates and a few given ones; more are
// parsed again when used.
constexpr size_t kMaxCachedTemplates = 8;

struct Source {
    enum Kind { NONE, BUILTIN, JINJA } kind = NONE;
    std::string text;  // JINJA: the source ("" for the model's own); BUILTIN: the name
};

bool is_builtin_name(const std::string& name) {
    std::vector<const char*> names(64);
    int32_t n = llama_chat_builtin_templates(names.data(), names.size());
    if (n > static_cast<int32_t>(names.size())) {
        names.resize(static_cast<size_t>(n));
        n = llama_chat_builtin_templates(names.data(), names.size());
    }
    for (int32_t i = 0; i < n; ++i) {
        if (name == names[static_cast<size_t>(i)]) return true;
    }
    return false;
}

// null: the model's own template (none when the file has none); a name the
// model file has a template for (tokenizer.chat_template.<name>); a name of
// the engine's built-in formats (rendered by apply_chat_template); anything
// else is Jinja source. An empty text, and a single word that names neither,
// are refused: a mistyped name would otherwise render as the text itself.
Source resolve_source(const Model* m, const common_json& request) {
    Source s;
    if (!request.contains("template") || request.at("template").is_null()) {
        if (llama_model_chat_template(m->model, nullptr) || llama_model_chat_template(m->model, "tool_use"))
            s.kind = Source::JINJA;
        return s;
    }
    const std::string given = request.at("template").get<std::string>();
    const bool name_like = !given.empty() && given.size() < 64 &&
                           given.find_first_of("{}% \n") == std::string::npos;
    if (name_like) {
        if (const char* named = llama_model_chat_template(m->model, given.c_str())) {
            s.kind = Source::JINJA;
            s.text = named;
            return s;
        }
        if (is_builtin_name(given)) {
            s.kind = Source::BUILTIN;
            s.text = given;
            return s;
        }
    }
    if (given.empty()) throw Refused("chat template not recognised: the template is empty");
    if (name_like)
        throw Refused("chat template not recognised: \"" + given +
                      "\" is neither a template of the model file nor a built-in format");
    s.kind = Source::JINJA;
    s.text = given;
    return s;
}

std::shared_ptr<common_chat_templates> templates_for(Model* m, const std::string& source) {
    if (!m->chat) m->chat = new ChatTemplates();
    ChatTemplates& cache = *m->chat;
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        auto hit = cache.by_source.find(source);
        if (hit != cache.by_source.end()) return hit->second;
    }
    // The library reports a template that does not parse only in its log;
    // parsing it here first keeps the engine's message.
    std::vector<std::string> sources;
    if (!source.empty()) {
        sources.push_back(source);
    } else {
        for (const char* name : {static_cast<const char*>(nullptr), "tool_use"}) {
            if (const char* own = llama_model_chat_template(m->model, name)) sources.push_back(own);
        }
    }
    for (const auto& text : sources) {
        std::string why;
        if (!template_shape_ok(text, why)) throw Refused(why);
        common_chat_template probe(text, "", "");
    }
    std::shared_ptr<common_chat_templates> parsed(common_chat_templates_init(m->model, source).release(),
                                                  common_chat_templates_free);
    std::lock_guard<std::mutex> hold(cache.lock);
    if (cache.by_source.size() >= kMaxCachedTemplates) cache.by_source.clear();
    cache.by_source[source] = parsed;
    return parsed;
}

common_chat_templates_inputs read_inputs(const common_json& request, const common_chat_templates* t) {
    common_chat_templates_inputs in;
    in.messages = common_chat_msgs_parse_oaicompat(request.value("messages", common_json::array()));
    if (request.contains("tools") && !request.at("tools").is_null())
        in.tools = common_chat_tools_parse_oaicompat(request.at("tools"));
    in.tool_choice = common_chat_tool_choice_parse_oaicompat(request.value("tool_choice", std::string("auto")));
    // As llama.cpp's server: parallel calls when the template supports them.
    in.parallel_tool_calls = request.contains("parallel_tool_calls")
                                 ? request.at("parallel_tool_calls").get<bool>()
                                 : common_chat_templates_get_caps(t)["supports_parallel_tool_calls"];
    in.add_generation_prompt = request.value("add_generation_prompt", true);
    in.enable_thinking = request.value("enable_thinking", true);
    in.reasoning_format = request.value("reasoning", true) ? COMMON_REASONING_FORMAT_DEEPSEEK
                                                           : COMMON_REASONING_FORMAT_NONE;
    in.use_jinja = true;
    if (request.contains("kwargs") && request.at("kwargs").is_object()) {
        for (const auto& item : request.at("kwargs").items())
            in.chat_template_kwargs[item.key()] = item.value().dump();
    }
    return in;
}

// The byte ranges of the prompt that hold the conversation's own texts, when
// the prompt is the recorded rendering (or it without the BOS text the
// library drops when the vocabulary adds BOS itself).
common_json input_spans(const std::string& prompt) {
    const std::string& rendered = tormaven_chat::rendered_text;
    if (rendered.size() < prompt.size()) return common_json();
    size_t shift = std::string::npos;
    if (rendered == prompt) {
        shift = 0;
    } else if (rendered.compare(rendered.size() - prompt.size(), prompt.size(), prompt) == 0) {
        shift = rendered.size() - prompt.size();
    } else if (rendered.compare(0, prompt.size(), prompt) == 0) {
        shift = 0;
    }
    if (shift == std::string::npos) return common_json();
    common_json spans = common_json::array();
    for (const auto& part : tormaven_chat::input_parts) {
        const size_t from = std::max(part.offset, shift);
        const size_t to = std::min(part.offset + part.length, shift + prompt.size());
        if (to > from) spans.push_back(common_json::array({from - shift, to - from}));
    }
    return spans;
}

// The text of the GBNF string literal at text[at] ("..." with escapes), or
// false when there is none.
bool read_literal(const std::string& text, size_t& at, std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    out.clear();
    for (size_t i = at + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            at = i + 1;
            return true;
        }
        if (c == '\\') {
            if (++i >= text.size()) return false;
            switch (text[i]) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case '"': case '\\': case '[': case ']': c = text[i]; break;
                default: return false;  // \x.. and others: not taken apart here
            }
        }
        out += c;
    }
    return false;
}

// llama.cpp's tool-call grammars begin with the generation prompt, which
// the prompt already ends with: its server feeds the prompt's tokens to the
// grammar before sampling. The same grammar with the generation prompt's
// literals taken off the start of its root rule, or "" when the root does
// not start with them.
std::string after_generation_prompt(const std::string& grammar, const std::string& generation_prompt) {
    if (generation_prompt.empty()) return grammar;
    const std::string head = "root ::= ";
    size_t start = grammar.rfind("\n" + head);
    start = start == std::string::npos ? (grammar.compare(0, head.size(), head) == 0 ? 0 : std::string::npos)
                                       : start + 1;
    if (start == std::string::npos) return "";
    size_t at = start + head.size();
    std::string consumed, literal;
    while (consumed.size() < generation_prompt.size()) {
        size_t next = at;
        if (!read_literal(grammar, next, literal)) return "";
        consumed += literal;
        if (generation_prompt.compare(0, consumed.size(), consumed) != 0) return "";
        at = next;
        while (at < grammar.size() && grammar[at] == ' ') ++at;
    }
    size_t end = grammar.find('\n', at);
    std::string rest = grammar.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (rest.empty()) rest = "\"\"";
    return grammar.substr(0, start + head.size()) + rest +
           (end == std::string::npos ? std::string() : grammar.substr(end));
}

common_json describe(const common_chat_params& p, const common_chat_templates* t) {
    common_json out = common_json::object();
    out["prompt"] = p.prompt;
    out["format"] = common_chat_format_name(p.format);
    out["parser"] = p.parser;
    out["generation_prompt"] = p.generation_prompt;
    out["grammar"] = p.grammar;
    out["grammar_lazy"] = p.grammar_lazy;
    out["sampling_grammar"] = p.grammar.empty() || p.grammar_lazy
                                  ? std::string()
                                  : after_generation_prompt(p.grammar, p.generation_prompt);
    common_json triggers = common_json::array();
    for (const auto& trigger : p.grammar_triggers) {
        static const char* kinds[] = {"token", "word", "pattern", "pattern_full"};
        triggers.push_back(common_json::object({{"type", kinds[trigger.type]}, {"value", trigger.value}}));
    }
    out["grammar_triggers"] = triggers;
    out["preserved_tokens"] = p.preserved_tokens;
    out["additional_stops"] = p.additional_stops;
    out["supports_thinking"] = p.supports_thinking;
    out["thinking_start"] = p.thinking_start_tag;
    out["thinking_end"] = p.thinking_end_tags;
    common_json caps = common_json::object();
    for (const auto& cap : common_chat_templates_get_caps(t)) caps[cap.first] = cap.second;
    out["caps"] = caps;
    return out;
}

// Sets prompt_only for the span of one rendering.
class PromptOnly {
  public:
    explicit PromptOnly(bool on) { tormaven_chat::prompt_only = on; }
    ~PromptOnly() {
        tormaven_chat::prompt_only = false;
        tormaven_chat::rendered_text.clear();
        tormaven_chat::input_parts.clear();
    }
};

}  // namespace

}  // namespace tmb

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_chat_render(void* model, const char* request, char** result_out,
                                         const char** err) {
    TM_GUARD_BEGIN
    if (!result_out) return fail(err, ERR_ARGUMENT, "result_out is NULL");
    *result_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!request) return fail(err, ERR_ARGUMENT, "request is NULL");
    const common_json req = common_json::parse_no_throw(request);
    if (req.is_discarded() || !req.is_object())
        return fail(err, ERR_ARGUMENT, "the request is not a JSON object");

    InterruptScope interrupts;
    CatchEngineAborts aborts;
    tormaven_jinja::scope bounded(template_bounds(req));
    try {
        const Source source = resolve_source(m, req);
        if (source.kind != Source::JINJA) {
            common_json out = common_json::object();
            if (source.kind == Source::BUILTIN) out["builtin"] = source.text;
            else out["no_template"] = true;
            return hand_out_string(out.dump(), result_out, err);
        }
        const auto templates = templates_for(m, source.text);
        const common_chat_templates_inputs inputs = read_inputs(req, templates.get());
        const bool prompt_only = req.value("prompt_only", false);
        PromptOnly only(prompt_only);
        const common_chat_params params = common_chat_templates_apply(templates.get(), inputs);
        common_json out;
        if (prompt_only) {
            out = common_json::object();
            out["prompt"] = params.prompt;
            out["input_spans"] = input_spans(params.prompt);
        } else {
            out = describe(params, templates.get());
        }
        return hand_out_string(out.dump(), result_out, err);
    } catch (const std::exception& e) {
        if (tormaven_jinja::scope::stopped() || interrupt_requested()) return interrupted(err);
        if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
        if (dynamic_cast<const Refused*>(&e)) return fail(err, ERR_TEMPLATE, e.what());
        return fail(err, ERR_TEMPLATE, "the chat template failed: " + template_error(e));
    }
    TM_GUARD_END(err)
}

}  // extern "C"
