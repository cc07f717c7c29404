// Downloading a model file and resolving a model reference to a local path.
//
// These two check their arguments' R types and lengths themselves, before
// the backend-loaded test, and name the R arguments in their messages.
#include "entry.h"
#include "progress.h"

using namespace tormaven;

namespace {

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

// The options of download_model_with and resolve_model_with from R: the
// progress function (or NULL) and the limits, each 0 for the backend's
// default (a negative timeout for none).
struct download_request {
    tormaven_download_options options;
    callback_relay relay;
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
    request.relay = callback_relay(progress);
    if (progress != R_NilValue) {
        request.options.progress = &progress_to_r;
        request.options.progress_data = &request.relay;
    }
}

// An R error from the progress function goes before the backend's message
// (which then only says the transfer was stopped).
void check_download_result(tormaven_error_code code, const char* const& err,
                           const download_request& request) {
    if (request.relay.failed()) throw error(request.relay.message());
    check_result(code, err);
}

// A reference resolved through resolve_model_with, or through the plain
// resolve_model of a backend without that extension when the call asks for
// no limits (its own progress line on stderr standing in for the R
// function).
SEXP resolve_with(const char* url, download_request& request) {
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
    download_request request;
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
    download_request request;
    read_download_options(progress, max_bytes, timeout, low_speed_bytes, low_speed_seconds, request);
    require_loaded();
    return resolve_with(CHAR(STRING_ELT(model_url, 0)), request);
    TORMAVEN_ENTRY_END
}

// resolve_model() with hub references, an access token and the offline
// mode, through the backend's resolve_model_ex. A backend without it still
// serves what resolve_model_with serves: a path or URL, online, no token
// (a hub reference then fails as that backend's resolve_model fails it).
SEXP r_resolve_model_ex(SEXP model_url, SEXP progress, SEXP max_bytes, SEXP timeout,
                        SEXP low_speed_bytes, SEXP low_speed_seconds, SEXP token, SEXP offline) {
    TORMAVEN_ENTRY_BEGIN
    if (!is_single_string(model_url)) throw error("Expected character string for model_url");
    download_request request;
    read_download_options(progress, max_bytes, timeout, low_speed_bytes, low_speed_seconds, request);
    if (!is_single_string(token)) throw error("Expected character string for token");
    const bool is_offline = as_single_logical(offline);
    require_loaded();
    const char* url = CHAR(STRING_ELT(model_url, 0));
    const char* secret = CHAR(STRING_ELT(token, 0));
    if (tormaven_ext.resolve_model_ex == NULL && !is_offline && *secret == '\0')
        return resolve_with(url, request);
    char* path = NULL;
    const char* err = NULL;
    tormaven_resolve_model_ex_fn fn =
        require_extension(tormaven_ext.resolve_model_ex, "model hub references");
    tormaven_resolve_options options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.download = &request.options;
    options.token = secret;
    options.offline = is_offline;
    tormaven_error_code code = fn(url, &options, &path, &err);
    check_download_result(code, err, request);
    return take_backend_text(path, "Failed to resolve model path");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
