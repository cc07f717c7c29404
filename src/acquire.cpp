// Downloading a model file and resolving a model reference to a local path.
//
// These two check their arguments' R types and lengths themselves, before
// the backend-loaded test, and name the R arguments in their messages.
#include "entry.h"

using namespace tormaven;

namespace {

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

}  // namespace

extern "C" {

SEXP c_r_download_model(SEXP model_url, SEXP output_path, SEXP show_progress) {
    TORMAVEN_ENTRY_BEGIN
    if (!is_single_string(model_url)) throw error("Expected character string for model_url");
    if (!is_single_string(output_path)) {
        throw error("Expected character string for output_path");
    }
    if (TYPEOF(show_progress) != LGLSXP || XLENGTH(show_progress) != 1) {
        throw error("Expected logical value for show_progress");
    }
    require_loaded();
    const char* url = CHAR(STRING_ELT(model_url, 0));
    const char* path = CHAR(STRING_ELT(output_path, 0));
    bool progress = LOGICAL(show_progress)[0] != 0;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.download_model(url, path, progress, &err);
    check_result(code, err);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP c_r_resolve_model(SEXP model_url) {
    TORMAVEN_ENTRY_BEGIN
    if (!is_single_string(model_url)) throw error("Expected character string for model_url");
    require_loaded();
    char* path = NULL;
    const char* err = NULL;
    tormaven_error_code code =
        tormaven_api.resolve_model(CHAR(STRING_ELT(model_url, 0)), &path, &err);
    check_result(code, err);
    return take_backend_text(path, "Failed to resolve model path");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
