// Text to token ids and back, and the tokenizer self-test.
#include <string.h>

#include "entry.h"

using namespace tormaven;

namespace {

// Copies the ids the backend returned into a new integer vector, then hands
// the array back to the backend.
SEXP copy_tokens(int32_t* ids, size_t count) {
    // The backend is told about every array it handed out, also a null one.
    backend_owned<int32_t*> owner(ids, 0, backend_owned<int32_t*>::null_too);
    // A backend that claims ids but hands over no array must not be read
    // through.
    if (ids == NULL && count > 0) {
        throw error("Unexpected NULL token array for " + std::to_string(count) + " tokens");
    }
    if (count > (size_t)R_XLEN_T_MAX) throw error("Too many tokens for an R vector");
    return copy_then_release(
        [ids, count]() {
            SEXP vector = Rf_allocVector(INTSXP, (R_xlen_t)count);
            if (count > 0) memcpy(INTEGER(vector), ids, count * sizeof(int32_t));
            return vector;
        },
        owner);
}

}  // namespace

extern "C" {

SEXP r_tokenize(SEXP model_handle, SEXP text, SEXP add_special) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    std::string input = as_single_string(text);
    bool add = as_single_logical(add_special);
    int32_t* ids = NULL;
    size_t count = 0;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.tokenize(model, input.c_str(), add, &ids, &count, &err);
    check_result(code, err);
    return copy_tokens(ids, count);
    TORMAVEN_ENTRY_END
}

SEXP r_detokenize(SEXP model_handle, SEXP tokens) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    std::vector<int32_t> ids = as_id_array(tokens);
    return backend_text_call(
        [&](char** text, const char** err) {
            return tormaven_api.detokenize(model, ids.empty() ? NULL : ids.data(), ids.size(), text, err);
        },
        null_result("detokenize result"));
    TORMAVEN_ENTRY_END
}

SEXP r_tokenize_test(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    int32_t* ids = NULL;
    size_t count = 0;
    const char* err = NULL;
    if (tormaven_api.tokenize(model, "H", true, &ids, &count, &err) != 0) {
        std::string message = "Tokenization failed";
        if (err != NULL) message.append(": ").append(err);
        throw error(message);
    }
    return copy_tokens(ids, count);
    TORMAVEN_ENTRY_END
}

}  // extern "C"

extern "C" {

// tokenize() with the choice of reading special-token text as control
// tokens, through the backend's tokenize_special extension.
SEXP r_tokenize_special(SEXP model_handle, SEXP text, SEXP add_flag, SEXP parse_flag) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_tokenize_special_fn tokenize_special =
        require_extension(tormaven_ext.tokenize_special, "tokenizing with parse_special");
    void* model = model_address(model_handle);
    std::string input = as_single_string(text);
    bool add = as_single_logical(add_flag);
    bool parse = as_single_logical(parse_flag);
    int32_t* ids = NULL;
    size_t count = 0;
    const char* err = NULL;
    tormaven_error_code code = tokenize_special(model, input.c_str(), add, parse, &ids, &count, &err);
    check_result(code, err);
    return copy_tokens(ids, count);
    TORMAVEN_ENTRY_END
}

// A prompt whose byte ranges `spans` (start and end, 0-based, one after the
// other) stay plain text, through the backend's tokenize_spans extension.
SEXP r_tokenize_spans(SEXP model_handle, SEXP text, SEXP spans, SEXP add_flag) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_tokenize_spans_fn tokenize_spans =
        require_extension(tormaven_ext.tokenize_spans, "chat prompts that keep messages as text");
    void* model = model_address(model_handle);
    std::string input = as_single_string(text);
    std::vector<int32_t> ranges = as_id_array(spans);
    if (ranges.size() % 2 != 0) throw error("spans must hold a start and an end for each span");
    bool add = as_single_logical(add_flag);
    int32_t* ids = NULL;
    size_t count = 0;
    const char* err = NULL;
    tormaven_error_code code = backend_call([&]() {
        return tokenize_spans(model, input.c_str(), ranges.empty() ? NULL : ranges.data(),
                              ranges.size() / 2, add, &ids, &count, &err);
    });
    check_result(code, err);
    return copy_tokens(ids, count);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
