// Shared by the backend's test files: tokenizing and a greedy generation
// through the C interface.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The ids of text in model (the test fails when tokenizing does).
inline std::vector<int32_t> tokenize_ids(void* model, const std::string& text, bool add_special) {
    int32_t* ids = nullptr;
    size_t n = 0;
    const char* err = nullptr;
    EXPECT_EQ(tormaven_tokenize(model, text.c_str(), add_special, &ids, &n, &err), 0);
    std::vector<int32_t> out(ids, ids + n);
    tormaven_free_tokens(ids);
    return out;
}

// The greedy text of max_tokens tokens after "Once upon a time" in ctx.
inline std::string greedy_text(void* model, void* ctx, int32_t max_tokens) {
    const std::vector<int32_t> ids = tokenize_ids(model, "Once upon a time", true);
    const char* err = nullptr;
    char* text = nullptr;
    EXPECT_EQ(tormaven_generate(ctx, ids.data(), ids.size(), max_tokens, 0, 0, 0.0f, 0, 1.0f, 1, &text, &err), 0)
        << (err ? err : "");
    std::string out = text ? text : "";
    tormaven_free_string(text);
    return out;
}
