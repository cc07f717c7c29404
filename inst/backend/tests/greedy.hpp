// Shared by the backend's test files: a greedy generation through the C
// interface.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <gtest/gtest.h>

#include <string>

// The greedy text of max_tokens tokens after "Once upon a time" in ctx.
inline std::string greedy_text(void* model, void* ctx, int32_t max_tokens) {
    const char* err = nullptr;
    int32_t* ids = nullptr;
    size_t n = 0;
    EXPECT_EQ(tormaven_tokenize(model, "Once upon a time", true, &ids, &n, &err), 0);
    char* text = nullptr;
    EXPECT_EQ(tormaven_generate(ctx, ids, n, max_tokens, 0, 0, 0.0f, 0, 1.0f, 1, &text, &err), 0)
        << (err ? err : "");
    std::string out = text ? text : "";
    tormaven_free_string(text);
    tormaven_free_tokens(ids);
    return out;
}
