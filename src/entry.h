// What every .Call routine shares: the entry tests, the errors, the argument
// conversions, the handles, and the way a failure crosses into R.
//
// R errors long-jump: an R error raised while a C++ object with a destructor
// is alive in the frame skips that destructor. So every routine body runs
// inside TORMAVEN_ENTRY_BEGIN / TORMAVEN_ENTRY_END. Inside, failures are C++
// exceptions; the END macro catches them, keeps the message (whole, on the
// heap) once every destructor of the body has run, and only then raises the
// R error, as a condition object so that no byte of the message is lost. R API calls that may themselves raise an R error while C++ objects
// are alive (allocating results) go through protect_r(), which turns R's
// long jump into a C++ exception and resumes it after the unwinding.
#ifndef TORMAVEN_ENTRY_H
#define TORMAVEN_ENTRY_H

#include <Rcpp.h>

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "backend_api.h"
#include "routines.h"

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

// An error of this library's own making; its text reaches R unchanged. With
// a condition class (a static string, such as "tormaven_grammar_error"), the
// R error has that class and "tormaven_backend_error" before "error"
// (simpleError otherwise).
class error : public std::runtime_error {
  public:
    explicit error(const std::string& message, const char* condition_class = NULL)
        : std::runtime_error(message), condition_class_(condition_class) {}
    const char* condition_class() const { return condition_class_; }

  private:
    const char* condition_class_;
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

// The condition class of a backend result code (TORMAVEN_ERROR_CODES of the
// header): "tormaven_<word>_error", or "tormaven_backend_error" for a code
// not in the list.
const char* error_class(tormaven_error_code code);

// check_result for the package's own routines over extensions: the error
// also carries the class of the backend's code, so R code tells failures
// apart without reading messages.
inline void check_classed_result(tormaven_error_code code, const char* const& message) {
    if (code != 0) throw error(backend_message(message), error_class(code));
}

// The entry tests. loaded_model and loaded_context are the preamble of every
// routine that takes a handle: the backend-loaded test, then the handle test;
// they give the handle's address.
void require_loaded();
void* model_address(SEXP handle);
void* context_address(SEXP handle);
inline void* loaded_model(SEXP handle) {
    require_loaded();
    return model_address(handle);
}
inline void* loaded_context(SEXP handle) {
    require_loaded();
    return context_address(handle);
}

// An optional backend extension (a slot of tormaven_ext): the slot itself,
// or an error naming the feature when the loaded backend lacks it.
[[noreturn]] void missing_extension(const char* feature);
template <typename F>
F require_extension(F slot, const char* feature) {
    require_loaded();
    if (slot == NULL) missing_extension(feature);
    return slot;
}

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

// Pointers to the texts of a character vector (which must stay protected
// while they are used), for a backend that counts them in a 32-bit integer.
std::vector<const char*> prompt_pointers(SEXP texts);

// The seven generation settings, converted in argument order into the
// record the backend's parallel generation takes (its flag left false).
parallel_settings as_generation_settings(SEXP max_tokens, SEXP top_k, SEXP top_p,
                                         SEXP temperature, SEXP repeat_last_n,
                                         SEXP repeat_penalty, SEXP seed);

// Runs R API code that may raise an R error (an allocation that fails, a
// string that is too long) while C++ objects are alive. A long jump out of
// `body` becomes an unwind exception; the entry macros resume it after the
// C++ frames have been unwound.
struct unwind_exception {
    SEXP token;
    // The token was preserved for this one jump: released just before the
    // jump is resumed, so the value it carries is not kept alive after it.
    bool release = false;
};
SEXP protect_r_impl(SEXP (*body)(void*), void* data);
template <typename F>
SEXP protect_r(F&& body) {
    typedef typename std::remove_reference<F>::type body_t;
    struct thunk {
        static SEXP call(void* data) { return (*static_cast<body_t*>(data))(); }
    };
    return protect_r_impl(&thunk::call, &body);
}

// Runs `body` under R_UnwindProtect with the continuation token `token`
// and stops a long jump out of it (an R error, an interrupt, a restart, a
// caller's tryCatch) in this call's frame: then it answers true, and the
// token holds the jump, which R_ContinueUnwind(token) resumes. Otherwise
// `*result` is the body's value. Call it from a frame that holds no C++
// object with a destructor that must run before the jump resumes.
bool stop_r_jump(SEXP (*body)(void*), void* data, SEXP token, SEXP* result);

// Makes one backend call, written as a lambda returning its result code,
// under R_UnwindProtect. A long jump of R out of the backend (R's handler of
// a C stack overflow jumps to the top level from wherever the stack ran out;
// a faulty backend may call R's error function) runs no destructor in the
// backend's frames. Stopped here, the backend is told the call was
// abandoned (the call_abandoned extension: it restores standard error, its
// log sink and its interrupt state), and the jump goes on as an unwind
// exception: this library's frames are unwound (the context's generating
// mark, the routine's interrupt scope, the converted arguments) before the
// entry macros resume it.
tormaven_error_code backend_call_impl(tormaven_error_code (*call)(void*), void* data);
template <typename Call>
tormaven_error_code backend_call(Call&& call) {
    typedef typename std::remove_reference<Call>::type call_t;
    struct thunk {
        static tormaven_error_code run(void* data) { return (*static_cast<call_t*>(data))(); }
    };
    return backend_call_impl(&thunk::run, &call);
}

// Marks a context as generating for the span of a backend generation call.
// R code that runs from inside that call (a piece callback, or anything the
// interrupt check lets R run) may call the package again; a generation on
// the same context would then change the cache and batches under the one
// in progress. Making the scope for a context already marked is an error.
class generating_context {
  public:
    explicit generating_context(void* context);
    ~generating_context();
    generating_context(const generating_context&) = delete;
    generating_context& operator=(const generating_context&) = delete;

  private:
    void* context_;
};

// The result of a backend call that hands out key and value string arrays
// (model_metadata and the like): copies them into a character vector of
// values named by their keys, then hands both arrays back to the backend.
SEXP take_backend_pairs(char** keys, char** values, int32_t count);

// Calls a backend function of that shape on a model or context and returns
// its pairs as take_backend_pairs does.
typedef tormaven_error_code (*backend_pairs_fn)(void* object, char*** keys_out,
                                                char*** values_out, int32_t* count_out,
                                                const char** err);
SEXP query_pairs(backend_pairs_fn query, void* object);

// Makes a model or context handle for `address`. If R cannot allocate the
// handle, the backend object is released through `release` before the error
// travels on, so it is never lost.
SEXP make_handle(void* address, const char* klass, R_CFinalizer_t finalizer,
                 void (*release)(void*));

// Hands one piece of backend memory back through the backend's own free
// function for its kind. A null free slot (a table emptied meanwhile) skips
// the release rather than calling through null.
inline void hand_back(char* text, int32_t) {
    if (tormaven_api.free_string != NULL) tormaven_api.free_string(text);
}
inline void hand_back(int32_t* ids, int32_t) {
    if (tormaven_api.free_tokens != NULL) tormaven_api.free_tokens(ids);
}
inline void hand_back(char** texts, int32_t count) {
    if (tormaven_api.free_string_array != NULL) tormaven_api.free_string_array(texts, count);
}

// Owns memory the backend handed out (a string, an id array, a string array
// with its count) and hands it back exactly once: by release(), or when the
// owner goes out of scope on a failure. A null pointer is handed back only
// where the backend expects to be told about it (null_too).
template <typename T>
class backend_owned {
  public:
    enum null_policy { skip_null, null_too };
    explicit backend_owned(T memory, int32_t count = 0, null_policy policy = skip_null)
        : memory_(memory), count_(count), held_(memory != NULL || policy == null_too) {}
    ~backend_owned() { release(); }
    backend_owned(const backend_owned&) = delete;
    backend_owned& operator=(const backend_owned&) = delete;
    T get() const { return memory_; }
    void release() noexcept {
        if (held_) hand_back(memory_, count_);
        held_ = false;
    }

  private:
    T memory_;
    int32_t count_;
    bool held_;
};

// Interrupts (Ctrl-C) during long backend calls.
//
// R notices Ctrl-C only when R code runs or R_CheckUserInterrupt is called,
// and its answer is a long jump, which must never cross backend frames. So
// when the loaded backend has the set_interrupt_check extension, the first
// routine called after the load registers interrupt_check() with it. The backend calls it on R's
// thread between steps of long work (decode steps, model loading, chunks of
// a long text, transfers). It runs R_CheckUserInterrupt inside
// R_ToplevelExec, which stops R's jump at that boundary, and remembers that
// an interrupt is pending; its non-zero answer asks the backend to stop. The
// backend then abandons the work, releases what it holds and returns a
// failure. run_entry(), which every routine body runs through, sees the
// pending interrupt once the body has released everything and raises R's
// ordinary interrupt condition instead of an error (also when the backend
// finished anyway: the user's Ctrl-C is never lost). R code that a piece
// callback runs during a backend call is guarded differently: see
// stop_r_jump().
int interrupt_check(void* data);

// The pending-interrupt state of one routine: cleared for the routine's
// span and restored afterwards, so a routine that R code runs from inside a
// callback of another one does not swallow the outer routine's interrupt.
class interrupt_scope {
  public:
    interrupt_scope();
    ~interrupt_scope();
    interrupt_scope(const interrupt_scope&) = delete;
    interrupt_scope& operator=(const interrupt_scope&) = delete;
    bool interrupted() const;

  private:
    bool saved_;
};

// Takes the routine's pending interrupt, if any: a routine that answers a
// Ctrl-C itself (training stops and returns what it did) calls this once
// the backend has returned, so that no interrupt condition follows.
bool take_interrupt();

// Runs a routine body; a pending interrupt replaces its result or its
// failure (an R error already travelling is left alone).
template <typename F>
SEXP run_entry(F&& body) {
    interrupt_scope scope;
    SEXP result;
    try {
        result = body();
    } catch (const unwind_exception&) {
        throw;
    } catch (...) {
        if (scope.interrupted()) throw Rcpp::internal::InterruptedException();
        throw;
    }
    if (scope.interrupted()) throw Rcpp::internal::InterruptedException();
    return result;
}

// The tail of every routine that returns backend memory: builds the R result
// with `copy` (R API code, run through protect_r), keeps it protected while
// each owner hands its memory back, then returns it.
template <typename F, typename... Owned>
SEXP copy_then_release(F&& copy, Owned&... owners) {
    SEXP out = PROTECT(protect_r(copy));
    (owners.release(), ...);
    UNPROTECT(1);
    return out;
}

// The null-result error's text for a result named `label`.
std::string null_result(const char* label);

// The result of a backend call that hands out one string: raises
// `message_if_null` when there is none; otherwise returns the text as a
// character vector of length 1 and hands the string back.
SEXP take_backend_text(char* text, const std::string& message_if_null);

// One backend call that hands out a string, written as a lambda
// `call(&text, &err)` around it: raises the backend-failure error, else
// returns the text as take_backend_text() does.
template <typename Call>
SEXP backend_text_call(Call&& call, const std::string& message_if_null) {
    char* text = NULL;
    const char* err = NULL;
    tormaven_error_code code = backend_call([&]() { return call(&text, &err); });
    check_result(code, err);
    return take_backend_text(text, message_if_null);
}

// One backend call that only succeeds or fails, written as a lambda
// `call(&err)`: raises the backend-failure error, else returns NULL.
template <typename Call>
SEXP backend_status_call(Call&& call) {
    const char* err = NULL;
    tormaven_error_code code = backend_call([&]() { return call(&err); });
    check_result(code, err);
    return R_NilValue;
}

// What a routine carries out of its C++ scope when it fails: plain data
// only, so nothing is skipped when the R error long-jumps from its frame.
// The message is held whole on the heap; `fallback` holds it (cut short)
// only when that allocation fails.
struct entry_failure {
    enum kind_t { none, message, unwind, interrupt } kind = none;
    const char* condition_class = NULL;
    SEXP token = NULL;
    bool release_token = false;
    char* text = NULL;
    char fallback[256] = "";
};
void capture_failure(entry_failure& failure) noexcept;
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void raise_failure(entry_failure& failure);

// Raises an R error condition whose message is `text`, every byte of it, as
// it is (no format directives are read), of class `condition_class` (see
// error) when that is not NULL. Call only where no C++ object is alive.
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void raise_message(const char* text, const char* condition_class = NULL);

// Makes the token that protect_r resumes R's unwinding with, once per
// session; called by TORMAVEN_ENTRY_BEGIN before any C++ object exists.
void ensure_unwind_token();

}  // namespace tormaven

#define TORMAVEN_ENTRY_BEGIN                       \
    ::tormaven::ensure_unwind_token();             \
    ::tormaven::entry_failure tormaven_failure_;   \
    try {                                          \
        return ::tormaven::run_entry([&]() -> SEXP {
#define TORMAVEN_ENTRY_END                                      \
        });                                                     \
    }                                                           \
    catch (...) {                                               \
        ::tormaven::capture_failure(tormaven_failure_);         \
    }                                                           \
    ::tormaven::raise_failure(tormaven_failure_);

#endif
