// Paths as each system writes them: download targets and cache folders
// given with the system's own separators (backslashes on Windows) or with
// '/', file:// URLs of absolute paths (file:///C:/... on Windows). Runs
// without libcurl: file:// sources are copied by the backend itself.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"
#include "test_system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsys::file_url;
using testsys::native;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file last changed an hour ago, as a download killed long ago leaves it.
void write_old_file(const std::string& path) {
    std::ofstream(path, std::ios::binary) << "partial";
    std::error_code ec;
    const auto t = testsys::fs::last_write_time(path, ec);
    testsys::fs::last_write_time(path, t - std::chrono::hours(1), ec);
}

TEST(Paths, DownloadTargetInTheSystemsOwnForm) {
    testsys::TempDir tmp;
    const std::string model = read_all(TINY_MODEL_PATH);
    write_old_file(tmp.path + "/copy.gguf.part-Ab12Cd");
    const std::string out = native(tmp.path + "/copy.gguf");
    const char* err = nullptr;
    ASSERT_EQ(tormaven_download_model(file_url(TINY_MODEL_PATH).c_str(), out.c_str(), false, &err), 0)
        << (err ? err : "");
    EXPECT_TRUE(read_all(out) == model);
    // The abandoned part of the same target was found beside it and removed.
    EXPECT_EQ(testsys::list_dir(tmp.path), std::vector<std::string>{"copy.gguf"});

    const std::string missing = native(tmp.path + "/none");
    err = nullptr;
    EXPECT_NE(tormaven_download_model(file_url(TINY_MODEL_PATH).c_str(), (missing + native("/x.gguf")).c_str(),
                                      false, &err),
              0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("output folder '" + missing + "' does not exist"), std::string::npos) << err;
}

TEST(Paths, CacheFoldersAreMadeWhicheverSeparatorIsUsed) {
    testsys::TempDir tmp;
    const std::string model = read_all(TINY_MODEL_PATH);
    for (const std::string& dir : {tmp.path + "/one/cache", native(tmp.path + "/two/cache")}) {
        testsys::set_env("TORMAVEN_CACHE_DIR", dir);
        char* path = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_resolve_model(file_url(TINY_MODEL_PATH).c_str(), &path, &err), 0)
            << dir << ": " << (err ? err : "");
        const std::string got = path ? path : "";
        tormaven_free_string(path);
        EXPECT_EQ(got.rfind(dir, 0), 0u) << got;
        EXPECT_TRUE(read_all(got) == model) << got;
    }
    testsys::unset_env("TORMAVEN_CACHE_DIR");
}

// With no cache folder configured, the message names the variables this
// system's cache root comes from.
TEST(Paths, NoCacheFolderNamesThisSystemsVariables) {
#if defined(_WIN32)
    const std::vector<const char*> names{"LOCALAPPDATA"};
#else
    const std::vector<const char*> names{"XDG_CACHE_HOME", "HOME"};
#endif
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v) saved.emplace_back(name, v);
        testsys::unset_env(name);
    }
    testsys::unset_env("TORMAVEN_CACHE_DIR");
    char* path = nullptr;
    const char* err = nullptr;
    EXPECT_NE(tormaven_resolve_model(file_url(TINY_MODEL_PATH).c_str(), &path, &err), 0);
    tormaven_free_string(path);
    const std::string message = err ? err : "";
    for (const auto& kv : saved) testsys::set_env(kv.first, kv.second);
    EXPECT_NE(message.find("no cache folder: set TORMAVEN_CACHE_DIR or "), std::string::npos) << message;
    for (const char* name : names) EXPECT_NE(message.find(name), std::string::npos) << message;
}

}  // namespace
