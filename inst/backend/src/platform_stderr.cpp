// Capturing standard error around a call (see platform.hpp), with the file
// descriptor calls of POSIX systems and their Windows names.
#include "platform.hpp"

#include <cstdio>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#define TM_DUP _dup
#define TM_DUP2 _dup2
#define TM_CLOSE _close
#define TM_FILENO _fileno
#else
#include <unistd.h>
#define TM_DUP dup
#define TM_DUP2 dup2
#define TM_CLOSE close
#define TM_FILENO fileno
#endif

namespace tmb {
namespace platform {

namespace {

#if defined(_WIN32) && !defined(_UCRT)
// The prebuilt engine's DLLs use the Universal C runtime (ucrtbase.dll),
// and this library another one (msvcrt.dll): each has its own descriptor 2,
// so the engine's prints are redirected through the engine's runtime too.
struct EngineCrt {
    int (*dup)(int) = nullptr;
    int (*dup2)(int, int) = nullptr;
    int (*close)(int) = nullptr;
    int (*open_osfhandle)(intptr_t, int) = nullptr;
    FILE* (*iob)(unsigned) = nullptr;
    int (*flush)(FILE*) = nullptr;
    int saved = -1;
    bool on = false;

    template <typename F>
    static void find(HMODULE m, const char* name, F& f) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    }

    // Sends the engine runtime's descriptor 2 to the file sink.
    void redirect(FILE* sink) {
        HMODULE m = GetModuleHandleW(L"ucrtbase.dll");
        if (!m) return;
        find(m, "_dup", dup);
        find(m, "_dup2", dup2);
        find(m, "_close", close);
        find(m, "_open_osfhandle", open_osfhandle);
        find(m, "__acrt_iob_func", iob);
        find(m, "fflush", flush);
        if (!dup || !dup2 || !close || !open_osfhandle || !iob || !flush) return;
        // A second handle on the same open file: writes share its position.
        HANDLE copy = nullptr;
        const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(TM_FILENO(sink)));
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return;
        const int fd = open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(copy);
            return;
        }
        flush(iob(2));
        saved = dup(2);  // -1 where the runtime had no standard error
        on = dup2(fd, 2) == 0;
        close(fd);
    }
    void restore() {
        if (!on) return;
        flush(iob(2));
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        } else {
            close(2);
        }
        on = false;
    }
};
#else
struct EngineCrt {
    void redirect(FILE*) {}
    void restore() {}
};
#endif

// Standard error sent to a scratch file, and put back. Descriptor 2 belongs
// to the whole process, so captures run one at a time (the host's calls
// that parse grammars come from its one thread). The record lives outside
// any frame, so a capture left by a long jump (which runs no destructor)
// can still be ended by the next one on its thread.
struct Redirect {
    int saved = -1;  // descriptor 2 as it was; -1: no redirection in place
    FILE* sink = nullptr;
    EngineCrt engine;
    std::thread::id thread;

    // True when descriptor 2 now goes to a new scratch file.
    bool begin() {
        std::fflush(stderr);
        sink = scratch_file();
        if (!sink) return false;
        saved = TM_DUP(2);
        if (saved < 0 || TM_DUP2(TM_FILENO(sink), 2) < 0) {
            if (saved >= 0) TM_CLOSE(saved);
            saved = -1;
            std::fclose(sink);
            sink = nullptr;
            return false;
        }
        engine.redirect(sink);
        thread = std::this_thread::get_id();
        return true;
    }

    // Puts descriptor 2 back; the sink stays open for reading.
    void end() {
        if (saved < 0) return;
        engine.restore();
        std::fflush(stderr);
        TM_DUP2(saved, 2);
        TM_CLOSE(saved);
        saved = -1;
    }

    void close_sink() {
        if (sink) std::fclose(sink);
        sink = nullptr;
    }
};

Redirect g_redirect;

// Ends a capture left in place on this thread (see end_abandoned_stderr_capture).
void end_stale_capture() {
    if (g_redirect.saved >= 0 && g_redirect.thread == std::this_thread::get_id()) {
        g_redirect.end();
        g_redirect.close_sink();
    }
}

// The redirection for the span of one capture: put back by the destructor
// whichever way fn ends.
class CaptureScope {
  public:
    CaptureScope() {
        end_stale_capture();
        on_ = g_redirect.begin();
    }
    ~CaptureScope() {
        if (!on_) return;
        g_redirect.end();
        g_redirect.close_sink();
    }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

    bool on() const { return on_; }

    // What fn wrote, once descriptor 2 is back.
    std::string text(size_t max_bytes) {
        g_redirect.end();
        std::string out;
        std::rewind(g_redirect.sink);
        char buf[4096];
        size_t n;
        while (out.size() < max_bytes && (n = std::fread(buf, 1, sizeof buf, g_redirect.sink)) > 0)
            out.append(buf, n < max_bytes - out.size() ? n : max_bytes - out.size());
        return out;
    }

  private:
    bool on_ = false;
};

}  // namespace

std::string capture_stderr(void (*fn)(void*), void* data, size_t max_bytes) {
    CaptureScope scope;
    fn(data);
    return scope.on() ? scope.text(max_bytes) : std::string();
}

void end_abandoned_stderr_capture() { end_stale_capture(); }

}  // namespace platform
}  // namespace tmb
