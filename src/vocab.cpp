// Vocabulary queries: special token ids, the add-token flags, and one token's
// text, attribute, score and kind.
#include "entry.h"

using namespace tormaven;

namespace {

// R results of the backend's plain answers.
SEXP to_r(int32_t value) { return Rf_ScalarInteger(value); }
// Needed beside the int32_t overload: without it a bool would promote to int and reach R as an
// integer 1 or 0 instead of TRUE or FALSE.
SEXP to_r(bool value) { return Rf_ScalarLogical(value ? TRUE : FALSE); }
// R has no single-precision type, so the float is widened to double; the value is kept exactly,
// which means 0.1f shows up in R as about 0.100000001.
SEXP to_r(float value) { return Rf_ScalarReal((double)value); }

// A query about the model as a whole: a special token id or an add-token
// flag.
template <typename R>
SEXP model_query(SEXP model_handle, R (*tormaven_api_t::*slot)(void*)) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    // The slot is a member pointer, so the function is looked up in the tormaven_api table at call
    // time; its return type R then selects the to_r overload.
    return to_r((tormaven_api.*slot)(model));
    TORMAVEN_ENTRY_END
}

// A query about one token: its attribute, score or kind.
template <typename R>
SEXP token_query(SEXP model_handle, SEXP token, R (*tormaven_api_t::*slot)(void*, int32_t)) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    int32_t id = as_single_integer(token);
    // These backend functions answer by value, with no result code or message to check, unlike
    // token_get_text.
    return to_r((tormaven_api.*slot)(model, id));
    TORMAVEN_ENTRY_END
}

}  // namespace

extern "C" {

SEXP r_token_bos(SEXP model) { return model_query(model, &tormaven_api_t::token_bos); }
SEXP r_token_eos(SEXP model) { return model_query(model, &tormaven_api_t::token_eos); }
SEXP r_token_sep(SEXP model) { return model_query(model, &tormaven_api_t::token_sep); }
SEXP r_token_nl(SEXP model) { return model_query(model, &tormaven_api_t::token_nl); }
SEXP r_token_pad(SEXP model) { return model_query(model, &tormaven_api_t::token_pad); }
SEXP r_token_eot(SEXP model) { return model_query(model, &tormaven_api_t::token_eot); }
SEXP r_token_fim_pre(SEXP model) { return model_query(model, &tormaven_api_t::token_fim_pre); }
SEXP r_token_fim_mid(SEXP model) { return model_query(model, &tormaven_api_t::token_fim_mid); }
SEXP r_token_fim_suf(SEXP model) { return model_query(model, &tormaven_api_t::token_fim_suf); }
// The slot returns bool, so R is deduced as bool and the answer is an R logical, where the token
// ids above give integers.
SEXP r_add_bos_token(SEXP model) { return model_query(model, &tormaven_api_t::add_bos_token); }
SEXP r_add_eos_token(SEXP model) { return model_query(model, &tormaven_api_t::add_eos_token); }

SEXP r_token_get_attr(SEXP model, SEXP token) {
    return token_query(model, token, &tormaven_api_t::token_get_attr);
}
SEXP r_token_get_score(SEXP model, SEXP token) {
    return token_query(model, token, &tormaven_api_t::token_get_score);
}
SEXP r_token_is_eog(SEXP model, SEXP token) {
    return token_query(model, token, &tormaven_api_t::token_is_eog);
}
SEXP r_token_is_control(SEXP model, SEXP token) {
    return token_query(model, token, &tormaven_api_t::token_is_control);
}

// Does not go through token_query because the backend answers with a result code and two
// out-pointers.
SEXP r_token_get_text(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    int32_t id = as_single_integer(token);
    // Both pointers start as NULL so that one the backend leaves unset reads as absent, not as
    // garbage.
    char* text = NULL;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.token_get_text(model, id, &text, &err);
    // The code is checked before the text is used, since a failed call may leave the text null.
    check_result(code, err);
    // Success can still come with a null text, the case null_result describes.
    return take_backend_text(text, null_result("token text"));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
