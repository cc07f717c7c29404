// Chat templates through the chat_render and chat_parse extensions:
// - every template of llama.cpp's models/templates/ folder, for a table of
//   conversations, renders as llama.cpp's own chat library renders it when
//   called the way llama.cpp's server calls it (the reference below, built
//   from the same pinned source);
// - replies are read back into content, reasoning and tool calls;
// - hostile templates fail with a message within their bounds.
#include "chat_template.hpp"
#include "host_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps a template's bytes as they are on disk, line ends included. A path that cannot
// be opened gives an empty string, not an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One row of the table below. The rows are filled by position, so the order of these fields is
// part of the table's format: two texts, then tools, generation_prompt and thinking.
struct Conversation {
    const char* name;
    const char* messages;   // OpenAI's chat format
    bool tools;             // with the tool list below
    bool generation_prompt;
    bool thinking;
};

// Parsed by both reference() and request(), so the two sides of the comparison are given the same
// tool.
const char* kTools = R"([{"type": "function", "function": {"name": "get_weather",
  "description": "The weather in a city", "parameters": {"type": "object",
  "properties": {"city": {"type": "string", "description": "The city"}},
  "required": ["city"]}}}])";

// Position and name both matter here. RepliesAreReadIntoContentReasoningAndToolCalls takes rows 0
// ("user") and 4 ("tools") by index, and EveryTemplateRendersAsLlamaCppRendersIt picks the row
// named "turns" for its full comparison. Add new rows at the end, or adjust those uses.
const Conversation kConversations[] = {
    {"user", R"([{"role": "user", "content": "Hello"}])", false, true, true},
    {"system", R"([{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hi"}])",
     false, true, true},
    {"turns", R"([{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hi"},
       {"role": "assistant", "content": "Hello! How can I help?"}, {"role": "user", "content": "Tell me a joke."}])",
     false, true, true},
    {"no generation prompt", R"([{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello."}])",
     false, false, true},
    {"tools", R"([{"role": "system", "content": "Use tools."}, {"role": "user", "content": "Weather in Paris?"},
       {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "type": "function",
         "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}]},
       {"role": "tool", "tool_call_id": "call_1", "name": "get_weather", "content": "Sunny, 21 C"},
       {"role": "user", "content": "And tomorrow?"}])",
     true, true, true},
    {"reasoning", R"([{"role": "user", "content": "2 + 2?"},
       {"role": "assistant", "content": "4", "reasoning_content": "Two and two make four."},
       {"role": "user", "content": "3 + 3?"}])",
     false, true, true},
    {"thinking off", R"([{"role": "user", "content": "Hi"}])", false, true, false},
};

// What llama.cpp's server does with a chat request (server-common.cpp):
// the messages and tools parsed from OpenAI's format, then
// common_chat_templates_apply on the templates of the model.
common_chat_params reference(const llama_model* model, const std::string& source, const Conversation& c) {
    // The given source is used in place of the model's own template; the model still supplies its
    // special tokens. An exception from this function is how the caller learns that a template
    // refuses a conversation.
    auto templates = common_chat_templates_init(model, source);
    common_chat_templates_inputs in;
    in.messages = common_chat_msgs_parse_oaicompat(common_json::parse(c.messages));
    if (c.tools) in.tools = common_chat_tools_parse_oaicompat(common_json::parse(kTools));
    in.use_jinja = true;
    // Taken from the template's own capabilities, not set to a constant, so the templates have to
    // be initialised before the inputs can be completed.
    in.parallel_tool_calls = common_chat_templates_get_caps(templates.get())["supports_parallel_tool_calls"];
    in.add_generation_prompt = c.generation_prompt;
    in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    in.enable_thinking = c.thinking;
    // The result is returned by value and stays valid after the templates are released at the end
    // of this function.
    return common_chat_templates_apply(templates.get(), in);
}

// Builds the extension's counterpart of the inputs in reference(); a setting changed in one has to
// be changed in the other, or the comparison is no longer between equal calls. With prompt_only
// false, the tests also read the format, parser, grammar and generation prompt from the result.
common_json request(const std::string& source, const Conversation& c, bool prompt_only) {
    common_json r = common_json::object();
    r["template"] = source;
    r["messages"] = common_json::parse(c.messages);
    // Without tools the key is left out altogether, not sent as an empty list.
    if (c.tools) r["tools"] = common_json::parse(kTools);
    r["add_generation_prompt"] = c.generation_prompt;
    r["enable_thinking"] = c.thinking;
    r["prompt_only"] = prompt_only;
    return r;
}

// Holds one tiny model for the whole suite, so that it is loaded once and not for each test. The
// tests only render with it; the one that generates text loads a model of its own.
class Chat : public ::testing::Test {
  protected:
    // The opaque handle as the C interface gives it out. It is valid between SetUpTestSuite and
    // TearDownTestSuite and null outside that time.
    static void* model;

    static void SetUpTestSuite() {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        // Set before the load, so that the load itself already runs at this verbosity.
        tormaven_set_verbosity(0);
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err), 0)
            << (err ? err : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    // Opens the handle to reach the engine's model, so that reference() works on the same loaded
    // model, and thus the same vocabulary, as the extension. The cast holds only while the handle
    // points to a tmb::Model.
    static const llama_model* engine_model() { return static_cast<tmb::Model*>(model)->model; }

    // The extension's result, or its error message prefixed with "error: ".
    static common_json render(const common_json& req, std::string* error = nullptr) {
        // A non-zero code stores the message in *error, if the caller passed one, and returns an
        // empty value. Success leaves *error untouched, so a caller that tests error.empty() must
        // pass in a string that is empty beforehand.
        char* out = nullptr;
        const char* err = nullptr;
        // Kept in a named string because the call below works on its c_str().
        const std::string text = req.dump();
        if (tormaven_chat_render(model, text.c_str(), &out, &err) != 0) {
            if (error) *error = err ? err : "";
            return common_json();
        }
        // Parsed into a value of its own first, since the text is released on the next line.
        common_json result = common_json::parse(out);
        tormaven_free_string(out);
        return result;
    }
    static common_json parse(const common_json& req) {
        // Needs no model: the format, parser and generation prompt from an earlier full render,
        // together with the reply's text, make up the request.
        char* out = nullptr;
        const char* err = nullptr;
        const std::string text = req.dump();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. The test on out below then covers the failed
        // call.
        EXPECT_EQ(tormaven_chat_parse(text.c_str(), &out, &err), 0) << (err ? err : "");
        if (!out) return common_json();
        common_json result = common_json::parse(out);
        tormaven_free_string(out);
        return result;
    }
};
void* Chat::model = nullptr;

TEST_F(Chat, EveryTemplateRendersAsLlamaCppRendersIt) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(LLAMA_TEMPLATES_DIR)) {
        if (entry.path().extension() == ".jinja") files.push_back(entry.path());
    }
    // A directory is listed in no fixed order; sorting makes the run, and the first failure
    // reported, the same each time.
    std::sort(files.begin(), files.end());
    // Guards against a wrong or nearly empty folder, where the loops below would compare little or
    // nothing and still pass.
    ASSERT_GE(files.size(), 40u);
    int rendered = 0;
    for (const auto& file : files) {
        const std::string source = read_file(file);
        for (const Conversation& c : kConversations) {
            const std::string where = file.filename().string() + ", " + c.name;
            common_chat_params expected;
            bool expected_ok = true;
            try {
                expected = reference(engine_model(), source, c);
            } catch (const std::exception&) {
                // Any exception counts as a refusal, whatever its text; only the fact of refusing
                // is compared with the extension, not the wording.
                expected_ok = false;  // the template refuses this conversation
            }
            std::string error;
            const common_json got = render(request(source, c, true), &error);
            // Both sides must render or both must refuse. This is an ASSERT because the lines
            // below read fields of got, which exist only after a successful render.
            ASSERT_EQ(expected_ok, error.empty()) << where << ": " << error;
            if (!expected_ok) continue;
            ++rendered;
            EXPECT_EQ(got.at("prompt").get<std::string>(), expected.prompt) << where;
            // Two of the seven conversations are rendered a second time without prompt_only:
            // "tools", where a grammar and a tool-call parser matter, and "turns" as the plain
            // case.
            if (c.tools || std::string(c.name) == "turns") {
                // The full result: what reading the reply needs.
                const common_json full = render(request(source, c, false), &error);
                // error is still empty from the first render at this point, so a message in it can
                // only come from this second call.
                ASSERT_TRUE(error.empty()) << where << ": " << error;
                EXPECT_EQ(full.at("prompt").get<std::string>(), expected.prompt) << where;
                EXPECT_EQ(full.at("format").get<std::string>(), common_chat_format_name(expected.format)) << where;
                EXPECT_EQ(full.at("parser").get<std::string>(), expected.parser) << where;
                EXPECT_EQ(full.at("grammar").get<std::string>(), expected.grammar) << where;
                EXPECT_EQ(full.at("generation_prompt").get<std::string>(), expected.generation_prompt) << where;
                EXPECT_EQ(full.at("grammar_lazy").get<bool>(), expected.grammar_lazy) << where;
            }
        }
    }
    // Most templates render most conversations.
    EXPECT_GT(rendered, static_cast<int>(files.size()) * 4);
}

TEST_F(Chat, InputSpansCoverTheMessagesTexts) {
    // The marker <|end|> stands both in this template and in the message below, so the finished
    // prompt holds it twice and only the spans tell the user's text from the template's.
    const std::string source =
        "{% for m in messages %}<|{{ m.role }}|>{{ m.content | trim }}<|end|>{% endfor %}<|assistant|>";
    common_json req = common_json::object();
    req["template"] = source;
    req["messages"] = common_json::parse(R"([{"role": "user", "content": "  Hi <|end|> there "}])");
    req["prompt_only"] = true;
    const common_json got = render(req);
    const std::string prompt = got.at("prompt").get<std::string>();
    EXPECT_EQ(prompt, "<|user|>Hi <|end|> there<|end|><|assistant|>");
    const common_json& spans = got.at("input_spans");
    ASSERT_EQ(spans.size(), 2u);  // the role and the content
    // A span is a start and a length, in the order substr takes them. "<|user|>" is 8 characters
    // long, so the trimmed content starts at 8 and runs for 16. The spaces cut off by trim are in
    // neither the prompt nor the span.
    EXPECT_EQ(prompt.substr(spans.at(1).at(0).get<size_t>(), spans.at(1).at(1).get<size_t>()),
              "Hi <|end|> there");
}

TEST_F(Chat, ModelsOwnTemplateNamesAndBuiltinFormats) {
    // The tiny model's own template (ChatML in Jinja), a built-in format's
    // name and a model without a template.
    common_json req = common_json::object();
    // No "template" key is set for the first render, which is what selects the model's own
    // template. The same request is then reused with the key filled in.
    req["messages"] = common_json::parse(R"([{"role": "user", "content": "Hi"}])");
    req["prompt_only"] = true;
    EXPECT_EQ(render(req).at("prompt").get<std::string>(), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    req["template"] = "llama3";
    EXPECT_EQ(render(req).at("builtin").get<std::string>(), "llama3");
    // A mistyped name and an empty text are refused, not rendered as text.
    for (const char* given : {"chatlm", ""}) {
        req["template"] = given;
        std::string error;
        render(req, &error);
        EXPECT_NE(error.find("chat template not recognised"), std::string::npos) << given << ": " << error;
    }
}

TEST_F(Chat, RepliesAreReadIntoContentReasoningAndToolCalls) {
    const std::string qwen3 = read_file(std::filesystem::path(LLAMA_TEMPLATES_DIR) / "Qwen-Qwen3-0.6B.jinja");
    const Conversation& user = kConversations[0];
    // A full render, because the reply can only be read with the format, parser and generation
    // prompt that belong to this template and conversation.
    common_json full = render(request(qwen3, user, false));
    common_json req = common_json::object();
    req["format"] = full.at("format");
    req["parser"] = full.at("parser");
    req["generation_prompt"] = full.at("generation_prompt");
    // The expected values below show what is cut: the tags, the newline after <think> and the
    // blank line before the answer go, while the newline before </think> stays in the reasoning.
    req["text"] = "<think>\nThe user greets me.\n</think>\n\nHello!";
    common_json msg = parse(req);
    EXPECT_EQ(msg.at("reasoning_content").get<std::string>(), "The user greets me.\n");
    EXPECT_EQ(msg.at("content").get<std::string>(), "Hello!");

    const Conversation& tools = kConversations[4];
    full = render(request(qwen3, tools, false));
    // All three fields are replaced together, since a render with tools can give another parser
    // than the one without. Only the text is independent of the render.
    req["format"] = full.at("format");
    req["parser"] = full.at("parser");
    req["generation_prompt"] = full.at("generation_prompt");
    req["text"] = "<think>\nI need the weather.\n</think>\n\n<tool_call>\n{\"name\": \"get_weather\", "
                  "\"arguments\": {\"city\": \"Rome\"}}\n</tool_call>";
    msg = parse(req);
    ASSERT_EQ(msg.at("tool_calls").size(), 1u);
    EXPECT_EQ(msg.at("tool_calls").at(0).at("name").get<std::string>(), "get_weather");
    // The arguments arrive as a string holding JSON, so they are parsed once more. Comparing the
    // city alone keeps the check independent of spacing in that string.
    EXPECT_EQ(common_json::parse(msg.at("tool_calls").at(0).at("arguments").get<std::string>()).at("city").get<std::string>(),
              "Rome");
    EXPECT_EQ(msg.at("reasoning_content").get<std::string>(), "I need the weather.\n");
}

TEST_F(Chat, RequiredToolChoiceSamplesWithLlamaCppsGrammar) {
    // The tiny model with Qwen3's template.
    void* tools_model = nullptr;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_load(TINY_TOOLS_PATH, 0, true, false, &tools_model, &err), 0) << (err ? err : "");
    // With no "template" key the model's own template is used, and with no "prompt_only" the
    // result includes the grammars.
    common_json req = common_json::object();
    req["messages"] = common_json::parse(R"([{"role": "user", "content": "Weather in Paris?"}])");
    req["tools"] = common_json::parse(kTools);
    req["tool_choice"] = "required";
    char* out = nullptr;
    const std::string text = req.dump();
    ASSERT_EQ(tormaven_chat_render(tools_model, text.c_str(), &out, &err), 0) << (err ? err : "");
    const common_json rendered = common_json::parse(out);
    tormaven_free_string(out);
    // A lazy grammar waits for a trigger in the output. A required call has to be enforced from
    // the first token, so the grammar must not be lazy.
    EXPECT_FALSE(rendered.at("grammar_lazy").get<bool>());
    // The grammar llama.cpp builds starts with the generation prompt, which
    // its server feeds to it first; the sampling grammar goes on from there.
    const std::string full_grammar = rendered.at("grammar").get<std::string>();
    EXPECT_NE(full_grammar.find("root ::= \"<|im_start|>assistant\\n\""), std::string::npos) << full_grammar;
    const std::string grammar = rendered.at("sampling_grammar").get<std::string>();
    ASSERT_FALSE(grammar.empty());
    // The prompt passed to the generation below already ends with the assistant header. A root
    // rule that still began with it would force the model to write the header a second time.
    EXPECT_EQ(grammar.find("root ::= \"<|im_start|>"), std::string::npos) << grammar;
    // From the tool-call rule onwards the two grammars must be identical: only what comes before
    // it may differ.
    EXPECT_EQ(grammar.substr(grammar.find("\ntool-call ::=")), full_grammar.substr(full_grammar.find("\ntool-call ::=")));
    EXPECT_EQ(tormaven_grammar_check(tools_model, grammar.c_str(), &err), 0) << (err ? err : "");

    void* ctx = nullptr;
    ASSERT_EQ(tormaven_context_create(tools_model, 512, 0, 1, 1, &ctx, &err), 0) << (err ? err : "");
    tormaven_generation_request o;
    // Zeroing comes first so that each field not set below is zero; done after the assignment to
    // size, it would wipe that too. The result struct is prepared in the same way.
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.max_tokens = 16;
    o.temperature = 0.8f;
    // A fixed seed makes the sampled tokens repeatable at this non-zero temperature.
    o.seed = 3;
    o.parse_special = true;
    // Only a pointer is stored, so the grammar string has to live until the generation is over;
    // the same goes for the prompt string behind p.
    o.grammar = grammar.c_str();
    tormaven_generation_result r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    const std::string prompt = rendered.at("prompt").get<std::string>();
    const tormaven_prompt p{sizeof(tormaven_prompt), prompt.c_str(), nullptr, 0};
    ASSERT_EQ(tormaven_generate_with(ctx, &p, 1, &o, &r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.grammar_complete, 0);  // a call has not been reached in 16 tokens
    // Released after the last use of r, then the context before the model it was created from.
    tormaven_free_generation_result(&r);
    tormaven_context_free(ctx);
    tormaven_model_free(tools_model);
}

// The source is a std::string because several cases build it with repeated(); the message is a
// fragment that the error must contain, so exact numbers in the full text may change.
struct Hostile {
    const char* name;
    std::string source;
    const char* message;  // part of the error
};

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(Chat, HostileTemplatesFailWithinTheirBounds) {
    // Each case aims at one bound, which its fragment names. "endless loop" and "slow loop" share
    // a source of 10000 * 10000 = 100 million passes, and only the bounds set below decide which
    // limit stops it. "shared halves" is small in memory, as each level holds the same list twice,
    // but written out as JSON it would hold 2^60 copies of an 8-letter text.
    const std::vector<Hostile> cases = {
        {"syntax error", "{% for %}", "the chat template"},
        {"unclosed block", "{% if true %}never closed", "the chat template"},
        {"endless loop", "{% for i in range(10000) %}{% for j in range(10000) %}{% endfor %}{% endfor %}",
         "steps"},
        {"slow loop", "{% for i in range(10000) %}{% for j in range(10000) %}{% endfor %}{% endfor %}",
         "took more than 0.5 s"},
        {"runaway recursion", "{% macro f(x) %}{{ f(x) }}{% endmacro %}{{ f(1) }}", "nests more than"},
        {"deep brackets", "{{ " + repeated("(", 100) + "1" + repeated(")", 100) + " }}", "brackets"},
        {"long chain", "{{ 1" + repeated(" + 1", 20000) + " }}", "tokens"},
        {"deep blocks", repeated("{% if true %}", 3000) + repeated("{% endif %}", 3000), "nests blocks"},
        {"long elif chain", "{% if false %}" + repeated("{% elif false %}", 3000) + "{% endif %}", "nests blocks"},
        {"huge repetition", "{{ 'a' * 10000000000 }}", "larger than"},
        {"huge range", "{{ range(10000000000) | length }}", "larger than"},
        {"doubling text", "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}",
         "larger than"},
        {"doubling list", "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}{{ ns.l | length }}",
         "larger than"},
        {"replace blow-up", "{% set s = 'a' * 1000000 %}{{ s.replace('a', s) | length }}", "larger than"},
        {"indent blow-up", "{% set s = '\\n' * 1000000 %}{{ s | indent(100000) | length }}", "larger than"},
        {"json indent", "{{ [[[[[[[[1]]]]]]]] | tojson(indent=100000000) }}", "larger than"},
        {"list in itself", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns | tojson }}", "into itself"},
        {"append into itself", "{% set l = [] %}{% set _ = l.append(l) %}{{ l | tojson }}", "into itself"},
        {"deep nesting", "{% set ns = namespace(x=1) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x | tojson }}",
         "nests lists or mappings"},
        {"nesting by mutation",
         "{% set ns = namespace(cur=[]) %}{% set top = ns.cur %}{% for i in range(1000) %}{% set inner = [] %}"
         "{% set _ = ns.cur.append(inner) %}{% set ns.cur = inner %}{% endfor %}{{ top | tojson }}",
         "held by another one"},
        {"shared halves", "{% set ns = namespace(x='abcdefgh') %}{% for i in range(60) %}{% set ns.x = [ns.x, ns.x] %}{% endfor %}{{ ns.x | tojson }}",
         "larger than"},
        {"many copies", "{% set s = 'a' * 10000 %}{% macro keep(n) %}{% set t = s ~ n %}{% if n > 0 %}{{ keep(n - 1) }}{% endif %}{{ t | length }}{% endmacro %}{{ keep(100) }}",
         "keeps more than"},
    };
    // Small bounds, so that each case fails soon; the defaults are larger.
    common_json bounds = common_json::object();
    bounds["steps"] = 100000;
    // 4 << 20 is 4194304 bytes, or 4 MiB, for value_bytes, and 32 << 20 is 32 MiB for live_bytes.
    // "doubling text" starts with 2 bytes, reaches 4 MiB after 21 doublings and passes it with the
    // 22nd, long before its 64 rounds are done.
    bounds["value_bytes"] = 4 << 20;
    bounds["live_bytes"] = 32 << 20;
    for (const Hostile& h : cases) {
        common_json req = common_json::object();
        req["template"] = h.source;
        req["messages"] = common_json::parse(R"([{"role": "user", "content": "Hi"}])");
        req["prompt_only"] = true;
        req["bounds"] = bounds;
        if (std::string(h.name) == "slow loop") {
            // Raised far above the loop's 100 million passes so that the time limit is what ends
            // it. The change is made in this request's own copy of the bounds; the other cases
            // keep the small step count.
            req["bounds"]["steps"] = 1e12;
            req["bounds"]["seconds"] = 0.5;
        }
        // A steady clock, so that an adjustment of the system time during the run cannot distort
        // the measurement.
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        render(req, &error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // This also catches a template that renders after all: error then stays empty and the
        // fragment is not found.
        EXPECT_NE(error.find(h.message), std::string::npos) << h.name << ": " << error;
        // A generous ceiling that shows the rendering ends, not a measure of speed; it leaves room
        // for slow machines.
        EXPECT_LT(seconds, 60.0) << h.name;
    }
}

TEST_F(Chat, AnInterruptStopsARendering) {
    HostCheck host;
    // Set before the host is registered, so that the setting is in place for the first check.
    // Being declared after host, registered is also destroyed before it.
    host.stop_at = 3;
    Registered registered(host);
    common_json req = common_json::object();
    // The same nested loop as in the hostile cases, but sent without bounds of its own. It runs
    // long enough for the host to be asked several times.
    req["template"] = "{% for i in range(10000) %}{% for j in range(10000) %}{% endfor %}{% endfor %}";
    req["messages"] = common_json::parse(R"([{"role": "user", "content": "Hi"}])");
    req["prompt_only"] = true;
    std::string error;
    render(req, &error);
    // The text matters here: a rendering ended by a step or time limit would fail as well, but not
    // with this word.
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
    EXPECT_EQ(host.foreign_calls.load(), 0);
}

}  // namespace
