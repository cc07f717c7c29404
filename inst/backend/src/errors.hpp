// Failures of the backend's exported functions: the result codes (the
// header's list), the message stored for the caller, the engine's own error
// lines and assertions, and the guard that keeps C++ exceptions from crossing
// the C boundary.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tmb {

// Result codes: 0 for success, else the header's list
// (TORMAVEN_ERROR_CODES), whose class the package reports to R.
enum : int32_t {
    OK = 0,
#define TMB_ERROR_CODE(name, value, word) ERR_##name = TORMAVEN_ERROR_##name,
    TORMAVEN_ERROR_CODES(TMB_ERROR_CODE)
#undef TMB_ERROR_CODE
};

// Stores msg in a per-thread buffer that lives until the next failure on the
// same thread, points *err at it and returns code.
int32_t fail(const char** err, int32_t code, const std::string& msg);

// The last error line the engine logged on this thread (even when logging is
// silenced); appended to failure messages to say why the engine refused.
std::string take_engine_error();

// `message`, followed by the engine's last error line in parentheses when it
// logged one (taken, so it is not reported twice).
std::string with_engine_error(std::string message);

// Shows message on stderr like an engine error line (verbosity 1 and up),
// for failures the backend finds itself before the engine is asked.
void log_error_line(const std::string& message);

// While alive, copies every line the engine logs on this thread into sink
// (whatever the verbosity).
class LogCapture {
  public:
    explicit LogCapture(std::string& sink);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

  private:
    std::string* previous_;
};

// While alive, every line the engine logs on this thread is shown to fn
// first. fn may throw to abandon the engine call that logs the line, where
// that call catches exceptions and its logging runs with no worker thread
// alive (quantize.cpp); the exception then unwinds through the engine's
// frames as EngineAbort does.
class LogObserver {
  public:
    LogObserver(void (*fn)(void* data, const char* text), void* data);
    ~LogObserver();
    LogObserver(const LogObserver&) = delete;
    LogObserver& operator=(const LogObserver&) = delete;
    void (*fn)(void*, const char*);
    void* data;

  private:
    LogObserver* previous_;
};

// An engine assertion (GGML_ASSERT / GGML_ABORT) raised on a thread inside a
// CatchEngineAborts scope: the engine's abort callback throws it instead of
// letting abort() end the process. what() is "file:line: assertion text".
struct EngineAbort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// While alive, engine assertions raised on this thread unwind to the nearest
// handler as EngineAbort (the engine's own loaders catch it as a
// std::exception, clean up and report failure). Used around calls that run
// on the calling thread only: model loading, context creation, GGUF reading.
// Never around decoding, whose assertions can fire on the engine's worker
// threads or inside its thread pool, where unwinding is not sound.
class CatchEngineAborts {
public:
    CatchEngineAborts();
    ~CatchEngineAborts();
    CatchEngineAborts(const CatchEngineAborts&) = delete;
    CatchEngineAborts& operator=(const CatchEngineAborts&) = delete;

private:
    bool previous_;
};

// The message of the last engine assertion caught on this thread since the
// previous call, or "" (cleared by the call).
std::string take_engine_abort();

// Every exported function that reports failures runs inside TM_GUARD_BEGIN
// / TM_GUARD_END, which keep a CallFrame: what this thread's scopes
// (InterruptScope, LogCapture, CatchEngineAborts, a capture of standard
// error) had set when the call began. Their destructors undo what they set
// whichever way a call returns, also when an exception unwinds it. A long
// jump of the host out of a call (R's handler of a C stack overflow, or a
// host callback that does not stop its jumps) runs no destructor: the host
// then calls tormaven_call_abandoned(), which puts this thread's state back
// as the innermost frame kept it, standard error included.
class CallFrame {
  public:
    CallFrame() noexcept;
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

  private:
    size_t index_;
};

// What tormaven_call_abandoned does.
void abandon_innermost_call();

}  // namespace tmb

// Wraps the body of an exported function so no C++ exception crosses the C
// boundary.
#define TM_GUARD_BEGIN              \
    tmb::CallFrame tm_call_frame_;  \
    try {
#define TM_GUARD_END(err)                                                   \
    }                                                                       \
    catch (const tmb::EngineAbort& e) {                                     \
        return tmb::fail(err, tmb::ERR_MODEL,                                 \
                        std::string("the engine rejected the model: ") +    \
                            e.what());                                      \
    }                                                                       \
    catch (const std::bad_alloc&) {                                         \
        return tmb::fail(err, tmb::ERR_MEMORY, "out of memory");              \
    }                                                                       \
    catch (const std::exception& e) {                                       \
        return tmb::fail(err, tmb::ERR_INTERNAL,                              \
                        std::string("internal error: ") + e.what());        \
    }                                                                       \
    catch (...) {                                                           \
        return tmb::fail(err, tmb::ERR_INTERNAL, "internal error");           \
    }
