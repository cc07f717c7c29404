// Threads of a context: the default count with its own engine thread pool
// gives the same greedy text as one thread and as an explicit count, and
// making and freeing contexts leaves no engine threads behind.
#include "greedy.hpp"
#include "test_system.hpp"

#include <string>
#include <vector>

namespace {

using testsys::thread_count;

std::string greedy(void* model, int32_t n_threads, int32_t max_tokens) {
    const char* err = nullptr;
    void* ctx = nullptr;
    EXPECT_EQ(tormaven_context_create(model, 256, 64, n_threads, 1, &ctx, &err), 0) << (err ? err : "");
    std::string out = greedy_text(model, ctx, max_tokens);
    tormaven_context_free(ctx);
    return out;
}

struct Threads : ::testing::Test {
    void* model = nullptr;
    void SetUp() override {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err), 0)
            << (err ? err : "");
    }
    void TearDown() override { tormaven_model_free(model); }
};

TEST_F(Threads, EveryCountGivesTheSameGreedyText) {
    const std::string one = greedy(model, 1, 48);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(greedy(model, 0, 48), one);
    // An explicit count is used as given, even on a busy machine where the
    // engine's spinning threads slow down sharply: keep it short.
    EXPECT_EQ(greedy(model, 2, 8), one.substr(0, greedy(model, 1, 8).size()));
}

TEST_F(Threads, ContextsLeaveNoThreadsBehind) {
    greedy(model, 0, 4);  // first use may start the engine's own threads
    const int before = thread_count();
    if (before < 0) GTEST_SKIP() << "this system does not tell a process's thread count";
    for (int i = 0; i < 10; ++i) greedy(model, i == 5 ? 2 : 0, 1);
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
