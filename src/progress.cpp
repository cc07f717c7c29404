// Reports from inside backend calls to an R function; see progress.h.
#include "progress.h"

#include <R_ext/Boolean.h>
#include <R_ext/Error.h>

extern "C" {
// R's flag that holds a Ctrl-C pending instead of acting on it (declared in
// R_ext/GraphicsDevice.h, which this file has no other use for).
LibExtern Rboolean R_interrupts_suspended;
}

namespace tormaven {

void callback_relay::body(void* self) {
    callback_relay* relay = static_cast<callback_relay*>(self);
    SEXP args = PROTECT(relay->make_(relay->data_));
    SEXP call = PROTECT(Rf_lcons(relay->fn_, args));
    // Silent: an error is reported once, as the work's own error.
    int failed = 0;
    SEXP answer = R_tryEvalSilent(call, R_GlobalEnv, &failed);
    if (failed) {
        relay->failed_ = true;
        relay->message_ = std::string("the progress display failed: ") + R_curErrorBuf();
        while (!relay->message_.empty() && relay->message_.back() == '\n') relay->message_.pop_back();
    } else if (TYPEOF(answer) == STRSXP && XLENGTH(answer) >= 1 && STRING_ELT(answer, 0) != NA_STRING) {
        relay->failed_ = true;
        relay->message_ = CHAR(STRING_ELT(answer, 0));
    }
    UNPROTECT(2);
}

bool callback_relay::call(SEXP (*make)(void*), void* data) {
    if (failed_) return false;
    if (!active()) return true;
    make_ = make;
    data_ = data;
    const Rboolean suspended = R_interrupts_suspended;
    R_interrupts_suspended = TRUE;
    const Rboolean completed = R_ToplevelExec(body, this);
    R_interrupts_suspended = suspended;
    if (!completed && !failed_) {
        failed_ = true;
        message_ = "the progress display failed";
    }
    return !failed_;
}

namespace {

struct done_total {
    double done;
    double total;
};

// (done, total) as the function's two arguments.
SEXP done_total_args(void* data) {
    const done_total* p = static_cast<const done_total*>(data);
    SEXP total = PROTECT(Rf_ScalarReal(p->total));
    SEXP args = PROTECT(Rf_cons(total, R_NilValue));
    SEXP done = PROTECT(Rf_ScalarReal(p->done));
    args = Rf_cons(done, args);
    UNPROTECT(3);
    return args;
}

}  // namespace

int progress_to_r(void* data, uint64_t done, uint64_t total) {
    done_total report = {static_cast<double>(done), static_cast<double>(total)};
    return static_cast<callback_relay*>(data)->call(done_total_args, &report) ? 0 : 1;
}

}  // namespace tormaven
