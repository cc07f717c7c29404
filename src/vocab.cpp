// Vocabulary queries: special token ids, the add-token flags, and one token's
// text, attribute, score and kind.
#include "entry.h"

using namespace tormaven;

namespace {

typedef int32_t (*model_int_fn)(void*);
typedef bool (*model_bool_fn)(void*);

SEXP model_int_query(SEXP model_handle, model_int_fn tormaven_api_t::*slot) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    return Rf_ScalarInteger((tormaven_api.*slot)(model));
    TORMAVEN_ENTRY_END
}

SEXP model_bool_query(SEXP model_handle, model_bool_fn tormaven_api_t::*slot) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    return Rf_ScalarLogical((tormaven_api.*slot)(model) ? TRUE : FALSE);
    TORMAVEN_ENTRY_END
}

}  // namespace

extern "C" {

SEXP r_token_bos(SEXP model) { return model_int_query(model, &tormaven_api_t::token_bos); }
SEXP r_token_eos(SEXP model) { return model_int_query(model, &tormaven_api_t::token_eos); }
SEXP r_token_sep(SEXP model) { return model_int_query(model, &tormaven_api_t::token_sep); }
SEXP r_token_nl(SEXP model) { return model_int_query(model, &tormaven_api_t::token_nl); }
SEXP r_token_pad(SEXP model) { return model_int_query(model, &tormaven_api_t::token_pad); }
SEXP r_token_eot(SEXP model) { return model_int_query(model, &tormaven_api_t::token_eot); }
SEXP r_token_fim_pre(SEXP model) {
    return model_int_query(model, &tormaven_api_t::token_fim_pre);
}
SEXP r_token_fim_mid(SEXP model) {
    return model_int_query(model, &tormaven_api_t::token_fim_mid);
}
SEXP r_token_fim_suf(SEXP model) {
    return model_int_query(model, &tormaven_api_t::token_fim_suf);
}
SEXP r_add_bos_token(SEXP model) {
    return model_bool_query(model, &tormaven_api_t::add_bos_token);
}
SEXP r_add_eos_token(SEXP model) {
    return model_bool_query(model, &tormaven_api_t::add_eos_token);
}

SEXP r_token_get_attr(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t id = as_single_integer(token);
    return Rf_ScalarInteger(tormaven_api.token_get_attr(model, id));
    TORMAVEN_ENTRY_END
}

SEXP r_token_get_score(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t id = as_single_integer(token);
    return Rf_ScalarReal((double)tormaven_api.token_get_score(model, id));
    TORMAVEN_ENTRY_END
}

SEXP r_token_is_eog(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t id = as_single_integer(token);
    return Rf_ScalarLogical(tormaven_api.token_is_eog(model, id) ? TRUE : FALSE);
    TORMAVEN_ENTRY_END
}

SEXP r_token_is_control(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t id = as_single_integer(token);
    return Rf_ScalarLogical(tormaven_api.token_is_control(model, id) ? TRUE : FALSE);
    TORMAVEN_ENTRY_END
}

SEXP r_token_get_text(SEXP model_handle, SEXP token) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    int32_t id = as_single_integer(token);
    char* text = NULL;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.token_get_text(model, id, &text, &err);
    check_result(code, err);
    return take_backend_text(text, "token text");
    TORMAVEN_ENTRY_END
}

}  // extern "C"
