// What the backend needs from the operating system, behind one small
// interface, in one file per family of systems: platform_posix.cpp (Linux and
// macOS) and platform_windows.cpp; platform_stderr.cpp serves both with the
// file descriptor calls they share under different names. Every other file
// stays free of system-specific calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tmb {
namespace platform {

// Hardware threads the system reports, 4 when it does not say: the core
// count where the system's own count of cores fails.
inline int32_t logical_fallback() {
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? static_cast<int32_t>(hc) : 4;
}

// Physical cores this process may run on: cores, not hardware threads
// (SMT siblings count once), limited to the CPU affinity of the process.
// This is the engine tools' default thread count.
int32_t physical_cores();

// Cores other processes keep busy right now, or -1 where the system does
// not tell (only a hint): on Linux the runnable threads of the load
// average, on Windows the system's busy time over a few tens of
// milliseconds less this process's own.
int32_t others_running();

// CPU time used so far by all threads of this process, in seconds, and the
// granularity of that clock (how long a window must be to read it well).
double process_cpu_seconds();
double process_cpu_tick();

// This process's id: a process made by fork() has its own, which is how
// the backend notices it runs in one.
int64_t process_id();

// Physical memory available to new allocations without swapping, in bytes;
// ok is false when the system does not say. memory_source() names where the
// figure comes from, for messages ("MemAvailable from /proc/meminfo", ...).
uint64_t memory_available(bool& ok);
const char* memory_source();

// The folder holding the shared library that contains this code, with
// symbolic links resolved; empty when it cannot be found.
std::string own_directory();

// The absolute path of an existing file, links resolved; empty with why set
// when it cannot be resolved.
std::string absolute_path(const std::string& path, std::string& why);

// The characters that separate folders in a path: "/" on POSIX, "/\\" on
// Windows, which takes both.
const char* path_separators();

// The local path a file:// URL's decoded path names: the same path on
// POSIX; on Windows file:///C:/dir/x names C:/dir/x.
std::string path_of_file_url(const std::string& url_path);

// Creates a new, empty file whose name is prefix followed by a unique
// suffix, readable by everyone and writable by the owner, and opens it for
// binary writing. Returns nullptr with why set on failure.
FILE* create_temp_file(const std::string& prefix, std::string& path, std::string& why);

// Opens the first of the NULL-terminated file names that loads (why lists
// every refusal otherwise), looks symbols up in it, closes it.
void* open_library(const char* const* names, std::string& why);
void* library_symbol(void* lib, const char* name, std::string& why);
void close_library(void* lib);

// Opens and closes one TCP connection to host:port, waiting at most
// timeout_ms; false with why set when none opens. (Windows: not checked,
// always true.)
bool tcp_reachable(const std::string& host, const std::string& port, int timeout_ms, std::string& why);

// File names under which libcurl is opened on this system.
const char* const* curl_library_names();

// File names are UTF-8 throughout the backend. On Windows they go through
// the system's wide-character calls (the narrow ones read the ANSI code
// page, so a user folder with an accented letter, or a name in Chinese, would
// not be found); elsewhere a file name is its bytes.

// What stat() tells of path: whether it is a regular file or a folder, and
// its size. false, errno set, when the path cannot be examined.
enum class FileKind { regular, folder, other };
bool file_status(const std::string& path, FileKind& kind, uint64_t& size);

// fopen() of path.
FILE* open_file(const std::string& path, const char* mode);

// Removes the file path; false, errno set, when it cannot.
bool remove_file(const std::string& path);

// The value of an environment variable in UTF-8; empty when it is unset.
std::string environment(const char* name);

// A new temporary file for reading and writing, removed when it is closed:
// tmpfile(), except on Windows, where the C runtime's tmpfile() writes in
// the root folder of the drive (which a user may not write to); there it is
// made in the user's temporary folder.
FILE* scratch_file();

// mkdir of one folder (owner-writable, readable by all); 0 or an errno value.
int make_dir(const std::string& path);

// Flushes f's data to the disk; false on failure (errno set).
bool sync_file(FILE* f);

// Renames from to to, replacing an existing to; false with why set.
bool replace_file(const std::string& from, const std::string& to, std::string& why);

// Where per-user caches go when nothing else is configured
// ($XDG_CACHE_HOME, else ~/.cache; %LOCALAPPDATA% on Windows); empty when
// unknown.
std::string user_cache_root();

// The environment variables user_cache_root() reads, for messages.
const char* user_cache_variables();

// Whether standard error is a terminal.
bool stderr_is_terminal();

// A file's size and the time it was last written (seconds and nanoseconds;
// on Windows in steps of 100 ns).
struct FileStamp {
    int64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
};

// A file kept open so that its stamp can be read again later through the
// same handle: it is the file that was opened, even after it was renamed,
// replaced or deleted. The handle allows others to read, write, rename and
// delete the file (Windows share modes), so watching it changes nothing for
// them.
class WatchedFile {
  public:
    WatchedFile() = default;
    ~WatchedFile();
    WatchedFile(const WatchedFile&) = delete;
    WatchedFile& operator=(const WatchedFile&) = delete;
    // Opens path (closing a file opened before) and reads its stamp; false,
    // with nothing left open, when either fails.
    bool open(const std::string& path, FileStamp& stamp);
    // The stamp as it stands now; false when nothing is open or it cannot
    // be read.
    bool stamp(FileStamp& out) const;

  private:
    void close();
    intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

// Opens the partial file of a resumable download for reading and writing,
// creating it when missing, positioned at its end, with its size, and marks
// it in use for as long as it stays open (a lock; on Windows a share mode
// that keeps other writers out). nullptr with why set on failure; why is
// "in use" when another process (or another open of this one) holds it.
FILE* open_part_file(const std::string& path, uint64_t& size, std::string& why);

// Empties the file f and puts its position at the start; false (errno set)
// on failure.
bool truncate_file(FILE* f);

// Marks the file f (from create_temp_file) as in use by this process for as
// long as it stays open: an exclusive advisory lock where the system has
// them (on Windows an open file cannot be removed anyway).
void mark_in_use(FILE* f);

// Runs fn with the process's standard error going to a temporary file and
// returns what was written there, at most max_bytes of it (some engine
// code reports only there, e.g. the grammar parser). Where standard error
// cannot be redirected, fn runs as usual and the result is empty. Standard
// error is put back however fn ends, by a return or an exception. Captures
// do not nest: fn must not call into the host (or start another capture).
std::string capture_stderr(void (*fn)(void*), void* data, size_t max_bytes);

// Puts standard error back when a capture made on this thread is still in
// place: one whose fn was left by a long jump, which runs no destructor.
// The next capture on the thread does this first too.
void end_abandoned_stderr_capture();

// Removes path when it is a regular file that no process has marked in use
// and that has not changed for min_age_seconds: what a killed process left.
void remove_if_abandoned(const std::string& path, long min_age_seconds);

// The names in a folder (without . and ..); empty when it cannot be read.
std::vector<std::string> list_folder(const std::string& dir);

// Bytes this user may still write on the file system holding dir;
// UINT64_MAX when the system does not say.
uint64_t free_disk_bytes(const std::string& dir);

// Opens path for binary reading when it is a regular file (never waiting
// for a writer, as opening a FIFO would), with its size. nullptr with why
// set otherwise; why is "not a regular file" for FIFOs, devices, folders.
FILE* open_regular_file(const std::string& path, uint64_t& size, std::string& why);

}  // namespace platform
}  // namespace tmb
