// KV cache reuse on the tiny model: what a context remembers matches its
// cache after successful, failed and aborted calls, and the texts equal
// those of a fresh context. Reads the backend's Context record (same
// header, same compiler) and calls the engine the backend uses, to abort a
// decode half-way; so it is a program of its own.
#include "common.hpp"
#include "greedy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kModel = TINY_MODEL_PATH;

struct Str {
    char* p = nullptr;
    ~Str() { tormaven_free_string(p); }
    std::string take() {
        std::string s = p ? p : "";
        tormaven_free_string(p);
        p = nullptr;
        return s;
    }
};

// Aborts every decode after `left` more calls of the engine's abort check.
struct AbortAfter {
    long left = -1;  // < 0: never
    static bool check(void* data) {
        auto* self = static_cast<AbortAfter*>(data);
        if (self->left < 0) return false;
        if (self->left == 0) return true;
        --self->left;
        return false;
    }
};

class Cache : public ::testing::Test {
protected:
    static void* model;
    static void SetUpTestSuite() {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_model_load(kModel, 0, true, false, &model, &err), 0) << (err ? err : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    void TearDown() override {
        for (void* c : contexts) tormaven_context_free(c);
    }
    std::vector<void*> contexts;

    tmb::Context* context(int32_t n_ctx = 256, int32_t n_seq_max = 4) {
        void* c = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_context_create(model, n_ctx, 0, 1, n_seq_max, &c, &err), 0) << (err ? err : "");
        contexts.push_back(c);
        return static_cast<tmb::Context*>(c);
    }
    std::vector<int32_t> tokenize(const std::string& text, bool add_special = true) {
        return tokenize_ids(model, text, add_special);
    }
    // Seeded sampling at a high temperature: any difference in the logits
    // shows up in the text.
    int32_t generate(tmb::Context* c, const std::vector<int32_t>& ids, std::string* text,
                     const char** err = nullptr) {
        Str s;
        const char* e = nullptr;
        int32_t rc = tormaven_generate(c, ids.data(), ids.size(), 16, 0, 1.0f, 2.0f, 64, 1.1f, 9, &s.p,
                                       err ? err : &e);
        if (text) *text = s.take();
        return rc;
    }
    std::string fresh(const std::vector<int32_t>& ids) {
        std::string text;
        EXPECT_EQ(generate(context(), ids, &text), 0);
        return text;
    }
    // What the context remembers for seq is what its cache holds.
    static void expect_consistent(tmb::Context* c, llama_seq_id seq) {
        llama_memory_t mem = llama_get_memory(c->ctx);
        const auto& toks = c->cached[static_cast<size_t>(seq)].tokens;
        EXPECT_EQ(llama_memory_seq_pos_max(mem, seq) + 1, static_cast<llama_pos>(toks.size()))
            << "sequence " << seq;
        if (!toks.empty()) EXPECT_EQ(llama_memory_seq_pos_min(mem, seq), 0);
    }
};
void* Cache::model = nullptr;

TEST_F(Cache, RemembersPromptAndFedBackTokens) {
    tmb::Context* c = context();
    auto ids = tokenize("Once upon a time");
    std::string text;
    ASSERT_EQ(generate(c, ids, &text), 0);
    const auto& toks = c->cached[0].tokens;
    // The prompt, then every generated token but the last one (which was
    // never fed back), unless generation ended early.
    ASSERT_GE(toks.size(), ids.size());
    EXPECT_LE(toks.size(), ids.size() + 15);
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), toks.begin()));
    expect_consistent(c, 0);
    // The prompt and its text again: only the tail is decoded, same text.
    ASSERT_EQ(generate(c, ids, &text), 0);
    EXPECT_EQ(text, fresh(ids));
    expect_consistent(c, 0);
}

TEST_F(Cache, AbortedDecodesLeaveTheCacheConsistent) {
    auto a = tokenize("The quick brown fox jumps over the lazy dog, and then");
    auto b = tokenize("The quick brown fox sat down under a tree to rest for a while");
    const std::string want_a = fresh(a);
    const std::string want_b = fresh(b);
    // Abort points from the first decode (the prompt) to late in the
    // generation; after each the same context gives the fresh text.
    int aborted = 0;
    for (long after : {0L, 3L, 40L, 200L, 600L, 1500L}) {
        tmb::Context* c = context();
        std::string text;
        ASSERT_EQ(generate(c, a, &text), 0);
        AbortAfter abort;
        llama_set_abort_callback(c->ctx, &AbortAfter::check, &abort);
        abort.left = after;
        const char* err = nullptr;
        const int32_t rc = generate(c, b, &text, &err);
        abort.left = -1;
        if (rc != 0) {
            ++aborted;
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(err).find("aborted"), std::string::npos) << err;
        }
        expect_consistent(c, 0);
        ASSERT_EQ(generate(c, b, &text), 0);
        EXPECT_EQ(text, want_b) << "abort after " << after;
        ASSERT_EQ(generate(c, a, &text), 0);
        EXPECT_EQ(text, want_a) << "abort after " << after;
        expect_consistent(c, 0);
    }
    EXPECT_GE(aborted, 4);
}

TEST_F(Cache, SharedPrefixesAndAbortsInParallelRuns) {
    const std::string system = "You are a terse assistant. Answer in one short line. ";
    const std::vector<std::string> prompts = {system + "Hello", system + "What is two plus two?",
                                              system + "Name a colour", "Unrelated prompt"};
    parallel_settings st{};
    st.setting1 = 12;
    // Greedy: side by side in one batch, sampled texts could differ from a
    // lone sequence's in the last bits of the logits.
    st.setting3 = 1.0f;
    st.setting4 = 0.0f;
    st.setting5 = 64;
    st.setting6 = 1.1f;
    st.setting7 = 9;
    st.parallel = true;
    auto run = [&](tmb::Context* c, const std::vector<std::string>& ps, const char** err) {
        std::vector<const char*> p;
        for (auto& s : ps) p.push_back(s.c_str());
        char** texts = nullptr;
        int32_t rc = tormaven_generate_parallel(c, p.data(), static_cast<int32_t>(p.size()), &st,
                                                &texts, err);
        std::vector<std::string> out;
        for (size_t i = 0; rc == 0 && i < ps.size(); ++i) out.push_back(texts[i]);
        tormaven_free_string_array(texts, static_cast<int32_t>(ps.size()));
        return out;
    };
    std::vector<std::string> want;
    for (auto& p : prompts) {
        Str s;
        const char* err = nullptr;
        auto ids = tokenize(p);
        ASSERT_EQ(tormaven_generate(context(), ids.data(), ids.size(), 12, 0, 1.0f, 0.0f, 64, 1.1f, 9,
                                    &s.p, &err),
                  0);
        want.push_back(s.take());
    }
    const std::vector<std::string> shared(prompts.begin(), prompts.begin() + 3);
    const std::vector<std::string> want_shared(want.begin(), want.begin() + 3);
    int aborted = 0;
    for (long after : {-1L, 0L, 5L, 100L, 800L}) {
        tmb::Context* c = context(512, 4);
        const char* err = nullptr;
        AbortAfter abort;
        llama_set_abort_callback(c->ctx, &AbortAfter::check, &abort);
        abort.left = after;
        auto got = run(c, shared, &err);
        abort.left = -1;
        aborted += got.empty();
        if (after < 0) EXPECT_EQ(got, want_shared);
        for (llama_seq_id s = 0; s < 4; ++s) expect_consistent(c, s);
        EXPECT_EQ(run(c, shared, &err), want_shared) << "abort after " << after;
        EXPECT_EQ(run(c, prompts, &err), want) << "abort after " << after;
        for (llama_seq_id s = 0; s < 4; ++s) expect_consistent(c, s);
    }
    EXPECT_GE(aborted, 3);
}

// A context shift keeps the first n_keep cells and moves the rest back: a
// run goes on past the context's end to max_tokens, the context remembers
// only the kept start (the moved cells are not what a fresh decode gives),
// and the next run's text is a fresh context's. An n_keep that leaves no
// room is refused before anything is decoded.
TEST_F(Cache, ContextShiftGoesOnAndLeavesTheCacheReusable) {
    // The engine's smallest context (it rounds sizes up).
    const int32_t n_ctx = context(32, 1)->n_ctx;
    auto ids = tokenize("Once upon a time");
    tormaven_generation_request o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.max_tokens = n_ctx + n_ctx / 2;
    o.repeat_last_n = 64;
    o.repeat_penalty = 1.1f;
    o.context_shift = true;
    const tormaven_prompt p{sizeof(tormaven_prompt), nullptr, ids.data(), ids.size()};
    auto run = [&](tmb::Context* c, int32_t n_keep, tormaven_generation_result& r, const char** err) {
        o.n_keep = n_keep;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        return tormaven_generate_with(c, &p, 1, &o, &r, err);
    };
    for (int32_t n_keep : {1, static_cast<int32_t>(ids.size()), n_ctx - 2}) {
        tmb::Context* c = context(n_ctx, 1);
        tormaven_generation_result r;
        const char* err = nullptr;
        ASSERT_EQ(run(c, n_keep, r, &err), 0) << (err ? err : "");
        EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_MAX_TOKENS) << "n_keep " << n_keep;
        EXPECT_EQ(r.n_generated_tokens, o.max_tokens) << "n_keep " << n_keep;
        tormaven_free_generation_result(&r);
        const auto& toks = c->cached[0].tokens;
        // The kept start: the prompt's first tokens (and then generated ones).
        ASSERT_EQ(toks.size(), static_cast<size_t>(n_keep));
        const size_t both = std::min(toks.size(), ids.size());
        EXPECT_TRUE(std::equal(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(both), toks.begin()));
        EXPECT_LT(llama_memory_seq_pos_max(llama_get_memory(c->ctx), 0), n_ctx);
        std::string text;
        ASSERT_EQ(generate(c, ids, &text), 0);
        EXPECT_EQ(text, fresh(ids)) << "n_keep " << n_keep;
        expect_consistent(c, 0);
    }
    tmb::Context* c = context(n_ctx, 1);
    for (int32_t n_keep : {0, -1, n_ctx - 1, n_ctx, 1 << 30}) {
        tormaven_generation_result r;
        const char* err = nullptr;
        EXPECT_EQ(run(c, n_keep, r, &err), TORMAVEN_ERROR_ARGUMENT) << "n_keep " << n_keep;
        EXPECT_NE(std::string(err ? err : "").find("n_keep is"), std::string::npos);
        EXPECT_TRUE(c->cached.empty() || c->cached[0].tokens.empty());
    }
}

}  // namespace
