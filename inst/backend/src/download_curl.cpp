// Downloads over http and https through libcurl.
//
// libcurl is not linked: it pulls in about 30 more shared libraries (TLS,
// Kerberos, LDAP, ...) that would be mapped on every load of the backend.
// It is opened with dlopen on the first download instead, and the few
// functions used here are looked up into a table. <curl/curl.h> is still
// included, so the table's types are libcurl's own declarations.
#include "download.hpp"
#include "platform.hpp"

#include <curl/curl.h>

#include "sha256/sha256.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tmb {

// The libcurl functions used by the downloads: X(member, libcurl function).
#define TMB_CURL_FUNCTIONS(X)          \
    X(global_init, curl_global_init)   \
    X(easy_init, curl_easy_init)       \
    X(easy_setopt, curl_easy_setopt)   \
    X(easy_perform, curl_easy_perform) \
    X(easy_getinfo, curl_easy_getinfo) \
    X(easy_cleanup, curl_easy_cleanup) \
    X(easy_strerror, curl_easy_strerror)     \
    X(slist_append, curl_slist_append)       \
    X(slist_free_all, curl_slist_free_all)   \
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

namespace {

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

}  // namespace

const CurlApi* curl_api(std::string& why) {
    std::call_once(g_curl_once, load_curl_once);
    if (!g_curl_failure.empty()) {
        why = g_curl_failure;
        return nullptr;
    }
    return &g_curl;
}

namespace {

std::string lower_case(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct CurlWrite {
    Transfer* t;
    CURL* curl;
    const CurlApi* cu;
    bool started = false;
    // The last response's Content-Length (-1: none), and whether its body
    // comes in chunks (which carry their own lengths).
    int64_t length = -1;
    bool chunked = false;
};

bool header_is(const std::string& line, const char* name) {
    const size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Each header line of each response (a redirect's too): the announced
// length is read here, as libcurl is told to ignore it (see curl_transfer).
size_t header_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* w = static_cast<CurlWrite*>(user);
    const size_t n = size * nmemb;
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        w->length = -1;
        w->chunked = false;
    } else if (header_is(line, "content-length")) {
        const char* p = line.c_str() + std::strlen("content-length:");
        while (*p == ' ' || *p == '\t') p++;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(p, &end, 10);
        if (end != p) w->length = static_cast<int64_t>(std::min<unsigned long long>(v, INT64_MAX));
    } else if (header_is(line, "transfer-encoding")) {
        w->chunked = lower_case(line).find("chunked") != std::string::npos;
    }
    return n;
}

// Request headers for libcurl, released with the transfer.
struct HeaderList {
    const CurlApi* cu;
    curl_slist* list = nullptr;
    ~HeaderList() {
        if (list) cu->slist_free_all(list);
    }
};

// The first bytes of an answer: its status and announced size. A server
// asked for the rest of a file (a range) that sends the whole file instead
// starts it over.
bool start_answer(CurlWrite* w) {
    Transfer* t = w->t;
    w->cu->easy_getinfo(w->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // The size this answer announced (-1 when it has none), as the headers
    // said it (libcurl is told to ignore it, see curl_transfer).
    const int64_t len = w->length > 0 && !w->chunked ? w->length : -1;
    if (t->resume_from > 0 && t->status != 206) {
        if (!t->out || !platform::truncate_file(t->out)) {
            t->stop_reason = "cannot start the partial file over";
            return false;
        }
        t->written = 0;
        t->resume_from = 0;
        t->restarted = true;
        if (t->digest) sha256_init(t->digest);
    }
    if (len > 0) t->total = t->resume_from + static_cast<uint64_t>(len);
    return t->check_total();
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
    auto* w = static_cast<CurlWrite*>(user);
    Transfer* t = w->t;
    const size_t n = size * nmemb;
    if (!w->started) {
        w->started = true;
        if (!start_answer(w)) return 0;
    }
    if (!t->accept(n)) return 0;  // 0 bytes taken: libcurl fails with a write error
    if (t->body) {
        t->body->append(data, n);
        return n;
    }
    if (t->digest) sha256_update(t->digest, reinterpret_cast<const unsigned char*>(data), n);
    return std::fwrite(data, 1, n, t->out);
}

}  // namespace

// An http(s) transfer through libcurl's multi interface, so that a stop
// request is seen within a tenth of a second even while no data arrives.
int32_t curl_transfer(const CurlApi* cu, const std::string& url, Transfer& t, const char** err) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* curl = cu->easy_init();
    if (!curl) return fail(err, ERR_NETWORK, "curl_easy_init failed");
    CurlWrite w{&t, curl, cu};
    // libcurl reads a body only as far as its Content-Length: bytes beyond
    // it, a server that sends more than it announced, would go unseen. So
    // the length is taken from the headers here and the body read to the
    // end of the response (the connection is asked to close after it), and
    // the transfer fails when the two differ (Transfer::accept, and
    // check_length for a body cut short).
    HeaderList headers{cu};
    std::vector<std::string> wanted{"Connection: close"};
    if (t.headers) wanted.insert(wanted.end(), t.headers->begin(), t.headers->end());
    for (const std::string& h : wanted) {
        curl_slist* more = cu->slist_append(headers.list, h.c_str());
        if (!more) {
            cu->easy_cleanup(curl);
            return fail(err, ERR_MEMORY, "out of memory");
        }
        headers.list = more;
    }
    const std::string range = t.resume_from > 0 ? std::to_string(t.resume_from) + "-" : std::string();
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
    TMB_SET(CURLOPT_FAILONERROR, t.accept_errors ? 0L : 1L);
    if (headers.list) TMB_SET(CURLOPT_HTTPHEADER, headers.list);
    if (!range.empty()) TMB_SET(CURLOPT_RANGE, range.c_str());
    if (!t.basic_user.empty()) {
        TMB_SET(CURLOPT_USERNAME, t.basic_user.c_str());
        TMB_SET(CURLOPT_PASSWORD, t.basic_password.c_str());
    }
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
    TMB_SET(CURLOPT_HEADERFUNCTION, &header_cb);
    TMB_SET(CURLOPT_HEADERDATA, static_cast<void*>(&w));
    TMB_SET(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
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
    if (status != 0) t.status = status;
    cu->multi_cleanup(multi);
    cu->easy_cleanup(curl);

    if (t.interrupted) return interrupted(err);
    std::string msg = "download of '" + masked_url(url) + "' failed: ";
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

}  // namespace tmb
