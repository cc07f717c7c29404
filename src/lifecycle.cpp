// Starting and stopping the backend, its verbosity, and the routines that
// make model and context handles.
#include "entry.h"

using namespace tormaven;

namespace {

void release_model(void* model) {
    if (tormaven_api.model_free != NULL) tormaven_api.model_free(model);
}

void release_context(void* context) {
    if (tormaven_api.context_free != NULL) tormaven_api.context_free(context);
}

}  // namespace

extern "C" {

SEXP r_backend_init(void) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    const char* err = NULL;
    check_result(tormaven_api.backend_init(&err), err);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP r_backend_free(void) {
    if (tormaven_api.backend_free != NULL) tormaven_api.backend_free();
    return R_NilValue;
}

SEXP r_set_verbosity(SEXP level) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    int32_t value = as_single_integer(level);
    tormaven_api.set_verbosity(value);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP r_model_load(SEXP model_path, SEXP arg2, SEXP arg3, SEXP arg4) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    std::string path = as_single_string(model_path);
    int32_t a2 = as_single_integer(arg2);
    bool a3 = as_single_logical(arg3);
    bool a4 = as_single_logical(arg4);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load(path.c_str(), a2, a3, a4, &model, &err), err);
    return make_handle(model, "tormaven_model", model_finalizer, release_model);
    TORMAVEN_ENTRY_END
}

SEXP r_model_load_safe(SEXP model_path, SEXP arg2, SEXP arg3, SEXP arg4, SEXP arg5,
                       SEXP arg6) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    std::string path = as_single_string(model_path);
    int32_t a2 = as_single_integer(arg2);
    bool a3 = as_single_logical(arg3);
    bool a4 = as_single_logical(arg4);
    bool a5 = as_single_logical(arg5);
    int32_t a6 = as_single_integer(arg6);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load_safe(path.c_str(), a2, a3, a4, a5, a6, &model, &err),
                 err);
    return make_handle(model, "tormaven_model", model_finalizer, release_model);
    TORMAVEN_ENTRY_END
}

SEXP r_context_create(SEXP model_handle, SEXP arg2, SEXP arg3, SEXP arg4, SEXP arg5) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t a2 = as_single_integer(arg2);
    int32_t a3 = as_single_integer(arg3);
    int32_t a4 = as_single_integer(arg4);
    int32_t a5 = as_single_integer(arg5);
    void* context = NULL;
    const char* err = NULL;
    check_result(tormaven_api.context_create(model, a2, a3, a4, a5, &context, &err), err);
    return make_handle(context, "tormaven_context", context_finalizer, release_context);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
