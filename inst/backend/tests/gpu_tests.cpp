// GPU placement (model_devices): with a GPU device (e.g. Mesa's software Vulkan device in
// CI), n_gpu_layers = 99 puts every layer on it, generation works, and the
// greedy text agrees with the CPU's. Skipped where the engine has no GPU.
#include "greedy.hpp"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace {

// Devices holding the model, from the model_devices extension: name ->
// layers ("name<TAB>where<TAB>layers<TAB>MiB" lines).
using Facts = std::map<std::string, int>;

Facts placement(void* model) {
    char* text = nullptr;
    const char* err = nullptr;
    Facts out;
    EXPECT_EQ(tormaven_model_devices(model, &text, &err), 0) << (err ? err : "");
    std::istringstream lines(text ? text : "");
    std::string name, where, layers, mib;
    while (std::getline(lines, name, '\t') && std::getline(lines, where, '\t') &&
           std::getline(lines, layers, '\t') && std::getline(lines, mib))
        out[name] = std::atoi(layers.c_str());
    tormaven_free_string(text);
    return out;
}

std::string gpu_device(const Facts& f) {
    for (const auto& kv : f)
        if (kv.first.rfind("CPU", 0) != 0 && kv.second > 0) return kv.first;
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
    std::string out = greedy_text(model, ctx, n);
    tormaven_context_free(ctx);
    tormaven_model_free(model);
    return out;
}

TEST(Gpu, NoGpuLayersAskedForNoneGiven) {
    Facts f;
    greedy(0, 1, &f);
    EXPECT_EQ(gpu_device(f), "");
    EXPECT_GT(f["CPU"], 0);
}

TEST(Gpu, AllLayersOnTheGpuAndGreedyTextAgrees) {
    Facts g;
    const int32_t n = 32;
    const std::string on_gpu = greedy(99, n, &g);
    const std::string dev = gpu_device(g);
    if (dev.empty()) GTEST_SKIP() << "the engine has no GPU device here";
    const std::string on_cpu = greedy(0, n, nullptr);
    for (const auto& kv : g) {
        std::fprintf(stderr, "  %s: %d layers\n", kv.first.c_str(), kv.second);
        if (kv.first != dev) {
            EXPECT_EQ(kv.second, 0) << kv.first << " holds layers";
        }
    }
    EXPECT_FALSE(on_gpu.empty());
    EXPECT_EQ(on_gpu, on_cpu) << "greedy text of " << n << " tokens";
}

}  // namespace
