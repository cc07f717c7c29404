// Downloading model files (libcurl) and resolving a model reference to a
// local path, with a per-user cache for URLs.
//
// The transfer itself is download_transfer.cpp (limits, file:// copies) and
// download_curl.cpp (http and https through libcurl); see download.hpp.
#include "download.hpp"
#include "platform.hpp"

#include "sha256/sha256.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace tmb;

namespace {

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

// Temporary files of a download are named TARGET.part-XXXXXX (six random
// characters). The one being written is marked in use (an advisory lock)
// for the life of the transfer; the mark goes with the process, so a file
// that nobody marks and that has not changed for a minute was left by a
// process that died, and is removed before a new download of the same
// target starts.
constexpr const char* kPartInfix = ".part-";
// The partial file of a resumable download: llama.cpp's name for it, so
// either can continue what the other began.
constexpr const char* kResumableSuffix = ".downloadInProgress";

void remove_stale_parts(const std::string& out) {
    const std::string dir = dir_of(out);
    const size_t slash = out.find_last_of(platform::path_separators());
    const std::string prefix = out.substr(slash == std::string::npos ? 0 : slash + 1) + kPartInfix;
    for (const std::string& name : platform::list_folder(dir)) {
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        platform::remove_if_abandoned(dir + "/" + name, 60);
    }
}

bool is_folder(const std::string& path) {
    platform::FileKind kind;
    uint64_t size = 0;
    return platform::file_status(path, kind, size) && kind == platform::FileKind::folder;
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


// The temporary file of a download: a new one with a unique name, marked
// in use (see remove_stale_parts), or for a resumable download the fixed
// TARGET.downloadInProgress, opened where an earlier attempt left it (have:
// its bytes) and locked against a second writer.
FILE* open_temporary(const std::string& out, bool resumable, std::string& tmp, uint64_t& have,
                     std::string& why) {
    have = 0;
    if (resumable) {
        tmp = out + kResumableSuffix;
        FILE* f = platform::open_part_file(tmp, have, why);
        if (!f && why == "in use") why = "'" + tmp + "' is being written by another download";
        return f;
    }
    FILE* f = platform::create_temp_file(out + kPartInfix, tmp, why);
    if (f) platform::mark_in_use(f);
    return f;
}

// Feeds the first n bytes of f into digest (a partial file being
// continued), then puts f's position at its end. False when reading fails
// or a stop is requested.
bool digest_file_start(FILE* f, uint64_t n, sha256_t& digest, bool& stopped) {
    stopped = false;
    if (std::fseek(f, 0, SEEK_SET) != 0) return false;
    std::vector<unsigned char> buf(1u << 20);
    while (n > 0) {
        if (interrupt_requested()) {
            stopped = true;
            return false;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), n));
        if (std::fread(buf.data(), 1, want, f) != want) return false;
        sha256_update(&digest, buf.data(), want);
        n -= want;
    }
    return std::fseek(f, 0, SEEK_END) == 0;
}

std::string hex_digest(sha256_t digest) {
    unsigned char bytes[SHA256_DIGEST_SIZE];
    sha256_final(&digest, bytes);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

bool same_digest(const sha256_t& digest, const std::string& expected) {
    std::string want = expected;
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return hex_digest(digest) == want;
}

}  // namespace

namespace tmb {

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
    if (!is_folder(path)) {
        why = "'" + path + "' is not a folder";
        return false;
    }
    return true;
}


std::string model_cache_dir() {
    const std::string configured = platform::environment("TORMAVEN_CACHE_DIR");
    if (!configured.empty()) return configured;
    const std::string root = platform::user_cache_root();
    return root.empty() ? root : root + "/tormaven";
}

std::string masked_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t host = scheme + 3;
    const size_t end = url.find_first_of("/?#", host);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + "***@" + url.substr(at + 1);
}

int32_t download(const std::string& url, const std::string& out, const Source& source,
                 const Limits& limits, const char** err) {
    if (url.empty()) return fail(err, ERR_ARGUMENT, "URL is empty");
    if (out.empty()) return fail(err, ERR_ARGUMENT, "output path is empty");
    if (!is_url(url))
        return fail(err, ERR_ARGUMENT, "unsupported URL '" + masked_url(url) + "': only http://, https:// and file:// are accepted");
    InterruptScope scope;

    const CurlApi* cu = nullptr;
    if (!starts_with(url, "file://")) {
        std::string curl_why;
        cu = curl_api(curl_why);
        if (!cu) return fail(err, ERR_NETWORK, curl_why);
    }

    const std::string dir = dir_of(out);
    if (!is_folder(dir))
        return fail(err, ERR_IO, "output folder '" + dir + "' does not exist");
    remove_stale_parts(out);

    // The transfer goes to a temporary file beside the target, renamed only
    // once complete: a failed transfer never leaves a file at output_path.
    std::string tmp, tmp_why;
    uint64_t have = 0;
    const bool resumable = source.resumable && cu;
    FILE* f = open_temporary(out, resumable, tmp, have, tmp_why);
    if (!f) return fail(err, ERR_IO, "cannot create a temporary file in '" + dir + "': " + tmp_why);

    Transfer t;
    t.out = f;
    t.dir = dir;
    t.limits = &limits;
    t.headers = &source.headers;
    sha256_t digest;
    sha256_init(&digest);
    if (!source.sha256.empty()) t.digest = &digest;
    int32_t rc = OK;
    bool whole = false;  // the partial file is already the whole file
    if (have > 0) {
        bool stopped = false;
        if (t.digest && !digest_file_start(f, have, digest, stopped)) {
            std::fclose(f);
            if (stopped) return interrupted(err);
            return fail(err, ERR_IO, "reading '" + tmp + "' failed");
        }
        whole = t.digest && same_digest(digest, source.sha256);
        t.resume_from = have;
        t.written = have;
    }
    if (!whole) {
        rc = cu ? curl_transfer(cu, url, t, err) : copy_file_url(url, t, err);
        // A server that cannot give the rest of the partial file (416: it is
        // as long as the file or longer) sends the whole file again, once.
        if (rc != OK && t.resume_from > 0 && t.status == 416 && !t.interrupted &&
            platform::truncate_file(f)) {
            sha256_init(&digest);
            t.resume_from = t.written = t.total = 0;
            t.status = 0;
            rc = curl_transfer(cu, url, t, err);
        }
        if (rc == OK) rc = check_length(url, t, err);
    }
    if (t.printed) std::fputc('\n', stderr);

    // The temporary file is removed before it is closed (and its mark
    // dropped), so no other download takes it for an abandoned one meanwhile.
    // Where an open file cannot be removed, it is closed first.
    auto discard = [&]() {
        if (platform::remove_file(tmp)) {
            std::fclose(f);
        } else {
            std::fclose(f);
            platform::remove_file(tmp);
        }
    };
    if (rc != OK) {
        // A resumable transfer cut short by the connection or a stop request
        // keeps what arrived, for the next attempt; one that broke a limit
        // does not.
        if (resumable && (t.interrupted || t.stop_reason.empty())) {
            std::fclose(f);
            return rc;
        }
        discard();
        return rc;
    }
    if (t.digest && !whole && !same_digest(digest, source.sha256)) {
        discard();
        return fail(err, ERR_IO, "the download of '" + masked_url(url) + "' is damaged: its SHA-256 is " +
                                     hex_digest(digest) + ", the source says " + source.sha256 +
                                     " (the file was discarded)");
    }
    if (!(std::fflush(f) == 0 && platform::sync_file(f))) {
        const int write_errno = errno;
        discard();
        return fail(err, ERR_IO, "writing '" + tmp + "' failed: " + std::strerror(write_errno));
    }
    if (std::fclose(f) != 0) {
        const int write_errno = errno;
        platform::remove_file(tmp);
        return fail(err, ERR_IO, "writing '" + tmp + "' failed: " + std::strerror(write_errno));
    }
    // Every source ends here: a file that is not what it claims is never kept.
    const int32_t checked = check_finished(url, tmp, err);
    if (checked != OK) {
        platform::remove_file(tmp);
        return checked;
    }
    std::string move_why;
    if (!platform::replace_file(tmp, out, move_why)) {
        platform::remove_file(tmp);
        return fail(err, ERR_IO, "cannot move the download to '" + out + "': " + move_why);
    }
    return OK;
}

}  // namespace tmb

namespace tmb {

int32_t resolve_reference(const std::string& ref, const Limits& limits, bool offline,
                          std::string& path, const char** err) {
    if (ref.empty()) return fail(err, ERR_ARGUMENT, "model reference is empty");
    if (!is_url(ref)) {
        platform::FileKind kind;
        uint64_t size = 0;
        if (!platform::file_status(ref, kind, size))
            return fail(err, ERR_IO, "'" + ref + "' is neither an existing file nor an http://, https:// or file:// URL");
        if (kind != platform::FileKind::regular) return fail(err, ERR_IO, "'" + ref + "' is not a regular file");
        std::string why;
        path = platform::absolute_path(ref, why);
        if (path.empty()) return fail(err, ERR_IO, "cannot resolve '" + ref + "': " + why);
        return OK;
    }

    const std::string dir = model_cache_dir();
    if (dir.empty())
        return fail(err, ERR_IO, std::string("no cache folder: set TORMAVEN_CACHE_DIR or ") +
                                     platform::user_cache_variables());
    std::string why;
    if (!make_dirs(dir, why)) return fail(err, ERR_IO, why);
    path = dir + "/" + url_hash(ref) + "-" + safe_basename(ref);
    // A cached file is checked before it is handed out: one damaged since,
    // or kept by an older version that did not check downloads, is fetched
    // again (and checked as every download is).
    if (std::string unused; !whole_gguf_file(path, unused)) {
        if (offline)
            return fail(err, ERR_IO, "'" + masked_url(ref) + "' is not in the model cache (offline: nothing is downloaded)");
        platform::remove_file(path);
        int32_t rc = download(ref, path, Source(), limits, err);
        if (rc != OK) return rc;
    }
    return OK;
}

}  // namespace tmb

namespace {

// A local path as it is, a URL as a file in the per-user cache, downloaded
// the first time.
int32_t resolve(const char* model_url, const Limits& limits, char** path_out, const char** err) {
    if (!path_out) return fail(err, ERR_ARGUMENT, "path_out is NULL");
    *path_out = nullptr;
    std::string path;
    const int32_t rc = resolve_reference(model_url ? model_url : "", limits, false, path, err);
    return rc != OK ? rc : hand_out_string(path, path_out, err);
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_download_model(const char* model_url, const char* output_path,
                                            bool show_progress, const char** err) {
    TM_GUARD_BEGIN
    Limits limits;
    limits.print_progress = show_progress;
    return download(model_url ? model_url : "", output_path ? output_path : "", Source(), limits, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_download_model_with(const char* model_url, const char* output_path,
                                                 const tormaven_download_options* options,
                                                 const char** err) {
    TM_GUARD_BEGIN
    Limits limits;
    std::string why;
    if (!options_to_limits(options, limits, why)) return fail(err, ERR_ARGUMENT, why);
    return download(model_url ? model_url : "", output_path ? output_path : "", Source(), limits, err);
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
