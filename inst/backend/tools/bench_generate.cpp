// bench_generate MODEL [MAX_TOKENS] [THREADS]
//
// Loads MODEL through the backend and times a greedy generation, so engine
// builds can be compared on the same machine. Prints one summary line.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// The CPU code the engine runs on: the libggml-cpu* library mapped into
// this process, if the engine ships its CPU code as a separate library.
static std::string cpu_library() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        auto at = line.find("libggml-cpu");
        if (at != std::string::npos) return line.substr(line.rfind('/') + 1);
    }
    return "built into libggml";
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [MAX_TOKENS] [THREADS]\n", argv[0]);
        return 2;
    }
    const int32_t max_tokens = argc > 2 ? std::atoi(argv[2]) : 256;
    const int32_t threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const char* err = nullptr;
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    void* model = nullptr;
    void* ctx = nullptr;
    if (tormaven_model_load(argv[1], 0, true, false, &model, &err) != 0 ||
        tormaven_context_create(model, 0, 0, threads, 1, &ctx, &err) != 0) {
        std::fprintf(stderr, "error: %s\n", err ? err : "?");
        return 1;
    }
    auto t1 = clock::now();
    int32_t* ids = nullptr;
    size_t n = 0;
    tormaven_tokenize(model, "Once upon a time, in a land far away,", true, &ids, &n, &err);
    char* text = nullptr;
    int rc = tormaven_generate(ctx, ids, n, max_tokens, 0, 1.0f, 0.0f, 64, 1.3f, 1, &text, &err);
    auto t2 = clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "error: %s\n", err ? err : "?");
        return 1;
    }
    const double load_s = std::chrono::duration<double>(t1 - t0).count();
    const double gen_s = std::chrono::duration<double>(t2 - t1).count();
    // The interface returns text, not a token count: the rate assumes all
    // max_tokens were generated (true unless an end-of-generation token came
    // first; the tiny model with this prompt always runs to the limit). Only
    // generated tokens are counted; the prompt's processing is part of the
    // call's time, so the rate errs low for long prompts.
    std::printf("load %.3f s; generate(prompt %zu tokens, max_tokens %d): %.3f s, %zu bytes of text; "
                "%.0f generated tokens/s if all were generated (%d threads, CPU code: %s)\n",
                load_s, n, max_tokens, gen_s, std::strlen(text), max_tokens / gen_s, threads,
                cpu_library().c_str());
    tormaven_free_tokens(ids);
    tormaven_free_string(text);
    tormaven_context_free(ctx);
    tormaven_model_free(model);
    tormaven_backend_free();
    return 0;
}
