// Downloading model files (libcurl) and resolving a model reference to a
// local path, with a per-user cache for URLs.
//
// libcurl is not linked: it pulls in about 30 more shared libraries (TLS,
// Kerberos, LDAP, ...) that would be mapped on every load of the backend.
// It is opened with dlopen on the first download instead, and the few
// functions used here are looked up into a table. <curl/curl.h> is still
// included, so the table's types are libcurl's own declarations.
#include "common.hpp"
#include "platform.hpp"

#include <curl/curl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

using namespace tmb;

namespace {


// The libcurl functions used by the downloads: X(member, libcurl function).
#define TMB_CURL_FUNCTIONS(X)          \
    X(global_init, curl_global_init)   \
    X(easy_init, curl_easy_init)       \
    X(easy_setopt, curl_easy_setopt)   \
    X(easy_perform, curl_easy_perform) \
    X(easy_getinfo, curl_easy_getinfo) \
    X(easy_cleanup, curl_easy_cleanup) \
    X(easy_strerror, curl_easy_strerror)     \
    X(multi_init, curl_multi_init)           \
    X(multi_add_handle, curl_multi_add_handle) \
    X(multi_remove_handle, curl_multi_remove_handle) \
    X(multi_perform, curl_multi_perform)     \
    X(multi_poll, curl_multi_poll)           \
    X(multi_info_read, curl_multi_info_read) \
    X(multi_cleanup, curl_multi_cleanup)     \
    X(multi_strerror, curl_multi_strerror)

struct CurlApi {
#define TMB_CURL_MEMBER(member, fn) decltype(&fn) member = nullptr;
    TMB_CURL_FUNCTIONS(TMB_CURL_MEMBER)
#undef TMB_CURL_MEMBER
};

// Filled once by load_curl() and never changed afterwards; libcurl stays
// loaded for the life of the process (curl_global_cleanup is never called,
// as before).
CurlApi g_curl;
std::once_flag g_curl_once;
std::string g_curl_failure;  // empty when libcurl is loaded and initialised

void load_curl_once() {
    std::string why;
    void* lib = platform::open_library(platform::curl_library_names(), why);
    if (!lib) {
        g_curl_failure = "libcurl could not be loaded: " + (why.empty() ? "unknown error" : why);
        return;
    }
    CurlApi api;
#define TMB_CURL_LOOKUP(member, fn)                                                          \
    api.member = reinterpret_cast<decltype(&fn)>(platform::library_symbol(lib, #fn, why));  \
    if (!api.member) {                                                                       \
        g_curl_failure = "libcurl could not be loaded: " + why;                              \
        platform::close_library(lib);                                                        \
        return;                                                                              \
    }
    TMB_CURL_FUNCTIONS(TMB_CURL_LOOKUP)
#undef TMB_CURL_LOOKUP
    // curl_global_init is not thread-safe and must run once per process:
    // std::call_once runs it exactly once, and other threads wait for it.
    const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        g_curl_failure = std::string("libcurl initialisation failed: ") + api.easy_strerror(rc);
        return;  // a library that failed its global set-up stays loaded but unused
    }
    g_curl = api;
}

// Loads and initialises libcurl on first use. Returns the table, or nullptr
// with the reason in `why`. A failure is remembered: later calls report the
// same reason without trying again.
const CurlApi* curl_api(std::string& why) {
    std::call_once(g_curl_once, load_curl_once);
    if (!g_curl_failure.empty()) {
        why = g_curl_failure;
        return nullptr;
    }
    return &g_curl;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_url(const std::string& s) {
    return starts_with(s, "http://") || starts_with(s, "https://") || starts_with(s, "file://");
}

std::string dir_of(const std::string& path) {
    auto slash = path.find_last_of(platform::path_separators());
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The limits of one transfer, with the defaults filled in.
struct Limits {
    uint64_t max_bytes = 0;                // 0: none of the caller's own
    long timeout_ms = 24L * 3600 * 1000;   // the whole transfer; 0: none
    long low_speed_bytes = 1024;           // give up below this many bytes/s ...
    long low_speed_seconds = 60;           // ... on average over this long
    int (*progress)(void*, uint64_t, uint64_t) = nullptr;
    void* progress_data = nullptr;
    bool print_progress = false;           // the plain functions' stderr line
};

// A whole day: a model of 80 GB still arrives at 1 MB/s, and a server that
// keeps a connection alive by sending a trickle cannot hold it for ever.
constexpr double kDefaultTimeoutSeconds = 24.0 * 3600;

bool options_to_limits(const tormaven_download_options* o, Limits& l, std::string& why) {
    if (!o) return true;
    auto bad = [](double v) { return std::isnan(v); };
    if (bad(o->timeout_seconds) || bad(o->low_speed_bytes) || bad(o->low_speed_seconds) ||
        o->low_speed_bytes < 0 || o->low_speed_seconds < 0) {
        why = "download options: timeout and low-speed limits must be numbers, the limits not negative";
        return false;
    }
    l.max_bytes = o->max_bytes;
    if (o->timeout_seconds < 0 || std::isinf(o->timeout_seconds))
        l.timeout_ms = 0;
    else if (o->timeout_seconds > 0)
        l.timeout_ms = static_cast<long>(std::min(o->timeout_seconds, 1e9) * 1000.0) + 1;
    if (o->low_speed_bytes > 0) l.low_speed_bytes = static_cast<long>(std::min(o->low_speed_bytes, 1e15));
    if (o->low_speed_seconds > 0)
        l.low_speed_seconds = std::max(1L, static_cast<long>(std::min(o->low_speed_seconds, 1e9)));
    l.progress = o->progress;
    l.progress_data = o->progress_data;
    return true;
}

// Space a download leaves free on the target's file system: a response with
// no end stops here instead of filling the disk.
constexpr uint64_t kFreeSpaceReserve = 64ull << 20;
// How often (in bytes written) the free space is looked at again.
constexpr uint64_t kFreeSpaceStep = 32ull << 20;

std::string mib(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// One transfer into the temporary file: counts what arrives, enforces the
// size limits, reports progress and asks whether to stop.
struct Transfer {
    FILE* out = nullptr;
    std::string dir;                   // the target's folder (free space)
    const Limits* limits = nullptr;
    uint64_t written = 0;
    uint64_t total = 0;                // announced size, 0 when unknown
    uint64_t next_space_check = 0;
    std::string stop_reason;           // why the transfer was stopped by us
    bool interrupted = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report{};
    bool reported = false;
    bool printed = false;

    // Takes n more bytes; false (with stop_reason) when they break a limit.
    bool accept(uint64_t n) {
        const uint64_t after = written + n;
        if (total > 0 && after > total) {
            stop_reason = "the server sent more than the " + std::to_string(total) +
                          " bytes it announced";
            return false;
        }
        if (limits->max_bytes > 0 && after > limits->max_bytes) {
            stop_reason = "the transfer exceeded max_bytes (" + std::to_string(limits->max_bytes) +
                          " bytes)";
            return false;
        }
        if (after >= next_space_check) {
            const uint64_t avail = platform::free_disk_bytes(dir);
            if (avail != UINT64_MAX && avail < n + kFreeSpaceReserve) {
                stop_reason = "the file system of '" + dir + "' is nearly full (" + mib(avail) +
                              " free after " + mib(written) + ")";
                return false;
            }
            next_space_check = after + kFreeSpaceStep;
        }
        written = after;
        return true;
    }

    // Announced size known: refuse at once when it is over max_bytes or
    // cannot fit on the disk.
    bool check_total() {
        if (total == 0) return true;
        if (limits->max_bytes > 0 && total > limits->max_bytes) {
            stop_reason = "the file is " + std::to_string(total) + " bytes, more than max_bytes (" +
                          std::to_string(limits->max_bytes) + " bytes)";
            return false;
        }
        const uint64_t avail = platform::free_disk_bytes(dir);
        if (avail != UINT64_MAX && avail < total + kFreeSpaceReserve - std::min(total, written)) {
            stop_reason = "the file is " + mib(total) + " but the file system of '" + dir +
                          "' has only " + mib(avail) + " free";
            return false;
        }
        return true;
    }

    // Between steps of the transfer: a stop request from the caller, and
    // progress every 100 ms (and at the end, final = true). False: stop.
    bool tick(bool final) {
        if (interrupt_requested()) {
            interrupted = true;
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!final && reported && now - last_report < std::chrono::milliseconds(100)) return true;
        last_report = now;
        reported = true;
        if (limits->progress && limits->progress(limits->progress_data, written, total) != 0) {
            if (stop_reason.empty()) stop_reason = "stopped by the progress callback";
            return false;
        }
        if (limits->print_progress) {
            printed = true;
            if (total > 0)
                std::fprintf(stderr, "\rdownloading: %.1f / %.1f MiB (%3.0f%%)", written / 1048576.0,
                             total / 1048576.0, 100.0 * static_cast<double>(written) / static_cast<double>(total));
            else
                std::fprintf(stderr, "\rdownloading: %.1f MiB", written / 1048576.0);
            std::fflush(stderr);
        }
        return true;
    }

    bool past_deadline() const {
        return limits->timeout_ms > 0 &&
               std::chrono::steady_clock::now() - started > std::chrono::milliseconds(limits->timeout_ms);
    }
};

struct CurlWrite {
    Transfer* t;
    CURL* curl;
    const CurlApi* cu;
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* w = static_cast<CurlWrite*>(user);
    Transfer* t = w->t;
    const size_t n = size * nmemb;
    if (t->written == 0 && t->total == 0) {
        // The size this response announced (-1 when it has none).
        curl_off_t len = -1;
        if (w->cu->easy_getinfo(w->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0)
            t->total = static_cast<uint64_t>(len);
        if (!t->check_total()) return 0;
    }
    if (!t->accept(n)) return 0;  // 0 bytes taken: libcurl fails with a write error
    return std::fwrite(data, 1, n, t->out);
}

// The path a file:// URL names: an empty host or localhost, %XX decoded.
bool file_url_path(const std::string& url, std::string& path, std::string& why) {
    std::string rest = url.substr(std::strlen("file://"));
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    if (!host.empty() && host != "localhost") {
        why = "file:// URLs must name a local file (no host, or localhost)";
        return false;
    }
    if (slash == std::string::npos) {
        why = "file:// URL has no path";
        return false;
    }
    path.clear();
    for (size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    if (path.find('\0') != std::string::npos) {
        why = "file:// URL holds a NUL byte";
        return false;
    }
    path = platform::path_of_file_url(path);
    return true;
}

// file:// sources are copied here rather than by libcurl: only a regular
// file is read (a FIFO would block for ever, a device like /dev/zero never
// ends), at most the size it had when opened, checking for a stop request
// between blocks. Returns OK or a failure through err.
int32_t copy_file_url(const std::string& url, Transfer& t, const char** err) {
    std::string path, why;
    if (!file_url_path(url, path, why)) return fail(err, ERR_ARGUMENT, why);
    uint64_t size = 0;
    std::string open_why;
    FILE* in = platform::open_regular_file(path, size, open_why);
    if (!in) {
        if (open_why == "not a regular file")
            return fail(err, ERR_IO, "download of '" + url + "' failed: '" + path +
                                         "' is not a regular file (file:// reads regular files only)");
        return fail(err, ERR_IO, "download of '" + url + "' failed: cannot open '" + path + "': " + open_why);
    }
    t.total = size;
    std::string failure;
    int32_t code = OK;
    if (!t.check_total()) {
        failure = t.stop_reason;
        code = ERR_IO;
    }
    std::vector<char> buf(1u << 20);
    while (code == OK && t.written < t.total) {
        if (!t.tick(false)) break;
        if (t.past_deadline()) {
            failure = "the transfer took longer than its deadline";
            code = ERR_NETWORK;
            break;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), t.total - t.written));
        const size_t n = std::fread(buf.data(), 1, want, in);
        if (n == 0 && std::ferror(in)) {
            failure = std::string("reading '") + path + "' failed: " + std::strerror(errno);
            code = ERR_IO;
        } else if (n == 0) {
            failure = "'" + path + "' became shorter while it was copied";
            code = ERR_IO;
        } else if (!t.accept(static_cast<uint64_t>(n))) {
            failure = t.stop_reason;
            code = ERR_IO;
        } else if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), t.out) != static_cast<size_t>(n)) {
            failure = std::string("writing failed: ") + std::strerror(errno);
            code = ERR_IO;
        }
    }
    std::fclose(in);
    if (t.interrupted) return interrupted(err);
    if (code == OK && !t.stop_reason.empty()) {
        failure = t.stop_reason;
        code = ERR_NETWORK;
    }
    if (code == OK) t.tick(true);
    if (code != OK) return fail(err, code, "download of '" + url + "' failed: " + failure);
    return OK;
}

// An http(s) transfer through libcurl's multi interface, so that a stop
// request is seen within a tenth of a second even while no data arrives.
int32_t curl_transfer(const CurlApi* cu, const std::string& url, Transfer& t, const char** err) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* curl = cu->easy_init();
    if (!curl) return fail(err, ERR_NETWORK, "curl_easy_init failed");
    CurlWrite w{&t, curl, cu};
    const Limits& l = *t.limits;
    // Every option is checked: a libcurl older than the headers refuses
    // options it does not know, and a refused protocol or TLS setting must
    // stop the download rather than silently loosen it.
    CURLcode opt_rc = CURLE_OK;
    const char* opt_name = nullptr;
    auto set = [&](CURLoption opt, const char* name, auto value) {
        if (opt_rc != CURLE_OK) return;
        opt_rc = cu->easy_setopt(curl, opt, value);
        if (opt_rc != CURLE_OK) opt_name = name;
    };
#define TMB_SET(opt, value) set(opt, #opt, value)
    TMB_SET(CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    TMB_SET(CURLOPT_PROTOCOLS_STR, "http,https");
    TMB_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    TMB_SET(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    TMB_SET(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    TMB_SET(CURLOPT_FOLLOWLOCATION, 1L);
    TMB_SET(CURLOPT_MAXREDIRS, 10L);
    TMB_SET(CURLOPT_FAILONERROR, 1L);
    TMB_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    TMB_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    TMB_SET(CURLOPT_CONNECTTIMEOUT, 30L);
    TMB_SET(CURLOPT_LOW_SPEED_LIMIT, l.low_speed_bytes);
    TMB_SET(CURLOPT_LOW_SPEED_TIME, l.low_speed_seconds);
    TMB_SET(CURLOPT_TIMEOUT_MS, l.timeout_ms);
    TMB_SET(CURLOPT_USERAGENT, "tormaven-backend");
    TMB_SET(CURLOPT_NOSIGNAL, 1L);
    TMB_SET(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
    TMB_SET(CURLOPT_WRITEFUNCTION, &write_cb);
    TMB_SET(CURLOPT_WRITEDATA, static_cast<void*>(&w));
    TMB_SET(CURLOPT_NOPROGRESS, 1L);
#undef TMB_SET
    if (opt_rc != CURLE_OK) {
        cu->easy_cleanup(curl);
        return fail(err, ERR_NETWORK, std::string("libcurl refused ") + opt_name + ": " + cu->easy_strerror(opt_rc));
    }
    CURLM* multi = cu->multi_init();
    if (!multi) {
        cu->easy_cleanup(curl);
        return fail(err, ERR_NETWORK, "curl_multi_init failed");
    }
    CURLcode rc = CURLE_OK;
    std::string multi_failure;
    if (cu->multi_add_handle(multi, curl) != CURLM_OK) {
        multi_failure = "curl_multi_add_handle failed";
    } else {
        bool done = false;
        while (!done) {
            int running = 0;
            const CURLMcode mc = cu->multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                multi_failure = cu->multi_strerror(mc);
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = cu->multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    rc = msg->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            if (!t.tick(false)) break;
            const CURLMcode pc = cu->multi_poll(multi, nullptr, 0, 100, nullptr);
            if (pc != CURLM_OK) {
                multi_failure = cu->multi_strerror(pc);
                break;
            }
        }
        if (!done && multi_failure.empty() && !t.interrupted && t.stop_reason.empty())
            multi_failure = "the transfer ended without a result";
        cu->multi_remove_handle(multi, curl);
    }
    long status = 0;
    cu->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    cu->multi_cleanup(multi);
    cu->easy_cleanup(curl);

    if (t.interrupted) return interrupted(err);
    std::string msg = "download of '" + url + "' failed: ";
    if (!t.stop_reason.empty()) return fail(err, ERR_NETWORK, msg + t.stop_reason);
    if (!multi_failure.empty()) return fail(err, ERR_NETWORK, msg + multi_failure);
    if (rc != CURLE_OK) {
        if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400)
            msg += "HTTP status " + std::to_string(status);
        else
            msg += errbuf[0] ? std::string(errbuf) : std::string(cu->easy_strerror(rc));
        return fail(err, ERR_NETWORK, msg);
    }
    if (!t.tick(true)) {
        if (t.interrupted) return interrupted(err);
        return fail(err, ERR_NETWORK, msg + t.stop_reason);
    }
    return OK;
}

// Temporary files of a download are named TARGET.part-XXXXXX (six random
// characters). The one being written is marked in use (an advisory lock)
// for the life of the transfer; the mark goes with the process, so a file
// that nobody marks and that has not changed for a minute was left by a
// process that died, and is removed before a new download of the same
// target starts.
constexpr const char* kPartInfix = ".part-";

void remove_stale_parts(const std::string& out) {
    const std::string dir = dir_of(out);
    const size_t slash = out.find_last_of(platform::path_separators());
    const std::string prefix = out.substr(slash == std::string::npos ? 0 : slash + 1) + kPartInfix;
    for (const std::string& name : platform::list_folder(dir)) {
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        platform::remove_if_abandoned(dir + "/" + name, 60);
    }
}

// mkdir -p
bool make_dirs(const std::string& path, std::string& why) {
    if (path.empty()) return true;
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find_first_of(platform::path_separators(), i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty()) {
            const int e = platform::make_dir(cur);
            if (e != 0 && e != EEXIST) {
                why = "cannot create folder '" + cur + "': " + std::strerror(e);
                return false;
            }
        }
        i = j + 1;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "'" + path + "' is not a folder";
        return false;
    }
    return true;
}

// FNV-1a, 64 bit: a stable short name for a URL in the cache.
std::string url_hash(const std::string& url) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : url) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The last path segment of the URL (no query or fragment), reduced to
// [A-Za-z0-9._-], without leading dots, at most 100 characters.
std::string safe_basename(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.rfind('/');
    std::string base = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    std::string out;
    for (char ch : base) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        out += ok ? ch : '_';
    }
    size_t lead = out.find_first_not_of('.');
    out = lead == std::string::npos ? std::string() : out.substr(lead);
    if (out.size() > 100) out = out.substr(out.size() - 100);
    if (out.empty()) out = "model.gguf";
    return out;
}

std::string cache_dir() {
    const char* v = std::getenv("TORMAVEN_CACHE_DIR");
    if (v && *v) return v;
    const std::string root = platform::user_cache_root();
    return root.empty() ? root : root + "/tormaven";
}

}  // namespace

namespace {

// Downloads url into out under the given limits: into a locked temporary
// file beside the target, renamed onto out only once complete, so a failed
// or stopped transfer never leaves a file at out.
int32_t download(const char* model_url, const char* output_path, const Limits& limits,
                 const char** err) {
    if (!model_url || !*model_url) return fail(err, ERR_ARGUMENT, "URL is empty");
    if (!output_path || !*output_path) return fail(err, ERR_ARGUMENT, "output path is empty");
    const std::string url = model_url;
    const std::string out = output_path;
    if (!is_url(url))
        return fail(err, ERR_ARGUMENT, "unsupported URL '" + url + "': only http://, https:// and file:// are accepted");
    InterruptScope scope;

    const CurlApi* cu = nullptr;
    if (!starts_with(url, "file://")) {
        std::string curl_why;
        cu = curl_api(curl_why);
        if (!cu) return fail(err, ERR_NETWORK, curl_why);
    }

    const std::string dir = dir_of(out);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(err, ERR_IO, "output folder '" + dir + "' does not exist");
    remove_stale_parts(out);

    // The transfer goes to a temporary file beside the target, renamed only
    // once complete: a failed transfer never leaves a file at output_path.
    std::string tmp, tmp_why;
    FILE* f = platform::create_temp_file(out + kPartInfix, tmp, tmp_why);
    if (!f) return fail(err, ERR_IO, "cannot create a temporary file in '" + dir + "': " + tmp_why);
    platform::mark_in_use(f);  // see remove_stale_parts

    Transfer t;
    t.out = f;
    t.dir = dir;
    t.limits = &limits;
    const int32_t rc = cu ? curl_transfer(cu, url, t, err) : copy_file_url(url, t, err);
    if (t.printed) std::fputc('\n', stderr);

    // The temporary file is removed before it is closed (and its mark
    // dropped), so no other download takes it for an abandoned one meanwhile.
    // Where an open file cannot be removed, it is closed first.
    auto discard = [&]() {
        if (std::remove(tmp.c_str()) == 0) {
            std::fclose(f);
        } else {
            std::fclose(f);
            std::remove(tmp.c_str());
        }
    };
    if (rc != OK) {
        discard();
        return rc;
    }
    if (!(std::fflush(f) == 0 && platform::sync_file(f))) {
        const int write_errno = errno;
        discard();
        return fail(err, ERR_IO, "writing '" + tmp + "' failed: " + std::strerror(write_errno));
    }
    if (std::fclose(f) != 0) {
        const int write_errno = errno;
        std::remove(tmp.c_str());
        return fail(err, ERR_IO, "writing '" + tmp + "' failed: " + std::strerror(write_errno));
    }
    std::string move_why;
    if (!platform::replace_file(tmp, out, move_why)) {
        std::remove(tmp.c_str());
        return fail(err, ERR_IO, "cannot move the download to '" + out + "': " + move_why);
    }
    return OK;
}

// A local path as it is, a URL as a file in the per-user cache, downloaded
// the first time.
int32_t resolve(const char* model_url, const Limits& limits, char** path_out, const char** err) {
    if (!path_out) return fail(err, ERR_ARGUMENT, "path_out is NULL");
    *path_out = nullptr;
    if (!model_url || !*model_url) return fail(err, ERR_ARGUMENT, "model reference is empty");
    const std::string ref = model_url;

    if (!is_url(ref)) {
        struct stat st;
        if (::stat(ref.c_str(), &st) != 0)
            return fail(err, ERR_IO, "'" + ref + "' is neither an existing file nor an http://, https:// or file:// URL");
        if (!S_ISREG(st.st_mode)) return fail(err, ERR_IO, "'" + ref + "' is not a regular file");
        std::string why;
        const std::string abs = platform::absolute_path(ref, why);
        if (abs.empty()) return fail(err, ERR_IO, "cannot resolve '" + ref + "': " + why);
        return hand_out_string(abs, path_out, err);
    }

    const std::string dir = cache_dir();
    if (dir.empty())
        return fail(err, ERR_IO, "no cache folder: set TORMAVEN_CACHE_DIR, XDG_CACHE_HOME or HOME");
    std::string why;
    if (!make_dirs(dir, why)) return fail(err, ERR_IO, why);
    const std::string path = dir + "/" + url_hash(ref) + "-" + safe_basename(ref);
    if (file_size(path) <= 0) {
        int32_t rc = download(ref.c_str(), path.c_str(), limits, err);
        if (rc != OK) return rc;
    }
    return hand_out_string(path, path_out, err);
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_download_model(const char* model_url, const char* output_path,
                                            bool show_progress, const char** err) {
    TM_GUARD_BEGIN
    Limits limits;
    limits.print_progress = show_progress;
    return download(model_url, output_path, limits, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_download_model_with(const char* model_url, const char* output_path,
                                                 const tormaven_download_options* options,
                                                 const char** err) {
    TM_GUARD_BEGIN
    Limits limits;
    std::string why;
    if (!options_to_limits(options, limits, why)) return fail(err, ERR_ARGUMENT, why);
    return download(model_url, output_path, limits, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_resolve_model(const char* model_url, char** path_out, const char** err) {
    TM_GUARD_BEGIN
    Limits limits;
    limits.print_progress = platform::stderr_is_terminal();
    return resolve(model_url, limits, path_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_resolve_model_with(const char* model_url,
                                                const tormaven_download_options* options,
                                                char** path_out, const char** err) {
    TM_GUARD_BEGIN
    if (path_out) *path_out = nullptr;
    Limits limits;
    std::string why;
    if (!options_to_limits(options, limits, why)) return fail(err, ERR_ARGUMENT, why);
    return resolve(model_url, limits, path_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
