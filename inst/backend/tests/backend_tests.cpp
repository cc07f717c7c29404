// Tests of the backend library through its C interface, on the tiny model:
// the backend's life cycle, models and their files, metadata and facts,
// memory, logging, and a load stopped by the host's interrupt check. (Text,
// generation and downloads have programs of their own: text_tests.cpp,
// generate_tests.cpp, download_tests.cpp.)
#include "fixture.hpp"
#include "host_check.hpp"
#include "test_system.hpp"

#include "llama.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsys::TempDir;

// Both calls must return 0, so a host can initialize again without tracking whether it already
// did.
TEST_F(Fixture, InitIsIdempotent) {
    const char* err = nullptr;
    EXPECT_EQ(tormaven_backend_init(&err), 0);
    EXPECT_EQ(tormaven_backend_init(&err), 0);
}

// The call returns keys and values as two arrays of the same length n, where values[i] belongs to
// keys[i].
TEST_F(Fixture, MetadataHasName) {
    char** keys = nullptr;
    char** values = nullptr;
    int32_t n = 0;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_metadata(model, &keys, &values, &n, &err), 0);
    ASSERT_GT(n, 0);
    std::map<std::string, std::string> kv;
    for (int32_t i = 0; i < n; ++i) kv[keys[i]] = values[i];
    // The map holds its own copies of the strings, so both arrays can be released before the
    // lookups. Each needs the same n it was returned with.
    tormaven_free_string_array(keys, n);
    tormaven_free_string_array(values, n);
    EXPECT_EQ(kv["general.name"], "tormaven tiny chat");
    EXPECT_EQ(kv["general.architecture"], "llama");
}

// Rebuilds the tiny model twice with the generator program: once unchanged, to compare its bytes
// with the model in use, and once without a chat template, to see how formatting behaves when the
// model brings none.
TEST_F(Fixture, GeneratorIsDeterministicAndTemplateCanBeMissing) {
    TempDir tmp;
    const std::string again = tmp.path + "/again.gguf";
    const std::string bare = tmp.path + "/bare.gguf";
    ASSERT_EQ(testsys::run_program({MAKE_TINY_MODEL_PATH, VOCAB_FILE_PATH, again, "42"}), 0);
    EXPECT_TRUE(read_file(again) == read_file(kModel));  // same seed, same bytes
    ASSERT_EQ(testsys::run_program({MAKE_TINY_MODEL_PATH, VOCAB_FILE_PATH, bare, "42", "--no-chat-template"}), 0);
    void* m = nullptr;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_load(bare.c_str(), 0, true, false, &m, &err), 0);
    chat_message msg[] = {{"user", "Hi"}};
    Str out;
    // A null template name leaves only the model's own template to use, and this model has none,
    // so the call must fail with a message that says so.
    EXPECT_NE(tormaven_apply_chat_template(m, nullptr, msg, 1, true, &out.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("no chat template"), std::string::npos) << err;
    Str named;
    // Naming a template makes the same model and messages work, which shows that the failure above
    // came from the missing template alone.
    EXPECT_EQ(tormaven_apply_chat_template(m, "chatml", msg, 1, true, &named.p, &err), 0);
    tormaven_model_free(m);
}

// The host may release its handles in either order: the context has to keep what it needs of the
// model until it is freed itself. If it did not, the generation below would read released weights.
TEST_F(Fixture, ModelFreedBeforeContext) {
    void* m = nullptr;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_load(kModel, 0, false, false, &m, &err), 0);
    void* ctx = nullptr;
    ASSERT_EQ(tormaven_context_create(m, 128, 32, 1, 1, &ctx, &err), 0);
    tormaven_model_free(m);
    std::vector<int32_t> ids = {1, 15043};
    Str s;
    EXPECT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), 5, 0, 1.0f, 0.0f, 0, 1.0f, 1, &s.p, &err), 0);
    tormaven_context_free(ctx);
}

// Goes from a path with no file, through a file of another kind, to real models cut short. Each
// must be refused with a message instead of crashing in the parser or leaving a handle in m.
TEST_F(Fixture, BadModelFilesFail) {
    TempDir tmp;
    void* m = nullptr;
    const char* err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/missing.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("missing.gguf"), std::string::npos);
    EXPECT_EQ(m, nullptr);

    write_file(tmp.path + "/text.gguf", "this is not a model at all");
    // Reset before each call, because the check for a message would otherwise pass on the pointer
    // left by the previous failure.
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/text.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("not a GGUF"), std::string::npos);

    const std::string whole = read_file(kModel);
    // The first half of a real model still begins like a valid file, so looking at its opening
    // bytes is not enough to refuse it.
    write_file(tmp.path + "/cut.gguf", whole.substr(0, whole.size() / 2));
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/cut.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    write_file(tmp.path + "/head.gguf", whole.substr(0, 100));
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/head.gguf").c_str(), 0, false, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    err = nullptr;
    // The estimate is returned directly instead of an error code, so 0 is the failure value and
    // err carries the reason.
    EXPECT_EQ(tormaven_estimate_model_memory((tmp.path + "/head.gguf").c_str(), &err), 0u);
    ASSERT_NE(err, nullptr);
    err = nullptr;
    EXPECT_EQ(tormaven_estimate_model_memory(nullptr, &err), 0u);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(tormaven_model_load(nullptr, 0, true, false, &m, &err), 0);
}

// A model the engine maps, written in place after the load (same size, a
// later write time: what a download over the same file does), is refused
// before the engine reads its weights again; a model read into memory goes
// on. In place, because Windows refuses to truncate a mapped file.
TEST_F(Fixture, ModelFileWrittenAfterLoadingIsRefusedWhenMapped) {
    TempDir tmp;
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "use_mmap" : "read into memory");
        const std::string copy = tmp.path + (mapped ? "/mapped.gguf" : "/read.gguf");
        ASSERT_TRUE(testsys::copy_file(kModel, copy));
        void* m = nullptr;
        const char* err = nullptr;
        ASSERT_EQ(tormaven_model_load(copy.c_str(), 0, mapped, false, &m, &err), 0) << (err ? err : "");
        void* ctx = nullptr;
        ASSERT_EQ(tormaven_context_create(m, 128, 32, 1, 1, &ctx, &err), 0) << (err ? err : "");
        std::vector<int32_t> ids = {1, 15043};
        Str before;
        EXPECT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), 3, 0, 1.0f, 0.0f, 0, 1.0f, 1, &before.p, &err), 0)
            << (err ? err : "");
        // The rewrite must get a later write time than the one seen at load. Without the pause, a
        // coarse file clock could give both the same time.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            // Opening for both reading and writing keeps the contents, while out alone would
            // truncate the file. The block closes the stream, so the bytes are written out before
            // the next generation.
            std::fstream f(testsys::utf8_path(copy), std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(f.is_open());
            f.write("GGUF", 4);  // the bytes that are there already
        }
        Str after;
        err = nullptr;
        // Same ids and settings as the run before the rewrite, at temperature 0, so the model read
        // into memory must repeat its text exactly.
        const int rc = tormaven_generate(ctx, ids.data(), ids.size(), 3, 0, 1.0f, 0.0f, 0, 1.0f, 1, &after.p, &err);
        if (mapped) {
            EXPECT_NE(rc, 0);
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(err).find("was rewritten after it was loaded"), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, 0) << (err ? err : "");
            EXPECT_EQ(after.s(), before.s());
        }
        tormaven_context_free(ctx);
        tormaven_model_free(m);
    }
}

TEST_F(Fixture, MemoryEstimateAndSafeLoad) {
    const char* err = nullptr;
    uint64_t est = tormaven_estimate_model_memory(kModel, &err);
    // Wide bounds, 4,000,000 bytes up to 200 MiB (209,715,200 bytes), catch a wrong unit or an
    // overflow without tying the test to an exact size.
    EXPECT_GT(est, 4000000u);
    EXPECT_LT(est, 200u << 20);
    // One byte and the largest 64-bit number are requests whose answer does not depend on the
    // machine running the test.
    EXPECT_TRUE(tormaven_check_memory_available(1, &err));
    EXPECT_FALSE(tormaven_check_memory_available(UINT64_MAX, &err));

    void* m = nullptr;
    err = nullptr;
    EXPECT_NE(tormaven_model_load_safe(kModel, 0, true, false, true, INT32_MAX, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("MiB"), std::string::npos) << err;
    EXPECT_EQ(m, nullptr);
    // Differs from the refused call only in the number before the output pointer, 16 in place of
    // INT32_MAX, so that amount caused the refusal and not the file.
    ASSERT_EQ(tormaven_model_load_safe(kModel, 0, true, false, true, 16, &m, &err), 0);
    tormaven_model_free(m);
}

// Runs fn with stderr sent to a file and returns what was written there.
template <typename Fn>
std::string capture_stderr(Fn fn) {
    TempDir tmp;
    const std::string path = tmp.path + "/stderr.txt";
    // Text still buffered from earlier would otherwise end up in the captured file.
    std::fflush(stderr);
    // Keeps the real stderr on a spare descriptor. The redirection works on descriptor 2 itself,
    // so it also catches what the engine's code prints.
    int saved = ::dup(2);
    // Binary: the bytes written, without Windows' \r before \n.
    FILE* f = std::fopen(path.c_str(), "wb");
    ::dup2(::fileno(f), 2);
    fn();
    // Has to come before descriptor 2 is put back, or buffered output of fn would go to the real
    // stderr and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(f);
    // The returned string is built before tmp is destroyed, so the file is still there to read.
    return read_file(path);
}

TEST(Logging, VerbosityControlsEngineMessages) {
    auto load_once = [] {
        void* m = nullptr;
        const char* err = nullptr;
        ASSERT_EQ(tormaven_model_load(kModel, 0, true, false, &m, &err), 0);
        tormaven_model_free(m);
    };
    tormaven_set_verbosity(0);
    EXPECT_EQ(capture_stderr(load_once), "");
    tormaven_set_verbosity(3);
    const std::string info = capture_stderr(load_once);
    tormaven_set_verbosity(0);
    EXPECT_NE(info.find("tormaven tiny chat"), std::string::npos) << info.substr(0, 500);
    // Errors show at level 1, warnings only from level 2. (A damaged model
    // file no longer reaches the engine, whose checks logged errors: the
    // backend refuses it first. So the engine's log is fed directly.)
    ggml_log_callback engine_log = nullptr;
    void* engine_log_data = nullptr;
    // The callback and its data pointer belong together and are passed back together in the calls
    // below.
    llama_log_get(&engine_log, &engine_log_data);
    ASSERT_NE(engine_log, nullptr);
    auto log_both = [&] {
        engine_log(GGML_LOG_LEVEL_ERROR, "an engine error line\n", engine_log_data);
        engine_log(GGML_LOG_LEVEL_WARN, "an engine warning line\n", engine_log_data);
    };
    tormaven_set_verbosity(1);
    const std::string errors = capture_stderr(log_both);
    tormaven_set_verbosity(2);
    const std::string warnings = capture_stderr(log_both);
    tormaven_set_verbosity(0);
    // Running level 0 last also shows that a raised level can be lowered again.
    const std::string silent = capture_stderr(log_both);
    EXPECT_EQ(errors, "an engine error line\n");
    EXPECT_EQ(warnings, "an engine error line\nan engine warning line\n");
    EXPECT_EQ(silent, "");
}

TEST(Lifecycle, FreeFunctionsAcceptNull) {
    tormaven_free_string(nullptr);
    tormaven_free_tokens(nullptr);
    // The count of 3 comes with a null array, so the function must check the pointer before it
    // walks the entries.
    tormaven_free_string_array(nullptr, 3);
    tormaven_model_free(nullptr);
    tormaven_context_free(nullptr);
    tormaven_set_verbosity(7);
    // The level is not tied to a model or context, so it is set back for the tests that follow.
    tormaven_set_verbosity(0);
}

TEST_F(Fixture, ModelAndContextInfo) {
    // Works for both info functions because they share one signature. It copies the pairs into a
    // map and frees the arrays, so callers have nothing to release.
    auto read = [](auto fn, void* handle) {
        char** keys = nullptr;
        char** values = nullptr;
        int32_t n = 0;
        const char* err = nullptr;
        EXPECT_EQ(fn(handle, &keys, &values, &n, &err), 0) << (err ? err : "");
        std::map<std::string, std::string> out;
        for (int32_t i = 0; i < n; ++i) out[keys[i]] = values[i];
        tormaven_free_string_array(keys, n);
        tormaven_free_string_array(values, n);
        return out;
    };
    auto facts = read(tormaven_model_info, model);
    EXPECT_EQ(facts["path"], kModel);
    EXPECT_EQ(facts["architecture"], "llama");
    EXPECT_EQ(facts["n_vocab"], "32000");
    EXPECT_EQ(facts["n_ctx_train"], "512");
    // A missing key would give an empty string, on which stoll throws, and the test fails then
    // too.
    EXPECT_GT(std::stoll(facts["n_params"]), 0);
    EXPECT_GT(std::stoll(facts["size_bytes"]), 0);
    // The engine rounds a small context up; the facts say what it uses.
    void* ctx = make_context(64, 2);
    auto used = read(tormaven_context_info, ctx);
    // The context was requested with 64, and the facts must report the 256 in use.
    EXPECT_EQ(used["n_ctx"], "256");
    EXPECT_EQ(used["n_seq_max"], "2");
    EXPECT_EQ(used["n_threads"], "1");
    tormaven_context_free(ctx);
    char** keys = nullptr;
    char** values = nullptr;
    int32_t n = 0;
    const char* err = nullptr;
    EXPECT_NE(tormaven_model_info(nullptr, &keys, &values, &n, &err), 0);
    // A live handle of the wrong kind: the call must recognize that a model is not a context
    // instead of reading it as one.
    EXPECT_NE(tormaven_context_info(model, &keys, &values, &n, &err), 0);
}

TEST_F(Fixture, InterruptCancelsModelLoading) {
    {
        HostCheck h;
        h.stop_at = 1;
        // Declared after h, so it is destroyed first, and both are gone at the end of the block,
        // before the second load.
        Registered r(h);
        void* m = nullptr;
        const char* err = nullptr;
        EXPECT_NE(tormaven_model_load(kModel, 0, true, false, &m, &err), 0);
        EXPECT_EQ(m, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "interrupted");
    }
    void* m = nullptr;
    const char* err = nullptr;
    // The same load must now succeed, so an interrupted one leaves no stopped state behind in the
    // backend.
    ASSERT_EQ(tormaven_model_load(kModel, 0, true, false, &m, &err), 0) << (err ? err : "");
    tormaven_model_free(m);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept because the backend is freed after the tests and before returning. The
    // second free checks that repeating it does no harm.
    int rc = RUN_ALL_TESTS();
    tormaven_backend_free();
    tormaven_backend_free();
    return rc;
}
