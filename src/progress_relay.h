// An R function that a backend call reports its progress to (downloads,
// training), called from inside the backend call on R's thread.
#ifndef TORMAVEN_PROGRESS_RELAY_H
#define TORMAVEN_PROGRESS_RELAY_H

#include "entry.h"

#include <string>

namespace tormaven {

// The R code runs under R_ToplevelExec, so an R error cannot jump through
// the backend's frames: it stops the work and is reported once the backend
// has returned. A Ctrl-C meanwhile stays pending, for the backend's
// interrupt check to see. The function answers TRUE to go on, or a string
// (a message) to stop.
class callback_relay {
  public:
    explicit callback_relay(SEXP fn) : fn_(fn) {}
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

}  // namespace tormaven

#endif
