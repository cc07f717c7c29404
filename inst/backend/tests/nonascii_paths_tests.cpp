// File names outside ASCII: a folder named "mod\u00e8les-\u6a21\u578b"
// holding the tiny model, used for every function that takes a path
// (checked, estimated, read for metadata, loaded and run), as a download
// target, as the source of a file:// URL, and as the cache folder, named
// directly or reached through the per-user cache root (on Windows a user
// folder whose name has an accented letter). Paths are UTF-8 throughout; on
// Windows they must reach the system through its wide-character calls.
#include "greedy.hpp"
#include "test_system.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testsys::file_url;
using testsys::native;

const std::string kFolder = u8"mod\u00e8les-\u6a21\u578b";
const std::string kFile = u8"tiny-\u00e9t\u00e9.gguf";

std::string read_all(const std::string& path) {
    std::ifstream in(testsys::utf8_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A temporary folder with the non-ASCII folder in it, holding a copy of the
// tiny model under a non-ASCII name.
struct NonAsciiPaths : ::testing::Test {
    testsys::TempDir tmp;
    std::string dir, model_path, model_bytes;
    void SetUp() override {
        dir = native(tmp.path + "/" + kFolder);
        model_path = native(dir + "/" + kFile);
        ASSERT_TRUE(testsys::make_dirs(dir)) << dir;
        ASSERT_TRUE(testsys::copy_file(TINY_MODEL_PATH, model_path)) << model_path;
        model_bytes = read_all(TINY_MODEL_PATH);
        ASSERT_FALSE(model_bytes.empty());
    }
};

TEST_F(NonAsciiPaths, ModelIsCheckedEstimatedReadLoadedAndRun) {
    const char* err = nullptr;
    EXPECT_EQ(tormaven_estimate_model_memory(model_path.c_str(), &err),
              tormaven_estimate_model_memory(TINY_MODEL_PATH, &err))
        << (err ? err : "");

    for (const bool use_mmap : {true, false}) {
        void* model = nullptr;
        err = nullptr;
        ASSERT_EQ(tormaven_model_load_safe(model_path.c_str(), 0, use_mmap, false, true, 0, &model, &err), 0)
            << "use_mmap " << use_mmap << ": " << (err ? err : "");
        char** keys = nullptr;
        char** values = nullptr;
        int32_t count = 0;
        ASSERT_EQ(tormaven_model_metadata(model, &keys, &values, &count, &err), 0) << (err ? err : "");
        bool named = false;
        for (int32_t i = 0; i < count; ++i)
            named = named || (std::string(keys[i]) == "general.name" &&
                              std::string(values[i]) == "tormaven tiny chat");
        tormaven_free_string_array(keys, count);
        tormaven_free_string_array(values, count);
        EXPECT_TRUE(named);

        void* ctx = nullptr;
        ASSERT_EQ(tormaven_context_create(model, 128, 32, 1, 1, &ctx, &err), 0) << (err ? err : "");
        EXPECT_FALSE(greedy_text(model, ctx, 8).empty());
        tormaven_context_free(ctx);
        tormaven_model_free(model);
    }

    // A local path resolves to itself, name intact.
    char* resolved = nullptr;
    ASSERT_EQ(tormaven_resolve_model(model_path.c_str(), &resolved, &err), 0) << (err ? err : "");
    const std::string got = resolved;
    tormaven_free_string(resolved);
    EXPECT_TRUE(ends_with(got, native(kFolder + "/" + kFile))) << got;
}

TEST_F(NonAsciiPaths, FileUrlsAreCopiedIntoAndOutOfSuchAFolder) {
    struct Case {
        std::string from, to;
    };
    const std::vector<Case> cases = {
        {TINY_MODEL_PATH, native(dir + u8"/copi\u00e9.gguf")},          // into the folder
        {model_path, native(tmp.path + "/plain.gguf")},                 // out of it
        {model_path, native(dir + u8"/\u6a21\u578b-2.gguf")},           // within it
    };
    for (const Case& c : cases) {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_download_model(file_url(c.from).c_str(), c.to.c_str(), false, &err), 0)
            << c.from << " -> " << c.to << ": " << (err ? err : "");
        EXPECT_TRUE(read_all(c.to) == model_bytes) << c.to;
    }
    // Only the model and the copies (sorted by their bytes): no part file
    // left behind.
    EXPECT_EQ(testsys::list_dir(dir),
              (std::vector<std::string>{u8"copi\u00e9.gguf", kFile, u8"\u6a21\u578b-2.gguf"}));
}

TEST_F(NonAsciiPaths, CacheFolderUnderSuchAName) {
#if defined(_WIN32)
    const char* root_variable = "LOCALAPPDATA";
#else
    const char* root_variable = "XDG_CACHE_HOME";
#endif
    const char* saved_root = std::getenv(root_variable);
    const std::string saved = saved_root ? saved_root : "";
    struct Case {
        const char* variable;
        std::string value, expected_folder;
    };
    const std::vector<Case> cases = {
        {"TORMAVEN_CACHE_DIR", native(dir + u8"/cach\u00e9"), native(dir + u8"/cach\u00e9")},
        {root_variable, native(dir + u8"/Jos\u00e9"), native(dir + u8"/Jos\u00e9") + "/tormaven"},
    };
    for (const Case& c : cases) {
        testsys::unset_env("TORMAVEN_CACHE_DIR");
        testsys::set_env(c.variable, c.value);
        std::string first;
        for (int round = 0; round < 2; ++round) {  // downloaded, then reused
            char* path = nullptr;
            const char* err = nullptr;
            EXPECT_EQ(tormaven_resolve_model(file_url(model_path).c_str(), &path, &err), 0)
                << c.variable << ": " << (err ? err : "");
            const std::string got = path ? path : "";
            tormaven_free_string(path);
            EXPECT_EQ(got.rfind(c.expected_folder, 0), 0u) << got;
            EXPECT_TRUE(read_all(got) == model_bytes) << got;
            if (round == 0) first = got;
            EXPECT_EQ(got, first);
        }
        EXPECT_EQ(testsys::list_dir(c.expected_folder).size(), 1u) << c.expected_folder;
    }
    testsys::unset_env("TORMAVEN_CACHE_DIR");
    if (saved_root)
        testsys::set_env(root_variable, saved);
    else
        testsys::unset_env(root_variable);
}

}  // namespace
