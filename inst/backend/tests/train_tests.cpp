// Training, saving and perplexity through their extensions on the tiny
// model: a few steps lower the loss and hand out a new model, a stop request
// ends training with a usable model, what cannot be trained is refused, a
// model saved as F32 gives the same numbers when loaded again.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include "host_check.hpp"
#include "test_system.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kFox = "The quick brown fox jumps over the lazy dog.";

class Train : public ::testing::Test {
  protected:
    static void* model;
    testsys::TempDir dir;
    std::vector<const char*> texts = std::vector<const char*>(90, kFox);
    std::vector<tormaven_train_epoch> epochs = std::vector<tormaven_train_epoch>(4);
    int32_t n_epochs = 0;
    void* trained = nullptr;
    const char* err = nullptr;

    static void SetUpTestSuite() {
        const char* e = nullptr;
        ASSERT_EQ(tormaven_backend_init(&e), 0) << (e ? e : "");
        tormaven_set_verbosity(0);
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &e), 0) << (e ? e : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    void TearDown() override {
        if (trained) tormaven_model_free(trained);
    }

    // 90 short texts: 4 windows of 256 tokens, 16 steps of 64 tokens an epoch.
    tormaven_train_options options(int32_t n_epochs_wanted) {
        tormaven_train_options o;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.texts = texts.data();
        o.n_texts = static_cast<int32_t>(texts.size());
        o.validation_share = 0.25;
        o.epochs = n_epochs_wanted;
        o.context_length = 256;
        o.batch = 64;
        o.learning_rate = o.learning_rate_end = 1e-3f;
        o.seed = 1;
        o.n_threads = 1;
        o.scratch_dir = dir.path.c_str();
        return o;
    }
    int32_t train(const tormaven_train_options& o, void* m = model) {
        return tormaven_train(m, &o, epochs.data(), &n_epochs, &trained, &err);
    }
    static double perplexity_of(void* m, const std::string& text) {
        tormaven_perplexity_result r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        const char* e = nullptr;
        EXPECT_EQ(tormaven_perplexity(m, text.c_str(), 128, 1, &r, &e), 0) << (e ? e : "");
        return r.perplexity;
    }
    static std::string fox_text() {
        std::string t;
        for (int i = 0; i < 40; ++i) t += std::string(kFox) + "\n";
        return t;
    }
};

void* Train::model = nullptr;

TEST_F(Train, FewStepsLowerTheLossAndHandOutANewModel) {
    ASSERT_EQ(train(options(2)), 0) << (err ? err : "");
    ASSERT_NE(trained, nullptr);
    ASSERT_EQ(n_epochs, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(epochs[i].complete, 1);
        EXPECT_EQ(epochs[i].steps, 12);  // 3 training windows of 4 steps
        EXPECT_EQ(epochs[i].tokens, 3 * 256);
        EXPECT_TRUE(std::isfinite(epochs[i].validation_loss));
    }
    EXPECT_LT(epochs[1].train_loss, epochs[0].train_loss);
    EXPECT_LT(epochs[1].validation_loss, epochs[0].validation_loss);
    EXPECT_LT(perplexity_of(trained, fox_text()), perplexity_of(model, fox_text()) / 1000);
    // The scratch folder holds nothing afterwards.
    EXPECT_TRUE(testsys::list_dir(dir.path).empty());
}

// The host's check answers "stop" from the first poll after the first
// training window is reported: that poll comes after the next optimizer
// step, which completes; the rest of the window is skipped.
struct StopAfterFirstWindow {
    HostCheck host;
    static int progress(void* data, const tormaven_train_progress* p) {
        auto* self = static_cast<StopAfterFirstWindow*>(data);
        if (p->phase == TORMAVEN_TRAIN_TRAINING && self->host.stop_at == 0)
            self->host.stop_at = self->host.calls.load() + 1;
        return 0;
    }
};

TEST_F(Train, AStopRequestEndsTrainingAfterACompleteStep) {
    StopAfterFirstWindow stop;
    tormaven_train_options o = options(4);
    o.progress = &StopAfterFirstWindow::progress;
    o.progress_data = &stop;
    {
        // Only the training sees the stop request; the checks below do not.
        Registered registered(stop.host);
        ASSERT_EQ(train(o), 0) << (err ? err : "");
    }
    ASSERT_NE(trained, nullptr);
    ASSERT_EQ(n_epochs, 1);
    EXPECT_EQ(epochs[0].complete, 0);
    EXPECT_EQ(epochs[0].steps, 5);  // the first window's 4 and one of the second
    EXPECT_EQ(epochs[0].tokens, 256);
    EXPECT_TRUE(std::isnan(epochs[0].validation_loss));
    EXPECT_EQ(stop.host.foreign_calls.load(), 0);
    void* ctx = nullptr;
    ASSERT_EQ(tormaven_context_create(trained, 128, 0, 1, 1, &ctx, &err), 0) << (err ? err : "");
    tormaven_context_free(ctx);
    EXPECT_TRUE(std::isfinite(perplexity_of(trained, fox_text())));
}

TEST_F(Train, TheProgressCallbackCanStopTraining) {
    tormaven_train_options o = options(4);
    o.progress = [](void*, const tormaven_train_progress*) { return 1; };
    ASSERT_EQ(train(o), 0) << (err ? err : "");
    ASSERT_NE(trained, nullptr);
    ASSERT_EQ(n_epochs, 1);
    EXPECT_EQ(epochs[0].complete, 0);
    EXPECT_EQ(epochs[0].steps, 4);  // the first window's, then no more
}

TEST_F(Train, RefusesWhatCannotBeTrained) {
    struct Case {
        const char* what;
        tormaven_train_options o;
        const char* message;
    };
    std::vector<Case> cases;
    tormaven_train_options o = options(1);
    o.context_length = 100;
    cases.push_back({"context", o, "context_length must be a positive multiple of 256"});
    o = options(1);
    o.batch = 100;
    cases.push_back({"batch", o, "batch (100) must divide context_length (256)"});
    o = options(1);
    o.n_texts = 1;
    cases.push_back({"short", o, "fewer than one training window"});
    o = options(1);
    o.learning_rate = 0;
    cases.push_back({"rate", o, "learning rates must be positive"});
    o = options(1);
    o.checkpoint = "/no/such/folder/checkpoint.gguf";
    cases.push_back({"checkpoint", o, "cannot write the checkpoint"});
    for (const Case& c : cases) {
        err = nullptr;
        EXPECT_NE(train(c.o), 0) << c.what;
        EXPECT_NE(std::string(err ? err : "").find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(trained, nullptr) << c.what;
    }
    // Quantized weights.
    const std::string q8 = dir.path + "/q8.gguf";
    ASSERT_EQ(tormaven_model_save(model, q8.c_str(), "q8_0", &err), 0) << (err ? err : "");
    void* quantized = nullptr;
    ASSERT_EQ(tormaven_model_load(q8.c_str(), 0, true, false, &quantized, &err), 0) << (err ? err : "");
    EXPECT_NE(train(options(1), quantized), 0);
    EXPECT_NE(std::string(err).find("the model's weights are quantized"), std::string::npos) << err;
    tormaven_model_free(quantized);
}

TEST_F(Train, ASavedModelLoadsWithItsNumbers) {
    const std::string before = fox_text();
    for (const char* type : {"f32", "f16", "q8_0"}) {
        const std::string path = dir.path + "/" + type + ".gguf";
        ASSERT_EQ(tormaven_model_save(model, path.c_str(), type, &err), 0) << (err ? err : "");
        void* loaded = nullptr;
        ASSERT_EQ(tormaven_model_load(path.c_str(), 0, true, false, &loaded, &err), 0) << type << ": " << err;
        const double a = perplexity_of(model, before), b = perplexity_of(loaded, before);
        // The tiny model's weights are F16: saved as F16 they are the same
        // bits; as F32 they are the same values, which the engine multiplies
        // with other kernels (the last bits differ).
        if (std::string(type) == "f16") EXPECT_EQ(a, b) << type;
        else EXPECT_NEAR(std::log(a), std::log(b), (type[0] == 'f' ? 1e-3 : 0.05) * std::log(a)) << type;
        tormaven_model_free(loaded);
    }
    EXPECT_NE(tormaven_model_save(model, (dir.path + "/x.gguf").c_str(), "q4_0", &err), 0);
    EXPECT_NE(std::string(err).find("type must be"), std::string::npos);
    EXPECT_NE(tormaven_model_save(model, (dir.path + "/none/x.gguf").c_str(), "f16", &err), 0);
    EXPECT_EQ(testsys::list_dir(dir.path).size(), 3u);  // no temporary file left
}

TEST_F(Train, PerplexityNeedsTwoContextsOfText) {
    tormaven_perplexity_result r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    EXPECT_NE(tormaven_perplexity(model, kFox, 128, 1, &r, &err), 0);
    EXPECT_NE(std::string(err).find("needs at least 256"), std::string::npos) << err;
    ASSERT_EQ(tormaven_perplexity(model, fox_text().c_str(), 128, 1, &r, &err), 0) << err;
    EXPECT_EQ(r.n_ctx, 128);
    EXPECT_EQ(r.scored, r.chunks * 63);
    EXPECT_NEAR(r.perplexity, std::exp(r.mean_nll), 1e-9 * r.perplexity);
}

}  // namespace
