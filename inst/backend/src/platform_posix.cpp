// The backend's code for Linux and macOS (Darwin), POSIX where the two agree;
// platform_windows.cpp is the same interface for Windows. See platform.hpp
// for what each function promises.
#include "platform.hpp"

#if !defined(_WIN32)

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <sched.h>
#endif

namespace tmb {
namespace platform {

// ------------------------------------------------------------------ Linux
#if defined(__linux__)

int32_t physical_cores() {
    // The set holds CPU_SETSIZE ids. Where the kernel's own mask is larger than that, the call
    // fails and the plain hardware thread count is returned instead.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return logical_fallback();
    // One entry per core: the hardware threads of a core share one
    // thread_siblings mask.
    std::set<std::string> cores;
    int allowed = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        ++allowed;
        // Say cpus 0 and 4 share a core, as do 1 and 5, and the process may run on 0, 1 and 4. The
        // masks read are 11, 22 and 11, the set keeps two of them, and the result is 2.
        std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                         "/topology/thread_siblings");
        std::string line;
        // A mask line is made of hexadecimal digits and commas, so the "cpuN" entry used without
        // one can never equal a real mask and merge two cores.
        if (in && std::getline(in, line))
            cores.insert(line);
        else
            cores.insert("cpu" + std::to_string(cpu));  // no topology: count it alone
    }
    if (allowed == 0) return logical_fallback();
    return static_cast<int32_t>(cores.size());
}

int32_t others_running() {
    // Fourth field of /proc/loadavg: "runnable/total" scheduling entities,
    // the reading thread included.
    std::ifstream in("/proc/loadavg");
    // The three load averages are read only to get past them. From "0.50 0.40 0.30 3/512 1234"
    // running becomes 3 and the result is 2, the reading thread being taken off.
    double a, b, c;
    long running = 0;
    char slash = 0;
    if (!(in >> a >> b >> c >> running >> slash) || slash != '/') return -1;
    return running > 1 ? static_cast<int32_t>(running - 1) : 0;
}

uint64_t memory_available(bool& ok) {
    ok = false;
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 tests the start of the line alone. The prefix is 13
        // characters long, which is where the number is read from below.
        if (line.rfind("MemAvailable:", 0) == 0) {
            std::istringstream ss(line.substr(13));
            uint64_t kb = 0;
            if (ss >> kb) {
                ok = true;
                // The file counts in units of 1024 bytes, so 2048 there gives 2097152.
                return kb * 1024ull;
            }
        }
    }
    // Without a readable MemAvailable line ok is still false, which tells this 0 from a machine
    // that has no memory left.
    return 0;
}

const char* memory_source() { return "MemAvailable from /proc/meminfo"; }

// ------------------------------------------------------------------ macOS
#elif defined(__APPLE__)

int32_t physical_cores() {
    // Performance cores first (Apple silicon), else all physical cores.
    int32_t n = 0;
    // len goes in as the room in n and comes back as the size written.
    size_t len = sizeof n;
    if (sysctlbyname("hw.perflevel0.physicalcpu", &n, &len, nullptr, 0) == 0 && n > 0) return n;
    // The call before may have changed len, so it is set again.
    len = sizeof n;
    if (sysctlbyname("hw.physicalcpu", &n, &len, nullptr, 0) == 0 && n > 0) return n;
    return logical_fallback();
}

int32_t others_running() { return -1; }

uint64_t memory_available(bool& ok) {
    // Free, inactive and purgeable pages can all be handed out without
    // paging anything else out.
    ok = false;
    vm_statistics64_data_t vm;
    // Also read and written by the call: in, the room in vm counted in integers, not bytes; out,
    // how much was filled.
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                          &count) != KERN_SUCCESS)
        return 0;
    vm_size_t page = 0;
    if (host_page_size(mach_host_self(), &page) != KERN_SUCCESS) return 0;
    ok = true;
    // The page counts are 32-bit. Widening the first one makes the whole sum 64-bit, so it cannot
    // wrap before it is multiplied by the page size.
    return (static_cast<uint64_t>(vm.free_count) + vm.inactive_count + vm.purgeable_count) * page;
}

const char* memory_source() { return "free and inactive memory from host_statistics64"; }

#else
#error "tormaven backend: unsupported system"
#endif

// ------------------------------------------------- CPU time of the process

double process_cpu_seconds() {
    timespec ts;
    // A failed reading gives 0, the same value as no CPU time used.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A fixed microsecond, not a figure asked of the system.
double process_cpu_tick() { return 1e-6; }

int64_t process_id() { return static_cast<int64_t>(getpid()); }

// ------------------------------------------------------- files and folders

std::string own_directory() {
    Dl_info info;
    // The function looks up its own address, so the answer is whichever loaded object it was
    // linked into. Unlike most calls here, dladdr() returns 0 on failure.
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || !info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    // Given no buffer, realpath() allocates one, which is released with free(). When it fails, the
    // path the loader reported is used unresolved.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
        path = real;
        std::free(real);
    }
    auto slash = path.rfind('/');
    // A bare file name has no folder part and means the current folder; "/opt/lib/x.so" gives
    // "/opt/lib".
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

std::string absolute_path(const std::string& path, std::string& why) {
    // realpath() fails on a path that does not exist, so the file has to be there already.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        why = std::strerror(errno);
        return std::string();
    }
    std::string abs = real;
    std::free(real);
    return abs;
}

const char* path_separators() { return "/"; }

std::string path_of_file_url(const std::string& url_path) { return url_path; }

FILE* create_temp_file(const std::string& prefix, std::string& path, std::string& why) {
    // mkstemp() requires the name to end in six X characters and overwrites them in place, so it
    // gets a writable string that afterwards holds the real name.
    std::string name = prefix + "XXXXXX";
    int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    ::fchmod(fd, 0644);  // mkstemp makes it 0600; a model file is not secret
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        // The reason is taken before the cleanup, whose calls may change errno. The descriptor
        // still belongs to this function when fdopen() fails, so it is closed here and the empty
        // file removed.
        why = std::strerror(errno);
        ::close(fd);
        ::unlink(name.c_str());
        return nullptr;
    }
    path = name;
    return f;
}

void* open_library(const char* const* names, std::string& why) {
    why.clear();
    for (; *names; ++names) {
        // RTLD_NOW resolves the library's functions at once, so one that cannot be satisfied is
        // refused here and not at a later call. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded afterwards.
        void* lib = ::dlopen(*names, RTLD_NOW | RTLD_LOCAL);
        // why may still hold the refusals of earlier names at this point, so success is told by
        // the pointer and not by an empty why.
        if (lib) return lib;
        const char* e = ::dlerror();
        if (!why.empty()) why += "; ";
        why += e ? e : (std::string(*names) + ": unknown error");
    }
    return nullptr;
}

void* library_symbol(void* lib, const char* name, std::string& why) {
    ::dlerror();
    // The dlerror() just before drops any older message, so the one read below belongs to this
    // lookup.
    void* p = ::dlsym(lib, name);
    if (!p) {
        const char* e = ::dlerror();
        why = e ? e : std::string("symbol ") + name + " not found";
    }
    return p;
}

void close_library(void* lib) { ::dlclose(lib); }

bool tcp_reachable(const std::string& host, const std::string& port, int timeout_ms, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // getaddrinfo() returns codes of its own, which strerror() does not know.
    if (rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    bool ok = false;
    // Each failed address overwrites this text, so the caller gets the reason of the last one
    // tried. It means something only when the result is false.
    why = "no address";
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        // Close-on-exec and non-blocking set apart (macOS has no
        // SOCK_CLOEXEC): nothing here starts a program in between.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A non-blocking connect() may finish at once; otherwise it reports EINPROGRESS and goes
        // on in the background.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, timeout_ms);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // A writable socket only says that the attempt has ended. SO_ERROR says how: 0 for a
            // connection, else the error, such as a refusal.
            if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
                ok = true;
            } else {
                // n is 0 when the time ran out, and 3000 ms reads as "3 s". Otherwise soerr holds
                // the connection's error, or is 0 when poll() or getsockopt() itself failed and
                // errno has the reason.
                why = n == 0 ? "no answer within " + std::to_string(timeout_ms / 1000) + " s"
                             : std::string(std::strerror(soerr ? soerr : errno));
            }
        } else {
            why = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

const char* const* curl_library_names() {
#if defined(__APPLE__)
    // The list ends in nullptr because open_library() walks it up to there, and it is static so
    // that the returned pointer stays valid.
    static const char* const names[] = {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib", nullptr};
#else
    static const char* const names[] = {"libcurl.so.4", nullptr};
#endif
    return names;
}

bool file_status(const std::string& path, FileKind& kind, uint64_t& size) {
    struct stat st;
    // stat() follows symbolic links, so a link to a file counts as a regular file. On failure kind
    // and size are left as they were.
    if (::stat(path.c_str(), &st) != 0) return false;
    kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool remove_file(const std::string& path) { return std::remove(path.c_str()) == 0; }

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

FILE* scratch_file() { return std::tmpfile(); }

// A folder that already exists gives EEXIST; whether that counts as a failure is left to the
// caller. The umask may take permissions away from 0755.
int make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

bool sync_file(FILE* f) { return ::fsync(::fileno(f)) == 0; }

bool replace_file(const std::string& from, const std::string& to, std::string& why) {
    // rename() replaces the target in one step, so other processes see either the old file or the
    // new one. It works only within one file system.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    why = std::strerror(errno);
    return false;
}

std::string user_cache_root() {
    const std::string xdg = environment("XDG_CACHE_HOME");
    // environment() gives an empty string for an unset variable, so a variable set to nothing is
    // passed over in the same way.
    if (!xdg.empty()) return xdg;
    const std::string home = environment("HOME");
    return home.empty() ? home : home + "/.cache";
}

const char* user_cache_variables() { return "XDG_CACHE_HOME or HOME"; }

bool stderr_is_terminal() { return ::isatty(2) == 1; }

namespace {
bool stamp_of(int fd, FileStamp& out) {
    struct stat st;
    // The descriptor is asked, not a path, which is what lets WatchedFile follow its file through
    // a rename or deletion.
    if (::fstat(fd, &st) != 0) return false;
    out.size = static_cast<int64_t>(st.st_size);
#if defined(__APPLE__)
    out.mtime_sec = static_cast<int64_t>(st.st_mtimespec.tv_sec);
    out.mtime_nsec = static_cast<int64_t>(st.st_mtimespec.tv_nsec);
#else
    out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
#endif
    return true;
}
}  // namespace

WatchedFile::~WatchedFile() { close(); }

void WatchedFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    // Forgetting the number makes a second close() harmless; the system may have given the same
    // number to another file by then.
    handle_ = -1;
}

bool WatchedFile::open(const std::string& path, FileStamp& stamp) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Stored before the stamp is read, so that close() below can release it if the reading fails.
    handle_ = fd;
    if (stamp_of(fd, stamp)) return true;
    close();
    return false;
}

bool WatchedFile::stamp(FileStamp& out) const {
    return handle_ >= 0 && stamp_of(static_cast<int>(handle_), out);
}

// Does not wait, and a refusal is not reported. The lock belongs to the open file and goes when it
// is closed or the process ends; remove_if_abandoned() tries for the same lock.
void mark_in_use(FILE* f) { ::flock(::fileno(f), LOCK_EX | LOCK_NB); }

// open() of a regular file: -1 with why set otherwise ("not a regular
// file" for a FIFO, a device or a folder).
static int open_regular(const std::string& path, int flags, struct stat& st, std::string& why) {
    // The mode matters only when flags contain O_CREAT, as from open_part_file().
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    // The check is made on the opened file, so the path cannot come to name something else between
    // check and use. st is also where callers get the size.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

FILE* open_part_file(const std::string& path, uint64_t& size, std::string& why) {
    struct stat st;
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, so a download is not written
    // through one into another file.
    const int fd = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, st, why);
    if (fd < 0) return nullptr;
    // flock() locks belong to each separate open, so a second open within this same process is
    // refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = "in use";
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "r+b");
    if (!f || std::fseek(f, 0, SEEK_END) != 0) {
        why = std::strerror(errno);
        // Once fdopen() has succeeded the stream owns the descriptor and fclose() closes both;
        // closing it again could hit a descriptor opened meanwhile.
        if (f) std::fclose(f); else ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

bool truncate_file(FILE* f) {
    // The order matters. Bytes still buffered are written out first, or they would land in the
    // emptied file later. Cutting the file does not move the position: left at 1000, the next
    // write would put 1000 zero bytes before it.
    return std::fflush(f) == 0 && ::ftruncate(::fileno(f), 0) == 0 && std::fseek(f, 0, SEEK_SET) == 0;
}

void remove_if_abandoned(const std::string& path, long min_age_seconds) {
    // O_NONBLOCK keeps a FIFO of that name from stalling the call. Reading access is enough to
    // take the lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // The lock is tried last, so a file that is too new or not regular is never locked, and it is
    // held until the name is gone. With a minimum age of 3600, a file written 3599 seconds ago
    // stays. The age also protects a new file its maker has not locked yet.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        std::time(nullptr) - st.st_mtime >= min_age_seconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path.c_str());
    ::close(fd);  // drops the lock
}

std::vector<std::string> list_folder(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Copied at once, since the next readdir() may reuse the entry.
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return out;
}

uint64_t free_disk_bytes(const std::string& dir) {
    struct statvfs v;
    // The largest value lets a comparison with the space needed succeed when the free space is
    // unknown.
    if (::statvfs(dir.c_str(), &v) != 0) return UINT64_MAX;
    // f_bavail leaves out the blocks reserved for the superuser, and f_frsize is the unit it
    // counts in: 1000 blocks of 4096 give 4096000 bytes.
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

FILE* open_regular_file(const std::string& path, uint64_t& size, std::string& why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    struct stat st;
    // A FIFO opens at once this way and is then refused as not regular. For a regular file the
    // flag has done its work and is cleared before the stream is made.
    const int fd = open_regular(path, O_RDONLY | O_NONBLOCK, st, why);
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        why = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

}  // namespace platform
}  // namespace tmb

#endif  // !_WIN32
