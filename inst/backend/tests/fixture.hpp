// What the backend's test programs on the tiny model share: a fixture with
// the model loaded once per program, tokenizing, detokenizing, contexts and
// generation through the plain functions, a string owner, and file helpers.
#pragma once

#include "greedy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Wraps the backend's C functions so that tests can work with C++ strings and vectors. The fixture
// loads the model before its first test and frees it after the last, and its helpers pass that
// model or a context made from it. Results are copied into C++ values and the backend's memory is
// released before a helper returns; contexts are the exception and belong to the caller.
inline const char* const kModel = TINY_MODEL_PATH;

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty string, not an error.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any existing content. The stream closes on return, so the file can be read straight
// afterwards.
inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file the build writes beside the tiny chat model.
inline std::string beside_model(const char* name) {
    const std::string dir = TINY_MODEL_PATH;
    // Keeps the path up to and including its last slash or backslash: "/b/m.gguf" gives "/b/".
    // With no separator, npos + 1 wraps to 0 and the bare name remains.
    return dir.substr(0, dir.find_last_of("/\\") + 1) + name;
}

// Owns a C string handed out by the backend.
struct Str {
    char* p = nullptr;
    ~Str() { tormaven_free_string(p); }
    // Returns a copy, which stays valid after the destructor has freed p.
    std::string s() const { return p ? std::string(p) : std::string(); }
};

struct Fixture : ::testing::Test {
    static inline void* model = nullptr;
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
        // EXPECT is used because ASSERT returns without a value, which a function with a result
        // cannot do. After a failure the result is an empty string.
        EXPECT_EQ(tormaven_detokenize(model, ids.data(), ids.size(), &s.p, &err), 0) << (err ? err : "");
        return s.s();
    }
    // The caller must free the context, and should check it for null first.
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
        // The fixed sampling values equal those the parallel tests put in their settings, so both
        // ways of generating can be compared text for text.
        EXPECT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), max_tokens, 40, 0.95f, temp, 64, 1.1f,
                                    seed, &s.p, &err),
                  0)
            << (err ? err : "");
        return s.s();
    }
    std::vector<std::string> generate_parallel(void* ctx, const std::vector<std::string>& prompts,
                                               parallel_settings st) {
        std::vector<const char*> ps;
        // These pointers borrow from prompts, which must stay unchanged until the call returns.
        for (auto& p : prompts) ps.push_back(p.c_str());
        char** texts = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_generate_parallel(ctx, ps.data(), static_cast<int32_t>(ps.size()), &st, &texts, &err), 0)
            << (err ? err : "");
        std::vector<std::string> out;
        // A failed call leaves texts null, and the result is then empty.
        for (size_t i = 0; texts && i < prompts.size(); ++i) out.push_back(texts[i]);
        tormaven_free_string_array(texts, static_cast<int32_t>(prompts.size()));
        return out;
    }
};
