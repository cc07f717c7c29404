// Speculative decoding through generate_with, on two models with three
// drafters each: n-gram lookup, a draft model of the same vocabulary with
// other weights, and the model drafting for itself. The tiny model's draft
// is tiny-draft.gguf (one layer, other random weights; the build makes it
// beside the chat model); the demonstration model (inst/demo-model, trained,
// so its text varies and its drafts are partly right) drafts with a Q4_0
// copy of itself. Every text is the plain loop's, token for token, greedy
// and sampled with a seed, also for several prompts of one request and
// when the host asks to stop; the draft counts add up; a draft that cannot
// be used is refused with the reason.
#include "host_check.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_system.hpp"

using testsys::TempDir;

namespace {

// What a request's draft_max of 0 stands for.
constexpr int32_t kDefaultDraftMax = 16;

// Phrases said again and again, so that the n-gram lookup finds drafts in
// the prompt and in the text that follows it.
std::string repeated(const char* phrase, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += phrase;
    return out;
}

const char* const kAnimals = "the cat sat on the mat and the dog sat on the log, ";
const char* const kDate = "root ::= [0-9]{4} \"-\" [0-9]{2} \"-\" [0-9]{2}";

enum class Drafter { none, ngram, other_model, itself };

// How a request is set up; the drafter is chosen per run.
struct Settings {
    int32_t max_tokens = 24;
    float temperature = 0.0f;  // > 0: sampled, with top_k 40, top_p 0.95 and the seed
    int32_t seed = 11;
    float repeat_penalty = 1.0f;
    int32_t draft_max = 0;
    const char* stop = nullptr;
    const char* grammar = nullptr;
    size_t stop_after = 0;  // the piece callback asks to stop after this many pieces (0: never)
};

// What one prompt of a generate_with call gave.
struct Outcome {
    std::string text;
    std::vector<std::string> pieces;  // as the piece callback saw them
    int32_t stop_reason = 0;
    int32_t n_prompt = 0;
    int32_t n_generated = 0;
    int32_t grammar_complete = 0;
    int32_t n_drafted = -1;
    int32_t n_accepted = -1;
    std::vector<int32_t> ids;    // each generated token
    std::vector<float> logprob;  // and its log-probability
};

// The piece callback: keeps each prompt's pieces, and asks to stop once a
// prompt has `stop_after` of them.
struct Pieces {
    std::vector<std::vector<std::string>> of;
    size_t stop_after = 0;
    static int take(void* data, int32_t index, const char* piece, size_t length) {
        auto* p = static_cast<Pieces*>(data);
        auto& mine = p->of.at(static_cast<size_t>(index));
        mine.emplace_back(piece, length);
        return p->stop_after > 0 && mine.size() >= p->stop_after ? 1 : 0;
    }
};

// A model to generate with, and the draft model of its vocabulary with
// other weights.
struct Target {
    const char* name;
    void* model;
    void* other;
    const char* other_name;
};

class Speculative : public ::testing::Test {
  protected:
    static std::unique_ptr<TempDir> tmp;
    static void* tiny;
    static void* tiny_draft;
    static void* demo;
    static void* demo_q4;

    static void* load(const std::string& path) {
        void* m = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_model_load(path.c_str(), 0, true, false, &m, &err), 0)
            << path << ": " << (err ? err : "");
        return m;
    }
    static void SetUpTestSuite() {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        tormaven_set_verbosity(0);
        tmp = std::make_unique<TempDir>();
        tiny = load(TINY_MODEL_PATH);
        tiny_draft = load(beside_model("tiny-draft.gguf"));
        demo = load(DEMO_MODEL_PATH);
        const std::string q4 = tmp->path + "/demo-q4_0.gguf";
        tormaven_quantize_options o;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.threads = 1;
        ASSERT_EQ(tormaven_quantize_model(DEMO_MODEL_PATH, q4.c_str(), "q4_0", &o, &err), 0)
            << (err ? err : "");
        demo_q4 = load(q4);
    }
    static void TearDownTestSuite() {
        for (void** m : {&demo_q4, &demo, &tiny_draft, &tiny}) {
            tormaven_model_free(*m);
            *m = nullptr;
        }
        tmp.reset();
    }

    static Target target(bool on_demo) {
        return on_demo ? Target{"the demonstration model", demo, demo_q4, "its Q4_0 copy"}
                       : Target{"the tiny model", tiny, tiny_draft, "tiny-draft.gguf"};
    }

    static void* context(void* model, int32_t n_ctx, int32_t n_batch = 0) {
        void* ctx = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(tormaven_context_create(model, n_ctx, n_batch, 1, 1, &ctx, &err), 0) << (err ? err : "");
        return ctx;
    }

    static tormaven_generation_request request(const Settings& s) {
        tormaven_generation_request r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.max_tokens = s.max_tokens;
        r.temperature = s.temperature;
        r.top_k = 40;
        r.top_p = 0.95f;
        r.repeat_last_n = 64;
        r.repeat_penalty = s.repeat_penalty;
        r.seed = s.seed;
        r.grammar = s.grammar;
        r.logprobs = 1;
        r.draft_max = s.draft_max;
        return r;
    }

    static void set_drafter(tormaven_generation_request& r, const Target& t, Drafter d) {
        r.draft_ngram = d == Drafter::ngram;
        r.draft_model = d == Drafter::other_model ? t.other : d == Drafter::itself ? t.model : nullptr;
    }

    // Runs the prompts in one generate_with call, with a piece callback that
    // asks to stop after `stop_after` pieces (0: never): the call's result
    // code, its message in `err`.
    static int32_t run(void* ctx, const std::vector<std::string>& prompts, tormaven_generation_request r,
                       size_t stop_after, std::vector<Outcome>& out, std::string& err) {
        Pieces pieces;
        pieces.of.resize(prompts.size());
        pieces.stop_after = stop_after;
        r.callback = {&Pieces::take, &pieces};
        std::vector<tormaven_prompt> ps;
        for (const std::string& p : prompts) ps.push_back({sizeof(tormaven_prompt), p.c_str(), nullptr, 0});
        std::vector<tormaven_generation_result> results(prompts.size());
        for (auto& res : results) {
            std::memset(&res, 0, sizeof res);
            res.size = sizeof res;
        }
        const char* message = nullptr;
        const int32_t rc = tormaven_generate_with(ctx, ps.data(), static_cast<int32_t>(ps.size()), &r,
                                                  results.data(), &message);
        err = rc != 0 && message ? message : "";
        out.assign(prompts.size(), Outcome{});
        for (size_t i = 0; i < prompts.size(); ++i) {
            tormaven_generation_result& res = results[i];
            Outcome& o = out[i];
            if (rc != 0) {
                EXPECT_EQ(res.text, nullptr);
                EXPECT_TRUE(pieces.of[i].empty());
                continue;
            }
            o.text = res.text ? res.text : "";
            o.pieces = pieces.of[i];
            o.stop_reason = res.stop_reason;
            o.n_prompt = res.n_prompt_tokens;
            o.n_generated = res.n_generated_tokens;
            o.grammar_complete = res.grammar_complete;
            o.n_drafted = res.n_drafted;
            o.n_accepted = res.n_accepted;
            for (int32_t k = 0; k < res.n_logprobs; ++k) {
                o.ids.push_back(res.logprob_ids[k * (1 + res.n_top)]);
                o.logprob.push_back(res.logprobs[k * (1 + res.n_top)]);
            }
            tormaven_free_generation_result(&res);
        }
        return rc;
    }

    // One prompt with settings s and drafter d; the test fails when the call does.
    static Outcome generate(void* ctx, const std::string& prompt, const Settings& s, const Target& t,
                            Drafter d) {
        tormaven_generation_request r = request(s);
        set_drafter(r, t, d);
        const char* stop[] = {s.stop};
        if (s.stop) r.stop = {stop, 1};
        std::vector<Outcome> out;
        std::string err;
        EXPECT_EQ(run(ctx, {prompt}, r, s.stop_after, out, err), 0) << err;
        return out.at(0);
    }

    // got is what plain gave, token for token: the same tokens, pieces,
    // ending and counts (log-probabilities from positions decoded in one
    // batch agree to rounding).
    static void expect_same(const Outcome& plain, const Outcome& got, const std::string& info) {
        EXPECT_EQ(got.text, plain.text) << info;
        EXPECT_EQ(got.ids, plain.ids) << info;
        EXPECT_EQ(got.pieces, plain.pieces) << info;
        EXPECT_EQ(got.stop_reason, plain.stop_reason) << info;
        EXPECT_EQ(got.n_prompt, plain.n_prompt) << info;
        EXPECT_EQ(got.n_generated, plain.n_generated) << info;
        EXPECT_EQ(got.grammar_complete, plain.grammar_complete) << info;
        ASSERT_EQ(got.logprob.size(), plain.logprob.size()) << info;
        for (size_t i = 0; i < got.logprob.size(); ++i)
            EXPECT_NEAR(got.logprob[i], plain.logprob[i], 1e-3) << info << ", token " << i;
    }

    // Every accepted token was drafted and is a generated one. The first
    // token comes from the prompt's logits, and every decoding step takes
    // its accepted tokens and then one that was not drafted (only the last
    // step may end on an end-of-generation token instead), so there were at
    // most n_generated - n_accepted steps, each with at most `most` drafted
    // tokens.
    static void expect_counts_add_up(const Outcome& got, int32_t most, const std::string& info) {
        EXPECT_GE(got.n_accepted, 0) << info;
        EXPECT_LE(got.n_accepted, got.n_drafted) << info;
        if (got.n_generated > 0) {
            EXPECT_LT(got.n_accepted, got.n_generated) << info;
        } else {
            EXPECT_EQ(got.n_accepted, 0) << info;
        }
        EXPECT_LE(got.n_drafted, most * (got.n_generated - got.n_accepted)) << info;
    }

    // Steps of a run that ended at max_tokens: each gave its accepted
    // tokens and one more.
    static int32_t steps(const Outcome& got) { return got.n_generated - 1 - got.n_accepted; }
};

std::unique_ptr<TempDir> Speculative::tmp;
void* Speculative::tiny = nullptr;
void* Speculative::tiny_draft = nullptr;
void* Speculative::demo = nullptr;
void* Speculative::demo_q4 = nullptr;

// One row: the model, a prompt and settings, how the plain text ends, and
// what the drafters must have done besides giving that text.
struct Case {
    const char* label;
    bool on_demo;          // the demonstration model, else the tiny one
    std::string prompt;
    Settings settings;
    int32_t n_batch;       // the context's batch (0: the default); a step drafts at most one less
    int32_t reason;        // TORMAVEN_STOP_* of the plain text
    bool ngram_accepts;    // the n-gram lookup finds drafts the model takes
    bool itself_accepts;   // the model drafting for itself is nearly always right
    bool other_rejected;   // some drafts of the other draft model are wrong
};

Settings with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST_F(Speculative, TextIsThePlainLoopsTokenForToken) {
    // The tiny model's random weights make it say its last token again, so
    // its drafters are right unless a penalty, a grammar or a stop string
    // intervenes; the demonstration model's text varies.
    const std::string animals = repeated(kAnimals, 4);
    const std::string genesis = "And God said, Let there be light: and there was light.";
    const std::vector<Case> cases = {
        {"greedy", false, "Once upon a time", with([](Settings&) {}), 0, TORMAVEN_STOP_MAX_TOKENS, true,
         true, false},
        {"a strong repetition penalty", false, "Once upon a time",
         with([](Settings& s) { s.repeat_penalty = 2.0f; }), 0, TORMAVEN_STOP_MAX_TOKENS, false, false, true},
        {"a grammar", false, "Date: ", with([](Settings& s) { s.grammar = kDate; }), 0, TORMAVEN_STOP_EOG,
         false, false, true},
        {"a stop string", false, "Once upon a time",
         with([](Settings& s) {
             s.repeat_penalty = 2.0f;
             s.stop = "sorting";
         }),
         0, TORMAVEN_STOP_STRING, false, false, true},
        {"the callback stops in a draft", false, animals, with([](Settings& s) { s.stop_after = 9; }), 0,
         TORMAVEN_STOP_CALLBACK, false, false, false},
        {"draft_max 1", false, animals, with([](Settings& s) { s.draft_max = 1; }), 0,
         TORMAVEN_STOP_MAX_TOKENS, true, true, false},
        {"draft_max beyond the batch", false, animals, with([](Settings& s) { s.draft_max = 200; }), 8,
         TORMAVEN_STOP_MAX_TOKENS, false, true, false},
        {"max_tokens 2", false, animals, with([](Settings& s) { s.max_tokens = 2; }), 0,
         TORMAVEN_STOP_MAX_TOKENS, false, false, false},
        {"until the context is full", false, repeated(kAnimals, 16),
         with([](Settings& s) { s.max_tokens = 0; }), 0, TORMAVEN_STOP_CONTEXT_FULL, true, true, false},
        {"sampled with a seed", false, "Gr\xC3\xBC\xC3\x9F" "e aus \xE4\xB8\x96\xE7\x95\x8C:",
         with([](Settings& s) { s.temperature = 0.9f; }), 0, TORMAVEN_STOP_MAX_TOKENS, false, false, false},
        {"sampled with a grammar", false, "Date: ",
         with([](Settings& s) {
             s.temperature = 1.0f;
             s.grammar = kDate;
         }),
         0, TORMAVEN_STOP_EOG, false, false, true},

        {"greedy", true, "And God said,", with([](Settings& s) { s.max_tokens = 32; }), 0,
         TORMAVEN_STOP_MAX_TOKENS, true, true, false},
        {"a repetition penalty", true, genesis, with([](Settings& s) { s.repeat_penalty = 1.1f; }), 0,
         TORMAVEN_STOP_MAX_TOKENS, false, false, false},
        {"draft_max 3", true, "And God said,",
         with([](Settings& s) {
             s.max_tokens = 32;
             s.draft_max = 3;
         }),
         0, TORMAVEN_STOP_MAX_TOKENS, true, true, false},
        {"draft_max 64", true, repeated("and the LORD said unto Moses, ", 12),
         with([](Settings& s) {
             s.max_tokens = 32;
             s.draft_max = 64;
         }),
         0, TORMAVEN_STOP_MAX_TOKENS, true, true, false},
        {"a stop string", true, "And God said,", with([](Settings& s) { s.stop = "the LORD,"; }), 0,
         TORMAVEN_STOP_STRING, false, false, false},
        {"sampled with a seed", true, genesis, with([](Settings& s) { s.temperature = 0.8f; }), 0,
         TORMAVEN_STOP_MAX_TOKENS, false, false, true},
        {"sampled with another seed", true, "In the beginning",
         with([](Settings& s) {
             s.temperature = 1.0f;
             s.seed = 5;
             s.draft_max = 4;
         }),
         0, TORMAVEN_STOP_MAX_TOKENS, false, false, true},
    };
    for (const Case& c : cases) {
        const Target t = target(c.on_demo);
        SCOPED_TRACE(std::string(t.name) + ", " + c.label);
        void* ctx = context(t.model, 256, c.n_batch);
        ASSERT_NE(ctx, nullptr);
        const Outcome plain = generate(ctx, c.prompt, c.settings, t, Drafter::none);
        EXPECT_EQ(plain.stop_reason, c.reason) << plain.text;
        EXPECT_EQ(plain.n_drafted, 0);
        EXPECT_EQ(plain.n_accepted, 0);
        ASSERT_FALSE(plain.ids.empty());
        int32_t most = c.settings.draft_max > 0 ? c.settings.draft_max : kDefaultDraftMax;
        if (c.n_batch > 0) most = std::min(most, c.n_batch - 1);
        for (Drafter d : {Drafter::ngram, Drafter::other_model, Drafter::itself}) {
            const std::string info =
                std::string("drafted by ") +
                (d == Drafter::ngram ? "n-gram lookup" : d == Drafter::itself ? "itself" : t.other_name);
            const Outcome got = generate(ctx, c.prompt, c.settings, t, d);
            expect_same(plain, got, info);
            expect_counts_add_up(got, most, info);
            const bool to_max = got.stop_reason == TORMAVEN_STOP_MAX_TOKENS;
            // A draft model drafts `most` tokens on every step, but for the
            // last ones, where max_tokens leaves less room.
            if (d != Drafter::ngram && plain.n_generated > 2) {
                EXPECT_GT(got.n_drafted, 0) << info;
                if (to_max) {
                    EXPECT_GE(got.n_drafted, most * (steps(got) - most - 1)) << info;
                }
            }
            if (d == Drafter::ngram && c.ngram_accepts) {
                EXPECT_GT(got.n_accepted, 0) << info;
            }
            if (d == Drafter::itself && c.itself_accepts) {
                EXPECT_GE(got.n_accepted, 0.9 * got.n_drafted) << info;
                // So about half the tokens or more come from drafts.
                EXPECT_GE(2 * (got.n_accepted + 1), got.n_generated) << info;
                // The tiny model's choices are far ahead of the others (it
                // says its last token again), so it always agrees with
                // itself: every step but the first takes `most` drafted
                // tokens and one more, until max_tokens leaves less room.
                if (!c.on_demo && to_max) {
                    EXPECT_EQ(got.n_accepted, got.n_drafted) << info;
                    EXPECT_EQ(steps(got), (got.n_generated - 1 + most) / (most + 1)) << info;
                }
            }
            if (d == Drafter::other_model && c.other_rejected) {
                EXPECT_LT(got.n_accepted, got.n_drafted) << info;
            }
            // The callback stops the tiny model on the 9th token, inside the
            // first step's draft, which the model drafting for itself gets
            // right: every token after the first came from the draft, the
            // one that ended the text too.
            if (d == Drafter::itself && !c.on_demo && got.stop_reason == TORMAVEN_STOP_CALLBACK) {
                EXPECT_EQ(got.n_accepted, got.n_generated - 1) << info;
            }
        }
        // The speculative runs left in the cache what the plain loop would
        // have left: the next run reuses it and gives the same.
        expect_same(plain, generate(ctx, c.prompt, c.settings, t, Drafter::none), "plain again");
        tormaven_context_free(ctx);
    }
}

// Two prompts of one request, drafted side by side (one wave, each on its
// own sequence of the cache): each gives what the plain request gives for
// it, which decodes them side by side too.
TEST_F(Speculative, EachPromptOfARequestGivesThePlainRequestsText) {
    void* ctx = nullptr;
    const char* message = nullptr;
    ASSERT_EQ(tormaven_context_create(demo, 512, 0, 1, 2, &ctx, &message), 0) << (message ? message : "");
    const Target t = target(true);
    const std::vector<std::string> prompts = {"And God said,", repeated("and the LORD said unto Moses, ", 6)};
    Settings s;
    s.temperature = 0.8f;
    s.seed = 7;
    tormaven_generation_request r = request(s);
    r.parallel = true;
    std::vector<Outcome> plain, got;
    std::string err;
    ASSERT_EQ(run(ctx, prompts, r, 0, plain, err), 0) << err;
    for (Drafter d : {Drafter::ngram, Drafter::other_model}) {
        set_drafter(r, t, d);
        ASSERT_EQ(run(ctx, prompts, r, 0, got, err), 0) << err;
        for (size_t i = 0; i < prompts.size(); ++i) {
            const std::string info =
                "prompt " + std::to_string(i + 1) + (d == Drafter::ngram ? ", n-gram" : ", Q4_0");
            expect_same(plain[i], got[i], info);
            expect_counts_add_up(got[i], kDefaultDraftMax, info);
        }
        EXPECT_GT(got[d == Drafter::ngram ? 1 : 0].n_drafted, 0);
    }
    tormaven_context_free(ctx);
}

// A stop request of the host ends a speculative run as it ends a plain
// one: the text so far, TORMAVEN_STOP_INTERRUPTED, and a context that
// generates as before.
TEST_F(Speculative, AStopRequestEndsItLikeAPlainRun) {
    void* ctx = context(tiny, 2048);
    ASSERT_NE(ctx, nullptr);
    const Target t = target(false);
    const std::string prompt = repeated(kAnimals, 2);
    Settings s;
    s.repeat_penalty = 2.0f;
    s.max_tokens = 0;  // no limit but the context: thousands of steps without the stop
    for (Drafter d : {Drafter::ngram, Drafter::other_model}) {
        Outcome got;
        {
            HostCheck h;
            h.stop_at = 8;
            Registered on(h);
            got = generate(ctx, prompt, s, t, d);
            EXPECT_GE(h.calls.load(), 8);
        }
        EXPECT_EQ(got.stop_reason, TORMAVEN_STOP_INTERRUPTED);
        ASSERT_LT(got.n_generated, 1000);
        // The same text as a plain run of as many tokens.
        Settings as_many = s;
        as_many.max_tokens = got.n_generated;
        if (got.n_generated > 0) {
            const Outcome plain = generate(ctx, prompt, as_many, t, Drafter::none);
            EXPECT_EQ(got.text, plain.text);
            EXPECT_EQ(got.ids, plain.ids);
        }
        as_many.max_tokens = 8;
        expect_same(generate(ctx, prompt, as_many, t, Drafter::none), generate(ctx, prompt, as_many, t, d),
                    "after the stop");
    }
    tormaven_context_free(ctx);
}

// A model written from the tiny model's vocabulary file with the tokens at
// ids a and b swapped (special token ids follow their tokens).
std::string model_with_swapped_tokens(const std::string& dir, const char* name, int a, int b) {
    std::string order;
    for (int id = 0; id < 32000; ++id) order += std::to_string(id == a ? b : id == b ? a : id) + "\n";
    const std::string list = dir + "/" + name + ".txt";
    std::ofstream(list) << order;
    const std::string path = dir + "/" + name + ".gguf";
    EXPECT_EQ(testsys::run_program({MAKE_TINY_MODEL_PATH, VOCAB_FILE_PATH, path, "9", "--keep-tokens", list}),
              0)
        << name;
    return path;
}

TEST_F(Speculative, DraftsThatCannotBeUsedAreRefusedWithTheReason) {
    void* bert = load(beside_model("tiny-bert.gguf"));
    void* bos_moved = load(model_with_swapped_tokens(tmp->path, "bos-moved", 1, 1000));
    void* swapped = load(model_with_swapped_tokens(tmp->path, "swapped", 1000, 1001));
    void* ctx = context(tiny, 256);
    ASSERT_NE(ctx, nullptr);
    const std::string no = "the draft model cannot draft for this model: ";
    struct Refusal {
        const char* label;
        std::function<void(tormaven_generation_request&)> set;
        std::string reason;
        void* checked;  // a draft that draft_check refuses with the same reason
    };
    const std::vector<Refusal> refusals = {
        {"a tokenizer of another kind", [&](auto& r) { r.draft_model = bert; },
         no + "its tokenizer is of another kind", bert},
        {"a vocabulary of another size", [&](auto& r) { r.draft_model = demo; },
         no + "its vocabulary has 7644 tokens, the model's 32000", demo},
        {"another begin-of-text token", [&](auto& r) { r.draft_model = bos_moved; },
         no + "its begin-of-text token differs", bos_moved},
        {"tokens in another order", [&](auto& r) { r.draft_model = swapped; }, no + "token 1000 is \"",
         swapped},
        {"not a model", [&](auto& r) { r.draft_model = ctx; }, "draft_model handle is invalid", nullptr},
        {"a draft model and n-gram lookup",
         [&](auto& r) {
             r.draft_model = tiny_draft;
             r.draft_ngram = true;
         },
         "draft_model and draft_ngram are both set", nullptr},
        {"a negative draft_max",
         [&](auto& r) {
             r.draft_ngram = true;
             r.draft_max = -1;
         },
         "draft_max is negative", nullptr},
        {"a negative draft_max with a draft model",
         [&](auto& r) {
             r.draft_model = tiny_draft;
             r.draft_max = -16;
         },
         "draft_max is negative", nullptr},
        {"a context shift",
         [&](auto& r) {
             r.draft_ngram = true;
             r.context_shift = true;
             r.n_keep = 4;
         },
         "context shift (context_shift) does not go with speculative decoding (draft)", nullptr},
    };
    Settings s;
    s.max_tokens = 4;
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.label);
        tormaven_generation_request r = request(s);
        f.set(r);
        std::vector<Outcome> out;
        std::string err;
        EXPECT_EQ(run(ctx, {"Once upon a time"}, r, 0, out, err), TORMAVEN_ERROR_ARGUMENT);
        EXPECT_NE(err.find(f.reason), std::string::npos) << err;
        if (f.checked) {
            const char* why = nullptr;
            EXPECT_EQ(tormaven_draft_check(ctx, f.checked, &why), TORMAVEN_ERROR_ARGUMENT);
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(f.reason), std::string::npos) << why;
        }
    }
    // draft_check: what is not a model handle, and the drafts that fit.
    const char* why = nullptr;
    for (void* not_a_model : {static_cast<void*>(nullptr), ctx}) {
        EXPECT_EQ(tormaven_draft_check(ctx, not_a_model, &why), TORMAVEN_ERROR_ARGUMENT);
        EXPECT_NE(std::string(why).find("draft model handle is NULL or invalid"), std::string::npos) << why;
    }
    // A model where the context belongs.
    EXPECT_EQ(tormaven_draft_check(tiny, tiny_draft, &why), TORMAVEN_ERROR_ARGUMENT);
    EXPECT_EQ(tormaven_draft_check(ctx, tiny_draft, &why), 0) << why;
    EXPECT_EQ(tormaven_draft_check(ctx, tiny, &why), 0) << why;
    void* demo_ctx = context(demo, 256);
    EXPECT_EQ(tormaven_draft_check(demo_ctx, demo_q4, &why), 0) << why;
    EXPECT_EQ(tormaven_draft_check(demo_ctx, tiny, &why), TORMAVEN_ERROR_ARGUMENT);
    EXPECT_NE(std::string(why).find(no + "its vocabulary has 32000 tokens, the model's 7644"),
              std::string::npos)
        << why;
    tormaven_context_free(demo_ctx);

    // The refusals left the context as it was.
    const Target t = target(false);
    expect_same(generate(ctx, "Once upon a time", s, t, Drafter::none),
                generate(ctx, "Once upon a time", s, t, Drafter::other_model), "after the refusals");
    tormaven_context_free(ctx);
    for (void* m : {bert, bos_moved, swapped}) tormaven_model_free(m);
}

}  // namespace
