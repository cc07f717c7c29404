// The limits of one download and the copy of a file:// source; see
// download.hpp.
#include "download.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace tmb {

// Copies the caller's options into the Limits that Transfer's checks read. A null o leaves l as
// the caller set it up and counts as success, and so does a zero timeout or low-speed value for
// its own field. On failure why is set and l is untouched, because all the checks come before the
// first assignment.
bool options_to_limits(const tormaven_download_options* o, Limits& l, std::string& why) {
    if (!o) return true;
    // NaN compares false with everything, so the tests for negative values below would let it
    // through.
    auto bad = [](double v) { return std::isnan(v); };
    if (bad(o->timeout_seconds) || bad(o->low_speed_bytes) || bad(o->low_speed_seconds) ||
        o->low_speed_bytes < 0 || o->low_speed_seconds < 0) {
        why = "download options: timeout and low-speed limits must be numbers, the limits not negative";
        return false;
    }
    l.max_bytes = o->max_bytes;
    // A negative or infinite timeout becomes 0, which past_deadline takes as no deadline. The
    // added millisecond keeps a tiny positive timeout from being cut to that same 0: 0.0005 s
    // gives 1 ms, 2.5 s gives 2501 ms.
    if (o->timeout_seconds < 0 || std::isinf(o->timeout_seconds))
        l.timeout_ms = 0;
    else if (o->timeout_seconds > 0)
        l.timeout_ms = static_cast<long>(std::min(o->timeout_seconds, 1e9) * 1000.0) + 1;
    if (o->low_speed_bytes > 0) l.low_speed_bytes = static_cast<long>(std::min(o->low_speed_bytes, 1e15));
    // Fractions are cut to whole seconds but never below one, so 0.4 becomes 1.
    if (o->low_speed_seconds > 0)
        l.low_speed_seconds = std::max(1L, static_cast<long>(std::min(o->low_speed_seconds, 1e9)));
    l.progress = o->progress;
    l.progress_data = o->progress_data;
    return true;
}

namespace {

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

}  // namespace

// Asks leave for n more bytes before they are written. A refusal sets stop_reason and leaves
// written as it was; a total or max_bytes of 0 switches off its check.
bool Transfer::accept(uint64_t n) {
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
    if (out && after >= next_space_check) {
        const uint64_t avail = platform::free_disk_bytes(dir);
        // UINT64_MAX means the free space is unknown and stops nothing. The block is not on disk
        // yet, so it is added to the reserve: a 1 MiB block needs 65 MiB free.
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

// Refuses a file that cannot fit before its bytes are moved. With total 0 the size is unknown, and
// accept has to catch an excess as the data arrives.
bool Transfer::check_total() {
    if (total == 0) return true;
    if (limits->max_bytes > 0 && total > limits->max_bytes) {
        stop_reason = "the file is " + std::to_string(total) + " bytes, more than max_bytes (" +
                      std::to_string(limits->max_bytes) + " bytes)";
        return false;
    }
    const uint64_t avail = out ? platform::free_disk_bytes(dir) : UINT64_MAX;
    // Only the bytes still to come need room: with 400 of 1000 MiB written, 600 plus the 64
    // reserve must be free. The min keeps a written count above total from eating into the
    // reserve.
    if (avail != UINT64_MAX && avail < total + kFreeSpaceReserve - std::min(total, written)) {
        stop_reason = "the file is " + mib(total) + " but the file system of '" + dir +
                      "' has only " + mib(avail) + " free";
        return false;
    }
    return true;
}

// Reports progress and returns false when the transfer must stop, with either interrupted or
// stop_reason telling why. The interrupt test comes before the throttle, so each call sees it,
// while the callback is asked at most every 100 ms unless final is set.
bool Transfer::tick(bool final) {
    if (interrupt_requested()) {
        interrupted = true;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!final && reported && now - last_report < std::chrono::milliseconds(100)) return true;
    last_report = now;
    reported = true;
    if (limits->progress && limits->progress(limits->progress_data, written, total) != 0) {
        // A reason recorded earlier is kept, as it explains the stop better.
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

bool Transfer::past_deadline() const {
    return limits->timeout_ms > 0 &&
           std::chrono::steady_clock::now() - started > std::chrono::milliseconds(limits->timeout_ms);
}

namespace {

// The path a file:// URL names: an empty host or localhost, %XX decoded.
bool file_url_path(const std::string& url, std::string& path, std::string& why) {
    std::string rest = url.substr(std::strlen("file://"));
    // Query and fragment are cut before decoding, so an escaped mark stays part of the name:
    // "/a%23b" becomes "/a#b".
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
        // A percent sign without two hex digits after it is kept as it stands, so "/100%" stays
        // "/100%".
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // Only %00 decoded above can bring this in from a C string; C file functions would end the
    // path there and open another file.
    if (path.find('\0') != std::string::npos) {
        why = "file:// URL holds a NUL byte";
        return false;
    }
    path = platform::path_of_file_url(path);
    return true;
}

}  // namespace

// file:// sources are copied here rather than by libcurl: only a regular
// file is read (a FIFO would block for ever, a device like /dev/zero never
// ends), at most the size it had when opened, checking for a stop request
// between blocks. Returns OK or a failure through err.
int32_t copy_file_url(const std::string& url, Transfer& t, const char** err) {
    // Reading starts at the beginning of the source, so t must come with written at 0 and out
    // open.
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
    // An empty file gives total 0, skips the loop and succeeds with nothing written.
    t.total = size;
    std::string failure;
    int32_t code = OK;
    if (!t.check_total()) {
        failure = t.stop_reason;
        code = ERR_IO;
    }
    std::vector<char> buf(1u << 20);
    while (code == OK && t.written < t.total) {
        // Leaves code at OK; the tests after the loop tell an interrupt from a stop by the
        // callback.
        if (!t.tick(false)) break;
        if (t.past_deadline()) {
            failure = "the transfer took longer than its deadline";
            code = ERR_NETWORK;
            break;
        }
        // Capping at the bytes left ignores data appended meanwhile: 2.5 MiB is read as 1, 1 and
        // 0.5 MiB.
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
    // Refusals by check_total or accept have already set code, so this is the callback's stop.
    if (code == OK && !t.stop_reason.empty()) {
        failure = t.stop_reason;
        code = ERR_NETWORK;
    }
    // The forced report shows the final count even if the last one was under 100 ms ago; its
    // result does not change the outcome.
    if (code == OK) t.tick(true);
    if (code != OK) return fail(err, code, "download of '" + url + "' failed: " + failure);
    return OK;
}

}  // namespace tmb
