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

SEXP r_model_load(SEXP model_path, SEXP n_gpu_layers, SEXP use_mmap, SEXP use_mlock) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    std::string path = as_single_string(model_path);
    int32_t gpu_layers = as_single_integer(n_gpu_layers);
    bool mmap = as_single_logical(use_mmap);
    bool mlock = as_single_logical(use_mlock);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load(path.c_str(), gpu_layers, mmap, mlock, &model, &err),
                 err);
    return make_handle(model, "tormaven_model", model_finalizer, release_model);
    TORMAVEN_ENTRY_END
}

SEXP r_model_load_safe(SEXP model_path, SEXP n_gpu_layers, SEXP use_mmap, SEXP use_mlock,
                       SEXP check_memory, SEXP reserve_mb) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    std::string path = as_single_string(model_path);
    int32_t gpu_layers = as_single_integer(n_gpu_layers);
    bool mmap = as_single_logical(use_mmap);
    bool mlock = as_single_logical(use_mlock);
    bool check = as_single_logical(check_memory);
    int32_t reserve = as_single_integer(reserve_mb);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load_safe(path.c_str(), gpu_layers, mmap, mlock, check,
                                              reserve, &model, &err),
                 err);
    return make_handle(model, "tormaven_model", model_finalizer, release_model);
    TORMAVEN_ENTRY_END
}

SEXP r_context_create(SEXP model_handle, SEXP n_ctx, SEXP n_batch, SEXP n_threads,
                      SEXP n_seq_max) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    int32_t ctx = as_single_integer(n_ctx);
    int32_t batch = as_single_integer(n_batch);
    int32_t threads = as_single_integer(n_threads);
    int32_t seq_max = as_single_integer(n_seq_max);
    void* context = NULL;
    const char* err = NULL;
    check_result(tormaven_api.context_create(model, ctx, batch, threads, seq_max, &context, &err),
                 err);
    return make_handle(context, "tormaven_context", context_finalizer, release_context);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
