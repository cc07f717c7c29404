/*
 * A stand-in backend for the Windows loader lane, built with mingw-w64.
 *
 * One source, several DLLs (chosen with -D):
 *   (none)            all 37 functions, exported under tormaven_<name>
 *   FAKE_MISSING_LAST  the last function of the list, model_metadata, is not
 *                      defined at all, under neither name
 *   FAKE_NEEDS_ENGINE  all 37, but tormaven_token_nl calls into
 *                      fake_engine.dll (fake_engine.c), which the DLL thus
 *                      needs at load time
 *   FAKE_UNDERSCORE    backend_init, model_load, context_create,
 *                      token_get_score and model_metadata are exported only
 *                      as _tormaven_<name>; token_eos is exported under both
 *                      names, tormaven_token_eos returning 2 and
 *                      _tormaven_token_eos returning 102
 *
 * On x86_64 Windows C symbols get no leading underscore, so the underscored
 * exports are spelled out with asm labels: the C function fake_alt_<name>
 * has the symbol, and so the export, _tormaven_<name>.
 *
 * The same file also builds into a test program (FAKE_IN_HOST), which then
 * exports the 37 functions from its own .exe.
 *
 * Return values are distinct so the loader test can tell which definition a
 * table slot points to.
 */
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#define FAKE_DECLARE_ALT(name, result, params) \
    TORMAVEN_BACKEND_EXPORT result fake_alt_##name params __asm__("_tormaven_" #name);
TORMAVEN_BACKEND_FUNCTIONS(FAKE_DECLARE_ALT)
#undef FAKE_DECLARE_ALT

/* The C name of a function that the FAKE_UNDERSCORE build exports only under
 * its underscored name. */
#ifdef FAKE_UNDERSCORE
#define UNDERSCORED(name) fake_alt_##name
#else
#define UNDERSCORED(name) tormaven_##name
#endif

static char fake_text[] = "fake";

#ifdef FAKE_NEEDS_ENGINE
__declspec(dllimport) int32_t fake_engine_newline_token(void);
#endif

tormaven_error_code UNDERSCORED(backend_init)(const char** err) {
    (void)err;
    return 0;
}

void tormaven_backend_free(void) {}

tormaven_error_code UNDERSCORED(model_load)(const char* model, int32_t arg2, bool arg3, bool arg4,
                                            void** model_out, const char** err) {
    (void)model; (void)arg2; (void)arg3; (void)arg4; (void)model_out;
    *err = "fake backend loads no model";
    return 1;
}

tormaven_error_code tormaven_model_load_safe(const char* model, int32_t arg2, bool arg3,
                                             bool arg4, bool arg5, int32_t arg6,
                                             void** model_out, const char** err) {
    (void)model; (void)arg2; (void)arg3; (void)arg4; (void)arg5; (void)arg6; (void)model_out;
    *err = "fake backend loads no model";
    return 1;
}

void tormaven_model_free(void* model) { (void)model; }

tormaven_error_code UNDERSCORED(context_create)(void* model, int32_t arg2, int32_t arg3,
                                                int32_t arg4, int32_t arg5, void** context_out,
                                                const char** err) {
    (void)model; (void)arg2; (void)arg3; (void)arg4; (void)arg5; (void)context_out;
    *err = "fake backend creates no context";
    return 1;
}

void tormaven_context_free(void* context) { (void)context; }

tormaven_error_code tormaven_tokenize(void* model, const char* text, bool flag,
                                      int32_t** ids_out, size_t* count_out, const char** err) {
    (void)model; (void)text; (void)flag; (void)ids_out; (void)count_out; (void)err;
    return 1;
}

tormaven_error_code tormaven_detokenize(void* model, const int32_t* ids, size_t count,
                                        char** text_out, const char** err) {
    (void)model; (void)ids; (void)count; (void)text_out; (void)err;
    return 1;
}

tormaven_error_code tormaven_apply_chat_template(void* model, const char* tmpl,
                                                 const chat_message* messages, size_t count,
                                                 bool flag, char** text_out, const char** err) {
    (void)model; (void)tmpl; (void)messages; (void)count; (void)flag; (void)text_out; (void)err;
    return 1;
}

tormaven_error_code tormaven_generate(void* context, const int32_t* ids, size_t count,
                                      int32_t setting1, int32_t setting2, float setting3,
                                      float setting4, int32_t setting5, float setting6,
                                      int32_t setting7, char** text_out, const char** err) {
    (void)context; (void)ids; (void)count; (void)setting1; (void)setting2; (void)setting3;
    (void)setting4; (void)setting5; (void)setting6; (void)setting7; (void)text_out; (void)err;
    return 1;
}

tormaven_error_code tormaven_generate_parallel(void* context, const char** prompts,
                                               int32_t count, const parallel_settings* settings,
                                               char*** texts_out, const char** err) {
    (void)context; (void)prompts; (void)count; (void)settings; (void)texts_out; (void)err;
    return 1;
}

void tormaven_free_tokens(int32_t* ids) { (void)ids; }
void tormaven_free_string(char* text) { (void)text; }
void tormaven_free_string_array(char** texts, int32_t count) { (void)texts; (void)count; }

tormaven_error_code tormaven_token_get_text(void* model, int32_t token, char** text_out,
                                            const char** err) {
    (void)model; (void)token; (void)err;
    *text_out = fake_text;
    return 0;
}

int32_t tormaven_token_bos(void* model) { (void)model; return 1; }

int32_t tormaven_token_eos(void* model) { (void)model; return 2; }
#ifdef FAKE_UNDERSCORE
int32_t fake_alt_token_eos(void* model) { (void)model; return 102; }
#endif

int32_t tormaven_token_sep(void* model) { (void)model; return 3; }
int32_t tormaven_token_nl(void* model) {
    (void)model;
#ifdef FAKE_NEEDS_ENGINE
    return fake_engine_newline_token();
#else
    return 4;
#endif
}
int32_t tormaven_token_pad(void* model) { (void)model; return 5; }
int32_t tormaven_token_eot(void* model) { (void)model; return 6; }
bool tormaven_add_bos_token(void* model) { (void)model; return true; }
bool tormaven_add_eos_token(void* model) { (void)model; return false; }
int32_t tormaven_token_fim_pre(void* model) { (void)model; return 7; }
int32_t tormaven_token_fim_mid(void* model) { (void)model; return 8; }
int32_t tormaven_token_fim_suf(void* model) { (void)model; return 9; }

int32_t tormaven_token_get_attr(void* model, int32_t token) {
    (void)model;
    return token + 1000;
}

float UNDERSCORED(token_get_score)(void* model, int32_t token) {
    (void)model;
    return (float)token * 0.5f;
}

bool tormaven_token_is_eog(void* model, int32_t token) { (void)model; return token == 2; }
bool tormaven_token_is_control(void* model, int32_t token) { (void)model; return token < 10; }

tormaven_error_code tormaven_download_model(const char* model_url, const char* output_path,
                                            bool show_progress, const char** err) {
    (void)model_url; (void)output_path; (void)show_progress;
    *err = "fake backend downloads nothing";
    return 1;
}

tormaven_error_code tormaven_resolve_model(const char* model_url, char** path_out,
                                           const char** err) {
    (void)model_url; (void)path_out;
    *err = "fake backend resolves nothing";
    return 1;
}

uint64_t tormaven_estimate_model_memory(const char* model, const char** err) {
    (void)model; (void)err;
    return 4096;
}

bool tormaven_check_memory_available(uint64_t amount, const char** err) {
    (void)err;
    return amount < 1000000;
}

void tormaven_set_verbosity(int32_t level) { (void)level; }

#ifndef FAKE_MISSING_LAST
tormaven_error_code UNDERSCORED(model_metadata)(void* model, char*** keys_out,
                                                char*** values_out, int32_t* count_out,
                                                const char** err) {
    (void)model; (void)keys_out; (void)values_out; (void)count_out; (void)err;
    return 1;
}
#endif
