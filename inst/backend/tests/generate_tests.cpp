// Generation through the plain functions on the tiny model: determinism for
// a seed, errors, generate_parallel equal to generate per prompt (batched,
// sequential, in waves), and stop requests of the host's interrupt check.
// (The extension generate_with: structured_tests.cpp; the KV cache's
// reuse: cache_tests.cpp.)
#include "fixture.hpp"
#include "host_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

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

}  // namespace
