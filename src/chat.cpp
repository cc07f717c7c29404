// Formatting a conversation with the model's chat template.
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_apply_chat_template(SEXP model_handle, SEXP template_text, SEXP messages,
                           SEXP add_assistant) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    Rcpp::List conversation(messages);
    bool add = as_single_logical(add_assistant);

    // The records point into the stored texts, so the stores get room for
    // every message up front: appending never moves a text already stored.
    R_xlen_t n = conversation.size();
    std::vector<std::string> roles;
    std::vector<std::string> contents;
    roles.reserve(n);
    contents.reserve(n);
    std::vector<chat_message> records(n, chat_message{NULL, NULL});
    for (R_xlen_t i = 0; i < n; i++) {
        Rcpp::List message(static_cast<SEXP>(conversation[i]));
        roles.push_back(as_single_string(message["role"]));
        contents.push_back(as_single_string(message["content"]));
        records[i].role = roles.back().c_str();
        records[i].content = contents.back().c_str();
    }

    std::string tmpl;
    const char* tmpl_text = NULL;
    if (!Rf_isNull(template_text)) {
        tmpl = as_single_string(template_text);
        tmpl_text = tmpl.c_str();
    }

    return backend_text_call(
        [&](char** text, const char** err) {
            return tormaven_api.apply_chat_template(model, tmpl_text, n > 0 ? records.data() : NULL,
                                                    (size_t)n, add, text, err);
        },
        null_result("chat template result"));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
