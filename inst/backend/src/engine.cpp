// Engine set-up, error messages and the engine's log: starting and stopping
// llama.cpp, loading its compute backends, and the verbosity of its output.
#include "common.hpp"
#include "platform.hpp"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace tmb {

// ---------------------------------------------------------------- errors

static thread_local std::string t_error;
static thread_local std::string t_engine_error;

int32_t fail(const char** err, int32_t code, const std::string& msg) {
    t_error = msg;
    if (err) *err = t_error.c_str();
    return code;
}

std::string take_engine_error() {
    std::string s;
    s.swap(t_engine_error);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string with_engine_error(std::string message) {
    std::string e = take_engine_error();
    if (!e.empty()) message += " (" + e + ")";
    return message;
}


static std::atomic<int> g_verbosity{0};
static thread_local bool t_last_shown = false;
static thread_local std::string* t_log_capture = nullptr;

LogCapture::LogCapture(std::string& sink) : previous_(t_log_capture) { t_log_capture = &sink; }
LogCapture::~LogCapture() { t_log_capture = previous_; }

static thread_local LogObserver* t_log_observer = nullptr;

LogObserver::LogObserver(void (*f)(void*, const char*), void* d)
    : fn(f), data(d), previous_(t_log_observer) {
    t_log_observer = this;
}
LogObserver::~LogObserver() { t_log_observer = previous_; }

// Our levels: 0 silent, 1 errors, 2 warnings, 3 info, 4 debug.
static int our_level(ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_ERROR: return 1;
        case GGML_LOG_LEVEL_WARN: return 2;
        case GGML_LOG_LEVEL_INFO: return 3;
        case GGML_LOG_LEVEL_DEBUG: return 4;
        default: return 3;
    }
}

static void log_callback(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    if (t_log_observer) t_log_observer->fn(t_log_observer->data, text);
    if (t_log_capture) t_log_capture->append(text);
    if (level == GGML_LOG_LEVEL_ERROR) {
        // Keep the most recent error line so failures can say why.
        if (t_engine_error.size() > 4096) t_engine_error.clear();
        t_engine_error = text;
    }
    bool show;
    if (level == GGML_LOG_LEVEL_CONT) {
        show = t_last_shown;  // a continuation follows its first line's fate
    } else {
        show = our_level(level) <= g_verbosity.load();
        t_last_shown = show;
    }
    if (show) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

void log_error_line(const std::string& message) {
    if (g_verbosity.load() < 1) return;
    std::fprintf(stderr, "tormaven backend: %s\n", message.c_str());
    std::fflush(stderr);
}

// ---------------------------------------------------------------- aborts

// Engine assertions call ggml_abort(), which hands "file:line: text" to this
// callback and then calls abort(). On a thread inside a CatchEngineAborts
// scope the callback throws instead, so the assertion unwinds to a handler
// (the engine's loader, or TM_GUARD at our C boundary) and the call fails
// with the message. The engine libraries carry unwind tables for every frame
// (C and C++, .eh_frame), so the unwinding itself is sound; C frames in
// between release nothing (a small leak). Anywhere else (worker threads,
// decoding) the message is printed and abort() runs as before.
static thread_local bool t_catch_aborts = false;
static thread_local std::string t_abort_message;

static void abort_callback(const char* message) {
    std::string msg = message ? message : "unknown engine assertion";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // "/long/build/path/src/llama-model.cpp:1228: ..." -> "llama-model.cpp:1228: ..."
    const auto colon = msg.find(": ");
    const auto slash = msg.rfind('/', colon);
    if (colon != std::string::npos && slash != std::string::npos) msg.erase(0, slash + 1);
    if (t_catch_aborts) {
        t_abort_message = msg;
        throw EngineAbort(msg);
    }
    std::fprintf(stderr, "tormaven backend: engine assertion that cannot be recovered: %s\n",
                 msg.c_str());
    std::fflush(stderr);
}

CatchEngineAborts::CatchEngineAborts() : previous_(t_catch_aborts) {
    t_catch_aborts = true;
}

CatchEngineAborts::~CatchEngineAborts() { t_catch_aborts = previous_; }

std::string take_engine_abort() {
    std::string s;
    s.swap(t_abort_message);
    return s;
}

// Installed when the library is loaded so that the engine is silent from
// the very first call, and its assertions can be caught.
__attribute__((constructor)) static void install_callbacks() {
    llama_log_set(log_callback, nullptr);
    ggml_set_abort_callback(abort_callback);
}

// ---------------------------------------------------------------- calls

namespace {

struct ThreadState {
    int scope_depth;
    std::string* log_capture;
    bool catch_aborts;
};

// The state each exported call on this thread began with, innermost last.
thread_local std::vector<ThreadState> t_frames;

}  // namespace

CallFrame::CallFrame() noexcept : index_(t_frames.size()) {
    try {
        t_frames.push_back({interrupt_scope_depth(), t_log_capture, t_catch_aborts});
    } catch (...) {
        index_ = SIZE_MAX;  // out of memory: this call is not kept
    }
}

CallFrame::~CallFrame() {
    // Frames above this one were left by jumps nobody reported.
    if (index_ < t_frames.size()) t_frames.resize(index_);
}

void abandon_innermost_call() {
    if (!t_frames.empty()) {
        const ThreadState s = t_frames.back();
        t_frames.pop_back();
        t_log_capture = s.log_capture;
        t_catch_aborts = s.catch_aborts;
        restore_interrupt_scope_depth(s.scope_depth);
    }
    platform::end_abandoned_stderr_capture();
}

// ---------------------------------------------------------------- backend

static std::mutex g_init_mutex;
static bool g_initialized = false;

static bool have_cpu_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) ==
            GGML_BACKEND_DEVICE_TYPE_CPU)
            return true;
    }
    return false;
}

int32_t ensure_backend(const char** err) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initialized) return OK;
    llama_log_set(log_callback, nullptr);
    ggml_set_abort_callback(abort_callback);
    // An engine built with its CPU code linked in already has a CPU device.
    // The prebuilt engine ships the CPU code as several variants
    // (libggml-cpu-<arch>.so) next to this library; ggml scores them and
    // loads the best one for this processor. They are loaded here, from this
    // library's own folder by absolute path, BEFORE llama_backend_init():
    // when no compute backend is registered yet, that function searches the
    // executable's folder and the current working directory for
    // libggml-*.so and would run whatever library it finds there.
    std::string dir = platform::own_directory();
    if (!have_cpu_device() && !dir.empty() && dir != ".") {
        ggml_backend_load_all_from_path(dir.c_str());
    }
    if (!have_cpu_device()) {
        // Never fall through to llama_backend_init() with no backend
        // registered: it would search.
        return fail(err, ERR_INTERNAL,
                    "no CPU compute backend found: expected libggml-cpu-*.so "
                    "next to the backend library in '" + dir + "'");
    }
    llama_backend_init();
    g_initialized = true;
    return OK;
}

}  // namespace tmb

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_backend_init(const char** err) {
    TM_GUARD_BEGIN
    return ensure_backend(err);
    TM_GUARD_END(err)
}

void tormaven_backend_free(void) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_initialized) return;
    llama_backend_free();
    g_initialized = false;
}

void tormaven_call_abandoned(void) { abandon_innermost_call(); }

void tormaven_set_verbosity(int32_t level) {
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    g_verbosity.store(level);
    llama_log_set(log_callback, nullptr);
}

}  // extern "C"
