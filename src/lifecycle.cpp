// Starting and stopping the backend, its verbosity, and the routines that
// make model and context handles.
#include "entry.h"

using namespace tormaven;

namespace {

// The slot is tested at release time because tormaven_api_reset() may have emptied the table since
// the model was made; the model is then left alone rather than freed through a null pointer.
void release_model(void* model) {
    if (tormaven_api.model_free != NULL) tormaven_api.model_free(model);
}

// Same test as release_model(), for a context whose backend may have been reset in the meantime.
void release_context(void* context) {
    if (tormaven_api.context_free != NULL) tormaven_api.context_free(context);
}

// Both model loads end here, so their handles get the same tag, finalizer and release function. In
// r_context_create() a parameter of the same name hides this function.
SEXP model_handle(void* model) {
    return make_handle(model, "tormaven_model", model_finalizer, release_model);
}

// The four arguments both model loads start with, converted in order.
struct load_settings {
    // An owned copy: the loads lend its c_str() to the backend, so the struct must outlive that
    // call.
    std::string path;
    int32_t n_gpu_layers;
    bool use_mmap;
    bool use_mlock;
};

// The order of conversion decides which of several bad arguments is reported first, and sharing it
// keeps both loads alike.
load_settings as_load_settings(SEXP path, SEXP n_gpu_layers, SEXP use_mmap, SEXP use_mlock) {
    load_settings load;
    load.path = as_single_string(path);
    load.n_gpu_layers = as_single_integer(n_gpu_layers);
    load.use_mmap = as_single_logical(use_mmap);
    load.use_mlock = as_single_logical(use_mlock);
    return load;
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

// Needs no loaded backend: with an empty slot it does nothing and still returns NULL, where
// r_backend_init() would go through require_loaded() first.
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
    // All conversions come before the backend call, so a bad argument ends the routine while there
    // is no model to release.
    load_settings load = as_load_settings(model_path, n_gpu_layers, use_mmap, use_mlock);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load(load.path.c_str(), load.n_gpu_layers, load.use_mmap,
                                         load.use_mlock, &model, &err),
                 err);
    return model_handle(model);
    TORMAVEN_ENTRY_END
}

SEXP r_model_load_safe(SEXP model_path, SEXP n_gpu_layers, SEXP use_mmap, SEXP use_mlock,
                       SEXP check_memory, SEXP reserve_mb) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    load_settings load = as_load_settings(model_path, n_gpu_layers, use_mmap, use_mlock);
    bool check = as_single_logical(check_memory);
    // Converted and passed on even when check is false; this routine does not combine the two.
    int32_t reserve = as_single_integer(reserve_mb);
    void* model = NULL;
    const char* err = NULL;
    check_result(tormaven_api.model_load_safe(load.path.c_str(), load.n_gpu_layers, load.use_mmap,
                                              load.use_mlock, check, reserve, &model, &err),
                 err);
    return model_handle(model);
    TORMAVEN_ENTRY_END
}

// The model handle is tested before the numbers are converted, the same order r_require_handle()
// gives the R functions.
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
