// What llama.cpp's Hugging Face code (download.cpp and hf-cache.cpp, as the
// backend compiles them) gets from the backend instead of from llama.cpp's
// common library: the few helpers it calls, its log, and HTTP GETs.
//
// The helpers of common.cpp, log.cpp and build-info.cpp are renamed for
// these two files (this header is included first in each, by the build), so
// the backend never defines a symbol of llama.cpp's common library: it may
// also link that library's own files without a clash.
#pragma once

#define common_get_model_endpoint tmb_hf_model_endpoint
#define string_format tmb_hf_string_format
#define string_replace_all tmb_hf_string_replace_all
#define fs_get_cache_file tmb_hf_cache_file
#define llama_build_info tmb_hf_build_info
#define common_log_main tmb_hf_log_main
#define common_log_add tmb_hf_log_add
#define common_log_get_verbosity_thold tmb_hf_log_threshold

#include <filesystem>
#include <string>
#include <vector>

// The cache folder of the hub's files, read again on every call (llama.cpp
// reads it once per process): LLAMA_CACHE, HF_HUB_CACHE,
// HUGGINGFACE_HUB_CACHE or HF_HOME/hub when set, as llama.cpp and the
// hub's own tools read them, else the folder hub in the package's model
// cache. hf-cache.cpp's get_cache_directory() answers with it (hf/hf.cmake).
std::filesystem::path tmb_hf_cache_directory();

namespace tmb {
namespace hf {

// One GET of a document (the API's JSON answers): redirects followed, TLS
// verified, at most 64 MiB, interruptible like every transfer.
struct HttpRequest {
    std::string url;
    std::string user, password;        // basic authentication from the URL, if any
    std::vector<std::string> headers;  // "Name: value"
};
struct HttpReply {
    int status = 0;
    std::string body;
    bool interrupted = false;
    std::string error;  // why no answer came (set when http_get is false)
};
// False when no answer came (a refused connection, an interrupt, ...);
// an answer with any status is true.
bool http_get(const HttpRequest& request, HttpReply& reply);

// What llama.cpp's code logged (errors and warnings) and the answers to
// its requests that were not 200, on this thread since the last
// start_capture(): the reasons a reference could not be resolved.
struct Capture {
    std::vector<std::string> lines;
    std::vector<int> refused;  // HTTP statuses of 400 and more
    bool interrupted = false;
};
void start_capture();
Capture take_capture();

}  // namespace hf
}  // namespace tmb
