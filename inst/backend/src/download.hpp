// The pieces of a download shared by its files: download.cpp (the public
// functions, the temporary file and the per-user cache),
// download_transfer.cpp (the limits of a transfer and file:// copies),
// download_curl.cpp (libcurl, opened at run time, for http and https),
// download_hub.cpp (model references on a Hugging Face hub, through
// llama.cpp's own code in hf/) and download_check.cpp (what a finished
// download and a cached file must be).
#pragma once

#include "common.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct sha256_t;

namespace tmb {

// The limits of one transfer, with the defaults filled in. The default
// deadline is a whole day: a model of 80 GB still arrives at 1 MB/s, and a
// server that keeps a connection alive by sending a trickle cannot hold it
// for ever.
struct Limits {
    uint64_t max_bytes = 0;                // 0: none of the caller's own
    long timeout_ms = 24L * 3600 * 1000;   // the whole transfer; 0: none
    long low_speed_bytes = 1024;           // give up below this many bytes/s ...
    long low_speed_seconds = 60;           // ... on average over this long
    int (*progress)(void*, uint64_t, uint64_t) = nullptr;
    void* progress_data = nullptr;
    bool print_progress = false;           // the plain functions' stderr line
};

// The caller's download options over the defaults; false with why when an
// option is not a number or negative.
bool options_to_limits(const tormaven_download_options* o, Limits& l, std::string& why);

// What a download asks of its source besides the URL.
struct Source {
    // Extra request headers ("Name: value"). They may carry a secret (an
    // access token), so they never appear in a message; libcurl sends them
    // to the URL's own host only, not to a host a redirect leads to.
    std::vector<std::string> headers;
    // Keep the partial file (TARGET.downloadInProgress, llama.cpp's name)
    // when the transfer fails or is stopped, and continue it the next time
    // (an HTTP range request) instead of starting over.
    bool resumable = false;
    // The content's SHA-256 (64 hex digits); a file that does not match is
    // discarded, never kept at the target.
    std::string sha256;
};

// Downloads url into out: into a temporary file beside the target, renamed
// onto out only once complete, so a failed or stopped transfer never leaves
// a file at out. OK or a failure through err.
int32_t download(const std::string& url, const std::string& out, const Source& source,
                 const Limits& limits, const char** err);

// url with any user name and password replaced by ***, for messages.
std::string masked_url(const std::string& url);

// A local path as its absolute path; a URL as a file in the model cache,
// downloaded the first time (offline: only a file already there serves).
// OK with path set, or a failure through err.
int32_t resolve_reference(const std::string& ref, const Limits& limits, bool offline,
                          std::string& path, const char** err);

// mkdir -p; false with why when a folder cannot be made.
bool make_dirs(const std::string& path, std::string& why);

// The package's model cache: TORMAVEN_CACHE_DIR, else the folder tormaven
// in the user's cache folder; empty when neither is known.
std::string model_cache_dir();

// One transfer into the temporary file: counts what arrives, enforces the
// size limits, reports progress and asks whether to stop.
struct Transfer {
    FILE* out = nullptr;
    std::string* body = nullptr;       // or the whole answer in memory (a document)
    std::string dir;                   // the target's folder (free space)
    const Limits* limits = nullptr;
    const std::vector<std::string>* headers = nullptr;  // extra request headers
    uint64_t resume_from = 0;          // bytes already in out: ask for the rest
    sha256_t* digest = nullptr;        // fed with every byte written, when set
    bool restarted = false;            // the server sent the whole file instead of the rest
    long status = 0;                   // the HTTP status of the answer
    bool accept_errors = false;        // a status of 400 or more is an answer, not a failure
    std::string basic_user, basic_password;  // HTTP basic authentication, if any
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
    bool accept(uint64_t n);
    // Announced size known: refuse at once when it is over max_bytes or
    // cannot fit on the disk.
    bool check_total();
    // Between steps of the transfer: a stop request from the caller, and
    // progress every 100 ms (and at the end, final = true). False: stop.
    bool tick(bool final);
    bool past_deadline() const;
};

// Copies the regular file a file:// URL names through t. OK or a failure
// through err.
int32_t copy_file_url(const std::string& url, Transfer& t, const char** err);

// Whether a transfer that reported success brought every byte its source
// announced (the body is read to the end of the response, so a connection
// closed early looks like success). OK, or a network failure that leaves a
// resumable download's partial file for the next attempt.
int32_t check_length(const std::string& url, const Transfer& t, const char** err);

// What every finished transfer passes before its file is kept, whatever its
// source: the file is a whole GGUF model file (not an HTML page, a JSON
// error, a Git LFS pointer, a file cut short). OK, or a failure naming what
// the file looked like (download_check.cpp).
int32_t check_finished(const std::string& url, const std::string& file, const char** err);

// False with the reason when the file at path is not a whole GGUF model
// file: what a file in the model cache is checked for before it is handed
// out.
bool whole_gguf_file(const std::string& path, std::string& why);

// libcurl's functions, looked up when the first http(s) download starts.
struct CurlApi;

// Loads and initialises libcurl on first use. Returns the table, or nullptr
// with the reason in `why`. A failure is remembered: later calls report the
// same reason without trying again.
const CurlApi* curl_api(std::string& why);

// An http(s) transfer of url through t. OK or a failure through err.
// With t.resume_from > 0 it asks for the bytes after those; a server that
// answers with the whole file instead restarts out from its first byte
// (t.restarted).
int32_t curl_transfer(const CurlApi* cu, const std::string& url, Transfer& t, const char** err);

}  // namespace tmb
