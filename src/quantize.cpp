// Quantizing a model file through the backend's quantize_model extension,
// with progress reports to an R function.
#include "entry.h"
#include "progress.h"

using namespace tormaven;

extern "C" {

// Resolves the extension, then converts the arguments, so a backend without it is reported before
// a bad argument is.
SEXP r_quantize_model(SEXP input, SEXP output, SEXP type, SEXP threads, SEXP progress) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_quantize_model_fn quantize =
        require_extension(tormaven_ext.quantize_model, "quantizing models");
    std::string from = as_single_string(input);
    std::string to = as_single_string(output);
    std::string kind = as_single_string(type);
    tormaven_quantize_options options;
    // Zeroing leaves progress and progress_data null when no R function is given.
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.threads = as_single_integer(threads);
    if (progress != R_NilValue && !Rf_isFunction(progress))
        throw error("Expected a function or NULL for progress");
    // options keeps the address of this local, so it has to stay in scope until quantize returns;
    // reports arrive while that call runs.
    callback_relay relay(progress);
    if (progress != R_NilValue) {
        options.progress = &progress_to_r;
        options.progress_data = &relay;
    }
    const char* err = NULL;
    tormaven_error_code code = quantize(from.c_str(), to.c_str(), kind.c_str(), &options, &err);
    // Tested before the backend's code, so a run the R function stopped ends with that function's
    // message and not with the backend's error for it.
    if (relay.failed()) throw error(relay.message());
    check_result(code, err);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP r_quantize_types(void) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_quantize_types_fn types =
        require_extension(tormaven_ext.quantize_types, "quantizing models");
    // The lambda only passes the out-pointers on; backend_text_call makes the R string.
    return backend_text_call([&](char** text, const char** err) { return types(text, err); },
                             null_result("quantize types"));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
