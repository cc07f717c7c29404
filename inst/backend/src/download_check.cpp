// What a finished download must be before its file is kept, and what a
// file in the model cache must be before it is handed out; see
// download.hpp.
#include "download.hpp"
#include "gguf_check.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace tmb {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The first bytes shown in a message: the text, escaped, or hex.
std::string shown(const std::string& head, bool text) {
    std::string out;
    if (text) {
        for (char c : head.substr(0, 40)) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c == '"') out += "\\\"";
            else out += c;
        }
        return "\"" + out + (head.size() > 40 ? "...\"" : "\"");
    }
    char buf[4];
    for (size_t i = 0; i < std::min<size_t>(head.size(), 8); ++i) {
        std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", static_cast<unsigned char>(head[i]));
        out += buf;
    }
    return "bytes " + out;
}

// What a file that is not GGUF looks like, from its first bytes: the kinds
// a model link leads to by mistake (a web page, a login or error page, a
// Git LFS pointer, an archive of another model format).
std::string looks_like(const std::string& head, uint64_t size) {
    if (size == 0) return "it is empty";
    size_t at = starts_with(head, "\xEF\xBB\xBF") ? 3 : 0;
    while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at]))) at++;
    const std::string text = head.substr(at);
    const std::string low = lower(text);
    bool printable = true;
    for (unsigned char c : head) printable = printable && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
    std::string kind;
    if (starts_with(low, "<!doctype html") || starts_with(low, "<html") || low.find("<html") != std::string::npos)
        kind = "an HTML page";
    else if (starts_with(text, "<"))
        kind = "an XML or HTML document";
    else if (starts_with(text, "version https://git-lfs"))
        kind = "a Git LFS pointer (the link names the pointer, not the file it stands for)";
    else if (starts_with(text, "{") || starts_with(text, "["))
        kind = "JSON text";
    else if (starts_with(head, "\x1f\x8b"))
        kind = "a gzip archive";
    else if (starts_with(head, std::string("PK\x03\x04", 4).c_str()))
        kind = "a zip archive (a PyTorch checkpoint is one)";
    else if (head.size() > 8 && head[8] == '{')
        kind = "a safetensors file";
    else if (printable)
        kind = "text";
    else
        kind = "data of another kind";
    return "it looks like " + kind + " (it begins " + shown(at < head.size() ? text : head, printable) + ")";
}

// The first bytes of a file, and its size; false when it cannot be read.
bool file_head(const std::string& path, std::string& head, uint64_t& size) {
    platform::FileKind kind;
    if (!platform::file_status(path, kind, size) || kind != platform::FileKind::regular) return false;
    FILE* f = platform::open_file(path, "rb");
    if (!f) return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    head.assign(buf, n);
    return true;
}

}  // namespace

bool whole_gguf_file(const std::string& path, std::string& why) {
    std::string head;
    uint64_t size = 0;
    if (!file_head(path, head, size)) {
        why = "it cannot be read";
        return false;
    }
    if (!starts_with(head, "GGUF")) {
        why = "it is not a GGUF model file: " + looks_like(head, size);
        return false;
    }
    GgufHeader h;
    std::string problem;
    if (!read_gguf_header(path, h, problem)) {
        const bool verb = starts_with(problem, "is ") || starts_with(problem, "has ") ||
                          starts_with(problem, "ends ") || starts_with(problem, "claims ");
        why = "it is not a whole GGUF model file: " + (verb ? "it " + problem : problem);
        return false;
    }
    return true;
}

int32_t check_length(const std::string& url, const Transfer& t, const char** err) {
    if (t.total == 0 || t.written == t.total) return OK;
    return fail(err, ERR_NETWORK, "download of '" + masked_url(url) + "' failed: the transfer ended after " +
                                      std::to_string(t.written) + " of the " + std::to_string(t.total) +
                                      " bytes announced");
}

int32_t check_finished(const std::string& url, const std::string& file, const char** err) {
    std::string why;
    if (!whole_gguf_file(file, why))
        return fail(err, ERR_MODEL, "download of '" + masked_url(url) + "' failed: " + why + "; nothing was kept");
    return OK;
}

}  // namespace tmb
