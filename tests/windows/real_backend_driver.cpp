// The package's loader (src/loader.cpp, src/backend_api.cpp) opening the real
// backend library beside its engine libraries, then one pass over the tiny
// model through the loaded table: load, tokenize, greedy generation,
// generate_parallel, metadata, and everything freed. Prints what it got, one
// fact a line, so the Windows run (under wine) can be compared with Linux's.
//
//   real_backend_driver BACKEND_LIBRARY MODEL
#include <setjmp.h>
#include <stdio.h>

#include <string>

#include "backend_api.h"
#include "r_stub.h"

extern "C" SEXP r_tormaven_api_init(SEXP path);

static int fail(const char* what, const char* err) {
    printf("FAILED %s: %s\n", what, err ? err : "(no message)");
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BACKEND_LIBRARY MODEL\n", argv[0]);
        return 2;
    }
    jmp_buf on_error;
    if (setjmp(on_error) != 0) return fail("loading the backend", rstub_last_error());
    rstub_arm_error(&on_error);
    r_tormaven_api_init(rstub_mkString(argv[1]));
    rstub_disarm_error();
    const tormaven_api_t& api = tormaven_api;
    printf("loaded: %s\n", tormaven_api_is_loaded() ? "yes" : "no");

    const char* err = nullptr;
    void* model = nullptr;
    void* ctx = nullptr;
    if (api.model_load(argv[2], 0, true, false, &model, &err) != 0) return fail("model_load", err);
    if (api.context_create(model, 512, 0, 0, 4, &ctx, &err) != 0) return fail("context_create", err);

    int32_t* ids = nullptr;
    size_t n = 0;
    const char* prompt = "Once upon a time";
    if (api.tokenize(model, prompt, true, &ids, &n, &err) != 0) return fail("tokenize", err);
    std::string line;
    for (size_t i = 0; i < n; ++i) line += (i ? " " : "") + std::to_string(ids[i]);
    printf("tokens: %s\n", line.c_str());

    char* text = nullptr;
    if (api.generate(ctx, ids, n, 32, 0, 0.0f, 0.0f, 0, 1.0f, 1, &text, &err) != 0)
        return fail("generate", err);
    printf("greedy: %s\n", text);
    api.free_string(text);
    api.free_tokens(ids);

    const char* prompts[] = {"Once upon a time", "The weather today"};
    parallel_settings st = {16, 0, 0.0f, 0.0f, 0, 1.0f, 1, true};
    char** texts = nullptr;
    if (api.generate_parallel(ctx, prompts, 2, &st, &texts, &err) != 0)
        return fail("generate_parallel", err);
    for (int i = 0; i < 2; ++i) printf("parallel %d: %s\n", i + 1, texts[i]);
    api.free_string_array(texts, 2);

    char** keys = nullptr;
    char** values = nullptr;
    int32_t count = 0;
    if (api.model_metadata(model, &keys, &values, &count, &err) != 0) return fail("model_metadata", err);
    for (int32_t i = 0; i < count; ++i)
        if (std::string(keys[i]) == "general.name") printf("general.name: %s\n", values[i]);
    printf("metadata pairs: %d\n", count);
    api.free_string_array(keys, count);
    api.free_string_array(values, count);

    api.context_free(ctx);
    api.model_free(model);
    api.backend_free();
    printf("freed: yes\n");
    return 0;
}
