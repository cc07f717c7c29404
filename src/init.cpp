// Registration of the .Call routines.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

SEXP r_tormaven_api_init(SEXP path);
SEXP r_tormaven_api_reset(void);
SEXP r_backend_init(void);
SEXP r_backend_free(void);
SEXP r_model_load(SEXP, SEXP, SEXP, SEXP);
SEXP r_model_load_safe(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_context_create(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_estimate_model_memory(SEXP);
SEXP r_check_memory_available(SEXP);
SEXP c_r_download_model(SEXP, SEXP, SEXP);
SEXP c_r_resolve_model(SEXP);
SEXP r_download_model_with(SEXP, SEXP, SEXP, SEXP);
SEXP r_resolve_model_with(SEXP, SEXP, SEXP);
SEXP r_tokenize(SEXP, SEXP, SEXP);
SEXP r_detokenize(SEXP, SEXP);
SEXP r_apply_chat_template(SEXP, SEXP, SEXP, SEXP);
SEXP r_generate(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_generate_parallel(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_token_get_text(SEXP, SEXP);
SEXP r_token_bos(SEXP);
SEXP r_token_eos(SEXP);
SEXP r_token_sep(SEXP);
SEXP r_token_nl(SEXP);
SEXP r_token_pad(SEXP);
SEXP r_token_eot(SEXP);
SEXP r_add_bos_token(SEXP);
SEXP r_add_eos_token(SEXP);
SEXP r_token_fim_pre(SEXP);
SEXP r_token_fim_mid(SEXP);
SEXP r_token_fim_suf(SEXP);
SEXP r_token_get_attr(SEXP, SEXP);
SEXP r_token_get_score(SEXP, SEXP);
SEXP r_token_is_eog(SEXP, SEXP);
SEXP r_token_is_control(SEXP, SEXP);
SEXP r_tokenize_test(SEXP);
SEXP r_set_verbosity(SEXP);
SEXP r_model_metadata(SEXP);
SEXP r_tokenize_special(SEXP, SEXP, SEXP, SEXP);
SEXP r_model_info(SEXP);
SEXP r_context_info(SEXP);
SEXP r_require_handle(SEXP, SEXP);
SEXP r_backend_is_loaded(void);

#define CALL_ENTRY(registered, fn, n) {registered, (DL_FUNC)&fn, n}

static const R_CallMethodDef call_table[] = {
    CALL_ENTRY("c_tormaven_api_init", r_tormaven_api_init, 1),
    CALL_ENTRY("c_tormaven_api_reset", r_tormaven_api_reset, 0),
    CALL_ENTRY("c_r_backend_init", r_backend_init, 0),
    CALL_ENTRY("c_r_backend_free", r_backend_free, 0),
    CALL_ENTRY("c_r_model_load", r_model_load, 4),
    CALL_ENTRY("c_r_model_load_safe", r_model_load_safe, 6),
    CALL_ENTRY("c_r_context_create", r_context_create, 5),
    CALL_ENTRY("c_r_estimate_model_memory", r_estimate_model_memory, 1),
    CALL_ENTRY("c_r_check_memory_available", r_check_memory_available, 1),
    CALL_ENTRY("c_r_download_model", c_r_download_model, 3),
    CALL_ENTRY("c_r_resolve_model", c_r_resolve_model, 1),
    CALL_ENTRY("c_r_tokenize", r_tokenize, 3),
    CALL_ENTRY("c_r_detokenize", r_detokenize, 2),
    CALL_ENTRY("c_r_apply_chat_template", r_apply_chat_template, 4),
    CALL_ENTRY("c_r_generate", r_generate, 9),
    CALL_ENTRY("c_r_generate_parallel", r_generate_parallel, 10),
    CALL_ENTRY("c_r_token_get_text", r_token_get_text, 2),
    CALL_ENTRY("c_r_token_bos", r_token_bos, 1),
    CALL_ENTRY("c_r_token_eos", r_token_eos, 1),
    CALL_ENTRY("c_r_token_sep", r_token_sep, 1),
    CALL_ENTRY("c_r_token_nl", r_token_nl, 1),
    CALL_ENTRY("c_r_token_pad", r_token_pad, 1),
    CALL_ENTRY("c_r_token_eot", r_token_eot, 1),
    CALL_ENTRY("c_r_add_bos_token", r_add_bos_token, 1),
    CALL_ENTRY("c_r_add_eos_token", r_add_eos_token, 1),
    CALL_ENTRY("c_r_token_fim_pre", r_token_fim_pre, 1),
    CALL_ENTRY("c_r_token_fim_mid", r_token_fim_mid, 1),
    CALL_ENTRY("c_r_token_fim_suf", r_token_fim_suf, 1),
    CALL_ENTRY("c_r_token_get_attr", r_token_get_attr, 2),
    CALL_ENTRY("c_r_token_get_score", r_token_get_score, 2),
    CALL_ENTRY("c_r_token_is_eog", r_token_is_eog, 2),
    CALL_ENTRY("c_r_token_is_control", r_token_is_control, 2),
    CALL_ENTRY("c_r_tokenize_test", r_tokenize_test, 1),
    CALL_ENTRY("c_r_set_verbosity", r_set_verbosity, 1),
    CALL_ENTRY("c_r_model_metadata", r_model_metadata, 1),
    // Routines over optional backend extensions.
    CALL_ENTRY("c_r_tokenize_special", r_tokenize_special, 4),
    CALL_ENTRY("c_r_model_info", r_model_info, 1),
    CALL_ENTRY("c_r_context_info", r_context_info, 1),
    CALL_ENTRY("c_r_require_handle", r_require_handle, 2),
    CALL_ENTRY("c_r_backend_is_loaded", r_backend_is_loaded, 0),
    CALL_ENTRY("c_r_download_model_with", r_download_model_with, 4),
    CALL_ENTRY("c_r_resolve_model_with", r_resolve_model_with, 3),
    {NULL, NULL, 0}};

void R_init_tormaven(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_table, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);
    R_forceSymbols(dll, FALSE);
}

}  // extern "C"
