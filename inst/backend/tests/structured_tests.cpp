// Generation through the extension generate_with on the tiny model: a
// grammar in the request record, the grammar_complete report, token
// log-probabilities in the result record, prompts of text and of ids, and
// records of an older, shorter or a newer, longer layout on either side.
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

// The model is loaded once and shared by the whole suite, while each test gets its own context
// from SetUp, so what a test leaves in a context cannot reach the next one. The static helpers
// fill the records that tormaven_generate_with takes.
class Structured : public ::testing::Test {
  protected:
    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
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
        // By now TearDown has released each test's context, so no context outlives the model it
        // was created from.
        tormaven_model_free(model);
        model = nullptr;
    }
    void SetUp() override {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_context_create(model, 512, 0, 1, 2, &ctx, &err), 0) << (err ? err : "");
    }
    // gtest runs this even after a fatal failure in SetUp, and ctx can still be null then.
    void TearDown() override { tormaven_context_free(ctx); }

    static tormaven_generation_request options(const char* grammar, int32_t logprobs) {
        tormaven_generation_request o;
        // Zeroing turns off what is not set below, such as parallel, parse_special, the callback
        // and the stop strings. A test switches on only what it needs.
        std::memset(&o, 0, sizeof o);
        // The size says how much of the record the caller has. Tests of older layouts shorten it
        // after this call.
        o.size = sizeof o;
        o.max_tokens = 64;
        o.top_k = 40;
        o.top_p = 0.95f;
        o.temperature = 0.8f;
        o.repeat_last_n = 64;
        o.repeat_penalty = 1.1f;
        // A fixed seed makes sampled runs repeatable, which the tests that compare two separate
        // runs depend on.
        o.seed = 7;
        o.grammar = grammar;
        o.logprobs = logprobs;
        return o;
    }
    // Starts from zeros, so a text that is still null after a failed call shows that nothing was
    // handed out, and freeing an unused record finds null pointers.
    static tormaven_generation_result record() {
        tormaven_generation_result r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        return r;
    }
    static tormaven_prompt text_prompt(const char* text) {
        // A text prompt has a text pointer, null ids and a count of 0; a prompt of ids has a null
        // text instead.
        return tormaven_prompt{sizeof(tormaven_prompt), text, nullptr, 0};
    }
    // One text prompt into one result record.
    int32_t generate(const char* text, const tormaven_generation_request& o,
                     tormaven_generation_result& r, const char** err) {
        const tormaven_prompt p = text_prompt(text);
        return tormaven_generate_with(ctx, &p, 1, &o, &r, err);
    }
    // Several text prompts into as many result records.
    int32_t generate(const std::vector<const char*>& texts, const tormaven_generation_request& o,
                     tormaven_generation_result* r, const char** err) {
        std::vector<tormaven_prompt> ps;
        // Only the pointers are stored, so the strings must stay alive until the call returns. The
        // result array needs one record for each text.
        for (const char* t : texts) ps.push_back(text_prompt(t));
        return tormaven_generate_with(ctx, ps.data(), static_cast<int32_t>(ps.size()), &o, r, err);
    }
};
void* Structured::model = nullptr;

TEST_F(Structured, RecordSizesAreThisHeaders) {
    uint64_t request = 0, prompt = 0, result = 0;
    tormaven_generation_record_sizes(&request, &prompt, &result);
    EXPECT_EQ(request, sizeof(tormaven_generation_request));
    EXPECT_EQ(prompt, sizeof(tormaven_prompt));
    EXPECT_EQ(result, sizeof(tormaven_generation_result));
    // Each of the three outputs may be null.
    tormaven_generation_record_sizes(nullptr, nullptr, nullptr);
}

TEST_F(Structured, TextFollowsTheGrammarAndEndsWithIt) {
    const char* grammar = "root ::= [0-9]{4} \"-\" [0-9]{2}";
    // Several seeds give several sampled texts, so the match does not hang on one lucky draw.
    for (int32_t seed : {1, 2, 3, 4}) {
        tormaven_generation_request o = options(grammar, 0);
        o.seed = seed;
        tormaven_generation_result r = record();
        const char* err = nullptr;
        ASSERT_EQ(generate("Date:", o, r, &err), 0) << (err ? err : "");
        // regex_match must cover the whole text: "1234-56" passes, but one more character before
        // or after it fails.
        EXPECT_TRUE(std::regex_match(r.text, std::regex("[0-9]{4}-[0-9]{2}"))) << r.text;
        // After the last digit the grammar accepts nothing more, so the run has to end by itself,
        // well before the 64 tokens allowed by options().
        EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_EOG);
        EXPECT_EQ(r.grammar_complete, 1);
        EXPECT_EQ(r.n_logprobs, 0);
        EXPECT_EQ(r.logprob_ids, nullptr);
        tormaven_free_generation_result(&r);
    }
}

TEST_F(Structured, CutShortIsReportedIncomplete) {
    tormaven_generation_request o = options("root ::= \"{\" [a-z]{10} \"}\"", 0);
    // The grammar wants twelve characters, a brace, ten letters and a brace. Two tokens are
    // expected to run out before the closing brace.
    o.max_tokens = 2;
    tormaven_generation_result r = record();
    const char* err = nullptr;
    ASSERT_EQ(generate("x", o, r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_MAX_TOKENS);
    EXPECT_EQ(r.grammar_complete, 0);
    tormaven_free_generation_result(&r);
    // Without a grammar there is nothing to complete.
    o = options(nullptr, 0);
    r = record();
    ASSERT_EQ(generate("x", o, r, &err), 0) << (err ? err : "");
    // A third value beside 1 for a finished grammar and 0 for an unfinished one, so a caller can
    // tell "cut short" from "no grammar given".
    EXPECT_EQ(r.grammar_complete, -1);
    tormaven_free_generation_result(&r);
}

TEST_F(Structured, BadGrammarFailsWithTheParsersReason) {
    const struct {
        const char* grammar;
        const char* reason;
    } cases[] = {{"root ::= missing", "Undefined rule identifier 'missing'"},
                 {"root ::= ( \"a\"", "expecting ')'"},
                 {"other ::= \"a\"", "does not contain a 'root' symbol"}};
    // Each grammar goes through generation and through tormaven_grammar_check, and both must give
    // the parser's own reason.
    for (const auto& c : cases) {
        tormaven_generation_request o = options(c.grammar, 0);
        tormaven_generation_result r = record();
        const char* err = nullptr;
        EXPECT_EQ(generate("x", o, r, &err), TORMAVEN_ERROR_GRAMMAR);
        // Fatal on purpose: building a std::string from a null pointer below would be undefined
        // behaviour.
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find("the grammar does not parse"), std::string::npos) << err;
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
        // A failed call leaves the text null, which is why this loop frees no result.
        EXPECT_EQ(r.text, nullptr);
        // Cleared so that the message checked next must come from tormaven_grammar_check and
        // cannot be left over from the generation.
        err = nullptr;
        EXPECT_NE(tormaven_grammar_check(model, c.grammar, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
    }
}

TEST_F(Structured, LogprobsPerTokenWithAlternatives) {
    tormaven_generation_request o = options(nullptr, 3);
    o.temperature = 0.0f;
    // A penalty of 1.0 changes nothing. With the 1.1 from options() a repeated token could lose
    // its first place, and the chosen token would no longer have to equal the top alternative.
    o.repeat_penalty = 1.0f;
    o.max_tokens = 5;
    tormaven_generation_result r = record();
    const char* err = nullptr;
    ASSERT_EQ(generate("Once upon a time", o, r, &err), 0)
        << (err ? err : "");
    // Fatal, because the loop below uses this count to index the arrays.
    ASSERT_EQ(r.n_logprobs, r.n_generated_tokens);
    ASSERT_EQ(r.n_top, 3);
    ASSERT_NE(r.logprob_ids, nullptr);
    std::string joined;
    for (int32_t i = 0; i < r.n_logprobs; ++i) {
        // Each token takes 1 + n_top = 4 slots: the chosen token first, then the three most likely
        // ones in falling order. The slots of token 2 therefore start at index 8.
        const int32_t* ids = r.logprob_ids + i * 4;
        const float* lp = r.logprobs + i * 4;
        // Greedy without penalties: the chosen token is the most likely.
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_FLOAT_EQ(lp[0], lp[1]);
        EXPECT_GE(lp[1], lp[2]);
        EXPECT_GE(lp[2], lp[3]);
        // Three different tokens cannot hold more than the whole probability; 1e-5 allows for
        // float rounding. Slot 0 is left out because it repeats slot 1 here and would be counted
        // twice.
        EXPECT_LE(std::exp(lp[1]) + std::exp(lp[2]) + std::exp(lp[3]), 1.0 + 1e-5);
        // The texts use the same step of four, so i * 4 picks the chosen token's text and skips
        // the alternatives.
        joined += r.logprob_texts[i * 4];
    }
    EXPECT_EQ(joined, r.text);
    tormaven_free_generation_result(&r);
    // The free also resets the caller's record, so the second call below finds no old pointers to
    // release again.
    EXPECT_EQ(r.logprob_ids, nullptr);
    EXPECT_EQ(r.logprob_texts, nullptr);
    EXPECT_EQ(r.n_logprobs, 0);
    tormaven_free_generation_result(&r);  // twice is fine
}

TEST_F(Structured, ParallelPromptsEachFollowTheGrammar) {
    // Asking for two alternatives as well checks that each prompt of a parallel run gets
    // log-probabilities of its own, one entry for each token it generated.
    tormaven_generation_request o = options("root ::= (\"yes\" | \"no\") \".\"", 2);
    o.parallel = true;
    const std::vector<const char*> prompts = {"One", "Two", "Three"};
    tormaven_generation_result r[3] = {record(), record(), record()};
    const char* err = nullptr;
    ASSERT_EQ(generate(prompts, o, r, &err), 0) << (err ? err : "");
    for (auto& one : r) {
        EXPECT_TRUE(std::string(one.text) == "yes." || std::string(one.text) == "no.") << one.text;
        EXPECT_EQ(one.grammar_complete, 1);
        EXPECT_EQ(one.n_logprobs, one.n_generated_tokens);
        tormaven_free_generation_result(&one);
    }
}

// Prompts of one parallel run that are in the same grammar state share the
// grammar's pass over the vocabulary: each text is still the one its
// prompt gets alone, greedy and sampled.
TEST_F(Structured, ParallelPromptsSharingGrammarStatesMatchEachAlone) {
    // All six prompts start in the same grammar state. Three of the alternatives begin with "n",
    // so prompts can stay together for a while and then part.
    const char* grammar = "root ::= \"positive\" | \"negative\" | \"neutral\" | \"no\" \" idea\"";
    const std::vector<const char*> prompts = {"One", "Two", "Three", "Four", "Five", "Six"};
    // At 0 the choice is greedy; 1.5 flattens the probabilities, so the draws matter and the
    // prompts can spread over more branches.
    for (float temperature : {0.0f, 1.5f}) {
        tormaven_generation_request o = options(grammar, 0);
        o.temperature = temperature;
        o.parallel = true;
        tormaven_generation_result r[6] = {record(), record(), record(), record(), record(), record()};
        const char* err = nullptr;
        ASSERT_EQ(generate(prompts, o, r, &err), 0) << (err ? err : "");
        for (size_t i = 0; i < prompts.size(); ++i) {
            tormaven_generation_result alone = record();
            // The same options and seed are used for the prompt alone, so its draws must not
            // depend on its place in the batch or on how many prompts run beside it.
            ASSERT_EQ(generate(prompts[i], o, alone, &err), 0) << (err ? err : "");
            EXPECT_STREQ(r[i].text, alone.text) << "temperature " << temperature << ", prompt " << i;
            tormaven_free_generation_result(&alone);
            tormaven_free_generation_result(&r[i]);
        }
    }
}

TEST_F(Structured, OlderShorterRecordsLeaveTheNewFieldsAlone) {
    // A caller whose options record ends before the grammar: no grammar.
    tormaven_generation_request o = options("root ::= \"never\"", 2);
    // The grammar set above now lies past the stated end of the record, so the backend must act as
    // if it were not there.
    o.size = offsetof(tormaven_generation_request, grammar);
    o.max_tokens = 4;
    // Its result record ends after the counts: nothing written past them.
    tormaven_generation_result r = record();
    r.size = offsetof(tormaven_generation_result, grammar_complete);
    // Marker values: if the backend wrote to these fields despite the shorter size, 12345 would be
    // gone.
    r.grammar_complete = 12345;
    r.n_logprobs = 12345;
    const char* err = nullptr;
    ASSERT_EQ(generate("x", o, r, &err), 0) << (err ? err : "");
    // The grammar allows the single text "never", so any other text shows that it was not applied.
    EXPECT_NE(std::string(r.text), "never");
    EXPECT_EQ(r.grammar_complete, 12345);
    EXPECT_EQ(r.n_logprobs, 12345);
    // The marker goes back to zero before the free, as no arrays exist for it to count.
    r.n_logprobs = 0;
    tormaven_free_generation_result(&r);
    EXPECT_EQ(r.text, nullptr);
}

TEST_F(Structured, ParallelRecordsAreSteppedByTheCallersSize) {
    // Records of an older caller (ending after grammar_complete), of this
    // header, and of a newer caller with fields this backend does not know:
    // each lies the caller's size from the one before, and the backend
    // writes nothing outside the fields that size holds.
    tormaven_generation_request o = options(nullptr, 0);
    o.temperature = 0.0f;
    o.max_tokens = 6;
    o.parallel = true;
    const std::vector<const char*> prompts = {"One", "Two", "Three"};
    const size_t own = sizeof(tormaven_generation_result);
    // Rounds the end up to a multiple of 8, which keeps the pointers in the next record aligned:
    // an end at byte 52 gives (52 + 7) / 8 * 8 = 56.
    const size_t older = (offsetof(tormaven_generation_result, grammar_complete) + sizeof(int32_t) + 7) / 8 * 8;
    std::vector<std::string> first;
    for (size_t stride : {older, own, own + 32}) {
        SCOPED_TRACE("record size " + std::to_string(stride));
        // 64-bit words give aligned storage for the records, and the 0xAB bytes make stray writes
        // visible.
        std::vector<uint64_t> words(3 * stride / 8, 0xABABABABABABABABull);
        // Finds record i by the caller's stride. Plain array indexing would step by this header's
        // size and miss the records of the other two layouts.
        auto at = [&](size_t i) {
            return reinterpret_cast<tormaven_generation_result*>(reinterpret_cast<char*>(words.data()) +
                                                               i * stride);
        };
        for (size_t i = 0; i < 3; ++i) {
            // Clears only what both the stride and this header cover. A shorter record does not
            // spill into its neighbour, and the 32 extra bytes of the longer one keep their 0xAB.
            std::memset(at(i), 0, std::min(stride, own));
            at(i)->size = stride;
        }
        const char* err = nullptr;
        ASSERT_EQ(generate(prompts, o, at(0), &err), 0) << (err ? err : "");
        std::vector<std::string> texts;
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_NE(at(i)->text, nullptr);
            EXPECT_EQ(at(i)->size, stride);
            EXPECT_EQ(at(i)->stop_reason, TORMAVEN_STOP_MAX_TOKENS);
            texts.emplace_back(at(i)->text);
            const auto* tail = reinterpret_cast<const unsigned char*>(at(i)) + std::min(stride, own);
            // Checks the 32 bytes past this header's fields in the longest layout; for the other
            // two strides the loop does not run.
            for (size_t k = 0; k + std::min(stride, own) < stride; ++k) ASSERT_EQ(tail[k], 0xAB);
            tormaven_free_generation_result(at(i));
        }
        // The first layout's texts become the reference. Generation is greedy here, so the other
        // layouts must give the same ones.
        if (first.empty()) first = texts;
        EXPECT_EQ(texts, first);
    }
    // Prompt records of a newer caller, longer than this header's.
    struct LongerPrompt {
        tormaven_prompt p;
        uint64_t unknown_field;
    };
    std::vector<LongerPrompt> longer;
    // The size names the longer record, so the backend must step by it. Stepping by its own size
    // would land on unknown_field and read 7 as the size of the second prompt.
    for (const char* text : prompts) longer.push_back({{sizeof(LongerPrompt), text, nullptr, 0}, 7});
    tormaven_generation_result lr[3] = {record(), record(), record()};
    const char* lerr = nullptr;
    ASSERT_EQ(tormaven_generate_with(ctx, &longer[0].p, 3, &o, lr, &lerr), 0) << (lerr ? lerr : "");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lr[i].text, first[i]);
        tormaven_free_generation_result(&lr[i]);
    }
    // Records of different sizes in one array are refused.
    tormaven_generation_result r[3] = {record(), record(), record()};
    // Only the record at index 1 is shortened; the message counts from 1 and calls it result 2.
    r[1].size = offsetof(tormaven_generation_result, grammar_complete);
    const char* err = nullptr;
    EXPECT_NE(generate(prompts, o, r, &err), 0);
    EXPECT_STREQ(err, "result 2 is not the size of result 1");
}

TEST_F(Structured, TextAndIdPromptsRunTheOneCoreThePlainFunctionsRun) {
    tormaven_generation_request o = options(nullptr, 0);
    o.max_tokens = 8;
    int32_t* ids = nullptr;
    size_t n = 0;
    const char* err = nullptr;
    // These ids are what the text prompt below must turn into, so n also serves as the expected
    // prompt length for both records.
    ASSERT_EQ(tormaven_tokenize(model, "Once upon a time", true, &ids, &n, &err), 0);
    char* plain = nullptr;
    ASSERT_EQ(tormaven_generate(ctx, ids, n, o.max_tokens, o.top_k, o.top_p, o.temperature,
                                o.repeat_last_n, o.repeat_penalty, o.seed, &plain, &err),
              0)
        << (err ? err : "");
    // The second prompt points to ids without copying them, so ids is freed only after the run.
    const tormaven_prompt both[] = {text_prompt("Once upon a time"),
                                    {sizeof(tormaven_prompt), nullptr, ids, n}};
    tormaven_generation_result r[2] = {record(), record()};
    // Makes the text prompt read special text the way tormaven_tokenize does, so both prompts
    // start from the same ids.
    o.parse_special = true;
    ASSERT_EQ(tormaven_generate_with(ctx, both, 2, &o, r, &err), 0) << (err ? err : "");
    for (auto& one : r) {
        EXPECT_STREQ(one.text, plain);
        EXPECT_EQ(one.n_prompt_tokens, static_cast<int32_t>(n));
        EXPECT_EQ(one.n_generated_tokens, 8);
        tormaven_free_generation_result(&one);
    }
    tormaven_free_string(plain);
    tormaven_free_tokens(ids);
}

// Counts the pieces of prompt 0 and asks to stop at piece `stop_at`.
struct Pieces {
    std::vector<std::string> got;
    size_t stop_at = 0;  // 0: never
    // A plain function pointer cannot carry an object, so data brings the Pieces back. A nonzero
    // return asks for the run to end.
    static int call(void* data, int32_t index, const char* piece, size_t length) {
        auto* self = static_cast<Pieces*>(data);
        EXPECT_EQ(index, 0);
        // Takes the given length rather than looking for a terminating NUL.
        self->got.emplace_back(piece, length);
        // The piece just stored is already counted: with stop_at = 2 the first call returns 0 and
        // the second returns 1.
        return self->stop_at > 0 && self->got.size() >= self->stop_at ? 1 : 0;
    }
    std::string joined() const {
        std::string all;
        for (const auto& p : got) all += p;
        return all;
    }
};

TEST_F(Structured, PiecesAddUpToTheTextAndStopStringsEndIt) {
    tormaven_generation_request o = options(nullptr, 0);
    // Greedy, so the later runs repeat this text and can be compared with it.
    o.temperature = 0.0f;
    o.max_tokens = 12;
    Pieces all;
    // The record keeps the address of the collector, which must outlive the run; each later run
    // puts in a fresh one.
    o.callback = {&Pieces::call, &all};
    tormaven_generation_result r = record();
    const char* err = nullptr;
    ASSERT_EQ(generate("Once upon a time", o, r, &err), 0) << (err ? err : "");
    const std::string whole = r.text;
    EXPECT_EQ(all.joined(), whole);
    EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_MAX_TOKENS);
    tormaven_free_generation_result(&r);
    // Guards the substr(4, 3) below, which needs a text that reaches past those bytes.
    ASSERT_GT(whole.size(), 8u);

    // The callback's "stop": the text is what it saw.
    Pieces some;
    some.stop_at = 2;
    o.callback = {&Pieces::call, &some};
    ASSERT_EQ(generate("Once upon a time", o, r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_CALLBACK);
    EXPECT_EQ(some.joined(), r.text);
    // The piece that asked for the stop is still part of the text, so exactly two were delivered.
    EXPECT_EQ(some.got.size(), 2u);
    tormaven_free_generation_result(&r);

    // A stop string from the middle of the text: the text ends before it,
    // and no piece of it reached the callback.
    const std::string cut = whole.substr(4, 3);
    // The first string is there to miss, so the backend has to look beyond the first entry. The
    // second points into cut, which must stay alive during the run.
    const char* stops[] = {"never appears", cut.c_str()};
    Pieces stopped;
    o.callback = {&Pieces::call, &stopped};
    o.stop = {stops, 2};
    ASSERT_EQ(generate("Once upon a time", o, r, &err), 0) << (err ? err : "");
    EXPECT_EQ(r.stop_reason, TORMAVEN_STOP_STRING);
    // Uses find and not position 4, because the same three bytes may occur earlier: in "abababab"
    // the cut would be "aba", found at 0, and the expected text would be empty.
    EXPECT_EQ(std::string(r.text), whole.substr(0, whole.find(cut)));
    EXPECT_EQ(stopped.joined(), r.text);
    tormaven_free_generation_result(&r);

    // A null stop string is refused.
    const char* null_stop[] = {nullptr};
    o.stop = {null_stop, 1};
    EXPECT_EQ(generate("x", o, r, &err), TORMAVEN_ERROR_ARGUMENT);
    // Stop strings are counted from 1 in the message, so index 0 is reported as 1.
    EXPECT_STREQ(err, "stop string 1 is NULL");
}

}  // namespace
