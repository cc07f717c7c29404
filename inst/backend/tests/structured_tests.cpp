// Structured output through the generation extensions on the tiny model: a
// grammar in the options record, the grammar_complete report, token
// log-probabilities in the result record, and records of an older, shorter
// layout on either side.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

class Structured : public ::testing::Test {
  protected:
    static void* model;
    void* ctx = nullptr;

    static void SetUpTestSuite() {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        tormaven_set_verbosity(0);
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err), 0)
            << (err ? err : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    void SetUp() override {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_context_create(model, 512, 0, 1, 2, &ctx, &err), 0) << (err ? err : "");
    }
    void TearDown() override { tormaven_context_free(ctx); }

    static tormaven_generate_options options(const char* grammar, int32_t logprobs) {
        tormaven_generate_options o;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.max_tokens = 64;
        o.top_k = 40;
        o.top_p = 0.95f;
        o.temperature = 0.8f;
        o.repeat_last_n = 64;
        o.repeat_penalty = 1.1f;
        o.seed = 7;
        o.grammar = grammar;
        o.logprobs = logprobs;
        return o;
    }
    static tormaven_generate_result record() {
        tormaven_generate_result r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        return r;
    }
};
void* Structured::model = nullptr;

TEST_F(Structured, RecordSizesAreThisHeaders) {
    uint64_t options = 0, result = 0;
    tormaven_generate_record_sizes(&options, &result);
    EXPECT_EQ(options, sizeof(tormaven_generate_options));
    EXPECT_EQ(result, sizeof(tormaven_generate_result));
    tormaven_generate_record_sizes(nullptr, nullptr);
}

TEST_F(Structured, TextFollowsTheGrammarAndEndsWithIt) {
    const char* grammar = "root ::= [0-9]{4} \"-\" [0-9]{2}";
    for (int32_t seed : {1, 2, 3, 4}) {
        tormaven_generate_options o = options(grammar, 0);
        o.seed = seed;
        tormaven_generate_result r = record();
        const char* err = nullptr;
        ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, "Date:", &o, &r, &err), 0) << (err ? err : "");
        EXPECT_TRUE(std::regex_match(r.text, std::regex("[0-9]{4}-[0-9]{2}"))) << r.text;
        EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_EOG);
        EXPECT_EQ(r.grammar_complete, 1);
        EXPECT_EQ(r.n_logprobs, 0);
        EXPECT_EQ(r.logprob_ids, nullptr);
        tormaven_free_generate_result(&r);
    }
}

TEST_F(Structured, CutShortIsReportedIncomplete) {
    tormaven_generate_options o = options("root ::= \"{\" [a-z]{10} \"}\"", 0);
    o.max_tokens = 2;
    tormaven_generate_result r = record();
    const char* err = nullptr;
    ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, "x", &o, &r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_MAX_TOKENS);
    EXPECT_EQ(r.grammar_complete, 0);
    tormaven_free_generate_result(&r);
    // Without a grammar there is nothing to complete.
    o = options(nullptr, 0);
    r = record();
    ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, "x", &o, &r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.grammar_complete, -1);
    tormaven_free_generate_result(&r);
}

TEST_F(Structured, BadGrammarFailsWithTheParsersReason) {
    const struct {
        const char* grammar;
        const char* reason;
    } cases[] = {{"root ::= missing", "Undefined rule identifier 'missing'"},
                 {"root ::= ( \"a\"", "expecting ')'"},
                 {"other ::= \"a\"", "does not contain a 'root' symbol"}};
    for (const auto& c : cases) {
        tormaven_generate_options o = options(c.grammar, 0);
        tormaven_generate_result r = record();
        const char* err = nullptr;
        EXPECT_NE(tormaven_generate_ex(ctx, nullptr, 0, "x", &o, &r, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find("the grammar does not parse"), std::string::npos) << err;
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
        EXPECT_EQ(r.text, nullptr);
        err = nullptr;
        EXPECT_NE(tormaven_grammar_check(model, c.grammar, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
    }
}

TEST_F(Structured, LogprobsPerTokenWithAlternatives) {
    tormaven_generate_options o = options(nullptr, 3);
    o.temperature = 0.0f;
    o.repeat_penalty = 1.0f;
    o.max_tokens = 5;
    tormaven_generate_result r = record();
    const char* err = nullptr;
    ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, "Once upon a time", &o, &r, &err), 0)
        << (err ? err : "");
    ASSERT_EQ(r.n_logprobs, r.n_generated_tokens);
    ASSERT_EQ(r.n_top, 3);
    ASSERT_NE(r.logprob_ids, nullptr);
    std::string joined;
    for (int32_t i = 0; i < r.n_logprobs; ++i) {
        const int32_t* ids = r.logprob_ids + i * 4;
        const float* lp = r.logprobs + i * 4;
        // Greedy without penalties: the chosen token is the most likely.
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_FLOAT_EQ(lp[0], lp[1]);
        EXPECT_GE(lp[1], lp[2]);
        EXPECT_GE(lp[2], lp[3]);
        EXPECT_LE(std::exp(lp[1]) + std::exp(lp[2]) + std::exp(lp[3]), 1.0 + 1e-5);
        joined += r.logprob_texts[i * 4];
    }
    EXPECT_EQ(joined, r.text);
    tormaven_free_generate_result(&r);
    EXPECT_EQ(r.logprob_ids, nullptr);
    EXPECT_EQ(r.logprob_texts, nullptr);
    EXPECT_EQ(r.n_logprobs, 0);
    tormaven_free_generate_result(&r);  // twice is fine
}

TEST_F(Structured, ParallelPromptsEachFollowTheGrammar) {
    tormaven_generate_options o = options("root ::= (\"yes\" | \"no\") \".\"", 2);
    o.parallel = true;
    const char* prompts[] = {"One", "Two", "Three"};
    tormaven_generate_result r[3] = {record(), record(), record()};
    const char* err = nullptr;
    ASSERT_EQ(tormaven_generate_parallel_ex(ctx, prompts, 3, &o, r, &err), 0) << (err ? err : "");
    for (auto& one : r) {
        EXPECT_TRUE(std::string(one.text) == "yes." || std::string(one.text) == "no.") << one.text;
        EXPECT_EQ(one.grammar_complete, 1);
        EXPECT_EQ(one.n_logprobs, one.n_generated_tokens);
        tormaven_free_generate_result(&one);
    }
}

// Prompts of one parallel run that are in the same grammar state share the
// grammar's pass over the vocabulary: each text is still the one its
// prompt gets alone, greedy and sampled.
TEST_F(Structured, ParallelPromptsSharingGrammarStatesMatchEachAlone) {
    const char* grammar = "root ::= \"positive\" | \"negative\" | \"neutral\" | \"no\" \" idea\"";
    const char* prompts[] = {"One", "Two", "Three", "Four", "Five", "Six"};
    for (float temperature : {0.0f, 1.5f}) {
        tormaven_generate_options o = options(grammar, 0);
        o.temperature = temperature;
        o.parallel = true;
        tormaven_generate_result r[6] = {record(), record(), record(), record(), record(), record()};
        const char* err = nullptr;
        ASSERT_EQ(tormaven_generate_parallel_ex(ctx, prompts, 6, &o, r, &err), 0) << (err ? err : "");
        for (int i = 0; i < 6; ++i) {
            tormaven_generate_result alone = record();
            ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, prompts[i], &o, &alone, &err), 0)
                << (err ? err : "");
            EXPECT_STREQ(r[i].text, alone.text) << "temperature " << temperature << ", prompt " << i;
            tormaven_free_generate_result(&alone);
            tormaven_free_generate_result(&r[i]);
        }
    }
}

TEST_F(Structured, OlderShorterRecordsLeaveTheNewFieldsAlone) {
    // A caller whose options record ends before the grammar: no grammar.
    tormaven_generate_options o = options("root ::= \"never\"", 2);
    o.size = offsetof(tormaven_generate_options, grammar);
    o.max_tokens = 4;
    // Its result record ends after the counts: nothing written past them.
    tormaven_generate_result r = record();
    r.size = offsetof(tormaven_generate_result, grammar_complete);
    r.grammar_complete = 12345;
    r.n_logprobs = 12345;
    const char* err = nullptr;
    ASSERT_EQ(tormaven_generate_ex(ctx, nullptr, 0, "x", &o, &r, &err), 0) << (err ? err : "");
    EXPECT_NE(std::string(r.text), "never");
    EXPECT_EQ(r.grammar_complete, 12345);
    EXPECT_EQ(r.n_logprobs, 12345);
    r.n_logprobs = 0;
    tormaven_free_generate_result(&r);
    EXPECT_EQ(r.text, nullptr);
}

TEST_F(Structured, ParallelRecordsAreSteppedByTheCallersSize) {
    // Records of an older caller (ending after grammar_complete), of this
    // header, and of a newer caller with fields this backend does not know:
    // each lies the caller's size from the one before, and the backend
    // writes nothing outside the fields that size holds.
    tormaven_generate_options o = options(nullptr, 0);
    o.temperature = 0.0f;
    o.max_tokens = 6;
    o.parallel = true;
    const char* prompts[] = {"One", "Two", "Three"};
    const size_t own = sizeof(tormaven_generate_result);
    const size_t older = (offsetof(tormaven_generate_result, grammar_complete) + sizeof(int32_t) + 7) / 8 * 8;
    std::vector<std::string> first;
    for (size_t stride : {older, own, own + 32}) {
        SCOPED_TRACE("record size " + std::to_string(stride));
        std::vector<uint64_t> words(3 * stride / 8, 0xABABABABABABABABull);
        auto at = [&](size_t i) {
            return reinterpret_cast<tormaven_generate_result*>(reinterpret_cast<char*>(words.data()) +
                                                               i * stride);
        };
        for (size_t i = 0; i < 3; ++i) {
            std::memset(at(i), 0, std::min(stride, own));
            at(i)->size = stride;
        }
        const char* err = nullptr;
        ASSERT_EQ(tormaven_generate_parallel_ex(ctx, prompts, 3, &o, at(0), &err), 0) << (err ? err : "");
        std::vector<std::string> texts;
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_NE(at(i)->text, nullptr);
            EXPECT_EQ(at(i)->size, stride);
            EXPECT_EQ(at(i)->stop_reason, TORMAVEN_STOP_MAX_TOKENS);
            texts.emplace_back(at(i)->text);
            const auto* tail = reinterpret_cast<const unsigned char*>(at(i)) + std::min(stride, own);
            for (size_t k = 0; k + std::min(stride, own) < stride; ++k) ASSERT_EQ(tail[k], 0xAB);
            tormaven_free_generate_result(at(i));
        }
        if (first.empty()) first = texts;
        EXPECT_EQ(texts, first);
    }
    // Records of different sizes in one array are refused.
    tormaven_generate_result r[3] = {record(), record(), record()};
    r[1].size = offsetof(tormaven_generate_result, grammar_complete);
    const char* err = nullptr;
    EXPECT_NE(tormaven_generate_parallel_ex(ctx, prompts, 3, &o, r, &err), 0);
    EXPECT_STREQ(err, "result 2 is not the size of result 1");
}

}  // namespace
