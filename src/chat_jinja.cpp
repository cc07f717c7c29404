// Chat templates as the model wrote them: a conversation rendered by the
// backend's chat_render extension and a reply read back by chat_parse, both
// as JSON texts (the R functions build and read them with jsonlite).
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_chat_render(SEXP model_handle, SEXP request) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_chat_render_fn render = require_extension(tormaven_ext.chat_render, "chat templates");
    void* model = model_address(model_handle);
    std::string text = as_single_string(request);
    return backend_text_call(
        [&](char** result, const char** err) { return render(model, text.c_str(), result, err); },
        null_result("chat template result"));
    TORMAVEN_ENTRY_END
}

SEXP r_tormaven_has_chat_templates(void) {
    return Rf_ScalarLogical(tormaven_api_is_loaded() && tormaven_ext.chat_render != NULL &&
                            tormaven_ext.chat_parse != NULL);
}

SEXP r_chat_parse(SEXP request) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_chat_parse_fn parse = require_extension(tormaven_ext.chat_parse, "chat replies");
    std::string text = as_single_string(request);
    return backend_text_call(
        [&](char** result, const char** err) { return parse(text.c_str(), result, err); },
        null_result("parsed reply"));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
