// Downloading a model file and resolving a model reference to a local path.
//
// These two check their arguments' R types and lengths themselves, before
// the backend-loaded test, and name the R arguments in their messages.
#include "progress_relay.h"

using namespace tormaven;

namespace {

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

// Forwards the backend's progress reports to an R function(done, total).
struct download_progress {
    progress_relay relay;
    double done = 0, total = 0;
};

SEXP progress_args(void* data) {
    download_progress* p = static_cast<download_progress*>(data);
    SEXP total = PROTECT(Rf_ScalarReal(p->total));
    SEXP args = PROTECT(Rf_cons(total, R_NilValue));
    SEXP done = PROTECT(Rf_ScalarReal(p->done));
    args = Rf_cons(done, args);
    UNPROTECT(3);
    return args;
}

int progress_to_r(void* data, uint64_t done, uint64_t total) {
    download_progress* p = static_cast<download_progress*>(data);
    p->done = static_cast<double>(done);
    p->total = static_cast<double>(total);
    return p->relay.call(progress_args, p) ? 0 : 1;
}

// The options of download_model_with and resolve_model_with from R: the
// progress function (or NULL) and the limits, each 0 for the backend's
// default (a negative timeout for none).
struct download_request {
    explicit download_request(SEXP fn) : progress{progress_relay(fn)} {}
    tormaven_download_options options;
    download_progress progress;
    bool defaults;  // no limit differs from the backend's defaults
};

void read_download_options(SEXP progress, SEXP max_bytes, SEXP timeout, SEXP low_speed_bytes,
                           SEXP low_speed_seconds, download_request& request) {
    if (progress != R_NilValue && !Rf_isFunction(progress))
        throw error("Expected a function or NULL for progress");
    std::memset(&request.options, 0, sizeof request.options);
    const double most = as_single_double(max_bytes);
    request.options.max_bytes =
        (most >= 1 && most < 18446744073709551615.0) ? static_cast<uint64_t>(most) : 0;
    request.options.timeout_seconds = as_single_double(timeout);
    request.options.low_speed_bytes = as_single_double(low_speed_bytes);
    request.options.low_speed_seconds = as_single_double(low_speed_seconds);
    request.defaults = request.options.max_bytes == 0 && request.options.timeout_seconds == 0 &&
                       request.options.low_speed_bytes == 0 &&
                       request.options.low_speed_seconds == 0;
    if (request.progress.relay.active()) {
        request.options.progress = &progress_to_r;
        request.options.progress_data = &request.progress;
    }
}

// An R error from the progress function goes before the backend's message
// (which then only says the transfer was stopped).
void check_download_result(tormaven_error_code code, const char* const& err,
                           const download_request& request) {
    if (request.progress.relay.failed()) throw error(request.progress.relay.message());
    check_result(code, err);
}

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

// download_model() and resolve_model() with limits and a progress function,
// through the backend's download extensions. A backend without them still
// serves a call that asks for no limits (its own progress line on stderr
// standing in for the R function).
SEXP r_download_model_with(SEXP model_url, SEXP output_path, SEXP progress, SEXP max_bytes,
                           SEXP timeout, SEXP low_speed_bytes, SEXP low_speed_seconds) {
    TORMAVEN_ENTRY_BEGIN
    if (!is_single_string(model_url)) throw error("Expected character string for model_url");
    if (!is_single_string(output_path)) throw error("Expected character string for output_path");
    download_request request(progress);
    read_download_options(progress, max_bytes, timeout, low_speed_bytes, low_speed_seconds, request);
    require_loaded();
    const char* url = CHAR(STRING_ELT(model_url, 0));
    const char* path = CHAR(STRING_ELT(output_path, 0));
    const char* err = NULL;
    if (tormaven_ext.download_model_with == NULL && request.defaults) {
        tormaven_error_code code =
            tormaven_api.download_model(url, path, progress != R_NilValue, &err);
        check_result(code, err);
        return R_NilValue;
    }
    tormaven_download_model_with_fn fn =
        require_extension(tormaven_ext.download_model_with, "download limits and progress");
    tormaven_error_code code = fn(url, path, &request.options, &err);
    check_download_result(code, err, request);
    return R_NilValue;
    TORMAVEN_ENTRY_END
}

SEXP r_resolve_model_with(SEXP model_url, SEXP progress, SEXP max_bytes, SEXP timeout,
                          SEXP low_speed_bytes, SEXP low_speed_seconds) {
    TORMAVEN_ENTRY_BEGIN
    if (!is_single_string(model_url)) throw error("Expected character string for model_url");
    download_request request(progress);
    read_download_options(progress, max_bytes, timeout, low_speed_bytes, low_speed_seconds, request);
    require_loaded();
    const char* url = CHAR(STRING_ELT(model_url, 0));
    char* path = NULL;
    const char* err = NULL;
    if (tormaven_ext.resolve_model_with == NULL && request.defaults) {
        tormaven_error_code code = tormaven_api.resolve_model(url, &path, &err);
        check_result(code, err);
        return take_backend_text(path, "Failed to resolve model path");
    }
    tormaven_resolve_model_with_fn fn =
        require_extension(tormaven_ext.resolve_model_with, "download limits and progress");
    tormaven_error_code code = fn(url, &request.options, &path, &err);
    check_download_result(code, err, request);
    return take_backend_text(path, "Failed to resolve model path");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
