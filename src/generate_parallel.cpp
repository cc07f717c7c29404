// Generating text for several text prompts in one call of the plain backend
// function generate_parallel.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "generate.h"

using namespace tormaven;

// Runs a batch of text prompts through the backend's generate_parallel and returns a character
// vector with one text per prompt, in prompt order. The R entry routine converts its arguments,
// then hands over to plain_generate_parallel, which makes the call, checks the result array and
// copies it into R. The settings record crosses to the backend by address, so its layout is pinned
// at compile time.
static_assert(sizeof(parallel_settings) == 32, "parallel_settings is a 32-byte record");
static_assert(offsetof(parallel_settings, setting1) == 0, "setting 1 at offset 0");
static_assert(offsetof(parallel_settings, setting2) == 4, "setting 2 at offset 4");
static_assert(offsetof(parallel_settings, setting3) == 8, "setting 3 at offset 8");
static_assert(offsetof(parallel_settings, setting4) == 12, "setting 4 at offset 12");
static_assert(offsetof(parallel_settings, setting5) == 16, "setting 5 at offset 16");
static_assert(offsetof(parallel_settings, setting6) == 20, "setting 6 at offset 20");
static_assert(offsetof(parallel_settings, setting7) == 24, "setting 7 at offset 24");
// Seven 4-byte settings fill bytes 0 to 27, the flag takes byte 28, and three bytes of padding
// bring the record to 32.
static_assert(offsetof(parallel_settings, parallel) == 28, "the flag at offset 28");
static_assert(sizeof(bool) == 1, "the flag is one byte");

namespace tormaven {

SEXP plain_generate_parallel(void* context, const std::vector<const char*>& prompts,
                             const parallel_settings& settings) {
    const int32_t n = (int32_t)prompts.size();
    char** results = NULL;
    const char* err = NULL;
    // Declared before the result owner, so it is destroyed after it on every way out.
    generating_context busy(context);
    tormaven_error_code code = backend_call([&]() {
        return tormaven_api.generate_parallel(
            context, n > 0 ? const_cast<const char**>(prompts.data()) : NULL, n, &settings,
            &results, &err);
    });
    check_result(code, err);
    // Null is accepted for zero prompts: the loop below does not run and R gets an empty character
    // vector.
    if (results == NULL && n > 0) {
        throw error("Unexpected NULL results array for " + std::to_string(n) + " prompts");
    }
    // The array is handed back with the count of prompts, also when the
    // backend stored null for none.
    backend_owned<char**> owner(results, n, backend_owned<char**>::null_too);
    // Every entry is tested before any is copied, since Rf_mkChar cannot take a null pointer.
    for (int32_t i = 0; i < n; i++) {
        if (results[i] == NULL) {
            owner.release();
            char message[64];
            // The 43 fixed characters, at most 10 digits and the terminator need 54 of the 64
            // bytes.
            snprintf(message, sizeof(message), "Unexpected NULL result for prompt at index %d", i);
            throw error(message);
        }
    }
    return copy_then_release(
        [results, n]() {
            // Rf_mkChar allocates and may trigger a garbage collection, so the vector must be
            // protected while it is filled.
            SEXP vector = PROTECT(Rf_allocVector(STRSXP, n));
            for (int32_t i = 0; i < n; i++) SET_STRING_ELT(vector, i, Rf_mkChar(results[i]));
            UNPROTECT(1);
            return vector;
        },
        owner);
}

}  // namespace tormaven

extern "C" {

SEXP r_generate_parallel(SEXP context_handle, SEXP prompts, SEXP max_tokens, SEXP top_k,
                         SEXP top_p, SEXP temperature, SEXP repeat_last_n, SEXP repeat_penalty,
                         SEXP seed, SEXP parallel) {
    TORMAVEN_ENTRY_BEGIN
    void* context = loaded_context(context_handle);
    // A vector that is not character is coerced into a new one, which only `texts` keeps alive.
    Rcpp::CharacterVector texts(prompts);
    parallel_settings settings = as_generation_settings(max_tokens, top_k, top_p, temperature,
                                                        repeat_last_n, repeat_penalty, seed);
    settings.parallel = as_single_logical(parallel);
    // One pointer per prompt, into the strings R holds (the vector stays
    // protected until the routine returns).
    return plain_generate_parallel(context, prompt_pointers(texts), settings);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
