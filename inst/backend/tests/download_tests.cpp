// Downloads and model references through the backend's C interface: file://
// and a small HTTP server on 127.0.0.1, limits and progress, libcurl loaded
// only for the first download (and the message when it is missing), and
// resolve_model's cache.
#include "fixture.hpp"
#include "test_system.hpp"
#include "tiny_server.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Set in a test to make libcurl look missing: the backend's dlopen of
// "libcurl.so.4" then fails like it does on a machine without libcurl. This
// program's dlopen comes first in symbol lookup, so the backend's call lands
// here; every other call goes on to the real dlopen.
static bool g_hide_libcurl = false;

#if !defined(_WIN32)
extern "C" void* dlopen(const char* file, int mode) noexcept {
    using dlopen_fn = void* (*)(const char*, int);
    static const dlopen_fn real = reinterpret_cast<dlopen_fn>(::dlsym(RTLD_NEXT, "dlopen"));
    if (g_hide_libcurl && file && std::strcmp(file, "libcurl.so.4") == 0)
        return real("libcurl-hidden-by-test.so.4", mode);  // fails and sets dlerror()
    return real(file, mode);
}
#endif


namespace {

using testsys::exists;
using testsys::file_url;
using testsys::list_dir;
using testsys::TempDir;

// Why the downloads over http cannot be tested on this system, or empty when
// they can: the backend fetches http:// and https:// through libcurl, which
// Windows does not ship as a library (only curl.exe); the backend opens
// curl's own Windows build (libcurl-x64.dll) or a libcurl-4.dll / libcurl.dll
// when one is on the DLL search path.
std::string why_no_http() {
#if defined(_WIN32)
    for (const char* name : {"libcurl-x64.dll", "libcurl-4.dll", "libcurl.dll"}) {
        HMODULE h = LoadLibraryA(name);
        if (h) {
            FreeLibrary(h);
            return std::string();
        }
    }
    return "no libcurl DLL on this Windows system: http downloads need one";
#else
    return std::string();
#endif
}

#define SKIP_WITHOUT_HTTP()                                               \
    do {                                                                  \
        const std::string why_ = why_no_http();                           \
        if (!why_.empty()) GTEST_SKIP() << why_;                          \
    } while (0)


// ---------------------------------------------------------------- downloads


TEST(Download, FileUrl) {
    TempDir tmp;
    const std::string out = tmp.path + "/copy.gguf";
    const char* err = nullptr;
    ASSERT_EQ(tormaven_download_model(file_url(kModel).c_str(), out.c_str(), false, &err), 0)
        << (err ? err : "");
    EXPECT_EQ(read_file(out), read_file(kModel));
    err = nullptr;
    EXPECT_NE(tormaven_download_model(file_url(tmp.path + "/nothing.gguf").c_str(),
                                      (tmp.path + "/x.gguf").c_str(), false, &err),
              0);
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(exists(tmp.path + "/x.gguf"));
    EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"copy.gguf"});
}

TEST(Download, HttpServer) {
    SKIP_WITHOUT_HTTP();
    const std::string body = read_file(kModel);
    TinyServer server(body);
    TempDir tmp;
    const char* err = nullptr;

    const std::string a = tmp.path + "/a.gguf";
    ASSERT_EQ(tormaven_download_model(server.url("/model.gguf").c_str(), a.c_str(), true, &err), 0)
        << (err ? err : "");
    EXPECT_EQ(read_file(a), body);

    const std::string b = tmp.path + "/b.gguf";
    ASSERT_EQ(tormaven_download_model(server.url("/redirect").c_str(), b.c_str(), false, &err), 0);
    EXPECT_EQ(read_file(b), body);

    const std::string c = tmp.path + "/c.gguf";
    err = nullptr;
    EXPECT_NE(tormaven_download_model(server.url("/missing").c_str(), c.c_str(), false, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("404"), std::string::npos) << err;
    EXPECT_FALSE(exists(c));

    const std::string d = tmp.path + "/d.gguf";
    err = nullptr;
    EXPECT_NE(tormaven_download_model(server.url("/truncated").c_str(), d.c_str(), false, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(exists(d));

    // An existing file at the target survives a failed download untouched.
    err = nullptr;
    EXPECT_NE(tormaven_download_model(server.url("/truncated").c_str(), a.c_str(), false, &err), 0);
    EXPECT_EQ(read_file(a), body);

    // Only the completed files are left: no temporary files.
    auto files = list_dir(tmp.path);
    EXPECT_EQ(files, (std::vector<std::string>{"a.gguf", "b.gguf"}));

    err = nullptr;
    EXPECT_NE(tormaven_download_model("ftp://127.0.0.1/x", (tmp.path + "/e").c_str(), false, &err), 0);
    EXPECT_NE(tormaven_download_model(server.url("/model.gguf").c_str(), "/nonexistent-dir/x.gguf", false, &err), 0);
}

// Every source ends in the same checks: a body longer or shorter than
// announced, or a file that is not a whole GGUF model, is refused (naming
// what it looked like) and nothing is kept; a damaged cached file is
// fetched again before it is handed out.
TEST(Download, RefusesWhatIsNotAWholeGgufFile) {
    TempDir tmp;
    const std::string model = read_file(kModel);
    write_file(tmp.path + "/page.html", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n");
    write_file(tmp.path + "/pointer", "version https://git-lfs.github.com/\noid sha256:0\n");
    write_file(tmp.path + "/half.gguf", model.substr(0, model.size() / 2));
    write_file(tmp.path + "/empty", "");
    TinyServer server(model);
    struct Case {
        std::string url;
        const char* message;
    };
    std::vector<Case> cases = {
        {file_url(tmp.path + "/page.html"), "it is not a GGUF model file: it looks like an HTML page (it begins \"<!DOCTYPE html>"},
        {file_url(tmp.path + "/pointer"), "it looks like a Git LFS pointer"},
        {file_url(tmp.path + "/half.gguf"), "it is not a whole GGUF model file"},
        {file_url(tmp.path + "/empty"), "it is not a GGUF model file: it is empty"},
    };
    const bool http = why_no_http().empty();
    if (http) {
        cases.push_back({server.url("/page"), "it looks like an HTML page"});
        cases.push_back({server.url("/extra"), "the server sent more than the"});
        cases.push_back({server.url("/truncated"), "the transfer ended after"});
        cases.push_back({server.url("/half"), "it is not a whole GGUF model file"});
    }
    const std::string out = tmp.path + "/out/m.gguf";
    testsys::make_dirs(tmp.path + "/out");
    for (const Case& c : cases) {
        const char* err = nullptr;
        EXPECT_NE(tormaven_download_model(c.url.c_str(), out.c_str(), false, &err), 0) << c.url;
        ASSERT_NE(err, nullptr) << c.url;
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << c.url << ": " << err;
        EXPECT_EQ(list_dir(tmp.path + "/out"), std::vector<std::string>{}) << c.url;
    }
    // A cached file damaged since it was fetched is fetched again.
    testsys::set_env("TORMAVEN_CACHE_DIR", tmp.path + "/cache");
    struct Unset {
        ~Unset() { testsys::unset_env("TORMAVEN_CACHE_DIR"); }
    } unset;
    const std::string source = tmp.path + "/source.gguf";
    write_file(source, model);
    Str first;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_resolve_model(file_url(source).c_str(), &first.p, &err), 0) << (err ? err : "");
    write_file(first.s(), "<html>a page left by an older version</html>");
    Str again;
    ASSERT_EQ(tormaven_resolve_model(file_url(source).c_str(), &again.p, &err), 0) << (err ? err : "");
    EXPECT_EQ(again.s(), first.s());
    EXPECT_EQ(read_file(again.s()), model);
    if (!http) GTEST_SKIP() << "file:// cases checked; " << why_no_http();
}

// Sources that never end, and limits, through download_model_with.
TEST(Download, LimitsAndRegularFilesOnly) {
    TempDir tmp;
    const std::string out = tmp.path + "/m.gguf";
    const std::string body = read_file(kModel).substr(0, 200000);
    TinyServer server(body);
    struct Case {
        std::string url;
        uint64_t max_bytes;
        const char* message;
    };
    std::vector<Case> cases = {
        {file_url(tmp.path), 0, "is not a regular file"},
        {file_url(kModel), 1000, "more than max_bytes (1000 bytes)"},
    };
#if defined(_WIN32)
    // No FIFOs or /dev/zero: the folder is the non-regular file here.
    std::vector<std::string> left;
#else
    const std::string fifo = tmp.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"file:///dev/zero", 0, "is not a regular file"});
    cases.push_back({file_url(fifo), 0, "is not a regular file"});
    std::vector<std::string> left{"fifo"};
#endif
    const bool http = why_no_http().empty();
    if (http) cases.push_back({server.url("/model.gguf"), 1000, "more than max_bytes (1000 bytes)"});
    for (const Case& c : cases) {
        tormaven_download_options o{};
        o.max_bytes = c.max_bytes;
        const char* err = nullptr;
        EXPECT_NE(tormaven_download_model_with(c.url.c_str(), out.c_str(), &o, &err), 0) << c.url;
        ASSERT_NE(err, nullptr) << c.url;
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << c.url << ": " << err;
    }
    EXPECT_EQ(list_dir(tmp.path), left);
    if (!http) GTEST_SKIP() << "file:// cases checked; " << why_no_http();
}

TEST(Download, ProgressReachesTheTotalAndCanStop) {
    TempDir tmp;
    const std::string body = read_file(kModel);
    TinyServer server(body);
    struct Seen {
        uint64_t done = 0, total = 0;
        int calls = 0;
        int stop_after = -1;
    };
    auto progress = [](void* data, uint64_t done, uint64_t total) -> int {
        auto* s = static_cast<Seen*>(data);
        s->done = done;
        s->total = total;
        return s->stop_after >= 0 && ++s->calls > s->stop_after ? 1 : 0;
    };
    std::vector<std::string> urls{file_url(kModel)};
    if (why_no_http().empty()) urls.push_back(server.url("/model.gguf"));
    for (const std::string& url : urls) {
        const uint64_t size = url.rfind("file://", 0) == 0 ? read_file(kModel).size() : body.size();
        Seen seen;
        tormaven_download_options o{};
        o.progress = progress;
        o.progress_data = &seen;
        const char* err = nullptr;
        ASSERT_EQ(tormaven_download_model_with(url.c_str(), (tmp.path + "/a").c_str(), &o, &err), 0)
            << (err ? err : "");
        EXPECT_EQ(seen.done, size) << url;
        EXPECT_EQ(seen.total, size) << url;
        Seen stopper;
        stopper.stop_after = 0;
        o.progress_data = &stopper;
        EXPECT_NE(tormaven_download_model_with(url.c_str(), (tmp.path + "/b").c_str(), &o, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find("stopped by the progress callback"), std::string::npos) << err;
        EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"a"});
        testsys::remove_file(tmp.path + "/a");
    }
    if (urls.size() == 1) GTEST_SKIP() << "file:// checked; " << why_no_http();
}

using testsys::loaded_libraries;

// Runs check() in a fresh copy of this program (gtest's "threadsafe" death
// test style re-executes it), so the backend's one-time libcurl set-up has
// not happened yet whatever the other tests did. check() returns what went
// wrong, empty when nothing did.
template <typename Check>
void in_fresh_process(Check check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = check();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Download, LibcurlIsLoadedOnlyForTheFirstDownload) {
    in_fresh_process([]() -> std::string {
        std::string problems;
        for (const char* lib : {"libcurl", "libssl", "libnghttp2", "libldap", "libgssapi"})
            if (loaded_libraries().find(lib) != std::string::npos)
                problems += std::string(lib) + " is mapped before any download\n";
        // A refused URL is checked before libcurl is needed.
        const char* err = nullptr;
        if (tormaven_download_model("ftp://127.0.0.1/x", "/tmp/x", false, &err) == 0)
            problems += "ftp:// was accepted\n";
        if (loaded_libraries().find("libcurl") != std::string::npos)
            problems += "libcurl is mapped after a refused URL\n";
        TempDir tmp;
        const std::string out = tmp.path + "/copy.gguf";
        err = nullptr;
        // file:// is copied without libcurl.
        if (tormaven_download_model(file_url(kModel).c_str(), out.c_str(), false, &err) != 0)
            problems += std::string("file:// download failed: ") + (err ? err : "") + "\n";
        else if (read_file(out) != read_file(kModel))
            problems += "file:// downloaded bytes differ\n";
        if (loaded_libraries().find("libcurl") != std::string::npos)
            problems += "libcurl is mapped after a file:// download\n";
        testsys::remove_file(out);
        if (!why_no_http().empty()) return problems;  // the rest needs libcurl
        {
            TinyServer server(read_file(kModel));
            if (tormaven_download_model(server.url("/model.gguf").c_str(), out.c_str(), false, &err) != 0)
                problems += std::string("http download failed: ") + (err ? err : "") + "\n";
            else if (read_file(out) != read_file(kModel))
                problems += "http downloaded bytes differ\n";
        }
#if defined(_WIN32)
        const char* curl_name = "libcurl";
#else
        const char* curl_name = "libcurl.so.4";
#endif
        if (loaded_libraries().find(curl_name) == std::string::npos)
            problems += "libcurl is not mapped after an http download\n";
        testsys::remove_file(out);
        return problems;
    });
    if (!why_no_http().empty()) GTEST_SKIP() << "checked up to the first http download; " << why_no_http();
}

// The message when libcurl is missing: every name tried, with the system
// loader's reason. POSIX hides libcurl through the dlopen above; on Windows
// it can only be missing for real.
bool is_missing_libcurl_message(const char* err) {
    if (!err) return false;
    const std::string e = err;
#if defined(_WIN32)
    return e.rfind("libcurl could not be loaded: libcurl-x64.dll: ", 0) == 0 &&
           e.find("; libcurl-4.dll: ") != std::string::npos && e.find("; libcurl.dll: ") != std::string::npos;
#else
    return e ==
           "libcurl could not be loaded: libcurl-hidden-by-test.so.4: cannot open shared object file: "
           "No such file or directory";
#endif
}

TEST(Download, MissingLibcurlFailsWithTheLoaderMessage) {
#if defined(_WIN32)
    if (why_no_http().empty()) GTEST_SKIP() << "libcurl is installed here, and Windows cannot hide it from the backend";
#endif
    in_fresh_process([]() -> std::string {
        g_hide_libcurl = true;
        std::string problems;
        TempDir tmp;
        const std::string out = tmp.path + "/copy.gguf";
        // The failure is remembered: a second download reports the same.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const char* err = nullptr;
            // http: file:// is copied without libcurl.
            const int rc = tormaven_download_model("http://127.0.0.1:9/model.gguf", out.c_str(), false, &err);
            if (rc != 6) problems += "attempt " + std::to_string(attempt) + ": code " + std::to_string(rc) + "\n";
            if (!is_missing_libcurl_message(err))
                problems += "attempt " + std::to_string(attempt) + ": message '" + (err ? err : "(null)") + "'\n";
        }
        if (exists(out)) problems += "a file was left at the target\n";
        if (list_dir(tmp.path).size() != 0) problems += "a temporary file was left behind\n";
        // resolve_model passes the download's failure on.
        testsys::set_env("TORMAVEN_CACHE_DIR", tmp.path + "/cache");
        char* path = nullptr;
        const char* err = nullptr;
        if (tormaven_resolve_model("http://127.0.0.1:9/model.gguf", &path, &err) != 6 || !is_missing_libcurl_message(err))
            problems += std::string("resolve_model: '") + (err ? err : "(null)") + "'\n";
        tormaven_free_string(path);
        return problems;
    });
}

TEST(Resolve, LocalAndCachedUrls) {
    TempDir tmp;
    const std::string body = read_file(kModel);
    TinyServer server(body);
    testsys::set_env("TORMAVEN_CACHE_DIR", tmp.path + "/cache");
    struct Unset {
        ~Unset() { testsys::unset_env("TORMAVEN_CACHE_DIR"); }
    } unset;
    const char* err = nullptr;

    Str local;
    write_file(tmp.path + "/m.gguf", "x");
    const std::string rel = tmp.path + "/./m.gguf";
    ASSERT_EQ(tormaven_resolve_model(rel.c_str(), &local.p, &err), 0);
    EXPECT_EQ(local.s(), testsys::native(tmp.path + "/m.gguf"));
    Str none;
    err = nullptr;
    EXPECT_NE(tormaven_resolve_model("no-such-model-anywhere", &none.p, &err), 0);
    ASSERT_NE(err, nullptr);
    SKIP_WITHOUT_HTTP();

    Str first, second;
    ASSERT_EQ(tormaven_resolve_model(server.url("/model.gguf?x=../../etc").c_str(), &first.p, &err), 0)
        << (err ? err : "");
    EXPECT_EQ(first.s().rfind(tmp.path + "/cache/", 0), 0u) << first.s();
    EXPECT_EQ(first.s().find("/../"), std::string::npos);
    EXPECT_EQ(read_file(first.s()), body);
    ASSERT_EQ(tormaven_resolve_model(server.url("/model.gguf?x=../../etc").c_str(), &second.p, &err), 0);
    EXPECT_EQ(first.s(), second.s());
    EXPECT_EQ(server.hits("/model.gguf?x=../../etc"), 1);  // the second call reused the cache

    Str nasty;
    ASSERT_EQ(tormaven_resolve_model(server.url("/..%2F..%2Fmodel.gguf").c_str(), &nasty.p, &err), 0);
    EXPECT_EQ(nasty.s().rfind(tmp.path + "/cache/", 0), 0u);
    EXPECT_EQ(nasty.s().find('/', (tmp.path + "/cache/").size()), std::string::npos);

    err = nullptr;
    EXPECT_NE(tormaven_resolve_model(server.url("/missing").c_str(), &none.p, &err), 0);
    ASSERT_NE(err, nullptr);
}


}  // namespace
