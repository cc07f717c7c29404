// Grammars: JSON schemas turned into GBNF by llama.cpp's own converter
// (common/json-schema-to-grammar.cpp, compiled from the pinned engine
// source), and GBNF checked by the engine's grammar parser.
#include "common.hpp"

#include "json-schema-to-grammar.h"

#include <sstream>

// The converter takes these three string helpers from llama.cpp's common
// library, which the engine build does not include; they behave as there.
std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
    std::ostringstream result;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) result << separator;
        result << values[i];
    }
    return result.str();
}

std::vector<std::string> string_split(const std::string& str, const std::string& delimiter) {
    std::vector<std::string> parts;
    size_t start = 0;
    size_t end = str.find(delimiter);
    while (end != std::string::npos) {
        parts.push_back(str.substr(start, end - start));
        start = end + delimiter.length();
        end = str.find(delimiter, start);
    }
    parts.push_back(str.substr(start));
    return parts;
}

std::string string_repeat(const std::string& str, size_t n) {
    std::string result;
    result.reserve(str.length() * n);
    for (size_t i = 0; i < n; ++i) result += str;
    return result;
}

using namespace tmb;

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
    // The parser reports what is wrong through the engine's log and returns
    // no sampler; keep every line it logs for the message.
    std::string log;
    llama_sampler* s = nullptr;
    {
        LogCapture capture(log);
        CatchEngineAborts scope;
        s = llama_sampler_init_grammar(m->vocab, grammar, "root");
    }
    take_engine_abort();
    take_engine_error();
    if (!s) {
        while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
        return fail(err, ERR_ARGUMENT, "the grammar does not parse" + (log.empty() ? "" : ": " + log));
    }
    llama_sampler_free(s);
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
