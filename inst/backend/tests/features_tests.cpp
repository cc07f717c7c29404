// LoRA adapters, saved state, reranking, quantizing and images through
// their extensions, on the tiny models beside the chat model (the build
// makes tiny-lora.gguf, tiny-reranker.gguf and the projectors there).
#include "host_check.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_system.hpp"

using testsys::TempDir;

namespace {

// Runs each extension once on input it must accept and then on input it must refuse, checking the
// message as well as the return code. One model is loaded for the whole suite, while each test
// gets its own context and temporary directory. Most checks compare log-probabilities from greedy
// generation, which repeat exactly when nothing relevant has changed: a baseline is taken, the
// state is altered and restored, and the numbers are compared again. Refused calls are often
// followed by a normal one, so that a failure which spoils the context also fails the test.
class Features : public ::testing::Test {
  protected:
    static void* model;
    void* ctx = nullptr;
    // Starts as null, and the assertions stream it as (err ? err : ""), because a null char
    // pointer must not be streamed.
    const char* err = nullptr;
    TempDir tmp;

    static void SetUpTestSuite() {
        // A local is needed here: this function is static and runs before there is a fixture
        // object whose err it could use.
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err), 0) << (err ? err : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    // The context has 256 positions and at most 2 sequences. The state test relies on the 256, and
    // the image test sends 3 prompts, more than the sequences. A fatal failure here makes
    // GoogleTest skip the test body.
    void SetUp() override { ASSERT_EQ(tormaven_context_create(model, 256, 0, 1, 2, &ctx, &err), 0); }
    void TearDown() override { tormaven_context_free(ctx); }

    // The log-probability of each of a few greedy tokens.
    std::vector<float> greedy(void* context) {
        tormaven_generation_request o;
        // Zeroing gives each field not set below the value 0, including the temperature, which
        // makes the choice greedy. The request, the prompt and the result each carry their own
        // size, so it has to be filled in after the zeroing.
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.max_tokens = 3;
        o.logprobs = 1;
        o.seed = 1;
        const tormaven_prompt p = {sizeof(tormaven_prompt), "Once upon a time", nullptr, 0};
        tormaven_generation_result r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        EXPECT_EQ(tormaven_generate_with(context, &p, 1, &o, &r, &err), 0) << (err ? err : "");
        std::vector<float> out;
        // The log-probabilities lie in rows of 1 + n_top values, one row per token, with the
        // chosen token's value first. With n_top 2 the indexes read are 0, 3 and 6; with n_top 0
        // they are 0, 1 and 2.
        for (int32_t i = 0; i < r.n_logprobs; ++i) out.push_back(r.logprobs[i * (1 + r.n_top)]);
        tormaven_free_generation_result(&r);
        return out;
    }

    // Looks up one entry of the context's key and value lists. The value is copied before both
    // arrays are freed, and a key that is not listed gives an empty string.
    std::string fact(void* context, const std::string& key) {
        char** keys = nullptr;
        char** values = nullptr;
        int32_t n = 0;
        EXPECT_EQ(tormaven_context_info(context, &keys, &values, &n, &err), 0);
        std::string out;
        for (int32_t i = 0; i < n; ++i)
            if (key == keys[i]) out = values[i];
        tormaven_free_string_array(keys, n);
        tormaven_free_string_array(values, n);
        return out;
    }
};

// A static member that is not inline needs this definition outside the class.
void* Features::model = nullptr;

TEST_F(Features, LoraChangesTheOutputAndIsRefusedForAnotherModel) {
    // Must be taken before an adapter is set, as the later comparisons all go back to it.
    const std::vector<float> base = greedy(ctx);
    const std::string lora = beside_model("tiny-lora.gguf");
    const char* paths[] = {lora.c_str()};
    const float one[] = {1.0f};
    ASSERT_EQ(tormaven_context_set_lora(ctx, paths, one, 1, &err), 0) << (err ? err : "");
    const std::vector<float> adapted = greedy(ctx);
    ASSERT_EQ(adapted.size(), base.size());
    // The largest change over the tokens counts, so one token that moves by more than 0.001 is
    // enough. Changes of 0.0005, 0.02 and 0 give 0.02 and pass.
    float most = 0;
    for (size_t i = 0; i < base.size(); ++i) most = std::max(most, std::fabs(adapted[i] - base[i]));
    EXPECT_GT(most, 1e-3f);
    // A count of 0 with null arrays removes the adapters. The floats must then equal the baseline
    // exactly, although the same prompt was just run in this context with the adapter on; cached
    // results from that run must not show through.
    ASSERT_EQ(tormaven_context_set_lora(ctx, nullptr, nullptr, 0, &err), 0);
    EXPECT_EQ(greedy(ctx), base);

    const std::string bert = beside_model("tiny-bert.gguf");
    const char* wrong[] = {bert.c_str()};
    EXPECT_NE(tormaven_context_set_lora(ctx, wrong, one, 1, &err), 0);
    EXPECT_NE(std::string(err).find("does not fit this model"), std::string::npos) << err;
    // The path is the valid one here, so the refusal can only come from the scale, which is not a
    // number. The generation after it shows that neither refused call left an adapter in force.
    const float nan[] = {std::nanf("")};
    EXPECT_NE(tormaven_context_set_lora(ctx, paths, nan, 1, &err), 0);
    EXPECT_EQ(greedy(ctx), base);
}

TEST_F(Features, StateRoundTripAndRefusals) {
    // Run only to put tokens into the context's cache, so that there is a state to save.
    greedy(ctx);
    const std::string held = fact(ctx, "cached_tokens");
    ASSERT_NE(held, "0");
    const std::string file = tmp.path + "/a.state";
    const std::string note = "the caller's own bytes";
    ASSERT_EQ(tormaven_context_save(ctx, file.c_str(), note.data(), note.size(), &err), 0) << (err ? err : "");

    // Created with the same settings as ctx, since a state is refused by a context of another
    // size, as the 512 case below shows.
    void* other = nullptr;
    ASSERT_EQ(tormaven_context_create(model, 256, 0, 1, 2, &other, &err), 0);
    char* extra = nullptr;
    size_t size = 0;
    ASSERT_EQ(tormaven_context_load(other, file.c_str(), &extra, &size, &err), 0) << (err ? err : "");
    // The length is passed along, so the comparison covers exactly the bytes returned and does not
    // depend on a terminator.
    EXPECT_EQ(std::string(extra, size), note);
    tormaven_free_string(extra);
    EXPECT_EQ(fact(other, "cached_tokens"), held);
    // Both contexts now continue from equal states, so their log-probabilities must agree exactly,
    // not just closely.
    EXPECT_EQ(greedy(other), greedy(ctx));
    // The caller's bytes can also be read from the file alone, with no context or model passed.
    char* text = nullptr;
    ASSERT_EQ(tormaven_state_text(file.c_str(), &text, &size, &err), 0);
    EXPECT_EQ(std::string(text, size), note);
    tormaven_free_string(text);
    tormaven_context_free(other);

    void* bigger = nullptr;
    ASSERT_EQ(tormaven_context_create(model, 512, 0, 1, 2, &bigger, &err), 0);
    EXPECT_NE(tormaven_context_load(bigger, file.c_str(), &extra, &size, &err), 0);
    EXPECT_NE(std::string(err).find("context size 256, this context has 512"), std::string::npos) << err;
    tormaven_context_free(bigger);

    // The intact bytes stay in memory, so each round damages a fresh copy and only one byte is
    // wrong at a time: near the start, in the middle, or the very last.
    std::string bytes = read_file(file);
    for (size_t at : {size_t(3), bytes.size() / 2, bytes.size() - 1}) {
        std::string damaged = bytes;
        // XOR with a value other than 0 changes the byte whatever it held, so no round can write
        // an undamaged file by chance.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        write_file(file, damaged);
        EXPECT_NE(tormaven_context_load(ctx, file.c_str(), &extra, &size, &err), 0) << at;
        // A failed load must hand out null, so the caller has nothing to free and no pointer left
        // from an earlier load.
        EXPECT_EQ(extra, nullptr);
    }
    // A file cut to its first third must be refused too; here the bytes present are all correct,
    // but the rest is absent.
    write_file(file, bytes.substr(0, bytes.size() / 3));
    EXPECT_NE(tormaven_context_load(ctx, file.c_str(), &extra, &size, &err), 0);
}

TEST_F(Features, RerankScoresEachDocumentAndRefusesOtherModels) {
    void* reranker = nullptr;
    ASSERT_EQ(tormaven_model_load(beside_model("tiny-reranker.gguf").c_str(), 0, true, false, &reranker, &err), 0)
        << (err ? err : "");
    // The empty document is an edge case: it must still get a finite score in its own place.
    const char* docs[] = {"Paris is in France.", "Iron rusts.", ""};
    float* scores = nullptr;
    ASSERT_EQ(tormaven_rerank(reranker, "Where is Paris?", docs, 3, 0, 1, &scores, &err), 0) << (err ? err : "");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(scores[i])) << i;
    float* alone = nullptr;
    // Scores the second document by itself. It must come out within 0.001 of its score among
    // three, so a document's score may not depend on its neighbours.
    ASSERT_EQ(tormaven_rerank(reranker, "Where is Paris?", docs + 1, 1, 0, 1, &alone, &err), 0);
    EXPECT_NEAR(alone[0], scores[1], 1e-3);
    tormaven_free_embeddings(scores, nullptr);
    tormaven_free_embeddings(alone, nullptr);
    // Refusals are checked in both directions: the chat model cannot rerank, and the reranker
    // cannot be used for embeddings.
    EXPECT_NE(tormaven_rerank(model, "q", docs, 1, 0, 1, &scores, &err), 0);
    EXPECT_NE(std::string(err).find("not a reranker"), std::string::npos);
    float* values = nullptr;
    int32_t* rows = nullptr;
    int32_t dim = 0, pooling = 0;
    EXPECT_NE(tormaven_embed(reranker, docs, 1, -1, true, 0, 1, &values, &rows, &dim, &pooling, &err), 0);
    tormaven_model_free(reranker);
}

TEST_F(Features, QuantizeWritesAWholeFileOrNothing) {
    const std::string out = tmp.path + "/q8.gguf";
    tormaven_quantize_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.threads = 1;
    // The type name is accepted in lower case here; the interrupted call below writes its type in
    // upper case.
    ASSERT_EQ(tormaven_quantize_model(TINY_MODEL_PATH, out.c_str(), "q8_0", &o, &err), 0) << (err ? err : "");
    void* q = nullptr;
    // Loading the result shows that it is a complete model, which a return code of 0 alone would
    // not.
    ASSERT_EQ(tormaven_model_load(out.c_str(), 0, true, false, &q, &err), 0) << (err ? err : "");
    tormaven_model_free(q);
    EXPECT_LT(read_file(out).size(), read_file(TINY_MODEL_PATH).size());

    const std::string stopped = tmp.path + "/stopped.gguf";
    EXPECT_NE(tormaven_quantize_model(TINY_MODEL_PATH, stopped.c_str(), "NOPE", &o, &err), 0);
    EXPECT_NE(std::string(err).find("unknown quantization type"), std::string::npos);
    {
        HostCheck h;
        // Asks to stop at the first check, so the call ends with code 9 while quantizing. The type
        // is valid this time, unlike "NOPE" above, which is refused by name.
        h.stop_at = 1;
        Registered r(h);
        EXPECT_EQ(tormaven_quantize_model(TINY_MODEL_PATH, stopped.c_str(), "Q4_0", &o, &err), 9);
    }
    EXPECT_FALSE(testsys::exists(stopped));
    // Counting the directory's entries also catches a leftover under another name, which the check
    // on the target path would miss.
    EXPECT_EQ(testsys::list_dir(tmp.path).size(), 1u);  // only q8.gguf: no partial file
}

// Images through the chat model's projector: pixels and files reach the
// model, and bad images, prompts and projectors fail with the reason,
// leaving the context usable.
TEST_F(Features, ImagesGoThroughTheProjector) {
    char* marker = nullptr;
    const std::string wide = beside_model("tiny-wide-mmproj.gguf");
    // Both unsuitable projectors are tried before the right one: one that does not match the text
    // model, and the text model itself, which is no projector. Each gives code 3.
    EXPECT_EQ(tormaven_model_set_projector(model, wide.c_str(), &marker, &err), 3);
    EXPECT_NE(std::string(err).find("mismatch between text model"), std::string::npos) << err;
    EXPECT_EQ(tormaven_model_set_projector(model, TINY_MODEL_PATH, &marker, &err), 3);
    const std::string mmproj = beside_model("tiny-chat-mmproj.gguf");
    // The projector is set on the model after SetUp has already created ctx, so an existing
    // context must be able to use it.
    ASSERT_EQ(tormaven_model_set_projector(model, mmproj.c_str(), &marker, &err), 0) << err;
    EXPECT_STREQ(marker, "<__media__>");
    tormaven_free_string(marker);

    // 5 wide, 3 high and 3 bytes per pixel make 45 bytes. The image structs below only point into
    // this buffer, so it must outlive the calls.
    std::vector<unsigned char> pixels(5 * 3 * 3, 200);
    // The length 14 is given because the literal contains zero bytes; without it the string would
    // end after 3 characters. It is a BMP file header with nothing behind it.
    const std::string bmp_header("BM\x36\0\0\0\0\0\0\0\x36\0\0\0", 14);
    tormaven_image good{pixels.data(), pixels.size(), 5, 3};
    // Generates for `prompts` copies of text (with image_counts when given),
    // greedy with log-probabilities; the first token's log-probability of
    // each prompt goes into first.
    std::vector<float> first;
    // Takes at most 3 prompts, the size of its arrays. Every call clears first, so it is empty
    // after a failure and must only be read when 0 was returned.
    auto run = [&](const tormaven_image* images, size_t n, const char* text, int32_t prompts = 1,
                   std::vector<size_t> counts = {}, bool parallel = true) {
        tormaven_generation_request r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.max_tokens = 4;
        r.logprobs = 1;
        r.parallel = parallel;
        r.images = tormaven_images{images, n};
        r.image_counts = tormaven_sizes{counts.empty() ? nullptr : counts.data(), counts.size()};
        tormaven_prompt p[3] = {{sizeof(tormaven_prompt), text, nullptr, 0},
                                {sizeof(tormaven_prompt), text, nullptr, 0},
                                {sizeof(tormaven_prompt), text, nullptr, 0}};
        tormaven_generation_result out[3];
        std::memset(out, 0, sizeof out);
        for (auto& o : out) o.size = sizeof o;
        const int32_t rc = tormaven_generate_with(ctx, p, prompts, &r, out, &err);
        first.clear();
        for (int32_t i = 0; i < prompts && rc == 0; ++i) first.push_back(out[i].logprobs[0]);
        // Frees all 3 results, even when fewer prompts ran; the unused ones are still zeroed apart
        // from their size.
        for (auto& o : out) tormaven_free_generation_result(&o);
        return rc;
    };
    EXPECT_EQ(run(&good, 1, "Describe:"), 0) << err;
    const float with_image = first[0];
    EXPECT_EQ(run(nullptr, 0, "Describe:"), 0) << err;
    const float without = first[0];
    EXPECT_NE(with_image, without);
    const tormaven_image two[2] = {good, good};
    // Two images with a single marker in the text are accepted, just as an image was above with no
    // marker at all.
    EXPECT_EQ(run(two, 2, "first <__media__> then:"), 0) << err;
    // Several prompts, each with its own images (or none), side by side or
    // one after another: each gives what it gives alone.
    for (bool parallel : {true, false}) {
        // The counts hand out the images in order: prompt 1 takes the first, prompt 2 none, prompt
        // 3 the second. Both images are the same, so prompts 1 and 3 must match the single run
        // with an image and prompt 2 the one without.
        ASSERT_EQ(run(two, 2, "Describe:", 3, {1, 0, 1}, parallel), 0) << err;
        ASSERT_EQ(first.size(), 3u);
        EXPECT_NEAR(first[0], with_image, 1e-4) << parallel;
        EXPECT_NEAR(first[1], without, 1e-4) << parallel;
        EXPECT_NEAR(first[2], with_image, 1e-4) << parallel;
    }
    // The counts need one entry per prompt and must add up to the number of images. With 3 prompts
    // and 2 images, {1, 1} is too short, {1, 0, 0} uses only 1 image and {2, 1, 0} asks for 3.
    struct BadCounts {
        std::vector<size_t> counts;
        const char* reason;
    } bad_counts[] = {
        {{1, 1}, "2 counts for 3 prompts"},
        {{1, 0, 0}, "gives 1 of the request's 2 images"},
        {{2, 1, 0}, "more images than the request's 2"},
    };
    for (const BadCounts& b : bad_counts) {
        EXPECT_EQ(run(two, 2, "Describe:", 3, b.counts), 1) << b.reason;
        EXPECT_NE(std::string(err).find(b.reason), std::string::npos) << err;
    }
    EXPECT_EQ(run(two, 2, "Describe:", 2, {0, 2}, true), 0) << err;
    // The second image has no bytes. Messages count from 1 within each prompt, so with counts {1,
    // 1} it is reported as image 1 of prompt 2; the position count below, which has a single text,
    // calls it image 2.
    const tormaven_image bad_second[2] = {good, {pixels.data(), 0, 0, 0}};
    EXPECT_EQ(run(bad_second, 2, "Describe:", 2, {1, 1}), 1);
    EXPECT_NE(std::string(err).find("prompt 2, image 1 is empty"), std::string::npos) << err;

    // The positions of a prompt with images: its text's tokens and each
    // image's 16 embeddings, in place of the marker.
    int32_t n_text = 0, n_one = 0, n_two = 0;
    const tormaven_images none{nullptr, 0}, one{&good, 1}, both{two, 2};
    ASSERT_EQ(tormaven_prompt_positions(model, "Describe:", &none, false, &n_text, &err), 0) << err;
    ASSERT_EQ(tormaven_prompt_positions(model, "Describe:", &one, false, &n_one, &err), 0) << err;
    ASSERT_EQ(tormaven_prompt_positions(model, "Describe:", &both, false, &n_two, &err), 0) << err;
    EXPECT_GT(n_text, 0);
    // Each image must add at least 16 positions, which leaves room for further tokens around it.
    // If the text took 5, one image would need 21 or more and two images 37 or more.
    EXPECT_GE(n_one - n_text, 16);
    EXPECT_GE(n_two - n_one, 16);
    const tormaven_images damaged{bad_second, 2};
    EXPECT_EQ(tormaven_prompt_positions(model, "x", &damaged, false, &n_one, &err), 1);
    EXPECT_NE(std::string(err).find("image 2 is empty"), std::string::npos) << err;
    // Each row breaks one rule. Width and height describe raw pixels, while 0 for both means the
    // bytes are an image file; so 44 bytes at 5 by 3 are one short, and the plain pixels given as
    // 0 by 0 match no format. The last two rows use a good image with a text that ends in the
    // marker, or with 2 prompts and no counts.
    struct Bad {
        tormaven_image image;
        const char* text;
        int32_t prompts;
        const char* reason;
    } bad[] = {
        {{pixels.data(), pixels.size() - 1, 5, 3}, "x", 1, "RGB pixels need 45"},
        {{pixels.data(), pixels.size(), 5, 0}, "x", 1, "width or a height of 0"},
        {{pixels.data(), 0, 0, 0}, "x", 1, "is empty"},
        {{pixels.data(), pixels.size(), 0, 0}, "x", 1, "not an image file of a known format"},
        {{reinterpret_cast<const unsigned char*>(bmp_header.data()), bmp_header.size(), 0, 0}, "x", 1, "damaged BMP"},
        {good, "<__media__>", 1, "ends with an image"},
        {good, "x", 2, "images go with one prompt"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(run(&b.image, 1, b.text, b.prompts), 1) << b.reason;
        EXPECT_NE(std::string(err).find(b.reason), std::string::npos) << err;
    }
    // Repeats the first successful call to show that the refusals left the context usable.
    EXPECT_EQ(run(&good, 1, "Describe:"), 0) << err;
}

}  // namespace
