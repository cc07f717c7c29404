// What keeps a hostile chat template from hanging or exhausting the
// process: a look at its source before the engine parses it, and the bounds
// its rendering works within (see chat/llama_chat_patch.h).
#include "chat_template.hpp"

#include "jinja/lexer.h"

#include <algorithm>
#include <vector>

namespace tmb {

namespace {

// One {{ }} or {% %} block: the engine parses an expression by recursive
// descent and builds operator chains as nested nodes, so the tokens of one
// block and its bracket nesting bound the depth of its tree.
constexpr size_t kMaxBlockTokens = 1024;
constexpr size_t kMaxBrackets = 64;
// {% if %}, {% for %}, {% macro %} ... inside one another (each {% elif %}
// nests one more level in the engine's tree).
constexpr size_t kMaxBlockNesting = 128;

bool opens_block(const std::string& word) {
    return word == "if" || word == "for" || word == "macro" || word == "call" ||
           word == "filter" || word == "generation";
}

}  // namespace

bool template_shape_ok(const std::string& source, std::string& why) {
    if (source.size() > kMaxTemplateBytes) {
        why = "the chat template is " + std::to_string(source.size()) + " bytes long; at most " +
              std::to_string(kMaxTemplateBytes) + " are taken";
        return false;
    }
    jinja::lexer lexer;
    jinja::lexer_result lexed;
    try {
        lexed = lexer.tokenize(source);
    } catch (const std::exception& e) {
        why = "the chat template does not parse: " + template_error(e);
        return false;
    }
    // Per open block: 1 + the {% elif %} seen so far.
    std::vector<size_t> blocks;
    size_t nesting = 0;
    const auto& tokens = lexed.tokens;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto t = tokens[i].t;
        if (t != jinja::token::open_statement && t != jinja::token::open_expression) continue;
        const auto close = t == jinja::token::open_statement ? jinja::token::close_statement
                                                             : jinja::token::close_expression;
        size_t end = i + 1;
        size_t brackets = 0, deepest = 0;
        bool assigns = false;
        for (; end < tokens.size() && tokens[end].t != close; ++end) {
            switch (tokens[end].t) {
                case jinja::token::open_paren:
                case jinja::token::open_square_bracket:
                case jinja::token::open_curly_bracket:
                    deepest = std::max(deepest, ++brackets);
                    break;
                case jinja::token::close_paren:
                case jinja::token::close_square_bracket:
                case jinja::token::close_curly_bracket:
                    if (brackets > 0) --brackets;
                    break;
                case jinja::token::equals:
                    assigns = true;
                    break;
                default:
                    break;
            }
        }
        if (end - i - 1 > kMaxBlockTokens) {
            why = "the chat template has a block of more than " + std::to_string(kMaxBlockTokens) +
                  " tokens";
            return false;
        }
        if (deepest > kMaxBrackets) {
            why = "the chat template nests brackets more than " + std::to_string(kMaxBrackets) +
                  " deep";
            return false;
        }
        if (t == jinja::token::open_statement && i + 1 < end &&
            tokens[i + 1].t == jinja::token::identifier) {
            const std::string& word = tokens[i + 1].value;
            if (opens_block(word) || (word == "set" && !assigns)) {
                blocks.push_back(1);
                ++nesting;
            } else if (word == "elif" && !blocks.empty()) {
                ++blocks.back();
                ++nesting;
            } else if (word.rfind("end", 0) == 0 && !blocks.empty()) {
                nesting -= blocks.back();
                blocks.pop_back();
            }
            if (nesting > kMaxBlockNesting) {
                why = "the chat template nests blocks more than " +
                      std::to_string(kMaxBlockNesting) + " deep";
                return false;
            }
        }
        i = end;
    }
    return true;
}

namespace {

bool stop_requested() { return interrupt_requested(); }

template <typename T>
void read_bound(const common_json& b, const char* key, T& out) {
    if (b.contains(key) && b.at(key).is_number()) {
        const double v = b.at(key).get<double>();
        if (v >= 1) out = static_cast<T>(std::min(v, 1e18));
    }
}

}  // namespace

tormaven_jinja::bounds template_bounds(const common_json& request) {
    tormaven_jinja::bounds b;
    if (request.contains("bounds") && request.at("bounds").is_object()) {
        const auto& given = request.at("bounds");
        read_bound(given, "steps", b.steps);
        if (given.contains("seconds") && given.at("seconds").is_number() &&
            given.at("seconds").get<double>() > 0)
            b.seconds = given.at("seconds").get<double>();
        read_bound(given, "depth", b.depth);
        read_bound(given, "value_bytes", b.value_bytes);
        read_bound(given, "live_bytes", b.live_bytes);
        read_bound(given, "nesting", b.nesting);
    }
    b.stop = stop_requested;
    return b;
}

std::string template_error(const std::exception& e) {
    // The engine wraps an error as "\n------------\nWhile executing X at line
    // L, column C in source:\n<excerpt>\n<caret>\nError: <message>".
    std::string text = e.what();
    while (!text.empty() && (text.front() == '\n' || text.front() == '-')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace tmb
