// Model references on a Hugging Face hub: "hf:owner/repo[:QUANT]",
// "hf:owner/repo/path/file.gguf", and the same after "hf.co/" or
// "huggingface.co/" (the form other tools print).
//
// Which file a reference names is llama.cpp's own decision, made by its
// common/download.cpp and common/hf-cache.cpp compiled into the backend
// (hf/hf.cmake): the hub's API lists the repository's files at its current
// commit, the quantisation picks the file as llama.cpp's -hf option does
// (Q4_K_M, then Q8_0, then the first model file when none is named), a file
// split in parts brings all its parts, and the files live in the hub's
// cache layout (blobs named by their SHA-256, a snapshot folder of links per
// commit), so a cache shared with llama.cpp or the hub's own tools serves
// both. The transfers themselves are the backend's own downloads: resumed
// where an earlier attempt stopped, checked against the SHA-256 the API
// lists, with the caller's limits, progress and interrupts.
#include "download.hpp"
#include "platform.hpp"

#include "common.h"
#include "download.h"
#include "hf_glue.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

using namespace tmb;

namespace {

struct HubRef {
    std::string repo;  // owner/name
    std::string tag;   // the quantisation asked for, or ""
    std::string file;  // a path in the repository, or ""
};

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The reference without its prefix, or "" when it is not a hub reference.
std::string hub_part(const std::string& ref) {
    for (const char* prefix : {"hf:", "hf.co/", "huggingface.co/", "https://hf.co/", "https://huggingface.co/"}) {
        // A URL of a file (".../resolve/...") is an ordinary download.
        if (starts_with(ref, prefix) && ref.find("/resolve/") == std::string::npos)
            return ref.substr(std::strlen(prefix));
    }
    return "";
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The hub's rule for a repository name (hf-cache.cpp refuses others):
// letters, digits and _, with single '.', '-' between them; one '/'.
bool valid_repo(const std::string& repo) {
    if (repo.empty() || repo.size() > 256) return false;
    int slashes = 0;
    bool after_special = true;
    for (char c : repo) {
        if (is_name_char(c)) {
            after_special = false;
        } else if (c == '/' || c == '.' || c == '-') {
            if (after_special) return false;
            slashes += c == '/';
            after_special = true;
        } else {
            return false;
        }
    }
    return !after_special && slashes == 1;
}

bool parse_hub_ref(const std::string& ref, const std::string& rest, HubRef& out, std::string& why) {
    const size_t first = rest.find('/');
    const size_t second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
    std::string repo = rest.substr(0, second);
    if (second != std::string::npos) {
        out.file = rest.substr(second + 1);
        if (out.file.empty() || out.file.back() == '/') {
            why = "'" + ref + "' names no file after the repository";
            return false;
        }
    } else if (const size_t colon = repo.find(':', first == std::string::npos ? 0 : first); colon != std::string::npos) {
        out.tag = repo.substr(colon + 1);
        repo = repo.substr(0, colon);
        bool ok = !out.tag.empty();
        for (char c : out.tag) ok = ok && is_name_char(c);
        if (!ok) {
            why = "'" + ref + "': the quantisation after ':' must be letters, digits and _ (such as Q4_K_M)";
            return false;
        }
    }
    if (!valid_repo(repo)) {
        why = "'" + ref + "' is not a hub reference of the form hf:owner/repo, hf:owner/repo:QUANT or "
              "hf:owner/repo/file.gguf";
        return false;
    }
    out.repo = repo;
    return true;
}

// A path from llama.cpp's code (std::filesystem's narrow form) as UTF-8.
std::string utf8_path(const std::string& native) {
#ifdef _WIN32
    return std::filesystem::path(native).u8string();
#else
    return native;
#endif
}

bool exists_with_data(const std::string& path) {
    platform::FileKind kind;
    uint64_t size = 0;
    return platform::file_status(path, kind, size) && kind == platform::FileKind::regular && size > 0;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of(platform::path_separators());
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_sha256(const std::string& oid) {
    if (oid.size() != 64) return false;
    for (char c : oid)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The total count of parts of a split file ("name-00001-of-00003.gguf"), 1
// for a whole file.
int split_count(const std::string& path) {
    const size_t of = path.rfind("-of-");
    if (of == std::string::npos || of < 6 || path.size() < of + 4 + 5 + 5) return 1;
    const std::string count = path.substr(of + 4, 5);
    for (char c : count)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 1;
    return std::atoi(count.c_str());
}

// token, wherever it appears in text, as ***.
std::string redact(std::string text, const std::string& token) {
    if (token.empty()) return text;
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), "***");
    return text;
}

// Why nothing could be picked: what llama.cpp's code reported, and what the
// hub's answers suggest.
std::string no_file_message(const std::string& ref, const HubRef& h, bool offline,
                            const hf::Capture& capture, const std::string& token) {
    std::string msg = "cannot resolve '" + ref + "': ";
    if (offline)
        msg += h.file.empty() ? "no model file of repository " + h.repo +
                                    (h.tag.empty() ? "" : " for " + h.tag) + " is in the cache (offline)"
                              : "'" + h.file + "' of " + h.repo + " is not in the cache (offline)";
    else if (!h.file.empty())
        msg += "the repository " + h.repo + " has no file '" + h.file + "'";
    else if (!h.tag.empty())
        msg += "the repository " + h.repo + " has no model file for " + h.tag;
    else
        msg += "the repository " + h.repo + " has no model file (.gguf)";
    bool denied = false, missing = false;
    for (int status : capture.refused) {
        denied = denied || status == 401 || status == 403;
        missing = missing || status == 404;
    }
    if (denied)
        msg += token.empty() ? "; the hub refused access: a gated or private repository needs an access token (HF_TOKEN)"
                             : "; the hub refused access with the token given (does it have access to this repository?)";
    else if (missing)
        msg += "; the hub does not know this repository (or it is private: set HF_TOKEN)";
    // llama.cpp's lines, the list of a repository's files on one line.
    std::string details;
    for (const std::string& line : capture.lines) {
        const size_t item = line.find_first_not_of(' ');
        if (item != std::string::npos && line.compare(item, 2, "- ") == 0)
            details += (details.empty() ? "" : details.back() == ':' ? " " : ", ") + line.substr(item + 2);
        else
            details += (details.empty() ? "" : "; ") + line;
    }
    if (!details.empty()) msg += " [" + details + "]";
    return redact(msg, token);
}

struct HubOptions {
    std::string token;
    bool offline = false;
};

int32_t resolve_hub(const std::string& ref, const HubRef& h, const Limits& limits,
                    const HubOptions& o, std::string& path, const char** err) {
    InterruptScope scope;
    common_params_model model;
    model.hf_repo = h.repo + (h.tag.empty() ? "" : ":" + h.tag);
    model.hf_file = h.file;
    common_download_opts opts;
    opts.bearer_token = o.token;
    opts.offline = o.offline;
    hf::start_capture();
    common_download_hf_plan plan;
    try {
        plan = common_download_get_hf_plan(model, opts);
    } catch (const std::exception& e) {
        hf::take_capture();
        return fail(err, ERR_NETWORK, redact("cannot resolve '" + ref + "': " + e.what(), o.token));
    }
    const hf::Capture capture = hf::take_capture();
    // A stopped request makes llama.cpp's code fall back to the cache; a
    // stop is a stop.
    if (capture.interrupted || interrupt_requested()) return interrupted(err);
    if (plan.primary.path.empty()) {
        if (!plan.preset.path.empty())
            return fail(err, ERR_IO, "cannot resolve '" + ref + "': the repository " + h.repo +
                                         " holds a llama.cpp preset (preset.ini), which names its models "
                                         "in its own way; tormaven cannot read it");
        return fail(err, o.offline ? ERR_IO : ERR_NETWORK, no_file_message(ref, h, o.offline, capture, o.token));
    }
    const int parts = split_count(plan.primary.path);
    if (static_cast<int>(plan.model_files.size()) != parts)
        return fail(err, ERR_IO, "cannot resolve '" + ref + "': the repository lists " +
                                     std::to_string(plan.model_files.size()) + " of the " +
                                     std::to_string(parts) + " parts of " + plan.primary.path);

    Source source;
    source.resumable = true;
    if (!o.token.empty()) source.headers.push_back("Authorization: Bearer " + o.token);
    for (const hf_cache::hf_file& f : plan.model_files) {
        const std::string local = utf8_path(f.local_path);
        const std::string final_path = utf8_path(f.final_path);
        if (!exists_with_data(final_path) && !exists_with_data(local)) {
            if (o.offline)
                return fail(err, ERR_IO, "cannot resolve '" + ref + "': '" + f.path + "' of " + h.repo +
                                             " is not in the cache (offline)");
            std::string why;
            if (!make_dirs(dir_of(local), why)) return fail(err, ERR_IO, why);
            source.sha256 = is_sha256(f.oid) ? f.oid : std::string();
            const int32_t rc = download(f.url, local, source, limits, err);
            if (rc != OK) return rc;
        }
        const std::string linked = utf8_path(hf_cache::finalize_file(f));
        if (f.path == plan.primary.path) path = linked;
    }
    if (!exists_with_data(path))
        return fail(err, ERR_IO, "cannot resolve '" + ref + "': '" + path + "' is missing from the cache");
    return OK;
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_resolve_model_ex(const char* reference,
                                              const tormaven_resolve_options* options,
                                              char** path_out, const char** err) {
    TM_GUARD_BEGIN
    if (!path_out) return fail(err, ERR_ARGUMENT, "path_out is NULL");
    *path_out = nullptr;
    if (!reference || !*reference) return fail(err, ERR_ARGUMENT, "model reference is empty");
    // Fields beyond the caller's record count as zero.
    tormaven_resolve_options o{};
    if (options) std::memcpy(&o, options, std::min<uint64_t>(options->size, sizeof o));
    Limits limits;
    std::string why;
    if (!options_to_limits(o.download, limits, why)) return fail(err, ERR_ARGUMENT, why);
    const std::string ref = reference;
    std::string path;
    int32_t rc;
    const std::string rest = hub_part(ref);
    if (!rest.empty()) {
        HubRef h;
        if (!parse_hub_ref(ref, rest, h, why)) return fail(err, ERR_ARGUMENT, why);
        HubOptions hub;
        hub.token = o.token ? o.token : "";
        hub.offline = o.offline;
        rc = resolve_hub(ref, h, limits, hub, path, err);
    } else {
        rc = resolve_reference(ref, limits, o.offline, path, err);
    }
    return rc != OK ? rc : hand_out_string(path, path_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
