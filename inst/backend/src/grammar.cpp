// Grammars: JSON schemas turned into GBNF by llama.cpp's own converter
// (common/json-schema-to-grammar.cpp, compiled from the pinned engine
// source), and GBNF checked by the engine's grammar parser.
#include "common.hpp"
#include "platform.hpp"

#include "json-schema-to-grammar.h"

#include <sstream>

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

}  // namespace

llama_sampler* make_grammar_sampler(const Model* m, const char* grammar, std::string& why) {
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

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_json_schema_to_grammar(const char* schema, char** grammar_out,
                                                    const char** err) {
    TM_GUARD_BEGIN
    if (!grammar_out) return fail(err, ERR_ARGUMENT, "grammar_out is NULL");
    *grammar_out = nullptr;
    if (!schema) return fail(err, ERR_ARGUMENT, "schema is NULL");
    common_json parsed;
    try {
        parsed = common_json::parse(schema);
    } catch (const std::exception& e) {
        return fail(err, ERR_ARGUMENT, std::string("the schema is not valid JSON: ") + e.what());
    }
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
        return fail(err, ERR_ARGUMENT, std::string("the schema cannot be turned into a grammar: ") + e.what());
    }
    return hand_out_string(grammar, grammar_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_grammar_check(void* model, const char* grammar, const char** err) {
    TM_GUARD_BEGIN
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!grammar) return fail(err, ERR_ARGUMENT, "grammar is NULL");
    std::string why;
    llama_sampler* s = make_grammar_sampler(m, grammar, why);
    if (!s) return fail(err, ERR_ARGUMENT, why);
    llama_sampler_free(s);
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
