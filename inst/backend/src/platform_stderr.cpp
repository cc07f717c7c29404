// Capturing standard error around a call (see platform.hpp), with the file
// descriptor calls of POSIX systems and their Windows names.
#include "platform.hpp"

#include <cstdio>

#if defined(_WIN32)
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

// Puts standard error back where it was and closes the saved descriptor.
void restore_stderr(int saved) {
    std::fflush(stderr);
    TM_DUP2(saved, 2);
    TM_CLOSE(saved);
}

}  // namespace

std::string capture_stderr(void (*fn)(void*), void* data, size_t max_bytes) {
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    const int saved = sink ? TM_DUP(2) : -1;
    if (saved < 0 || TM_DUP2(TM_FILENO(sink), 2) < 0) {
        if (saved >= 0) TM_CLOSE(saved);
        if (sink) std::fclose(sink);
        fn(data);
        return std::string();
    }
    try {
        fn(data);
    } catch (...) {
        restore_stderr(saved);
        std::fclose(sink);
        throw;
    }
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
