// What the backend's tests need from the operating system (temporary
// folders, environment, child programs, loaded libraries, threads, sockets),
// for POSIX systems and Windows, so that the same tests run on both.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#include <io.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsys {

namespace fs = std::filesystem;

// A new, empty folder, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() {
        std::error_code ec;
#if defined(_WIN32)
        const fs::path root = fs::temp_directory_path(ec);
#else
        const fs::path root = "/tmp";
#endif
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const fs::path p = root / ("tormaven-test-" + std::to_string(rd()));
            if (fs::create_directory(p, ec)) path = p.string();
        }
        if (path.empty()) path = root.string();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Paths are UTF-8 strings here, as the backend takes them; fs::u8path
// makes the system's own form of one (wide characters on Windows).
inline fs::path utf8_path(const std::string& path) { return fs::u8path(path); }

inline bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(utf8_path(path), ec);
}

inline void remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(utf8_path(path), ec);
}

// mkdir -p; false when the folder is not there afterwards.
inline bool make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(utf8_path(path), ec);
    return fs::is_directory(utf8_path(path), ec);
}

inline bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return fs::copy_file(utf8_path(from), utf8_path(to), fs::copy_options::overwrite_existing, ec);
}

// The names in a folder, sorted (as ls -A prints them), in UTF-8.
inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(utf8_path(dir), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().u8string());
    std::sort(out.begin(), out.end());
    return out;
}

// The path as the system writes it back (Windows: backslashes).
inline std::string native(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// The file:// URL of an absolute path (file:///C:/x on Windows).
inline std::string file_url(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '\\', '/');
    return "file:///" + path;
#else
    return "file://" + path;
#endif
}

#if defined(_WIN32)
// UTF-8 text in wide characters (the conversion u8path makes).
inline std::wstring wide(const std::string& utf8) { return utf8_path(utf8).native(); }
#endif

// Environment values are UTF-8 (on Windows set through the wide table,
// which the C runtime keeps in step with the narrow one).
inline void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
    _wputenv_s(wide(name).c_str(), wide(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#if defined(_WIN32)
    _wputenv_s(wide(name).c_str(), L"");  // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

// Runs a program with arguments, its output discarded; its exit status.
inline int run_program(const std::vector<std::string>& args) {
#if defined(_WIN32)
    // The C runtime joins the arguments with spaces: quote each one.
    std::vector<std::string> quoted;
    for (const std::string& a : args) quoted.push_back("\"" + a + "\"");
    std::vector<const char*> argv;
    for (const std::string& q : quoted) argv.push_back(q.c_str());
    argv.push_back(nullptr);
    std::fflush(stdout);
    const int saved = _dup(1);
    FILE* null = std::fopen("NUL", "w");
    _dup2(_fileno(null), 1);
    const intptr_t rc = _spawnv(_P_WAIT, args[0].c_str(), argv.data());
    _dup2(saved, 1);
    _close(saved);
    std::fclose(null);
    return static_cast<int>(rc);
#else
    std::string cmd;
    for (const std::string& a : args) cmd += "'" + a + "' ";
    return std::system((cmd + "> /dev/null").c_str());
#endif
}

// The file names of the shared libraries loaded into this process.
inline std::string loaded_libraries() {
    std::string out;
#if defined(_WIN32)
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snap == INVALID_HANDLE_VALUE) return out;
    MODULEENTRY32 m;
    m.dwSize = sizeof m;
    for (BOOL ok = Module32First(snap, &m); ok; ok = Module32Next(snap, &m))
        out += std::string(m.szExePath) + "\n";
    CloseHandle(snap);
#else
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
#endif
    return out;
}

// Threads of this process; -1 where the system does not tell.
inline int thread_count() {
#if defined(_WIN32)
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
#elif defined(__linux__)
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
#else
    return -1;
#endif
}

// TCP sockets, as far as a one-thread test server needs them.
#if defined(_WIN32)
using socket_t = SOCKET;
inline void close_socket(socket_t s) { closesocket(s); }
inline int poll_socket(socket_t s, int ms) {
    WSAPOLLFD p{s, POLLIN, 0};
    return WSAPoll(&p, 1, ms);
}
inline void start_sockets() {
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
}
constexpr int kSendFlags = 0;
#else
using socket_t = int;
inline void close_socket(socket_t s) { ::close(s); }
inline int poll_socket(socket_t s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms);
}
inline void start_sockets() {}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

}  // namespace testsys
