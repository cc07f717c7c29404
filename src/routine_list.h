// The one list of .Call routines. Everything else about them is generated
// from it: the C prototypes (routines.h), R's registration table (init.cpp)
// and the table the tests read through c_tormaven_routines.
//
// TORMAVEN_ROUTINE(registered name, C function, argument count,
//                  backend-loaded test, "argument kinds", result kind)
//
//   backend-loaded test  first       the routine tests it before anything else
//                        extension   first that, then that the backend has the
//                                    extension the routine needs
//                                    (require_extension), before anything else
//                        after_args  after checking its own arguments
//                        none        it makes no such test
//   argument kinds       one word per argument, in order: model, context (a
//                        handle, tested right after the backend-loaded test),
//                        handle (either kind),
//                        str, int, dbl, lgl, ids (integer vector), tmpl (a
//                        string or NULL), messages (list of role/content
//                        lists), prompts (character vector), dbls (a
//                        numeric vector), path (the backend library's
//                        path), fn (an R function or NULL), prompt (a
//                        string or ids), request (a named list of
//                        generation request fields, see
//                        c_tormaven_generation_request), images (a list
//                        of raw vectors, or NULL); the count is
//                        checked against them at compile time
//   result kind          null, model, context, int, dbl, lgl, text (one
//                        string), texts (character vector), named_texts,
//                        ids, list, embeddings (a double matrix, or a list
//                        of them), dbls (a double vector)
//
// To add a routine: add one line below (new routines at the END, one line
// each), and define the C function, with C linkage and `SEXP` arguments, in
// the source file of its family. Nothing else is needed to register it, and
// the tests of the shared rules (backend-loaded test, handle tests, the fuzz
// lane) pick it up from this line.
//
// This file has no include guard on purpose: it is included wherever
// TORMAVEN_ROUTINE is defined, once per use.

// The routines the package's R code is built on, in their fixed order.
TORMAVEN_ROUTINE(c_tormaven_api_init, r_tormaven_api_init, 1, none, "path", null)
TORMAVEN_ROUTINE(c_tormaven_api_reset, r_tormaven_api_reset, 0, none, "", null)
TORMAVEN_ROUTINE(c_r_backend_init, r_backend_init, 0, first, "", null)
TORMAVEN_ROUTINE(c_r_backend_free, r_backend_free, 0, none, "", null)
TORMAVEN_ROUTINE(c_r_model_load, r_model_load, 4, first, "str int lgl lgl", model)
TORMAVEN_ROUTINE(c_r_model_load_safe, r_model_load_safe, 6, first, "str int lgl lgl lgl int", model)
TORMAVEN_ROUTINE(c_r_context_create, r_context_create, 5, first, "model int int int int", context)
TORMAVEN_ROUTINE(c_r_estimate_model_memory, r_estimate_model_memory, 1, first, "str", dbl)
TORMAVEN_ROUTINE(c_r_check_memory_available, r_check_memory_available, 1, first, "dbl", lgl)
TORMAVEN_ROUTINE(c_r_download_model, c_r_download_model, 3, after_args, "str str lgl", null)
TORMAVEN_ROUTINE(c_r_resolve_model, c_r_resolve_model, 1, after_args, "str", text)
TORMAVEN_ROUTINE(c_r_tokenize, r_tokenize, 3, first, "model str lgl", ids)
TORMAVEN_ROUTINE(c_r_detokenize, r_detokenize, 2, first, "model ids", text)
TORMAVEN_ROUTINE(c_r_apply_chat_template, r_apply_chat_template, 4, first, "model tmpl messages lgl", text)
TORMAVEN_ROUTINE(c_r_generate, r_generate, 9, first, "context ids int int dbl dbl int dbl int", text)
TORMAVEN_ROUTINE(c_r_generate_parallel, r_generate_parallel, 10, first, "context prompts int int dbl dbl int dbl int lgl", texts)
TORMAVEN_ROUTINE(c_r_token_get_text, r_token_get_text, 2, first, "model int", text)
TORMAVEN_ROUTINE(c_r_token_bos, r_token_bos, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_eos, r_token_eos, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_sep, r_token_sep, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_nl, r_token_nl, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_pad, r_token_pad, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_eot, r_token_eot, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_add_bos_token, r_add_bos_token, 1, first, "model", lgl)
TORMAVEN_ROUTINE(c_r_add_eos_token, r_add_eos_token, 1, first, "model", lgl)
TORMAVEN_ROUTINE(c_r_token_fim_pre, r_token_fim_pre, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_fim_mid, r_token_fim_mid, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_fim_suf, r_token_fim_suf, 1, first, "model", int)
TORMAVEN_ROUTINE(c_r_token_get_attr, r_token_get_attr, 2, first, "model int", int)
TORMAVEN_ROUTINE(c_r_token_get_score, r_token_get_score, 2, first, "model int", dbl)
TORMAVEN_ROUTINE(c_r_token_is_eog, r_token_is_eog, 2, first, "model int", lgl)
TORMAVEN_ROUTINE(c_r_token_is_control, r_token_is_control, 2, first, "model int", lgl)
TORMAVEN_ROUTINE(c_r_tokenize_test, r_tokenize_test, 1, first, "model", ids)
TORMAVEN_ROUTINE(c_r_set_verbosity, r_set_verbosity, 1, first, "int", null)
TORMAVEN_ROUTINE(c_r_model_metadata, r_model_metadata, 1, first, "model", named_texts)

// Routines of our own from here on (extension features, helpers of the R
// functions, this list itself).
TORMAVEN_ROUTINE(c_r_tokenize_special, r_tokenize_special, 4, extension, "model str lgl lgl", ids)
TORMAVEN_ROUTINE(c_r_model_info, r_model_info, 1, extension, "model", named_texts)
TORMAVEN_ROUTINE(c_r_context_info, r_context_info, 1, extension, "context", named_texts)
TORMAVEN_ROUTINE(c_r_require_handle, r_require_handle, 2, first, "handle str", null)
TORMAVEN_ROUTINE(c_r_backend_is_loaded, r_backend_is_loaded, 0, none, "", lgl)
TORMAVEN_ROUTINE(c_tormaven_routines, r_tormaven_routines, 0, none, "", list)
TORMAVEN_ROUTINE(c_r_set_rpc_servers, r_set_rpc_servers, 1, extension, "str", null)
TORMAVEN_ROUTINE(c_r_model_devices, r_model_devices, 1, extension, "model", text)
TORMAVEN_ROUTINE(c_r_embed, r_embed, 6, extension, "model prompts int lgl int int", embeddings)
TORMAVEN_ROUTINE(c_r_json_schema_to_grammar, r_json_schema_to_grammar, 1, extension, "str", text)
TORMAVEN_ROUTINE(c_r_grammar_check, r_grammar_check, 2, extension, "model str", null)
TORMAVEN_ROUTINE(c_r_download_model_with, r_download_model_with, 7, after_args, "str str fn dbl dbl dbl dbl", null)
TORMAVEN_ROUTINE(c_r_resolve_model_with, r_resolve_model_with, 6, after_args, "str fn dbl dbl dbl dbl", text)
TORMAVEN_ROUTINE(c_r_generate_with, r_generate_with, 3, first, "context prompt request", list)
TORMAVEN_ROUTINE(c_r_generate_parallel_with, r_generate_parallel_with, 3, first, "context prompts request", list)
TORMAVEN_ROUTINE(c_tormaven_generation_request, r_tormaven_generation_request, 0, none, "", list)
TORMAVEN_ROUTINE(c_r_resolve_model_ex, r_resolve_model_ex, 8, after_args, "str fn dbl dbl dbl dbl str lgl", text)
TORMAVEN_ROUTINE(c_r_model_set_lora, r_model_set_lora, 3, extension, "model prompts dbls", null)
TORMAVEN_ROUTINE(c_r_context_set_lora, r_context_set_lora, 3, extension, "context prompts dbls", null)
TORMAVEN_ROUTINE(c_r_context_save, r_context_save, 3, extension, "context str str", null)
TORMAVEN_ROUTINE(c_r_context_load, r_context_load, 2, extension, "context str", text)
TORMAVEN_ROUTINE(c_r_rerank, r_rerank, 5, extension, "model str prompts int int", dbls)
TORMAVEN_ROUTINE(c_r_quantize_model, r_quantize_model, 5, extension, "str str str int fn", null)
TORMAVEN_ROUTINE(c_r_quantize_types, r_quantize_types, 0, extension, "", text)
TORMAVEN_ROUTINE(c_r_state_text, r_state_text, 1, extension, "str", text)
TORMAVEN_ROUTINE(c_r_train, r_train, 15, extension, "model prompts prompts dbl int int int dbl dbl dbl int int tmpl str fn", list)
TORMAVEN_ROUTINE(c_r_perplexity, r_perplexity, 4, extension, "model str int int", list)
TORMAVEN_ROUTINE(c_r_model_save, r_model_save, 3, extension, "model str str", null)
TORMAVEN_ROUTINE(c_r_chat_render, r_chat_render, 2, extension, "model str", text)
TORMAVEN_ROUTINE(c_r_chat_parse, r_chat_parse, 1, extension, "str", text)
TORMAVEN_ROUTINE(c_tormaven_has_chat_templates, r_tormaven_has_chat_templates, 0, none, "", lgl)
TORMAVEN_ROUTINE(c_r_tokenize_spans, r_tokenize_spans, 4, extension, "model str ids lgl", ids)
TORMAVEN_ROUTINE(c_r_model_set_projector, r_model_set_projector, 2, extension, "model str", text)
TORMAVEN_ROUTINE(c_r_prompt_positions, r_prompt_positions, 4, extension, "model str images lgl", int)
