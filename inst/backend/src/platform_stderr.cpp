// Capturing standard error around a call (see platform.hpp), with the file
// descriptor calls of POSIX systems and their Windows names.
#include "platform.hpp"

#include <cstdio>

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

// Puts standard error back where it was and closes the saved descriptor.
void restore_stderr(int saved) {
    std::fflush(stderr);
    TM_DUP2(saved, 2);
    TM_CLOSE(saved);
}

}  // namespace

std::string capture_stderr(void (*fn)(void*), void* data, size_t max_bytes) {
    std::fflush(stderr);
    FILE* sink = scratch_file();
    const int saved = sink ? TM_DUP(2) : -1;
    if (saved < 0 || TM_DUP2(TM_FILENO(sink), 2) < 0) {
        if (saved >= 0) TM_CLOSE(saved);
        if (sink) std::fclose(sink);
        fn(data);
        return std::string();
    }
    EngineCrt engine;
    engine.redirect(sink);
    try {
        fn(data);
    } catch (...) {
        engine.restore();
        restore_stderr(saved);
        std::fclose(sink);
        throw;
    }
    engine.restore();
    restore_stderr(saved);
    std::string text;
    std::rewind(sink);
    char buf[4096];
    size_t n;
    while (text.size() < max_bytes && (n = std::fread(buf, 1, sizeof buf, sink)) > 0)
        text.append(buf, n < max_bytes - text.size() ? n : max_bytes - text.size());
    std::fclose(sink);
    return text;
}

}  // namespace platform
}  // namespace tmb
