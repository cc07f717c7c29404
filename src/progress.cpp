// Progress reports forwarded to an R function; see progress.h.
#include "progress.h"

#include <R_ext/Boolean.h>
#include <R_ext/Error.h>

extern "C" {
// R's flag that holds a Ctrl-C pending instead of acting on it (declared in
// R_ext/GraphicsDevice.h, which this file has no other use for).
LibExtern Rboolean R_interrupts_suspended;
}

namespace tormaven {

namespace {

void progress_body(void* data) {
    progress_relay* relay = static_cast<progress_relay*>(data);
    SEXP done = PROTECT(Rf_ScalarReal(relay->done));
    SEXP total = PROTECT(Rf_ScalarReal(relay->total));
    SEXP call = PROTECT(Rf_lang3(relay->fn, done, total));
    // Silent: an error is reported once, as the work's own error.
    int failed = 0;
    SEXP answer = R_tryEvalSilent(call, R_GlobalEnv, &failed);
    if (failed) {
        relay->failed = true;
        relay->message = std::string("the progress display failed: ") + R_curErrorBuf();
        while (!relay->message.empty() && relay->message.back() == '\n') relay->message.pop_back();
    } else if (TYPEOF(answer) == STRSXP && XLENGTH(answer) >= 1 &&
               STRING_ELT(answer, 0) != NA_STRING) {
        relay->failed = true;
        relay->message = CHAR(STRING_ELT(answer, 0));
    }
    UNPROTECT(3);
}

}  // namespace

int progress_to_r(void* data, uint64_t done, uint64_t total) {
    progress_relay* relay = static_cast<progress_relay*>(data);
    if (relay->failed) return 1;
    relay->done = static_cast<double>(done);
    relay->total = static_cast<double>(total);
    const Rboolean suspended = R_interrupts_suspended;
    R_interrupts_suspended = TRUE;
    const Rboolean completed = R_ToplevelExec(progress_body, relay);
    R_interrupts_suspended = suspended;
    if (!completed && !relay->failed) {
        relay->failed = true;
        relay->message = "the progress display failed";
    }
    return relay->failed ? 1 : 0;
}

}  // namespace tormaven
