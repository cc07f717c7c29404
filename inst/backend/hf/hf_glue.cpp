// The helpers llama.cpp's Hugging Face code (download.cpp, hf-cache.cpp)
// takes from llama.cpp's common library, and its HTTP GETs, as the backend
// provides them (under the names hf_glue.hpp gives them).
#include "hf_glue.hpp"

#include "common.h"
#include "log.h"

#include "download.hpp"
#include "platform.hpp"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local tmb::hf::Capture t_capture;

}  // namespace

// llama.cpp's common_get_model_endpoint(): MODEL_ENDPOINT, else HF_ENDPOINT,
// else the public hub; always ending in a slash.
std::string common_get_model_endpoint() {
    std::string endpoint = tmb::platform::environment("MODEL_ENDPOINT");
    if (endpoint.empty()) endpoint = tmb::platform::environment("HF_ENDPOINT");
    if (endpoint.empty()) return "https://huggingface.co/";
    if (endpoint.back() != '/') endpoint += '/';
    return endpoint;
}

std::string string_format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

void string_replace_all(std::string& s, const std::string& search, const std::string& replace) {
    if (search.empty()) return;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = s.find(search, from)) != std::string::npos; from = at + search.size())
        out.append(s, from, at - from).append(replace);
    out.append(s, from, std::string::npos);
    s.swap(out);
}

// Only the Docker route asks for it, which the backend never takes.
std::string fs_get_cache_file(const std::string& name) {
    return tmb_hf_cache_directory().string() + "/" + name;
}

const char* llama_build_info() { return "tormaven"; }

// The log: errors, warnings and information (the files a repository has,
// when none fits) are kept for the failure message; nothing is printed.
struct common_log* common_log_main() { return nullptr; }

int common_log_get_verbosity_thold() { return LOG_LEVEL_INFO; }

void common_log_add(struct common_log*, enum ggml_log_level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && t_capture.lines.size() < 64) t_capture.lines.push_back(line);
}

std::filesystem::path tmb_hf_cache_directory() {
    namespace fs = std::filesystem;
    using tmb::platform::environment;
    for (const char* name : {"LLAMA_CACHE", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"}) {
        const std::string v = environment(name);
        if (!v.empty()) return fs::u8path(v);
    }
    const std::string home = environment("HF_HOME");
    if (!home.empty()) return fs::u8path(home) / "hub";
    const std::string own = tmb::model_cache_dir();
    if (own.empty()) throw std::runtime_error("no cache folder: set TORMAVEN_CACHE_DIR or HF_HUB_CACHE");
    return fs::u8path(own) / "hub";
}

namespace tmb {
namespace hf {

void start_capture() { t_capture = Capture(); }

Capture take_capture() {
    Capture c;
    std::swap(c, t_capture);
    return c;
}

bool http_get(const HttpRequest& request, HttpReply& reply) {
    std::string why;
    const CurlApi* cu = curl_api(why);
    if (!cu) {
        reply.error = why;
        t_capture.lines.push_back(why);
        return false;
    }
    // A document: at most 64 MiB, one minute in all.
    Limits limits;
    limits.max_bytes = 64ull << 20;
    limits.timeout_ms = 60L * 1000;
    std::vector<std::string> headers = request.headers;
    Transfer t;
    t.body = &reply.body;
    t.limits = &limits;
    t.headers = &headers;
    t.accept_errors = true;
    t.basic_user = request.user;
    t.basic_password = request.password;
    const char* err = nullptr;
    const int32_t rc = curl_transfer(cu, request.url, t, &err);
    reply.status = static_cast<int>(t.status);
    if (rc != OK) {
        reply.interrupted = t.interrupted;
        if (t.interrupted) t_capture.interrupted = true;
        reply.error = err ? err : "request failed";
        return false;
    }
    if (reply.status >= 400) t_capture.refused.push_back(reply.status);
    return true;
}

}  // namespace hf
}  // namespace tmb
