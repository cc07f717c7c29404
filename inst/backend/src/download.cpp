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

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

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
    X(easy_strerror, curl_easy_strerror)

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

struct Transfer {
    FILE* out = nullptr;
    bool show_progress = false;
    std::chrono::steady_clock::time_point last_report{};
    bool reported = false;
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return std::fwrite(data, size, nmemb, t->out) * size;
}

int progress_cb(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->show_progress) return 0;
    auto tp = std::chrono::steady_clock::now();
    const bool finished = total > 0 && now >= total;
    if (t->reported && !finished && tp - t->last_report < std::chrono::milliseconds(250)) return 0;
    t->last_report = tp;
    t->reported = true;
    if (total > 0)
        std::fprintf(stderr, "\rdownloading: %.1f / %.1f MiB (%3.0f%%)", now / 1048576.0,
                     total / 1048576.0, 100.0 * static_cast<double>(now) / static_cast<double>(total));
    else
        std::fprintf(stderr, "\rdownloading: %.1f MiB", now / 1048576.0);
    std::fflush(stderr);
    return 0;
}

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p
bool make_dirs(const std::string& path, std::string& why) {
    if (path.empty()) return true;
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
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

extern "C" {

tormaven_error_code tormaven_download_model(const char* model_url, const char* output_path,
                                            bool show_progress, const char** err) {
    TM_GUARD_BEGIN
    if (!model_url || !*model_url) return fail(err, ERR_ARGUMENT, "URL is empty");
    if (!output_path || !*output_path) return fail(err, ERR_ARGUMENT, "output path is empty");
    const std::string url = model_url;
    const std::string out = output_path;
    if (!is_url(url))
        return fail(err, ERR_ARGUMENT, "unsupported URL '" + url + "': only http://, https:// and file:// are accepted");

    std::string curl_why;
    const CurlApi* cu = curl_api(curl_why);
    if (!cu) return fail(err, ERR_NETWORK, curl_why);

    const std::string dir = dir_of(out);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(err, ERR_IO, "output folder '" + dir + "' does not exist");

    // The transfer goes to a temporary file beside the target, renamed only
    // once complete: a failed transfer never leaves a file at output_path.
    std::string tmp, tmp_why;
    FILE* f = platform::create_temp_file(out + ".part-", tmp, tmp_why);
    if (!f) return fail(err, ERR_IO, "cannot create a temporary file in '" + dir + "': " + tmp_why);

    Transfer t;
    t.out = f;
    t.show_progress = show_progress;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* curl = cu->easy_init();
    if (!curl) {
        std::fclose(f);
        std::remove(tmp.c_str());
        return fail(err, ERR_NETWORK, "curl_easy_init failed");
    }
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
    TMB_SET(CURLOPT_PROTOCOLS_STR, "http,https,file");
    TMB_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    TMB_SET(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FILE));
    TMB_SET(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    TMB_SET(CURLOPT_FOLLOWLOCATION, 1L);
    TMB_SET(CURLOPT_MAXREDIRS, 10L);
    TMB_SET(CURLOPT_FAILONERROR, 1L);
    TMB_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    TMB_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    TMB_SET(CURLOPT_CONNECTTIMEOUT, 30L);
    // Give up on a transfer that moves less than 1 byte/s for 60 s.
    TMB_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    TMB_SET(CURLOPT_LOW_SPEED_TIME, 60L);
    TMB_SET(CURLOPT_USERAGENT, "tormaven-backend");
    TMB_SET(CURLOPT_NOSIGNAL, 1L);
    TMB_SET(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
    TMB_SET(CURLOPT_WRITEFUNCTION, &write_cb);
    TMB_SET(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    TMB_SET(CURLOPT_NOPROGRESS, show_progress ? 0L : 1L);
    TMB_SET(CURLOPT_XFERINFOFUNCTION, &progress_cb);
    TMB_SET(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
#undef TMB_SET
    if (opt_rc != CURLE_OK) {
        cu->easy_cleanup(curl);
        std::fclose(f);
        std::remove(tmp.c_str());
        return fail(err, ERR_NETWORK, std::string("libcurl refused ") + opt_name + ": " + cu->easy_strerror(opt_rc));
    }

    CURLcode rc = cu->easy_perform(curl);
    long status = 0;
    cu->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    cu->easy_cleanup(curl);
    if (show_progress && t.reported) std::fputc('\n', stderr);

    bool write_ok = std::fflush(f) == 0 && platform::sync_file(f);
    write_ok = (std::fclose(f) == 0) && write_ok;
    if (rc != CURLE_OK) {
        std::remove(tmp.c_str());
        std::string msg = "download of '" + url + "' failed: ";
        if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400)
            msg += "HTTP status " + std::to_string(status);
        else
            msg += errbuf[0] ? std::string(errbuf) : std::string(cu->easy_strerror(rc));
        return fail(err, ERR_NETWORK, msg);
    }
    if (!write_ok) {
        std::remove(tmp.c_str());
        return fail(err, ERR_IO, "writing '" + tmp + "' failed: " + std::strerror(errno));
    }
    std::string move_why;
    if (!platform::replace_file(tmp, out, move_why)) {
        std::remove(tmp.c_str());
        return fail(err, ERR_IO, "cannot move the download to '" + out + "': " + move_why);
    }
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_resolve_model(const char* model_url, char** path_out, const char** err) {
    TM_GUARD_BEGIN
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
        int32_t rc = tormaven_download_model(ref.c_str(), path.c_str(), platform::stderr_is_terminal(), err);
        if (rc != OK) return rc;
    }
    return hand_out_string(path, path_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
