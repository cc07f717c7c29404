// Facts about a model and a context (what the engine actually uses), for the
// print methods, through the backend's model_info and context_info
// extensions; and the entry tests the R functions run before checking their
// own arguments.
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_model_info(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_info_fn model_info = require_extension(tormaven_ext.model_info, "model facts");
    return query_pairs(model_info, model_address(model_handle));
    TORMAVEN_ENTRY_END
}

SEXP r_context_info(SEXP context_handle) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_context_info_fn context_info =
        require_extension(tormaven_ext.context_info, "context facts");
    return query_pairs(context_info, context_address(context_handle));
    TORMAVEN_ENTRY_END
}

// The first tests of the routines, for the R functions that check their
// other arguments before calling one: the backend-loaded test, then the
// handle test for a "model" or "context" handle, with the routines' messages.
SEXP r_require_handle(SEXP handle, SEXP kind) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    if (as_single_string(kind) == "context") {
        context_address(handle);
    } else {
        model_address(handle);
    }
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

// Whether a backend is loaded: TRUE or FALSE, never an error.
SEXP r_backend_is_loaded(void) { return Rf_ScalarLogical(tormaven_api_is_loaded()); }

}  // extern "C"
