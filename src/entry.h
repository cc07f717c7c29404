// What every .Call routine shares: the entry tests, the errors, the argument
// conversions, the handles, and the way a failure crosses into R.
//
// R errors long-jump: an R error raised while a C++ object with a destructor
// is alive in the frame skips that destructor. So every routine body runs
// inside TORMAVEN_ENTRY_BEGIN / TORMAVEN_ENTRY_END. Inside, failures are C++
// exceptions; the END macro catches them, copies the message into a plain
// buffer once every destructor of the body has run, and only then raises the
// R error. R API calls that may themselves raise an R error while C++ objects
// are alive (allocating results) go through protect_r(), which turns R's
// long jump into a C++ exception and resumes it after the unwinding.
#ifndef TORMAVEN_ENTRY_H
#define TORMAVEN_ENTRY_H

#include <Rcpp.h>

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend_api.h"

extern "C" {
void check_error(tormaven_error_code code, const char* message);
void model_finalizer(SEXP handle);
void context_finalizer(SEXP handle);
}

namespace tormaven {

extern const char* const kNotLoaded;
extern const char* const kInvalidModel;
extern const char* const kInvalidContext;
extern const char* const kUnknownBackendError;

// An error of this library's own making; its text reaches R unchanged.
class error : public std::runtime_error {
  public:
    explicit error(const std::string& message) : std::runtime_error(message) {}
};

// The text for a failed backend call: its own message, or the stock one.
inline const char* backend_message(const char* message) {
    return message != NULL ? message : kUnknownBackendError;
}

// Throws the backend-failure error when code is not 0.
//
// Call sites make the backend call first and pass its code. `message` is
// also taken by reference, so that even check_result(f(..., &err), err),
// where C++ leaves the order of the two arguments unspecified (GCC reads
// `err` first), sees what the call stored.
inline void check_result(tormaven_error_code code, const char* const& message) {
    if (code != 0) throw error(backend_message(message));
}

// The entry tests.
void require_loaded();

// An optional backend extension (a slot of tormaven_ext): the slot itself,
// or an error naming the feature when the loaded backend lacks it.
[[noreturn]] void missing_extension(const char* feature);
template <typename F>
F require_extension(F slot, const char* feature) {
    require_loaded();
    if (slot == NULL) missing_extension(feature);
    return slot;
}
void* model_address(SEXP handle);
void* context_address(SEXP handle);

// Named argument conversions, with Rcpp's messages on failure.
// A value already of the target type and of length 1 is read directly (what
// Rcpp's conversion would give, without its coercion machinery); anything
// else goes through Rcpp.
inline std::string as_single_string(SEXP x) { return Rcpp::as<std::string>(x); }
inline bool as_single_logical(SEXP x) {
    if (TYPEOF(x) == LGLSXP && XLENGTH(x) == 1) return LOGICAL_ELT(x, 0) != 0;
    return Rcpp::as<bool>(x);
}
inline int32_t as_single_integer(SEXP x) {
    if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1) return INTEGER_ELT(x, 0);
    return Rcpp::as<int>(x);
}
inline double as_single_double(SEXP x) {
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1) return REAL_ELT(x, 0);
    return Rcpp::as<double>(x);
}
inline float as_single_float(SEXP x) { return static_cast<float>(as_single_double(x)); }
std::vector<int32_t> as_id_array(SEXP x);

// Runs R API code that may raise an R error (an allocation that fails, a
// string that is too long) while C++ objects are alive. A long jump out of
// `body` becomes an unwind exception; the entry macros resume it after the
// C++ frames have been unwound.
struct unwind_exception {
    SEXP token;
};
SEXP protect_r_impl(SEXP (*body)(void*), void* data);
template <typename F>
SEXP protect_r(F&& body) {
    struct thunk {
        static SEXP call(void* data) { return (*static_cast<F*>(data))(); }
    };
    return protect_r_impl(&thunk::call, &body);
}

// A character vector of length 1 holding `text` (native encoding mark).
SEXP scalar_string(const std::string& text);

// The result of a backend call that hands out one string: raises the
// null-result error naming `label` when there is none; otherwise copies the
// text, hands it back through the backend's free function, and returns it as
// a character vector of length 1.
SEXP take_backend_text(char* text, const char* label);

// The result of a backend call that hands out key and value string arrays
// (model_metadata and the like): copies them into a character vector of
// values named by their keys, then hands both arrays back to the backend.
SEXP take_backend_pairs(char** keys, char** values, int32_t count);

// Makes a model or context handle for `address`. If R cannot allocate the
// handle, the backend object is released through `release` before the error
// travels on, so it is never lost.
SEXP make_handle(void* address, const char* klass, R_CFinalizer_t finalizer,
                 void (*release)(void*));

// Releases backend memory through the backend's own free function when the
// owner goes out of scope, unless released earlier by hand.
class backend_string {
  public:
    explicit backend_string(char* text) : text_(text) {}
    ~backend_string() { release(); }
    backend_string(const backend_string&) = delete;
    backend_string& operator=(const backend_string&) = delete;
    char* get() const { return text_; }
    void release() {
        if (text_ != NULL && tormaven_api.free_string != NULL) tormaven_api.free_string(text_);
        text_ = NULL;
    }

  private:
    char* text_;
};

// What a routine carries out of its C++ scope when it fails.
struct entry_failure {
    enum kind_t { none, message, unwind, interrupt } kind;
    SEXP token;
    char text[8192];
};
void capture_failure(entry_failure& failure) noexcept;
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void raise_failure(entry_failure& failure);

}  // namespace tormaven

#define TORMAVEN_ENTRY_BEGIN                 \
    ::tormaven::entry_failure tormaven_failure_; \
    tormaven_failure_.kind = ::tormaven::entry_failure::none; \
    try {
#define TORMAVEN_ENTRY_END                                      \
    }                                                           \
    catch (...) {                                               \
        ::tormaven::capture_failure(tormaven_failure_);         \
    }                                                           \
    ::tormaven::raise_failure(tormaven_failure_);

#endif
