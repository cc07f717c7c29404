// Saving a context's state to a file and restoring it, through the
// backend's context_save and context_load extensions. The caller's own text
// (a chat session's conversation) travels in the same file.
#include <limits.h>
#include <string.h>

#include "entry.h"

using namespace tormaven;

namespace {

// The caller's text of a state file as an R string (UTF-8), the backend's
// copy handed back.
SEXP take_state_text(char* text, size_t size) {
    backend_owned<char*> owner(text);
    if (text == NULL) throw error(null_result("saved state"));
    if (size > INT_MAX || strlen(text) != size)
        throw error("The saved state's text holds a NUL byte or is too long");
    return protect_r([text, size]() {
        return Rf_ScalarString(Rf_mkCharLenCE(text, (int)size, CE_UTF8));
    });
}

}  // namespace

extern "C" {

SEXP r_context_save(SEXP context_handle, SEXP path, SEXP extra) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_context_save_fn save = require_extension(tormaven_ext.context_save, "saved states");
    void* context = context_address(context_handle);
    std::string file = as_single_string(path);
    std::string text = as_single_string(extra);
    // A callback of this context's generation cannot save it half-way.
    generating_context busy(context);
    return backend_status_call(
        [&](const char** err) { return save(context, file.c_str(), text.data(), text.size(), err); });
    TORMAVEN_ENTRY_END
}

SEXP r_context_load(SEXP context_handle, SEXP path) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_context_load_fn load = require_extension(tormaven_ext.context_load, "saved states");
    void* context = context_address(context_handle);
    std::string file = as_single_string(path);
    generating_context busy(context);
    char* extra = NULL;
    size_t size = 0;
    const char* err = NULL;
    tormaven_error_code code = load(context, file.c_str(), &extra, &size, &err);
    check_result(code, err);
    return take_state_text(extra, size);
    TORMAVEN_ENTRY_END
}

SEXP r_state_text(SEXP path) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_state_text_fn read = require_extension(tormaven_ext.state_text, "saved states");
    std::string file = as_single_string(path);
    char* text = NULL;
    size_t size = 0;
    const char* err = NULL;
    tormaven_error_code code = read(file.c_str(), &text, &size, &err);
    check_result(code, err);
    return take_state_text(text, size);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
