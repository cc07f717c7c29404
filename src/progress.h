// Progress reports from the backend (a download's bytes, a quantization's
// tensors) forwarded to an R function(done, total), which answers TRUE to go
// on or a message (a string) to stop.
#ifndef TORMAVEN_PROGRESS_H
#define TORMAVEN_PROGRESS_H

#include <stdint.h>

#include <string>

#include <Rinternals.h>

namespace tormaven {

// What one call's reports go through. The backend calls progress_to_r on
// R's main thread, inside the backend call, so the R code runs under
// R_ToplevelExec: an R error cannot jump through the backend's frames, it
// stops the work and is reported (failed, message) once the backend has
// returned. A Ctrl-C meanwhile stays pending, for the interrupt check to
// see.
struct progress_relay {
    SEXP fn;
    double done;
    double total;
    bool failed;
    std::string message;
};

// The callback of the backend's progress reports; data is a progress_relay.
int progress_to_r(void* data, uint64_t done, uint64_t total);

}  // namespace tormaven

#endif
