// Grammars: JSON schemas converted by the backend's grammar extension, and
// GBNF grammars checked against a model's vocabulary.
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_json_schema_to_grammar(SEXP schema) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_json_schema_to_grammar_fn convert =
        require_extension(tormaven_ext.json_schema_to_grammar, "JSON schemas");
    std::string text = as_single_string(schema);
    return backend_text_call(
        [&](char** grammar, const char** err) { return convert(text.c_str(), grammar, err); }, "grammar");
    TORMAVEN_ENTRY_END
}

SEXP r_grammar_check(SEXP model_handle, SEXP grammar) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_grammar_check_fn check = require_extension(tormaven_ext.grammar_check, "grammars");
    void* model = model_address(model_handle);
    std::string text = as_single_string(grammar);
    return backend_status_call([&](const char** err) { return check(model, text.c_str(), err); });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
