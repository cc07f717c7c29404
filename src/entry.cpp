#include "entry.h"

#include <stdio.h>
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

namespace {

struct jump_target {
    std::jmp_buf buffer;
};

void jump_back(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<jump_target*>(data)->buffer, 1);
}

}  // namespace

SEXP protect_r_impl(SEXP (*body)(void*), void* data) {
    // Nothing in this frame has a destructor, so the long jump back into it
    // skips nothing; the throw below then unwinds the caller's C++ frames.
    jump_target target;
    SEXP token = R_MakeUnwindCont();
    R_PreserveObject(token);
    if (setjmp(target.buffer)) throw unwind_exception{token};
    SEXP result = R_UnwindProtect(body, data, jump_back, &target, token);
    R_ReleaseObject(token);
    return result;
}

SEXP scalar_string(const std::string& text) {
    const char* chars = text.c_str();
    return protect_r([chars]() { return Rf_ScalarString(Rf_mkChar(chars)); });
}

SEXP take_backend_text(char* text, const char* label) {
    if (text == NULL) throw error(std::string("Unexpected NULL string for: ") + label);
    backend_string owner(text);
    std::string copy(text);
    owner.release();
    return scalar_string(copy);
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

// Set by interrupt_check() or note_interrupt() during a routine's backend
// call; read and restored by that routine's interrupt_scope. R's main thread
// is the only one that touches it.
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

void note_interrupt() { interrupt_pending = true; }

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

void capture_failure(entry_failure& failure) noexcept {
    try {
        throw;
    } catch (const unwind_exception& jump) {
        failure.kind = entry_failure::unwind;
        failure.token = jump.token;
    } catch (const Rcpp::internal::InterruptedException&) {
        failure.kind = entry_failure::interrupt;
        // Raised only if a handler resumes the interrupt condition.
        snprintf(failure.text, sizeof(failure.text), "%s", "interrupted");
    } catch (const std::exception& e) {
        failure.kind = entry_failure::message;
        snprintf(failure.text, sizeof(failure.text), "%s", e.what());
    } catch (...) {
        failure.kind = entry_failure::message;
        snprintf(failure.text, sizeof(failure.text), "%s", "unknown C++ exception");
    }
}

void raise_failure(entry_failure& failure) {
    switch (failure.kind) {
        case entry_failure::unwind:
            R_ReleaseObject(failure.token);
            R_ContinueUnwind(failure.token);
            break;
        case entry_failure::interrupt:
            Rf_onintr();
            break;
        default:
            break;
    }
    Rf_error("%s", failure.text);
}

}  // namespace tormaven

extern "C" {

void check_error(tormaven_error_code code, const char* message) {
    if (code != 0) Rf_error("%s", tormaven::backend_message(message));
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
