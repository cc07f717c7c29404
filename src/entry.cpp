#include "entry.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <csetjmp>

namespace tormaven {

const char* const kNotLoaded =
    "Backend library is not loaded. Please run install_tormaven() first.";
const char* const kInvalidModel =
    "Invalid model handle: model may have been freed or is not a valid model object.";
const char* const kInvalidContext =
    "Invalid context handle: context may have been freed or is not a valid context object.";
const char* const kUnknownBackendError = "An unknown error occurred in the backend C-API.";

void require_loaded() {
    if (!tormaven_api_is_loaded()) throw error(kNotLoaded);
}

void missing_extension(const char* feature) {
    throw error(std::string("The loaded backend does not support ") + feature +
                "; install_tormaven() installs one that does.");
}

namespace {

// A handle is live when it is an external pointer of the right class whose
// address is not null. Anything else (a number, a string, NULL, a handle of
// the other kind, one restored from a saved workspace) is rejected without
// reading it as a pointer.
void* handle_address(SEXP handle, const char* klass, const char* message) {
    if (TYPEOF(handle) != EXTPTRSXP || !Rf_inherits(handle, klass)) throw error(message);
    void* address = R_ExternalPtrAddr(handle);
    if (address == NULL) throw error(message);
    return address;
}

}  // namespace

void* model_address(SEXP handle) {
    return handle_address(handle, "tormaven_model", kInvalidModel);
}

void* context_address(SEXP handle) {
    return handle_address(handle, "tormaven_context", kInvalidContext);
}

std::vector<int32_t> as_id_array(SEXP x) {
    Rcpp::IntegerVector ids(x);
    return std::vector<int32_t>(ids.begin(), ids.end());
}

std::vector<const char*> prompt_pointers(SEXP texts) {
    R_xlen_t n = XLENGTH(texts);
    if (n > INT_MAX) throw error("Too many prompts: at most 2147483647 can be generated in one call");
    std::vector<const char*> pointers;
    pointers.reserve((size_t)n);
    for (R_xlen_t i = 0; i < n; i++) pointers.push_back(CHAR(STRING_ELT(texts, i)));
    return pointers;
}

const char* error_class(tormaven_error_code code) {
    switch (code) {
#define TORMAVEN_ERROR_CLASS(name, value, word) \
    case TORMAVEN_ERROR_##name:                 \
        return "tormaven_" #word "_error";
        TORMAVEN_ERROR_CODES(TORMAVEN_ERROR_CLASS)
#undef TORMAVEN_ERROR_CLASS
        default:
            return "tormaven_backend_error";
    }
}

parallel_settings as_generation_settings(SEXP max_tokens, SEXP top_k, SEXP top_p,
                                         SEXP temperature, SEXP repeat_last_n,
                                         SEXP repeat_penalty, SEXP seed) {
    parallel_settings settings;
    memset(&settings, 0, sizeof(settings));
    settings.setting1 = as_single_integer(max_tokens);
    settings.setting2 = as_single_integer(top_k);
    settings.setting3 = as_single_float(top_p);
    settings.setting4 = as_single_float(temperature);
    settings.setting5 = as_single_integer(repeat_last_n);
    settings.setting6 = as_single_float(repeat_penalty);
    settings.setting7 = as_single_integer(seed);
    return settings;
}

namespace {

struct jump_target {
    std::jmp_buf buffer;
};

void jump_back(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<jump_target*>(data)->buffer, 1);
}

// One continuation token for the whole session, as cpp11 keeps it: made
// and preserved once, before any C++ object exists, and reused by every
// protected call.
SEXP unwind_token = NULL;

}  // namespace

void ensure_unwind_token() {
    if (unwind_token != NULL) return;
    SEXP token = R_MakeUnwindCont();
    R_PreserveObject(token);
    unwind_token = token;
}

bool stop_r_jump(SEXP (*body)(void*), void* data, SEXP token, SEXP* result) {
    // Nothing in this frame has a destructor, so the long jump back into it
    // from jump_back() skips nothing.
    jump_target target;
    if (setjmp(target.buffer)) return true;
    *result = R_UnwindProtect(body, data, jump_back, &target, token);
    return false;
}

SEXP protect_r_impl(SEXP (*body)(void*), void* data) {
    // The throw unwinds the caller's C++ frames; the entry macros resume the
    // jump afterwards.
    SEXP token = unwind_token;
    SEXP result = R_NilValue;
    if (stop_r_jump(body, data, token, &result)) throw unwind_exception{token};
    // R keeps the result in the token; cleared, as cpp11 does, so that the
    // token does not keep it alive once the caller lets go of it.
    SETCAR(token, R_NilValue);
    return result;
}

tormaven_error_code backend_call_impl(tormaven_error_code (*call)(void*), void* data) {
    struct args_t {
        tormaven_error_code (*call)(void*);
        void* data;
        tormaven_error_code code;
    } args = {call, data, 0};
    struct run {
        static SEXP body(void* p) {
            args_t* a = static_cast<args_t*>(p);
            a->code = a->call(a->data);
            return R_NilValue;
        }
    };
    SEXP token = unwind_token;
    SEXP ignored = R_NilValue;
    if (stop_r_jump(&run::body, &args, token, &ignored)) {
        if (tormaven_ext.call_abandoned != NULL) tormaven_ext.call_abandoned();
        throw unwind_exception{token};
    }
    return args.code;
}

namespace {

// The contexts whose generation is under way, innermost last. R's main
// thread is the only one that touches the list.
std::vector<void*> contexts_generating;

}  // namespace

generating_context::generating_context(void* context) : context_(context) {
    for (void* busy : contexts_generating) {
        if (busy == context) {
            throw error("This context is generating: a callback cannot use the context whose "
                        "generation called it (use another context)");
        }
    }
    contexts_generating.push_back(context);
}

generating_context::~generating_context() {
    for (size_t i = contexts_generating.size(); i-- > 0;) {
        if (contexts_generating[i] == context_) {
            contexts_generating.erase(contexts_generating.begin() + (ptrdiff_t)i);
            break;
        }
    }
}

std::string null_result(const char* label) {
    return std::string("Unexpected NULL string for: ") + label;
}

SEXP take_backend_text(char* text, const std::string& message_if_null) {
    if (text == NULL) throw error(message_if_null);
    backend_owned<char*> owner(text);
    return copy_then_release([text]() { return Rf_ScalarString(Rf_mkChar(text)); }, owner);
}

SEXP make_handle(void* address, const char* klass, R_CFinalizer_t finalizer,
                 void (*release)(void*)) {
    struct parts {
        void* address;
        const char* klass;
        R_CFinalizer_t finalizer;
    } p = {address, klass, finalizer};
    try {
        return protect_r([&p]() {
            SEXP handle = PROTECT(R_MakeExternalPtr(p.address, R_NilValue, R_NilValue));
            Rf_setAttrib(handle, R_ClassSymbol, Rf_mkString(p.klass));
            R_RegisterCFinalizerEx(handle, p.finalizer, TRUE);
            UNPROTECT(1);
            return handle;
        });
    } catch (...) {
        if (address != NULL && release != NULL) release(address);
        throw;
    }
}

namespace {

// Keeps the whole message: a heap copy, or the fixed buffer cut short when
// not even that can be allocated.
void keep_message(entry_failure& failure, const char* text) noexcept {
    failure.kind = entry_failure::message;
    size_t size = strlen(text) + 1;
    failure.text = static_cast<char*>(malloc(size));
    if (failure.text != NULL) {
        memcpy(failure.text, text, size);
    } else {
        snprintf(failure.fallback, sizeof(failure.fallback), "%s", text);
    }
}

// Set by interrupt_check() during a routine's backend call; read and
// restored by that routine's interrupt_scope. R's main thread is the only
// one that touches it.
bool interrupt_pending = false;

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

int interrupt_check(void*) {
    // R_ToplevelExec returns FALSE when R jumped out of the check: the user
    // pressed Ctrl-C. The jump ends at that boundary, inside this frame.
    if (!interrupt_pending && !R_ToplevelExec(check_user_interrupt, NULL))
        interrupt_pending = true;
    return interrupt_pending ? 1 : 0;
}

namespace {

// The backend's registration function that interrupt_check() was last
// registered with. Registration happens at the start of the first routine
// after a backend is loaded (the loader itself stays free of R-side
// helpers); a backend loaded again after a reset keeps its registration.
tormaven_set_interrupt_check_fn registered_with = NULL;

void register_interrupt_check() {
    tormaven_set_interrupt_check_fn slot = tormaven_ext.set_interrupt_check;
    if (slot == NULL || slot == registered_with) return;
    slot(&interrupt_check, NULL);
    registered_with = slot;
}

}  // namespace

interrupt_scope::interrupt_scope() : saved_(interrupt_pending) {
    interrupt_pending = false;
    register_interrupt_check();
}

interrupt_scope::~interrupt_scope() { interrupt_pending = saved_; }

bool interrupt_scope::interrupted() const { return interrupt_pending; }

bool take_interrupt() {
    const bool pending = interrupt_pending;
    interrupt_pending = false;
    return pending;
}

void capture_failure(entry_failure& failure) noexcept {
    try {
        throw;
    } catch (const unwind_exception& jump) {
        failure.kind = entry_failure::unwind;
        failure.token = jump.token;
        failure.release_token = jump.release;
    } catch (const error& e) {
        keep_message(failure, e.what());
        failure.condition_class = e.condition_class();
    } catch (const Rcpp::internal::InterruptedException&) {
        failure.kind = entry_failure::interrupt;
        // Raised only if R does not act on the interrupt at once.
        snprintf(failure.fallback, sizeof(failure.fallback), "%s", "interrupted");
    } catch (const std::exception& e) {
        keep_message(failure, e.what());
    } catch (...) {
        keep_message(failure, "unknown C++ exception");
    }
}

namespace {

// The call an R error raised here names: the R function that made the .Call,
// as R's own error function names it (NULL at top level). sys.calls() finds
// no frame when evaluated straight from C, so it runs through base's eval()
// (as Rcpp does), whose own entries are then left out.
SEXP calling_function_call() {
    SEXP eval_fn = Rf_findFun(Rf_install("eval"), R_BaseEnv);
    SEXP inner = PROTECT(Rf_lang1(Rf_findFun(Rf_install("sys.calls"), R_BaseEnv)));
    SEXP quoted = PROTECT(Rf_lang2(Rf_findFun(Rf_install("quote"), R_BaseEnv), inner));
    SEXP outer = PROTECT(Rf_lang3(eval_fn, quoted, R_GlobalEnv));
    SEXP calls = PROTECT(Rf_eval(outer, R_GlobalEnv));
    SEXP call = R_NilValue;
    for (SEXP c = calls; c != R_NilValue; c = CDR(c)) {
        if (CAR(CAR(c)) != eval_fn) call = CAR(c);
    }
    UNPROTECT(4);
    return call;
}

// What an R error is raised with: its message and, for a classed backend
// failure, its condition class.
struct signal_args {
    const char* text;
    const char* condition_class;
};

SEXP signal_message(void* data) {
    const signal_args* args = static_cast<const signal_args*>(data);
    const char* text = args->text;
    SEXP message = PROTECT(Rf_ScalarString(Rf_mkCharLenCE(text, (int)strlen(text), CE_NATIVE)));
    SEXP call = PROTECT(calling_function_call());
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(condition, 0, message);
    SET_VECTOR_ELT(condition, 1, call);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    // A classed failure is also a tormaven_backend_error (once).
    const char* simple[] = {"simpleError", "error", "condition"};
    const char* classed[] = {args->condition_class, "tormaven_backend_error", "error", "condition"};
    const bool has_class = args->condition_class != NULL;
    const bool is_generic = has_class && strcmp(args->condition_class, classed[1]) == 0;
    const char* const* classes = !has_class ? simple : is_generic ? classed + 1 : classed;
    const int n_classes = !has_class || is_generic ? 3 : 4;
    SEXP klass = PROTECT(Rf_allocVector(STRSXP, n_classes));
    for (int i = 0; i < n_classes; i++) SET_STRING_ELT(klass, i, Rf_mkChar(classes[i]));
    Rf_setAttrib(condition, R_ClassSymbol, klass);
    SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(stop, R_BaseEnv);
    UNPROTECT(6);
    return R_NilValue;
}

void free_message(void* data) { free(const_cast<char*>(static_cast<signal_args*>(data)->text)); }

}  // namespace

void raise_message(const char* text, const char* condition_class) {
    // R's own error function formats into a buffer of getOption("warning.length")
    // bytes, which would cut a long backend message short; a condition object
    // carries it whole.
    signal_args args = {text, condition_class};
    signal_message(&args);
    Rf_error("%s", text);  // not reached: stop() does not return
}

void raise_failure(entry_failure& failure) {
    switch (failure.kind) {
        case entry_failure::unwind:
            // No allocation between the release and the resumption.
            if (failure.release_token) R_ReleaseObject(failure.token);
            R_ContinueUnwind(failure.token);
            break;
        case entry_failure::interrupt:
            Rf_onintr();
            break;
        default:
            break;
    }
    if (failure.text != NULL) {
        // The heap copy is freed whether the condition is raised or R fails
        // on the way.
        signal_args args = {failure.text, failure.condition_class};
        R_ExecWithCleanup(signal_message, &args, free_message, &args);
    }
    raise_message(failure.fallback, failure.condition_class);
}

}  // namespace tormaven

extern "C" {

void check_error(tormaven_error_code code, const char* message) {
    if (code != 0) tormaven::raise_message(tormaven::backend_message(message));
}

void model_finalizer(SEXP handle) {
    void* address = R_ExternalPtrAddr(handle);
    if (address != NULL && tormaven_api.model_free != NULL) tormaven_api.model_free(address);
    R_ClearExternalPtr(handle);
}

void context_finalizer(SEXP handle) {
    void* address = R_ExternalPtrAddr(handle);
    if (address != NULL && tormaven_api.context_free != NULL) tormaven_api.context_free(address);
    R_ClearExternalPtr(handle);
}

}  // extern "C"
