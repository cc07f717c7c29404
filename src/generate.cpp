// Generating text from a prompt of token ids.
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_generate(SEXP context_handle, SEXP tokens, SEXP setting1, SEXP setting2, SEXP setting3,
                SEXP setting4, SEXP setting5, SEXP setting6, SEXP setting7) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* context = context_address(context_handle);
    std::vector<int32_t> ids = as_id_array(tokens);
    int32_t s1 = as_single_integer(setting1);
    int32_t s2 = as_single_integer(setting2);
    float s3 = as_single_float(setting3);
    float s4 = as_single_float(setting4);
    int32_t s5 = as_single_integer(setting5);
    float s6 = as_single_float(setting6);
    int32_t s7 = as_single_integer(setting7);
    char* text = NULL;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.generate(context, ids.empty() ? NULL : ids.data(),
                                                     ids.size(), s1, s2, s3, s4, s5, s6, s7,
                                                     &text, &err);
    check_result(code, err);
    return take_backend_text(text, "generate result");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
