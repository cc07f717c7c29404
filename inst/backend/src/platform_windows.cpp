// The backend's Windows code; platform_posix.cpp is the same interface for
// Linux and macOS. See platform.hpp for what each function promises.
#include "platform.hpp"

#if defined(_WIN32)

#include <cctype>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace tmb {
namespace platform {

// ---------------------------------------------------------- cores, memory

static uint64_t ticks(const FILETIME& f) {
    // The cast comes before the shift because shifting a 32-bit DWORD by 32 is undefined. High 1
    // and low 5 give 4294967301.
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Counts the core records whose processors overlap the process's affinity mask. With core masks
// 0x3, 0xC, 0x30 and 0xC0 and a process mask of 0x0F the answer is 2. Any failed query, or a count
// of zero, goes to logical_fallback().
int32_t physical_cores() {
    DWORD size = 0;
    // With no buffer this call fails by design and leaves the number of bytes needed in size.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    if (size == 0) return logical_fallback();
    std::string buf(size, '\0');
    auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(&buf[0]);
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size))
        return logical_fallback();
    DWORD_PTR process_mask = 0, system_mask = 0;
    // Without a usable mask, be it a failed call or a zero mask, no core is filtered out below.
    const bool have_mask = GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
                           process_mask != 0;
    int32_t n = 0;
    for (DWORD off = 0; off < size;) {
        auto* p = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(&buf[off]);
        if (p->Relationship == RelationProcessorCore) {
            // The affinity mask covers the process's processor group only.
            const GROUP_AFFINITY& g = p->Processor.GroupMask[0];
            if (!have_mask || (g.Mask & process_mask) != 0) ++n;
        }
        // A record of size zero would keep off where it is and loop forever.
        if (p->Size == 0) break;
        // Records vary in length, so each one's own Size leads to the next.
        off += p->Size;
    }
    return n > 0 ? n : logical_fallback();
}

// ------------------------------------------------- CPU time of the process

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    // A failed reading looks the same as no CPU time used.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return (ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
}

double process_cpu_tick() { return 0.0156; }  // updated at the timer interrupt

int64_t process_id() { return static_cast<int64_t>(GetCurrentProcessId()); }

// Windows keeps no load average. Instead, the busy time of all processors
// together (GetSystemTimes: kernel time, which counts the idle time too,
// plus user time, less idle time) is read twice, kOthersSampleMs apart, and
// what this process used meanwhile is taken off: the rest, divided by the
// span, is how many cores other processes kept busy. The counters advance
// at the timer interrupt (15.6 ms), so the span covers a few of its ticks.
constexpr DWORD kOthersSampleMs = 50;

// Blocks the caller for about 50 ms, and returns -1 when the system counters cannot be read.
// Example: 1,500,000 busy ticks are 0.15 s; less 0.05 s of our own, over a span of 0.05 s, that
// makes 2 cores.
int32_t others_running() {
    FILETIME idle0, kernel0, user0, idle1, kernel1, user1;
    // Our own time is read before the first system sample and again after the second, so it can
    // exceed the busy time measured between them; the negative result then counts as 0.
    const double own0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!GetSystemTimes(&idle0, &kernel0, &user0)) return -1;
    Sleep(kOthersSampleMs);
    if (!GetSystemTimes(&idle1, &kernel1, &user1)) return -1;
    const double own = process_cpu_seconds() - own0;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t busy1 = ticks(kernel1) + ticks(user1) - ticks(idle1);
    const uint64_t busy0 = ticks(kernel0) + ticks(user0) - ticks(idle0);
    // The values are unsigned, so they are compared before subtracting: a busy time that went
    // backwards would otherwise wrap to a huge number.
    const double others = (busy1 > busy0 ? (busy1 - busy0) * 1e-7 : 0.0) - own;
    // Rounds to the nearest whole core: 0.4 becomes 0 and 1.6 becomes 2.
    return others > 0 && span > 0 ? static_cast<int32_t>(std::lround(others / span)) : 0;
}

// ok tells a failed query from a real answer of 0 bytes.
uint64_t memory_available(bool& ok) {
    MEMORYSTATUSEX st;
    // The call fails unless the structure's length is filled in first.
    st.dwLength = sizeof st;
    ok = GlobalMemoryStatusEx(&st) != 0;
    return ok ? static_cast<uint64_t>(st.ullAvailPhys) : 0;
}

const char* memory_source() { return "available physical memory from GlobalMemoryStatusEx"; }

// ------------------------------------------------------- files and folders

static std::wstring widen(const std::string& s) {
    // The conversion call treats a length of 0 as an error, so empty text never reaches it.
    if (s.empty()) return std::wstring();
    // The first call measures, the second converts. The length is passed explicitly, so n counts
    // no terminator and w ends up exactly as long as the text.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// The reverse of widen, with the same measure-then-convert pair and the same early return for
// empty text.
static std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

// Describes the calling thread's last error, so it has to run before another Windows call replaces
// that code. The system's trailing line break is trimmed; a code without a message gives text such
// as "error 1234".
static std::string last_error_text() {
    DWORD code = GetLastError();
    char buf[512] = {0};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) buf[--n] = 0;
    return n > 0 ? std::string(buf) : "error " + std::to_string(code);
}

// Finds the module that holds this function's own address, which gives the library's folder rather
// than the host program's. Empty on failure.
std::string own_directory() {
    HMODULE self = nullptr;
    // The reference count is left unchanged, so no FreeLibrary is owed for self.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_directory), &self))
        return std::string();
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
    // A result that fills the whole buffer means the path was cut short.
    if (n == 0 || n >= path.size()) return std::string();
    path.resize(n);
    auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return ".";
    return narrow(path.substr(0, slash));
}

// Returns the full path of something that exists, or an empty string with the reason in why.
std::string absolute_path(const std::string& path, std::string& why) {
    std::wstring w = widen(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        why = last_error_text();
        return std::string();
    }
    std::wstring out(n, L'\0');
    // The measuring call counted the terminator and this one does not, so success gives n below
    // out.size(); a larger n means the path grew between the calls.
    n = GetFullPathNameW(w.c_str(), n, &out[0], nullptr);
    if (n == 0 || n >= out.size()) {
        why = last_error_text();
        return std::string();
    }
    out.resize(n);
    // GetFullPathNameW works on the text alone, so existence is checked here.
    if (GetFileAttributesW(out.c_str()) == INVALID_FILE_ATTRIBUTES) {
        why = last_error_text();
        return std::string();
    }
    return narrow(out);
}

const char* path_separators() { return "/\\"; }

// Drops the slash before a drive letter: "/C:/models/a.gguf" becomes "C:/models/a.gguf", while
// "/share/a.gguf" stays as it is.
std::string path_of_file_url(const std::string& url_path) {
    const bool drive = url_path.size() >= 3 && url_path[0] == '/' &&
                       std::isalpha(static_cast<unsigned char>(url_path[1])) && url_path[2] == ':';
    return drive ? url_path.substr(1) : url_path;
}

// Opens a new file named prefix plus six characters, for writing only. path is set only on
// success, and the caller then closes the stream and renames or removes the file, as
// tormaven_quantize_model does.
FILE* create_temp_file(const std::string& prefix, std::string& path, std::string& why) {
    // A random suffix, created with CREATE_NEW so an existing file is never
    // reused; a few attempts in case of a clash.
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Time, process id and a stack address are mixed so that processes or threads starting at the
    // same moment tend to try different names.
    uint64_t state = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                     reinterpret_cast<uintptr_t>(&path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The high bits are used because the low bits of such a generator repeat after short
            // cycles.
            name += digits[(state >> 33) % 36];
        }
        HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Only a name clash is worth another try; other errors, such as a missing folder,
            // would just repeat.
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            why = last_error_text();
            return nullptr;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
        if (fd < 0) {
            CloseHandle(h);
            DeleteFileW(widen(name).c_str());
            why = "cannot open the new file";
            return nullptr;
        }
        FILE* f = _fdopen(fd, "wb");
        if (!f) {
            // The descriptor owns the handle by now, so closing it closes both; a CloseHandle as
            // well would be a double close.
            _close(fd);
            DeleteFileW(widen(name).c_str());
            why = "cannot open the new file";
            return nullptr;
        }
        path = name;
        return f;
    }
    why = "no unused name found";
    return nullptr;
}

// Tries the names in order up to the null entry and returns the first library that loads. why
// collects each failure, joined by "; ", and keeps the earlier ones even when a later name
// succeeds.
void* open_library(const char* const* names, std::string& why) {
    why.clear();
    for (; *names; ++names) {
        HMODULE h = LoadLibraryW(widen(*names).c_str());
        if (h) return reinterpret_cast<void*>(h);
        if (!why.empty()) why += "; ";
        why += std::string(*names) + ": " + last_error_text();
    }
    return nullptr;
}

void* library_symbol(void* lib, const char* name, std::string& why) {
    FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(lib), name);
    if (!p) why = std::string("symbol ") + name + " not found";
    return reinterpret_cast<void*>(p);
}

void close_library(void* lib) { FreeLibrary(reinterpret_cast<HMODULE>(lib)); }

// Not checked ahead on Windows: the engine reports the failed connection.
bool tcp_reachable(const std::string&, const std::string&, int, std::string&) { return true; }

const char* const* curl_library_names() {
    static const char* const names[] = {"libcurl-x64.dll", "libcurl-4.dll", "libcurl.dll", nullptr};
    return names;
}

// On failure kind and size are left untouched and errno holds the reason, which open_regular_file
// reports.
bool file_status(const std::string& path, FileKind& kind, uint64_t& size) {
    struct _stat64 st;
    if (_wstat64(widen(path).c_str(), &st) != 0) return false;
    const auto type = st.st_mode & _S_IFMT;
    kind = type == _S_IFREG ? FileKind::regular : type == _S_IFDIR ? FileKind::folder : FileKind::other;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool remove_file(const std::string& path) { return _wremove(widen(path).c_str()) == 0; }

std::string environment(const char* name) {
    const wchar_t* v = _wgetenv(widen(name).c_str());
    return v ? narrow(v) : std::string();
}

// The file behind capture_stderr. Closing the stream deletes it, and a null return makes
// Redirect::begin go without a capture.
FILE* scratch_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    // With 0 as its number, GetTempFileNameW creates the file as well as naming it, hence the
    // delete when opening it fails.
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"tmb", 0, name) == 0) return nullptr;
    // T: kept in memory where possible; D: removed when closed.
    FILE* f = _wfopen(name, L"w+bTD");
    if (!f) DeleteFileW(name);
    return f;
}

// Returns 0 or an errno value. EEXIST does not prove that a folder is there, since a plain file of
// that name gives it too.
int make_dir(const std::string& path) {
    const std::wstring w = widen(path);
    if (CreateDirectoryW(w.c_str(), nullptr)) return 0;
    // Saved at once, because the attribute query below can overwrite it.
    const DWORD e = GetLastError();
    // A drive ("C:") is refused with "access denied" rather than "exists".
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (e == ERROR_ALREADY_EXISTS || (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)))
        return EEXIST;
    return e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
}

// Pushes the system's buffers to disk but not the stream's own, so the caller has to flush f
// beforehand.
bool sync_file(FILE* f) { return _commit(_fileno(f)) == 0; }

// No copying is allowed as a fallback, so a move to another volume fails. Temporary files
// therefore belong beside their target.
bool replace_file(const std::string& from, const std::string& to, std::string& why) {
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    why = last_error_text();
    return false;
}

std::string user_cache_root() { return environment("LOCALAPPDATA"); }

const char* user_cache_variables() { return "LOCALAPPDATA"; }

bool stderr_is_terminal() { return _isatty(2) != 0; }

namespace {
bool stamp_of(HANDLE h, FileStamp& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100 ns steps since 1601.
    const uint64_t t = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                       info.ftLastWriteTime.dwLowDateTime;
    // Whole seconds and the rest in nanoseconds: 50,000,003 steps give 5 s and 300 ns. The seconds
    // count from 1601, not from the Unix epoch.
    out.mtime_sec = static_cast<int64_t>(t / 10000000u);
    out.mtime_nsec = static_cast<int64_t>(t % 10000000u) * 100;
    return true;
}
}  // namespace

WatchedFile::~WatchedFile() { close(); }

// Can be called repeatedly: -1 marks that no handle is held.
void WatchedFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

// Lets go of any file held before, then keeps a handle only if its first stamp could be read. The
// handle asks for attributes alone and shares everything, so watching does not stop others from
// writing, renaming or deleting the file.
bool WatchedFile::open(const std::string& path, FileStamp& stamp) {
    close();
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<intptr_t>(h);
    if (stamp_of(h, stamp)) return true;
    close();
    return false;
}

// Reads the file that was opened, not the path, so a different file later put at that path does
// not show here.
bool WatchedFile::stamp(FileStamp& out) const {
    return handle_ != -1 && stamp_of(reinterpret_cast<HANDLE>(handle_), out);
}

void mark_in_use(FILE*) {}

// Opens or creates the file, keeps its contents and places the stream at the end, so writing
// continues where it stopped. size receives the length found, 0 for a new file. A second call on
// the same path fails with "in use" while the first stream is open.
FILE* open_part_file(const std::string& path, uint64_t& size, std::string& why) {
    // Others may read or delete the file meanwhile, but not write it.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = GetLastError() == ERROR_SHARING_VIOLATION ? "in use" : last_error_text();
        return nullptr;
    }
    LARGE_INTEGER n;
    // Turns away devices such as NUL, which can be opened like files.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &n)) {
        why = "not a regular file";
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
    if (fd < 0) {
        CloseHandle(h);
        why = "cannot open the file";
        return nullptr;
    }
    FILE* f = _fdopen(fd, "r+b");
    if (!f || _fseeki64(f, 0, SEEK_END) != 0) {
        // The stream owns the descriptor and the descriptor owns the handle, so only the outermost
        // one is closed.
        if (f) std::fclose(f); else _close(fd);
        why = "cannot open the file";
        return nullptr;
    }
    size = static_cast<uint64_t>(n.QuadPart);
    return f;
}

// Flushing comes first, or buffered bytes could land in the file after the cut. Without the final
// seek, the next write would start at the old offset and leave a gap of zeros.
bool truncate_file(FILE* f) {
    return std::fflush(f) == 0 && _chsize_s(_fileno(f), 0) == 0 && _fseeki64(f, 0, SEEK_SET) == 0;
}

void remove_if_abandoned(const std::string& path, long min_age_seconds) {
    struct _stat64 st;
    if (_wstat64(widen(path).c_str(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return;
    // With a minimum of 3600, a file written 600 seconds ago stays. A modification time in the
    // future gives a negative age, which stays too.
    if (std::time(nullptr) - st.st_mtime < min_age_seconds) return;
    DeleteFileW(widen(path).c_str());  // refused while a process has it open
}

// Gives bare names without the folder. A folder that cannot be read looks the same as an empty
// one.
std::vector<std::string> list_folder(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(widen(dir + "\\*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        const std::string name = narrow(d.cFileName);
        if (name != "." && name != "..") out.push_back(name);
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return out;
}

uint64_t free_disk_bytes(const std::string& dir) {
    ULARGE_INTEGER avail;
    // A failed query answers with the largest value, so an unknown amount reads as plenty rather
    // than as a full disk. On success the figure is what the calling user may use, which quotas
    // can make smaller than the free total.
    if (!GetDiskFreeSpaceExW(widen(dir).c_str(), &avail, nullptr, nullptr)) return UINT64_MAX;
    return static_cast<uint64_t>(avail.QuadPart);
}

// Checks the kind before opening, so folders and devices get a clear reason. size is the length
// seen by that check and is set only on success.
FILE* open_regular_file(const std::string& path, uint64_t& size, std::string& why) {
    FileKind kind;
    uint64_t bytes = 0;
    if (!file_status(path, kind, bytes)) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (kind != FileKind::regular) {
        why = "not a regular file";
        return nullptr;
    }
    FILE* f = open_file(path, "rb");
    if (!f) {
        why = std::strerror(errno);
        return nullptr;
    }
    size = bytes;
    return f;
}

}  // namespace platform
}  // namespace tmb

#endif  // _WIN32
