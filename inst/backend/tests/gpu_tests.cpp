// GPU placement: with a GPU device (e.g. Mesa's software Vulkan device in
// CI), n_gpu_layers = 99 puts every layer on it, generation works, and the
// greedy text agrees with the CPU's. Skipped where the engine has no GPU.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using Facts = std::map<std::string, std::string>;

Facts placement(void* model) {
    char** keys = nullptr;
    char** values = nullptr;
    int32_t n = 0;
    const char* err = nullptr;
    Facts out;
    EXPECT_EQ(tormaven_model_placement(model, &keys, &values, &n, &err), 0) << (err ? err : "");
    for (int32_t i = 0; i < n; ++i) out[keys[i]] = values[i];
    tormaven_free_string_array(keys, n);
    tormaven_free_string_array(values, n);
    return out;
}

std::string gpu_device(const Facts& f) {
    for (const auto& kv : f)
        if (kv.first.rfind("device ", 0) == 0 && kv.second.rfind("gpu", 0) == 0)
            return kv.first.substr(7);
    return std::string();
}

// Greedy text of n tokens with the model loaded with n_gpu_layers.
std::string greedy(int32_t n_gpu_layers, int32_t n, Facts* facts) {
    const char* err = nullptr;
    void* model = nullptr;
    void* ctx = nullptr;
    EXPECT_EQ(tormaven_model_load(TINY_MODEL_PATH, n_gpu_layers, true, false, &model, &err), 0)
        << (err ? err : "");
    if (facts) *facts = placement(model);
    EXPECT_EQ(tormaven_context_create(model, 256, 64, 1, 1, &ctx, &err), 0) << (err ? err : "");
    int32_t* ids = nullptr;
    size_t count = 0;
    EXPECT_EQ(tormaven_tokenize(model, "Once upon a time", true, &ids, &count, &err), 0);
    char* text = nullptr;
    EXPECT_EQ(tormaven_generate(ctx, ids, count, n, 0, 0, 0.0f, 0, 1.0f, 1, &text, &err), 0)
        << (err ? err : "");
    std::string out = text ? text : "";
    tormaven_free_string(text);
    tormaven_free_tokens(ids);
    tormaven_context_free(ctx);
    tormaven_model_free(model);
    return out;
}

TEST(Gpu, CpuOnlyModelReportsNoGpuLayers) {
    Facts f;
    greedy(0, 1, &f);
    EXPECT_EQ(f["gpu layers"].substr(0, 2), "0/");
    EXPECT_NE(f.count("device CPU"), 0u);
}

TEST(Gpu, AllLayersOnTheGpuAndGreedyTextAgrees) {
    Facts f;
    greedy(0, 1, &f);
    const std::string dev = gpu_device(f);
    if (dev.empty()) GTEST_SKIP() << "the engine has no GPU device here";
    Facts g;
    const int32_t n = 32;
    const std::string on_gpu = greedy(99, n, &g);
    const std::string on_cpu = greedy(0, n, nullptr);
    const std::string layers = g["gpu layers"];
    const auto slash = layers.find('/');
    ASSERT_NE(slash, std::string::npos) << layers;
    EXPECT_EQ(layers.substr(0, slash), layers.substr(slash + 1)) << "layers on " << dev;
    EXPECT_NE(g.count("weights " + dev), 0u) << "no weights on " << dev;
    EXPECT_FALSE(on_gpu.empty());
    EXPECT_EQ(on_gpu, on_cpu) << "greedy text of " << n << " tokens";
    for (const auto& kv : g) std::fprintf(stderr, "  %s: %s\n", kv.first.c_str(), kv.second.c_str());
}

}  // namespace
