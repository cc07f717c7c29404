// An R function that a backend call reports to from inside the call, on
// R's thread: a download's bytes, a quantization's tensors, training's
// steps.
#ifndef TORMAVEN_PROGRESS_H
#define TORMAVEN_PROGRESS_H

#include <stdint.h>

#include <string>

#include <Rinternals.h>

namespace tormaven {

// The R code runs under R_ToplevelExec, so an R error cannot jump through
// the backend's frames: it stops the work and is reported once the backend
// has returned. A Ctrl-C meanwhile stays pending, for the backend's
// interrupt check to see. The function answers TRUE to go on, or a string
// (a message) to stop.
class callback_relay {
  public:
    explicit callback_relay(SEXP fn = R_NilValue) : fn_(fn) {}
    bool active() const { return fn_ != R_NilValue; }
    // Calls the function with the arguments `make(data)` builds (a pairlist;
    // built inside the guarded region). False when it asked to stop or
    // failed, then and on every later call.
    bool call(SEXP (*make)(void*), void* data);
    bool failed() const { return failed_; }
    const std::string& message() const { return message_; }

  private:
    SEXP fn_;
    bool failed_ = false;
    std::string message_;
    SEXP (*make_)(void*) = nullptr;
    void* data_ = nullptr;
    static void body(void* self);
};

// The backend's progress callback for reports of (done, total); data is a
// callback_relay, whose function gets the two numbers. Non-zero asks the
// backend to stop.
int progress_to_r(void* data, uint64_t done, uint64_t total);

}  // namespace tormaven

#endif
