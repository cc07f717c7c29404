// Generating text from a prompt of token ids through the plain backend
// function generate.
#include "generate.h"

using namespace tormaven;

namespace tormaven {

SEXP plain_generate(void* context, const std::vector<int32_t>& ids,
                    const parallel_settings& s) {
    // Both start null, so a failure that leaves err unset gets the stock message, and a success
    // without a text gets the null-result error.
    char* text = NULL;
    const char* err = NULL;
    // Made before the call, so a context already generating throws before the backend is entered.
    generating_context busy(context);
    tormaven_error_code code = backend_call([&]() {
        // data() of an empty vector need not be null, so no ids go as NULL with a count of 0.
        return tormaven_api.generate(context, ids.empty() ? NULL : ids.data(), ids.size(),
                                     s.setting1, s.setting2, s.setting3, s.setting4, s.setting5,
                                     s.setting6, s.setting7, &text, &err);
    });
    check_result(code, err);
    return take_backend_text(text, null_result("generate result"));
}

}  // namespace tormaven

extern "C" {

SEXP r_generate(SEXP context_handle, SEXP tokens, SEXP max_tokens, SEXP top_k, SEXP top_p,
                SEXP temperature, SEXP repeat_last_n, SEXP repeat_penalty, SEXP seed) {
    TORMAVEN_ENTRY_BEGIN
    void* context = loaded_context(context_handle);
    // Converted after the handle test, so a bad handle is reported before a bad argument.
    std::vector<int32_t> ids = as_id_array(tokens);
    parallel_settings s = as_generation_settings(max_tokens, top_k, top_p, temperature,
                                                 repeat_last_n, repeat_penalty, seed);
    return plain_generate(context, ids, s);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
