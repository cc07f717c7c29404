// Grammars: JSON schemas turned into GBNF by llama.cpp's own converter
// (common/json-schema-to-grammar.cpp, compiled from the pinned engine
// source), and GBNF checked by the engine's grammar parser.
#include "common.hpp"
#include "grammar_scan.hpp"
#include "platform.hpp"

#include "json-schema-to-grammar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

using namespace tmb;

namespace tmb {

namespace {

struct GrammarInit {
    const Model* model;
    const char* grammar;
    llama_sampler* sampler;
};

void init_grammar(void* data) {
    GrammarInit* g = static_cast<GrammarInit*>(data);
    g->sampler = llama_sampler_init_grammar(g->model->vocab, g->grammar, "root");
}

// The parser's own reason from what it wrote to standard error
// ("llama_grammar_parser::parse: error parsing grammar: <reason>" followed
// by the grammar), or "" when it wrote none.
std::string parser_reason(const std::string& printed) {
    const std::string marker = "error parsing grammar: ";
    const size_t at = printed.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return printed.substr(from, printed.find('\n', from) - from);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The first "$ref" in the schema that points outside it (a URL), or "".
std::string remote_ref(const common_json& schema) {
    if (schema.is_object()) {
        if (schema.contains("$ref") && schema.at("$ref").is_string()) {
            const std::string target = schema.at("$ref").get<std::string>();
            if (target.find("://") != std::string::npos) return target;
        }
        for (const auto& entry : schema.items()) {
            std::string found = remote_ref(entry.value());
            if (!found.empty()) return found;
        }
    } else if (schema.is_array()) {
        for (size_t i = 0; i < schema.size(); ++i) {
            std::string found = remote_ref(schema.at(i));
            if (!found.empty()) return found;
        }
    }
    return "";
}

// False with the reason when arrays and objects nest deeper than
// kJsonMaxNesting in the JSON text (strings are skipped whole).
bool scan_json_nesting(const char* text, std::string& why) {
    size_t depth = 0;
    bool in_string = false;
    for (const char* p = text; *p; ++p) {
        if (in_string) {
            if (*p == '\\' && p[1]) {
                ++p;
            } else if (*p == '"') {
                in_string = false;
            }
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '[' || *p == '{') {
            if (++depth > kJsonMaxNesting) {
                why = "the JSON text is nested too deeply: more than " + std::to_string(kJsonMaxNesting) +
                      " arrays and objects inside one another";
                return false;
            }
        } else if ((*p == ']' || *p == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// False with the reason when groups nest deeper than kJsonMaxNesting in a
// regular expression (escaped characters and character classes skipped).
bool scan_pattern_nesting(const std::string& pattern, std::string& why) {
    size_t depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(') {
            if (++depth > kJsonMaxNesting) {
                why = "the pattern \"" + pattern.substr(0, 40) + (pattern.size() > 40 ? "..." : "") +
                      "\" is nested too deeply: more than " + std::to_string(kJsonMaxNesting) +
                      " groups inside one another";
                return false;
            }
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string shown(const common_json& v) {
    std::string s = v.dump();
    return s.size() > 40 ? s.substr(0, 40) + "..." : s;
}

// A count the converter reads as an int: a whole number from 0 up.
bool count_value(const common_json& o, const char* key, int64_t& value, std::string& why) {
    const common_json& v = o.at(key);
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX) {
        why = std::string(key) + " must be a whole number from 0 to " + std::to_string(INT32_MAX) +
              ", not " + shown(v);
        return false;
    }
    value = v.get<int64_t>();
    return true;
}

// The bounds the converter turns into repetitions and number ranges, in
// every object of the schema: counts that are whole numbers, a minimum not
// above its maximum, a minimum count the grammar engine can repeat; and
// regular expressions not nested beyond what the converter's reader takes.
bool check_schema_bounds(const common_json& schema, std::string& why) {
    std::vector<const common_json*> todo{&schema};
    while (!todo.empty()) {
        const common_json& node = *todo.back();
        todo.pop_back();
        if (node.is_array()) {
            for (const auto& item : node) todo.push_back(&item);
            continue;
        }
        if (!node.is_object()) continue;
        static const char* const kCounts[][2] = {{"minItems", "maxItems"}, {"minLength", "maxLength"}};
        for (const auto& keys : kCounts) {
            int64_t lo = 0, hi = INT32_MAX;
            const bool has_lo = node.contains(keys[0]), has_hi = node.contains(keys[1]);
            if (has_lo && !count_value(node, keys[0], lo, why)) return false;
            if (has_hi && !count_value(node, keys[1], hi, why)) return false;
            if (has_lo && has_hi && lo > hi) {
                why = std::string(keys[0]) + " (" + std::to_string(lo) + ") is above " + keys[1] + " (" +
                      std::to_string(hi) + ")";
                return false;
            }
            if (lo > static_cast<int64_t>(kGrammarMaxRepetition)) {
                why = std::string(keys[0]) + " (" + std::to_string(lo) + ") is more than " +
                      std::to_string(kGrammarMaxRepetition) + ", the most copies a grammar repeats";
                return false;
            }
        }
        if (node.contains("type") && node.at("type") == "integer") {
            // Read as 64-bit integers (an exclusive bound moved by one).
            const char* lo_key = node.contains("minimum") ? "minimum"
                                 : node.contains("exclusiveMinimum") ? "exclusiveMinimum" : nullptr;
            const char* hi_key = node.contains("maximum") ? "maximum"
                                 : node.contains("exclusiveMaximum") ? "exclusiveMaximum" : nullptr;
            double bound[2] = {0, 0};
            const char* keys[2] = {lo_key, hi_key};
            for (int i = 0; i < 2; ++i) {
                if (!keys[i]) continue;
                const common_json& v = node.at(keys[i]);
                if (!v.is_number() || !(std::fabs(v.get<double>()) < 4.6e18)) {
                    why = std::string(keys[i]) + " must be a number from -4.6e18 to 4.6e18, not " + shown(v);
                    return false;
                }
                bound[i] = std::trunc(v.get<double>());
                if (std::strcmp(keys[i], "exclusiveMinimum") == 0) bound[i] += 1;
                if (std::strcmp(keys[i], "exclusiveMaximum") == 0) bound[i] -= 1;
            }
            if (lo_key && hi_key && bound[0] > bound[1]) {
                why = std::string(lo_key) + " (" + shown(node.at(lo_key)) + ") leaves no whole number up to " +
                      hi_key + " (" + shown(node.at(hi_key)) + ")";
                return false;
            }
        }
        if (node.contains("pattern") && node.at("pattern").is_string() &&
            !scan_pattern_nesting(node.at("pattern").get<std::string>(), why))
            return false;
        for (const auto& entry : node.items()) todo.push_back(&entry.value());
    }
    return true;
}

}  // namespace

llama_sampler* make_grammar_sampler(const Model* m, const char* grammar, std::string& why,
                                    int32_t* code) {
    // Bounded first: the engine's parser recurses without limit and would
    // spend any amount of memory and time on some grammars.
    const int32_t scanned = scan_grammar(grammar, why);
    if (code) *code = scanned == OK ? ERR_ARGUMENT : scanned;
    if (scanned != OK) return nullptr;
    // The parser prints what is wrong to standard error and the engine logs
    // that it failed (or why a parsed grammar is refused); keep both.
    std::string log;
    GrammarInit init = {m, grammar, nullptr};
    std::string printed;
    {
        LogCapture capture(log);
        CatchEngineAborts scope;
        printed = platform::capture_stderr(&init_grammar, &init, 64 * 1024);
    }
    take_engine_abort();
    take_engine_error();
    if (!init.sampler) {
        std::string reason = parser_reason(printed);
        if (reason.empty()) reason = trimmed(log);
        why = "the grammar does not parse" + (reason.empty() ? "" : ": " + reason);
    }
    return init.sampler;
}

bool apply_grammar(llama_sampler* grammar, llama_token_data_array& candidates) {
    // Slices of about a millisecond: the engine's work per candidate grows
    // with the grammar, so the slice adapts to what the last one took.
    size_t slice = 1024;
    for (size_t at = 0; at < candidates.size;) {
        if (interrupt_requested()) return false;
        const size_t n = std::min(slice, candidates.size - at);
        llama_token_data_array part = {candidates.data + at, n, -1, false};
        const auto started = std::chrono::steady_clock::now();
        llama_sampler_apply(grammar, &part);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        at += n;
        if (ms < 0.5 && slice < (size_t(1) << 16)) slice *= 2;
        if (ms > 4 && slice > 16) slice /= 2;
    }
    return true;
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_json_schema_to_grammar(const char* schema, char** grammar_out,
                                                    const char** err) {
    TM_GUARD_BEGIN
    if (!grammar_out) return fail(err, ERR_ARGUMENT, "grammar_out is NULL");
    *grammar_out = nullptr;
    if (!schema) return fail(err, ERR_ARGUMENT, "schema is NULL");
    const std::string cannot = "the schema cannot be turned into a grammar: ";
    std::string why;
    // The JSON reader, the converter and the checks here recurse per level.
    if (!scan_json_nesting(schema, why)) return fail(err, ERR_ARGUMENT, cannot + why);
    common_json parsed;
    try {
        parsed = common_json::parse(schema);
    } catch (const std::exception& e) {
        return fail(err, ERR_ARGUMENT, std::string("the schema is not valid JSON: ") + e.what());
    }
    if (!check_schema_bounds(parsed, why)) return fail(err, ERR_ARGUMENT, cannot + why);
    // The converter would take a remote reference it cannot fetch for "any
    // value": a grammar that does not follow the schema. Refuse it instead.
    const std::string remote = remote_ref(parsed);
    if (!remote.empty())
        return fail(err, ERR_ARGUMENT, "the schema cannot be turned into a grammar: it refers to \"" + remote +
                                           "\", which is not fetched; put the referenced schema under \"$defs\" "
                                           "and refer to it as \"#/$defs/...\"");
    std::string grammar;
    try {
        grammar = json_schema_to_grammar(parsed, /*force_gbnf=*/true);
    } catch (const std::exception& e) {
        return fail(err, ERR_ARGUMENT, cannot + e.what());
    }
    // A grammar the engine would refuse (an enum of too many values) is
    // refused now, before anything is generated.
    InterruptScope interruptible;
    const int32_t scanned = scan_grammar(grammar.c_str(), why);
    if (scanned == ERR_INTERRUPTED) return interrupted(err);
    if (scanned != OK) return fail(err, scanned, cannot + why);
    return hand_out_string(grammar, grammar_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_grammar_check(void* model, const char* grammar, const char** err) {
    TM_GUARD_BEGIN
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!grammar) return fail(err, ERR_ARGUMENT, "grammar is NULL");
    InterruptScope interruptible;
    std::string why;
    int32_t code = ERR_ARGUMENT;
    llama_sampler* s = make_grammar_sampler(m, grammar, why, &code);
    if (!s) return code == ERR_INTERRUPTED ? interrupted(err) : fail(err, code, why);
    llama_sampler_free(s);
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
