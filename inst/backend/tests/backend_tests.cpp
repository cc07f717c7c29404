// Tests of the backend library through its C interface, on the tiny model.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"
#include "utf8.hpp"
#include "greedy.hpp"
#include "host_check.hpp"

#include "llama.h"

#include "test_system.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

const char* kModel = TINY_MODEL_PATH;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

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

// Owns a C string handed out by the backend.
struct Str {
    char* p = nullptr;
    ~Str() { tormaven_free_string(p); }
    std::string s() const { return p ? std::string(p) : std::string(); }
};

struct Fixture : ::testing::Test {
    static void* model;
    static void SetUpTestSuite() {
        tormaven_set_verbosity(0);
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        ASSERT_EQ(tormaven_model_load(kModel, 0, true, false, &model, &err), 0) << (err ? err : "");
        ASSERT_NE(model, nullptr);
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }

    std::vector<int32_t> tokenize(const std::string& text, bool add_special) {
        return tokenize_ids(model, text, add_special);
    }
    std::string detokenize(const std::vector<int32_t>& ids) {
        Str s;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_detokenize(model, ids.data(), ids.size(), &s.p, &err), 0) << (err ? err : "");
        return s.s();
    }
    void* make_context(int32_t n_ctx = 0, int32_t n_seq_max = 0) {
        void* ctx = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_context_create(model, n_ctx, 0, 1, n_seq_max, &ctx, &err), 0) << (err ? err : "");
        return ctx;
    }
    std::string generate(void* ctx, const std::vector<int32_t>& ids, int32_t max_tokens, float temp,
                         int32_t seed) {
        Str s;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), max_tokens, 40, 0.95f, temp, 64, 1.1f,
                                    seed, &s.p, &err),
                  0)
            << (err ? err : "");
        return s.s();
    }
    std::vector<std::string> generate_parallel(void* ctx, const std::vector<std::string>& prompts,
                                               parallel_settings st) {
        std::vector<const char*> ps;
        for (auto& p : prompts) ps.push_back(p.c_str());
        char** texts = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_generate_parallel(ctx, ps.data(), static_cast<int32_t>(ps.size()), &st, &texts, &err), 0)
            << (err ? err : "");
        std::vector<std::string> out;
        for (size_t i = 0; texts && i < prompts.size(); ++i) out.push_back(texts[i]);
        tormaven_free_string_array(texts, static_cast<int32_t>(prompts.size()));
        return out;
    }
};
void* Fixture::model = nullptr;

TEST(Utf8, PiecesAssembleIntoWholeCharacters) {
    // Bytes of one character arriving in three tokens come out whole.
    std::string text;
    for (const char* piece : {"a", "\xE4", "\xB8", "\x96", "b"}) text += piece;
    tmb::trim_partial_utf8(text);
    EXPECT_EQ(text, "a\xE4\xB8\x96" "b");
    std::string cut = "ok \xF0\x9F\x99";  // stopped inside a 4-byte character
    tmb::trim_partial_utf8(cut);
    EXPECT_EQ(cut, "ok ");
    std::string cut2 = "x\xC3";
    tmb::trim_partial_utf8(cut2);
    EXPECT_EQ(cut2, "x");
    std::string whole = "smile \xF0\x9F\x99\x82";
    tmb::trim_partial_utf8(whole);
    EXPECT_EQ(whole, "smile \xF0\x9F\x99\x82");
    std::string stray = "\x80\x80";  // not UTF-8: left alone
    tmb::trim_partial_utf8(stray);
    EXPECT_EQ(stray, "\x80\x80");
    std::string empty;
    tmb::trim_partial_utf8(empty);
    EXPECT_EQ(empty, "");
}

TEST(Utf8, GeneratedTextIsMadeValid) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96 \xF0\x9F\x99\x82", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96 \xF0\x9F\x99\x82"},
        {"a\x80" "b", "a" + r + "b"},                      // stray continuation byte
        {"\xC0\xAF", r + r},                             // overlong slash
        {"\xE0\x80\xAF", r + r + r},                     // overlong, 3 bytes
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {"x\xE4\xB8" "y", "x" + r + "y"},                  // cut short: one U+FFFD for the sequence
        {"x\xE4\xB8", "x" + r},                          // cut short at the end
        {"\xFF\xFE", r + r},
        {std::string("a\0b", 3), "ab"},                  // NUL cannot live in an R string
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.first;
        tmb::make_valid_utf8(s);
        EXPECT_EQ(s, c.second) << "input of " << c.first.size() << " bytes";
    }
}

TEST_F(Fixture, InitIsIdempotent) {
    const char* err = nullptr;
    EXPECT_EQ(tormaven_backend_init(&err), 0);
    EXPECT_EQ(tormaven_backend_init(&err), 0);
}

TEST_F(Fixture, MetadataHasName) {
    char** keys = nullptr;
    char** values = nullptr;
    int32_t n = 0;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_model_metadata(model, &keys, &values, &n, &err), 0);
    ASSERT_GT(n, 0);
    std::map<std::string, std::string> kv;
    for (int32_t i = 0; i < n; ++i) kv[keys[i]] = values[i];
    tormaven_free_string_array(keys, n);
    tormaven_free_string_array(values, n);
    EXPECT_EQ(kv["general.name"], "tormaven tiny chat");
    EXPECT_EQ(kv["general.architecture"], "llama");
}

TEST_F(Fixture, TokenizeRoundTripAscii) {
    const std::string text = "Hello world, this is a test.";
    auto plain = tokenize(text, false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(detokenize(plain), text);
    auto with_bos = tokenize(text, true);
    ASSERT_EQ(with_bos.size(), plain.size() + 1);
    EXPECT_EQ(with_bos[0], tormaven_token_bos(model));
    EXPECT_EQ(detokenize(with_bos), text);
}

TEST_F(Fixture, TokenizeRoundTripUtf8) {
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82 caf\xC3\xA9";
    auto ids = tokenize(text, false);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(detokenize(ids), text);
}

TEST_F(Fixture, TokenizeEmptyGivesRealBlock) {
    int32_t* ids = nullptr;
    size_t n = 99;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_tokenize(model, "", false, &ids, &n, &err), 0);
    EXPECT_EQ(n, 0u);
    tormaven_free_tokens(ids);
    tormaven_free_tokens(nullptr);
}

TEST_F(Fixture, VocabularyFunctions) {
    EXPECT_EQ(tormaven_token_bos(model), 1);
    EXPECT_EQ(tormaven_token_eos(model), 2);
    EXPECT_TRUE(tormaven_add_bos_token(model));
    EXPECT_FALSE(tormaven_add_eos_token(model));
    EXPECT_TRUE(tormaven_token_is_eog(model, 2));
    EXPECT_TRUE(tormaven_token_is_control(model, 1));
    EXPECT_FALSE(tormaven_token_is_control(model, 1000));
    EXPECT_GT(tormaven_token_get_attr(model, 1000), 0);
    Str piece;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_token_get_text(model, 1, &piece.p, &err), 0);
    EXPECT_EQ(piece.s(), "<s>");
    // Out-of-range ids never crash.
    EXPECT_EQ(tormaven_token_get_attr(model, -5), -1);
    EXPECT_EQ(tormaven_token_get_attr(model, 1 << 30), -1);
    EXPECT_EQ(tormaven_token_get_score(model, -1), 0.0f);
    EXPECT_FALSE(tormaven_token_is_eog(model, 1 << 30));
    EXPECT_FALSE(tormaven_token_is_control(model, -1));
    EXPECT_EQ(tormaven_token_bos(nullptr), -1);
    EXPECT_FALSE(tormaven_add_bos_token(nullptr));
}

TEST_F(Fixture, BadIdsFail) {
    const char* err = nullptr;
    Str s;
    std::vector<int32_t> ids = {1, 50000};
    EXPECT_NE(tormaven_detokenize(model, ids.data(), ids.size(), &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("out of range"), std::string::npos) << err;
    err = nullptr;
    EXPECT_NE(tormaven_token_get_text(model, -1, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("out of range"), std::string::npos);
}

TEST_F(Fixture, ChatTemplate) {
    chat_message msgs[] = {{"system", "You are terse."}, {"user", "Hi"}};
    Str out;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_apply_chat_template(model, nullptr, msgs, 2, true, &out.p, &err), 0) << (err ? err : "");
    EXPECT_EQ(out.s(),
              "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n");
    Str named;
    ASSERT_EQ(tormaven_apply_chat_template(model, "chatml", msgs, 2, false, &named.p, &err), 0);
    EXPECT_EQ(named.s(), "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
    Str bad;
    err = nullptr;
    EXPECT_NE(tormaven_apply_chat_template(model, "no such template {{ x }}", msgs, 2, true, &bad.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("template"), std::string::npos);
}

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
    EXPECT_NE(tormaven_apply_chat_template(m, nullptr, msg, 1, true, &out.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("no chat template"), std::string::npos) << err;
    Str named;
    EXPECT_EQ(tormaven_apply_chat_template(m, "chatml", msg, 1, true, &named.p, &err), 0);
    tormaven_model_free(m);
}

TEST_F(Fixture, GenerateIsDeterministicForASeed) {
    void* ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    auto ids = tokenize("Once upon a time", true);
    std::string a = generate(ctx, ids, 24, 0.8f, 1234);
    std::string b = generate(ctx, ids, 24, 0.8f, 1234);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    std::string g1 = generate(ctx, ids, 24, 0.0f, 1);
    std::string g2 = generate(ctx, ids, 24, 0.0f, 99);
    EXPECT_EQ(g1, g2);  // greedy ignores the seed
    tormaven_context_free(ctx);
}

TEST_F(Fixture, GenerateErrors) {
    void* ctx = make_context(256, 1);
    ASSERT_NE(ctx, nullptr);
    Str s;
    const char* err = nullptr;
    EXPECT_NE(tormaven_generate(ctx, nullptr, 0, 8, 40, 0.9f, 0.8f, 64, 1.1f, 1, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("empty"), std::string::npos);

    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "hello world ";
    auto ids = tokenize(long_text, true);
    ASSERT_GT(ids.size(), 256u);
    err = nullptr;
    EXPECT_NE(tormaven_generate(ctx, ids.data(), ids.size(), 8, 40, 0.9f, 0.8f, 64, 1.1f, 1, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("context"), std::string::npos) << err;

    std::vector<int32_t> bad = {1, -7};
    err = nullptr;
    EXPECT_NE(tormaven_generate(ctx, bad.data(), bad.size(), 8, 40, 0.9f, 0.8f, 64, 1.1f, 1, &s.p, &err), 0);
    EXPECT_NE(tormaven_generate(nullptr, bad.data(), 1, 8, 40, 0.9f, 0.8f, 64, 1.1f, 1, &s.p, &err), 0);

    // A prompt filling the context exactly still gives text, then stops.
    auto fill = std::vector<int32_t>(ids.begin(), ids.begin() + 256);
    EXPECT_EQ(tormaven_generate(ctx, fill.data(), fill.size(), 8, 40, 0.9f, 0.0f, 64, 1.1f, 1, &s.p, &err), 0);
    tormaven_context_free(ctx);
}

TEST_F(Fixture, ParallelGreedyMatchesGenerate) {
    void* ctx = make_context(0, 0);
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::string> prompts = {
        "The quick brown fox", "Hello", "Roses are red, violets are blue",
        "Gr\xC3\xBC\xC3\x9F" "e aus Berlin", "1 2 3 4 5 6 7 8 9 10"};
    parallel_settings st{};
    st.setting1 = 20;     // max tokens
    st.setting2 = 40;     // top_k
    st.setting3 = 0.95f;  // top_p
    st.setting4 = 0.0f;   // temperature: greedy
    st.setting5 = 64;     // repeat_last_n
    st.setting6 = 1.1f;   // repeat_penalty
    st.setting7 = 7;      // seed
    st.parallel = true;
    std::vector<std::string> expected;
    for (auto& p : prompts) expected.push_back(generate(ctx, tokenize(p, true), 20, 0.0f, 7));
    auto par = generate_parallel(ctx, prompts, st);
    EXPECT_EQ(par, expected);
    st.parallel = false;
    auto seq = generate_parallel(ctx, prompts, st);
    EXPECT_EQ(seq, expected);

    // Sampling with a seed: each sequence has its own chain with that seed.
    st.parallel = true;
    st.setting4 = 0.9f;
    auto sampled = generate_parallel(ctx, prompts, st);
    ASSERT_EQ(sampled.size(), prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        Str s;
        const char* err = nullptr;
        auto ids = tokenize(prompts[i], true);
        ASSERT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), 20, 40, 0.95f, 0.9f, 64, 1.1f, 7, &s.p, &err), 0);
        EXPECT_EQ(sampled[i], s.s()) << "prompt " << i;
    }
    tormaven_context_free(ctx);

    // More prompts than sequences: processed in waves.
    void* small = make_context(256, 2);
    ASSERT_NE(small, nullptr);
    st.setting4 = 0.0f;
    auto waves = generate_parallel(small, prompts, st);
    EXPECT_EQ(waves, expected);

    // Long generations: the shared cache holds only two sequences at a time.
    void* roomy = make_context(256, 8);
    ASSERT_NE(roomy, nullptr);
    st.setting1 = 100;
    std::vector<std::string> long_expected;
    for (auto& p : prompts) long_expected.push_back(generate(roomy, tokenize(p, true), 100, 0.0f, 7));
    EXPECT_EQ(generate_parallel(roomy, prompts, st), long_expected);
    // No token limit: generation runs until the context is full, one
    // sequence per wave.
    st.setting1 = 0;
    auto unlimited = generate_parallel(roomy, {prompts[0], prompts[1]}, st);
    ASSERT_EQ(unlimited.size(), 2u);
    EXPECT_EQ(unlimited[0], generate(roomy, tokenize(prompts[0], true), 0, 0.0f, 7));
    tormaven_context_free(roomy);
    st.setting1 = 20;

    // Zero prompts: success and nothing to free.
    char** texts = nullptr;
    const char* err = nullptr;
    EXPECT_EQ(tormaven_generate_parallel(small, nullptr, 0, &st, &texts, &err), 0);
    tormaven_free_string_array(texts, 0);
    tormaven_context_free(small);
}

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

TEST_F(Fixture, BadModelFilesFail) {
    TempDir tmp;
    void* m = nullptr;
    const char* err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/missing.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("missing.gguf"), std::string::npos);
    EXPECT_EQ(m, nullptr);

    write_file(tmp.path + "/text.gguf", "this is not a model at all");
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/text.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("not a GGUF"), std::string::npos);

    const std::string whole = read_file(kModel);
    write_file(tmp.path + "/cut.gguf", whole.substr(0, whole.size() / 2));
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/cut.gguf").c_str(), 0, true, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    write_file(tmp.path + "/head.gguf", whole.substr(0, 100));
    err = nullptr;
    EXPECT_NE(tormaven_model_load((tmp.path + "/head.gguf").c_str(), 0, false, false, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    err = nullptr;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::fstream f(testsys::utf8_path(copy), std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(f.is_open());
            f.write("GGUF", 4);  // the bytes that are there already
        }
        Str after;
        err = nullptr;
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
    EXPECT_GT(est, 4000000u);
    EXPECT_LT(est, 200u << 20);
    EXPECT_TRUE(tormaven_check_memory_available(1, &err));
    EXPECT_FALSE(tormaven_check_memory_available(UINT64_MAX, &err));

    void* m = nullptr;
    err = nullptr;
    EXPECT_NE(tormaven_model_load_safe(kModel, 0, true, false, true, INT32_MAX, &m, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("MiB"), std::string::npos) << err;
    EXPECT_EQ(m, nullptr);
    ASSERT_EQ(tormaven_model_load_safe(kModel, 0, true, false, true, 16, &m, &err), 0);
    tormaven_model_free(m);
}

// ---------------------------------------------------------------- downloads

// A small HTTP/1.0 server on 127.0.0.1 for the download tests.
class TinyServer {
public:
    explicit TinyServer(std::string body) : body_(std::move(body)) {
        testsys::start_sockets();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        testsys::close_socket(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int hits(const std::string& path) const {
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    void loop() {
        // Bounded: stops when asked, and never serves more than 200 requests.
        for (int served = 0; !stop_ && served < 200;) {
            if (testsys::poll_socket(fd_, 50) <= 0) continue;
            const testsys::socket_t c = ::accept(fd_, nullptr, nullptr);
            if (c == static_cast<testsys::socket_t>(-1)) continue;
            ++served;
            handle(c);
            testsys::close_socket(c);
        }
    }
    void send_all(testsys::socket_t c, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            const auto n = ::send(c, s.data() + off, static_cast<int>(s.size() - off), testsys::kSendFlags);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void handle(testsys::socket_t c) {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        std::istringstream first(req.substr(0, req.find("\r\n")));
        std::string method, target;
        first >> method >> target;
        hits_[target]++;
        const std::string path = target.substr(0, target.find('?'));
        const std::string suffix = "model.gguf";
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
        } else if (path == "/redirect") {
            send_all(c, "HTTP/1.0 302 Found\r\nLocation: /model.gguf\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/truncated") {
            // Announces the whole body, sends half, then hangs up.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                            body_.substr(0, body_.size() / 2));
        } else if (path == "/extra") {
            // Announces the body and sends more.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                            body_ + "and more");
        } else if (path == "/half") {
            // Half the body, as announced: a GGUF file cut short.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size() / 2) +
                            "\r\n\r\n" + body_.substr(0, body_.size() / 2));
        } else if (path == "/page") {
            const std::string page = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\n\r\n" + page);
        } else {
            send_all(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        }
    }
    std::string body_;
    testsys::socket_t fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::map<std::string, int> hits_;
};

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
    write_file(tmp.path + "/pointer", "version https://git-lfs.github.com/spec/v1\noid sha256:0\n");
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

TEST_F(Fixture, DetokenizeRefusesANulByte) {
    Str s;
    const char* err = nullptr;
    const int32_t ids[] = {15043, 3, 3186};
    EXPECT_NE(tormaven_detokenize(model, ids, 3, &s.p, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "token id 3 at position 2 stands for a NUL byte, which an R string cannot hold");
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

// Runs fn with stderr sent to a file and returns what was written there.
template <typename Fn>
std::string capture_stderr(Fn fn) {
    TempDir tmp;
    const std::string path = tmp.path + "/stderr.txt";
    std::fflush(stderr);
    int saved = ::dup(2);
    // Binary: the bytes written, without Windows' \r before \n.
    FILE* f = std::fopen(path.c_str(), "wb");
    ::dup2(::fileno(f), 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(f);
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
    const std::string silent = capture_stderr(log_both);
    EXPECT_EQ(errors, "an engine error line\n");
    EXPECT_EQ(warnings, "an engine error line\nan engine warning line\n");
    EXPECT_EQ(silent, "");
}

TEST(Lifecycle, FreeFunctionsAcceptNull) {
    tormaven_free_string(nullptr);
    tormaven_free_tokens(nullptr);
    tormaven_free_string_array(nullptr, 3);
    tormaven_model_free(nullptr);
    tormaven_context_free(nullptr);
    tormaven_set_verbosity(7);
    tormaven_set_verbosity(0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    tormaven_backend_free();
    tormaven_backend_free();
    return rc;
}

TEST_F(Fixture, TokenizeSpecialReadsSpecialTextOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool parse_special;
        bool has_eos;
    };
    const Case cases[] = {{"a</s>", false, false}, {"a</s>", true, true}, {"</s>", true, true}};
    const int32_t eos = tormaven_token_eos(model);
    for (const Case& c : cases) {
        int32_t* ids = nullptr;
        size_t n = 0;
        const char* err = nullptr;
        ASSERT_EQ(tormaven_tokenize_special(model, c.text, false, c.parse_special, &ids, &n, &err), 0)
            << (err ? err : "");
        std::vector<int32_t> got(ids, ids + n);
        tormaven_free_tokens(ids);
        EXPECT_EQ(std::find(got.begin(), got.end(), eos) != got.end(), c.has_eos) << c.text;
        // parse_special = true is what tormaven_tokenize does.
        if (c.parse_special) EXPECT_EQ(got, tokenize(c.text, false)) << c.text;
    }
    int32_t* ids = nullptr;
    size_t n = 0;
    const char* err = nullptr;
    EXPECT_NE(tormaven_tokenize_special(nullptr, "a", false, false, &ids, &n, &err), 0);
    EXPECT_NE(tormaven_tokenize_special(model, nullptr, false, false, &ids, &n, &err), 0);
}

TEST_F(Fixture, ModelAndContextInfo) {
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
    EXPECT_GT(std::stoll(facts["n_params"]), 0);
    EXPECT_GT(std::stoll(facts["size_bytes"]), 0);
    // The engine rounds a small context up; the facts say what it uses.
    void* ctx = make_context(64, 2);
    auto used = read(tormaven_context_info, ctx);
    EXPECT_EQ(used["n_ctx"], "256");
    EXPECT_EQ(used["n_seq_max"], "2");
    EXPECT_EQ(used["n_threads"], "1");
    tormaven_context_free(ctx);
    char** keys = nullptr;
    char** values = nullptr;
    int32_t n = 0;
    const char* err = nullptr;
    EXPECT_NE(tormaven_model_info(nullptr, &keys, &values, &n, &err), 0);
    EXPECT_NE(tormaven_context_info(model, &keys, &values, &n, &err), 0);
}

// ---------------------------------------------------------------- interrupts


TEST_F(Fixture, InterruptStopsGenerationAndTheContextStaysUsable) {
    void* ctx = make_context(2048, 1);
    ASSERT_NE(ctx, nullptr);
    auto ids = tokenize("Once upon a time", true);
    const std::string before = generate(ctx, ids, 32, 0.0f, 1);
    {
        HostCheck h;
        h.stop_at = 3;
        Registered r(h);
        Str s;
        const char* err = nullptr;
        // No limit but the context: thousands of steps without the stop.
        EXPECT_NE(tormaven_generate(ctx, ids.data(), ids.size(), 0, 40, 0.95f, 0.0f, 64, 1.1f, 1,
                                    &s.p, &err),
                  0);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "interrupted");
        EXPECT_EQ(s.p, nullptr);
        EXPECT_GE(h.calls.load(), 3);
        EXPECT_EQ(h.foreign_calls.load(), 0);
    }
    // The stop request does not outlive the call, and the context works.
    HostCheck quiet;
    Registered r(quiet);
    EXPECT_EQ(generate(ctx, ids, 32, 0.0f, 1), before);
    EXPECT_GE(quiet.calls.load(), 1);
    tormaven_context_free(ctx);
}

TEST_F(Fixture, InterruptStopsParallelGeneration) {
    void* ctx = make_context(2048, 4);
    ASSERT_NE(ctx, nullptr);
    HostCheck h;
    h.stop_at = 2;
    Registered r(h);
    const char* prompts[] = {"one", "two", "three"};
    parallel_settings st{0, 40, 0.95f, 0.0f, 64, 1.1f, 1, true};
    char** texts = nullptr;
    const char* err = nullptr;
    EXPECT_NE(tormaven_generate_parallel(ctx, prompts, 3, &st, &texts, &err), 0);
    EXPECT_EQ(texts, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "interrupted");
    tormaven_context_free(ctx);
}

TEST_F(Fixture, InterruptCancelsModelLoading) {
    {
        HostCheck h;
        h.stop_at = 1;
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
    ASSERT_EQ(tormaven_model_load(kModel, 0, true, false, &m, &err), 0) << (err ? err : "");
    tormaven_model_free(m);
}

TEST_F(Fixture, CheckRunsOnlyOnTheThreadThatRegisteredIt) {
    HostCheck h;
    h.stop_at = 1;  // would stop at once if it were called
    Registered r(h);
    auto ids = tokenize("Once upon a time", true);
    std::string text;
    std::thread worker([&] {
        void* ctx = make_context(512, 1);
        text = generate(ctx, ids, 16, 0.0f, 1);
        tormaven_context_free(ctx);
    });
    worker.join();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(h.calls.load(), 0);
}
