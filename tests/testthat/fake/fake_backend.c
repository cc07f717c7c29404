/*
 * A controllable stand-in for a backend library, for the package's tests.
 *
 * It defines all 37 backend functions with the exact C types of the backend
 * interface, and the generation extension (fake_generation.c), records every
 * call with its arguments, and answers as the test has scripted it. Tests talk to it through the .Call entry points at the
 * bottom of this file (fake_reset, fake_script, fake_log, ...), after
 * dyn.load()ing the same file the package opens, so both see one state.
 *
 * Every function is defined here under an internal name (fake_<name>) and
 * given both exported names, tormaven_<name> and _tormaven_<name>, as
 * aliases. Which of them a built library really exports is decided by the
 * linker version script the tests write, which is how the loader's cases
 * are built from this one source: a library missing one function, one with
 * some functions under the underscore name only, and so on.
 * _tormaven_token_bos has a body of its own (it answers 777) so that a test
 * can see which of two exported names the loader took.
 *
 * Memory handed to the caller is malloc'd and registered; each free function
 * records the pointer it got and whether it was a live allocation of ours,
 * so tests can check that every allocation was released exactly once.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "tormaven_backend.h"

/* ---- slots -------------------------------------------------------------- */

/* The extensions the fake defines, after the 37: generation
 * (fake_generation.c) and training (below). */
#define FAKE_EXTENSIONS(X)                                                     \
    X(generate_with, , )                                                       \
    X(free_generation_result, , )                                              \
    X(generation_record_sizes, , )                                             \
    X(train, , )

enum {
#define FAKE_SLOT_ENUM(name, result, params) SLOT_##name,
    TORMAVEN_BACKEND_FUNCTIONS(FAKE_SLOT_ENUM)
    FAKE_EXTENSIONS(FAKE_SLOT_ENUM)
#undef FAKE_SLOT_ENUM
    SLOT_COUNT
};

static const char* slot_names[SLOT_COUNT] = {
#define FAKE_SLOT_NAME(name, result, params) #name,
    TORMAVEN_BACKEND_FUNCTIONS(FAKE_SLOT_NAME)
    FAKE_EXTENSIONS(FAKE_SLOT_NAME)
#undef FAKE_SLOT_NAME
};

/* ---- state: scripts, call log, live allocations ------------------------ */

static SEXP scripts = NULL;  /* list of SLOT_COUNT scripts (NULL: defaults) */
static SEXP call_log = NULL; /* list of records, grown by doubling */
static R_xlen_t log_size = 0;

static void** live = NULL; /* allocations handed out and not yet freed */
static size_t live_count = 0, live_capacity = 0;

/* Quiet mode (fake_quiet(TRUE), off by default): calls are not recorded and
 * allocations are not registered, so that timing many calls or large answers
 * measures the crossing and not the bookkeeping (the log grows an R list per
 * call, and finding an allocation among many live ones is a linear search).
 * The free functions then release whatever non-null pointer they get. */
static int quiet = 0;

static void ensure_state(void) {
    if (scripts == NULL) {
        scripts = Rf_allocVector(VECSXP, SLOT_COUNT);
        R_PreserveObject(scripts);
    }
    if (call_log == NULL) {
        call_log = Rf_allocVector(VECSXP, 64);
        R_PreserveObject(call_log);
        log_size = 0;
    }
}

static void* track(void* p) {
    if (p == NULL || quiet) return p;
    if (live_count == live_capacity) {
        live_capacity = live_capacity ? 2 * live_capacity : 64;
        live = (void**)realloc(live, live_capacity * sizeof(void*));
    }
    live[live_count++] = p;
    return p;
}

/* Forgets p; returns 1 when p was a live allocation. */
static int untrack(void* p) {
    for (size_t i = live_count; i > 0; i--) {
        if (live[i - 1] == p) {
            live[i - 1] = live[--live_count];
            return 1;
        }
    }
    return 0;
}

static char* tracked_strdup(const char* s) {
    size_t n = strlen(s) + 1;
    char* copy = (char*)malloc(n);
    memcpy(copy, s, n);
    return (char*)track(copy);
}

/* ---- reading the script of a slot -------------------------------------- */

/* The element `field` of the slot's script, or NULL (C) when absent. */
static SEXP field(int slot, const char* name) {
    ensure_state();
    SEXP script = VECTOR_ELT(scripts, slot);
    if (script == R_NilValue) return NULL;
    SEXP names = Rf_getAttrib(script, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(script); i++) {
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(script, i);
    }
    return NULL;
}


static int int_field(int slot, const char* name, int fallback) {
    SEXP v = field(slot, name);
    return v == NULL || v == R_NilValue ? fallback : Rf_asInteger(v);
}

static double double_field(int slot, const char* name, double fallback) {
    SEXP v = field(slot, name);
    return v == NULL || v == R_NilValue ? fallback : Rf_asReal(v);
}

/* A scripted string: returns `fallback` when absent, NULL for R NULL or NA. */
static const char* string_field(int slot, const char* name, const char* fallback) {
    SEXP v = field(slot, name);
    if (v == NULL) return fallback;
    if (v == R_NilValue || STRING_ELT(v, 0) == NA_STRING) return NULL;
    return CHAR(STRING_ELT(v, 0));
}

/* The scripted result code, storing the scripted message (if any). The
 * message stays owned by the script, as a backend's message stays owned by
 * the backend. */
static tormaven_error_code scripted_code(int slot, const char** err) {
    const char* message = string_field(slot, "err", NULL);
    int code = int_field(slot, "code", 0);
    if (message != NULL && (code != 0 || int_field(slot, "err_always", 0))) *err = message;
    return code;
}

static int succeeded(int slot) { return int_field(slot, "code", 0) == 0; }

/* A scripted `jump`: R's error function called from inside the backend,
 * whose long jump leaves the call without returning (as R's handler of a C
 * stack overflow does). */
static void jump_if_scripted(int slot) {
    const char* jump = string_field(slot, "jump", NULL);
    if (jump != NULL) Rf_error("%s", jump);
}

/* ---- the call log ------------------------------------------------------- */

static SEXP record_open(int slot, int nfields) {
    ensure_state();
    SEXP rec = PROTECT(Rf_allocVector(VECSXP, nfields + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, nfields + 1));
    Rf_setAttrib(rec, R_NamesSymbol, names);
    UNPROTECT(1);
    SET_STRING_ELT(names, 0, Rf_mkChar("fn"));
    SET_VECTOR_ELT(rec, 0, Rf_mkString(slot_names[slot]));
    return rec; /* still protected */
}

static int next_field;
static void put_field(SEXP rec, const char* name, SEXP value) {
    SEXP names = Rf_getAttrib(rec, R_NamesSymbol);
    SET_STRING_ELT(names, next_field, Rf_mkChar(name));
    SET_VECTOR_ELT(rec, next_field, value);
    next_field++;
}

static void record_close(SEXP rec) {
    if (log_size == XLENGTH(call_log)) {
        SEXP bigger = PROTECT(Rf_allocVector(VECSXP, 2 * log_size));
        for (R_xlen_t i = 0; i < log_size; i++) SET_VECTOR_ELT(bigger, i, VECTOR_ELT(call_log, i));
        R_ReleaseObject(call_log);
        call_log = bigger;
        R_PreserveObject(call_log);
        UNPROTECT(1);
    }
    SET_VECTOR_ELT(call_log, log_size++, rec);
    UNPROTECT(1);
}

#define RECORD(slot, n) \
    SEXP rec = quiet ? R_NilValue : record_open(slot, n); \
    next_field = 1
/* The value is not even built in quiet mode. */
#define put(rec, name, value) \
    do { if (!quiet) put_field(rec, name, value); } while (0)
#define END_RECORD() \
    do { if (!quiet) record_close(rec); } while (0)

static SEXP pointer_text(const void* p) {
    if (p == NULL) return R_NilValue;
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return Rf_mkString(buf);
}

static SEXP text_or_null(const char* s) { return s == NULL ? R_NilValue : Rf_mkString(s); }

static SEXP ids_value(const int32_t* ids, size_t n) {
    if (ids == NULL) return R_NilValue;
    SEXP v = Rf_allocVector(INTSXP, (R_xlen_t)n);
    if (n > 0) memcpy(INTEGER(v), ids, n * sizeof(int32_t));
    return v;
}

/* ---- opaque model and context objects ---------------------------------- */

typedef struct fake_object {
    char kind[8];
    int serial;
} fake_object;

static int serial = 0;

static void* new_object(const char* kind) {
    fake_object* o = (fake_object*)malloc(sizeof(fake_object));
    snprintf(o->kind, sizeof o->kind, "%s", kind);
    o->serial = ++serial;
    return track(o);
}

/* ---- the 37 functions --------------------------------------------------- */

#define FAKE_DECLARE(name, result, params) static result fake_##name params;
TORMAVEN_BACKEND_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE

static tormaven_error_code fake_backend_init(const char** err) {
    RECORD(SLOT_backend_init, 0);
    END_RECORD();
    return scripted_code(SLOT_backend_init, err);
}

static void fake_backend_free(void) {
    RECORD(SLOT_backend_free, 0);
    END_RECORD();
}

static tormaven_error_code load(int slot, const char* path, int32_t n_gpu_layers, bool use_mmap,
                                bool use_mlock, int safe, bool check_memory, int32_t reserve_mb,
                                void** out, const char** err) {
    RECORD(slot, safe ? 7 : 5);
    put(rec, "model", text_or_null(path));
    put(rec, "n_gpu_layers", Rf_ScalarInteger(n_gpu_layers));
    put(rec, "use_mmap", Rf_ScalarLogical(use_mmap));
    put(rec, "use_mlock", Rf_ScalarLogical(use_mlock));
    if (safe) {
        put(rec, "check_memory", Rf_ScalarLogical(check_memory));
        put(rec, "reserve_mb", Rf_ScalarInteger(reserve_mb));
    }
    if (succeeded(slot) && !int_field(slot, "null_out", 0)) *out = new_object("model");
    put(rec, "out", pointer_text(*out));
    END_RECORD();
    return scripted_code(slot, err);
}

static tormaven_error_code fake_model_load(const char* path, int32_t n_gpu_layers, bool use_mmap,
                                           bool use_mlock, void** out, const char** err) {
    return load(SLOT_model_load, path, n_gpu_layers, use_mmap, use_mlock, 0, false, 0, out, err);
}

static tormaven_error_code fake_model_load_safe(const char* path, int32_t n_gpu_layers,
                                                bool use_mmap, bool use_mlock, bool check_memory,
                                                int32_t reserve_mb, void** out,
                                                const char** err) {
    return load(SLOT_model_load_safe, path, n_gpu_layers, use_mmap, use_mlock, 1, check_memory,
                reserve_mb, out, err);
}

static void release_object(int slot, void* p) {
    RECORD(slot, 2);
    put(rec, "ptr", pointer_text(p));
    int known = untrack(p) || (quiet && p != NULL);
    put(rec, "known", Rf_ScalarLogical(known));
    END_RECORD();
    if (known) free(p);
}

static void fake_model_free(void* model) { release_object(SLOT_model_free, model); }

static tormaven_error_code fake_context_create(void* model, int32_t n_ctx, int32_t n_batch,
                                               int32_t n_threads, int32_t n_seq_max, void** out,
                                               const char** err) {
    RECORD(SLOT_context_create, 6);
    put(rec, "model", pointer_text(model));
    put(rec, "n_ctx", Rf_ScalarInteger(n_ctx));
    put(rec, "n_batch", Rf_ScalarInteger(n_batch));
    put(rec, "n_threads", Rf_ScalarInteger(n_threads));
    put(rec, "n_seq_max", Rf_ScalarInteger(n_seq_max));
    if (succeeded(SLOT_context_create) && !int_field(SLOT_context_create, "null_out", 0))
        *out = new_object("context");
    put(rec, "out", pointer_text(*out));
    END_RECORD();
    return scripted_code(SLOT_context_create, err);
}

static void fake_context_free(void* context) { release_object(SLOT_context_free, context); }

/* Answers of the text-returning functions: the scripted `text` (NULL or NA
 * for a null result), else `fallback`. */
static char* scripted_text(int slot, const char* fallback) {
    if (!succeeded(slot)) return NULL;
    const char* text = string_field(slot, "text", fallback);
    return text == NULL ? NULL : tracked_strdup(text);
}

static tormaven_error_code fake_tokenize(void* model, const char* text, bool add_special,
                                         int32_t** ids_out, size_t* count_out,
                                         const char** err) {
    RECORD(SLOT_tokenize, 4);
    put(rec, "model", pointer_text(model));
    put(rec, "text", text_or_null(text));
    put(rec, "add_special", Rf_ScalarLogical(add_special));
    if (succeeded(SLOT_tokenize)) {
        /* Default answer: one id per byte of the text. */
        SEXP ids = field(SLOT_tokenize, "ids");
        size_t n = ids != NULL ? (size_t)XLENGTH(ids) : strlen(text);
        if (!int_field(SLOT_tokenize, "null_out", 0)) {
            int32_t* out = (int32_t*)malloc(n > 0 ? n * sizeof(int32_t) : 1);
            for (size_t i = 0; i < n; i++)
                out[i] = ids != NULL ? INTEGER(ids)[i] : (int32_t)(unsigned char)text[i];
            *ids_out = (int32_t*)track(out);
        }
        *count_out = n;
    }
    put(rec, "out", pointer_text(*ids_out));
    END_RECORD();
    return scripted_code(SLOT_tokenize, err);
}

static tormaven_error_code fake_detokenize(void* model, const int32_t* ids, size_t count,
                                           char** text_out, const char** err) {
    RECORD(SLOT_detokenize, 5);
    put(rec, "model", pointer_text(model));
    put(rec, "ids", ids_value(ids, count));
    put(rec, "count", Rf_ScalarReal((double)count));
    *text_out = scripted_text(SLOT_detokenize, "detokenized");
    put(rec, "out", pointer_text(*text_out));
    END_RECORD();
    return scripted_code(SLOT_detokenize, err);
}

static tormaven_error_code fake_apply_chat_template(void* model, const char* tmpl,
                                                    const chat_message* messages, size_t count,
                                                    bool add_assistant, char** text_out,
                                                    const char** err) {
    RECORD(SLOT_apply_chat_template, 7);
    put(rec, "model", pointer_text(model));
    put(rec, "template", text_or_null(tmpl));
    put(rec, "messages_null", Rf_ScalarLogical(messages == NULL));
    if (!quiet) {
        SEXP roles = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)count));
        SEXP contents = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)count));
        for (size_t i = 0; i < count; i++) {
            SET_STRING_ELT(roles, i, Rf_mkChar(messages[i].role));
            SET_STRING_ELT(contents, i, Rf_mkChar(messages[i].content));
        }
        put(rec, "roles", roles);
        put(rec, "contents", contents);
        UNPROTECT(2);
    }
    put(rec, "add_assistant", Rf_ScalarLogical(add_assistant));
    *text_out = scripted_text(SLOT_apply_chat_template, "formatted");
    put(rec, "out", pointer_text(*text_out));
    END_RECORD();
    return scripted_code(SLOT_apply_chat_template, err);
}

static tormaven_error_code fake_generate(void* context, const int32_t* ids, size_t count,
                                         int32_t max_tokens, int32_t top_k, float top_p,
                                         float temperature, int32_t repeat_last_n,
                                         float repeat_penalty, int32_t seed, char** text_out,
                                         const char** err) {
    RECORD(SLOT_generate, 11);
    put(rec, "context", pointer_text(context));
    put(rec, "ids", ids_value(ids, count));
    put(rec, "count", Rf_ScalarReal((double)count));
    put(rec, "max_tokens", Rf_ScalarInteger(max_tokens));
    put(rec, "top_k", Rf_ScalarInteger(top_k));
    put(rec, "top_p", Rf_ScalarReal(top_p));
    put(rec, "temperature", Rf_ScalarReal(temperature));
    put(rec, "repeat_last_n", Rf_ScalarInteger(repeat_last_n));
    put(rec, "repeat_penalty", Rf_ScalarReal(repeat_penalty));
    put(rec, "seed", Rf_ScalarInteger(seed));
    if (string_field(SLOT_generate, "jump", NULL) != NULL) {
        END_RECORD();
        jump_if_scripted(SLOT_generate);
    }
    *text_out = scripted_text(SLOT_generate, "generated");
    put(rec, "out", pointer_text(*text_out));
    END_RECORD();
    return scripted_code(SLOT_generate, err);
}

static tormaven_error_code fake_generate_parallel(void* context, const char** prompts,
                                                  int32_t count,
                                                  const parallel_settings* settings,
                                                  char*** texts_out, const char** err) {
    RECORD(SLOT_generate_parallel, 8);
    put(rec, "context", pointer_text(context));
    put(rec, "prompts_null", Rf_ScalarLogical(prompts == NULL));
    put(rec, "count", Rf_ScalarInteger(count));
    if (!quiet) {
        SEXP texts = PROTECT(Rf_allocVector(STRSXP, count > 0 ? count : 0));
        for (int32_t i = 0; i < count; i++) SET_STRING_ELT(texts, i, Rf_mkChar(prompts[i]));
        put(rec, "prompts", texts);
        UNPROTECT(1);
        SEXP s = PROTECT(Rf_allocVector(VECSXP, 8));
        SET_VECTOR_ELT(s, 0, Rf_ScalarInteger(settings->setting1));
        SET_VECTOR_ELT(s, 1, Rf_ScalarInteger(settings->setting2));
        SET_VECTOR_ELT(s, 2, Rf_ScalarReal(settings->setting3));
        SET_VECTOR_ELT(s, 3, Rf_ScalarReal(settings->setting4));
        SET_VECTOR_ELT(s, 4, Rf_ScalarInteger(settings->setting5));
        SET_VECTOR_ELT(s, 5, Rf_ScalarReal(settings->setting6));
        SET_VECTOR_ELT(s, 6, Rf_ScalarInteger(settings->setting7));
        /* The flag byte itself, to see that it is exactly 0 or 1. */
        SET_VECTOR_ELT(s, 7, Rf_ScalarInteger(*(const unsigned char*)&settings->parallel));
        put(rec, "settings", s);
        UNPROTECT(1);
        /* The prompt pointers, to check they point into R's own strings. */
        SEXP ptrs = PROTECT(Rf_allocVector(STRSXP, count > 0 ? count : 0));
        for (int32_t i = 0; i < count; i++) {
            char buf[32];
            snprintf(buf, sizeof buf, "%p", (const void*)prompts[i]);
            SET_STRING_ELT(ptrs, i, Rf_mkChar(buf));
        }
        put(rec, "prompt_ptrs", ptrs);
        UNPROTECT(1);
    }
    int slot = SLOT_generate_parallel;
    if (string_field(slot, "jump", NULL) != NULL) {
        END_RECORD();
        jump_if_scripted(slot);
    }
    if (succeeded(slot) && !int_field(slot, "null_out", 0)) {
        /* Scripted `texts` (NA: a null entry), else "out:<prompt>". */
        SEXP scripted = field(slot, "texts");
        char** out = (char**)malloc((count > 0 ? count : 1) * sizeof(char*));
        for (int32_t i = 0; i < count; i++) {
            if (scripted != NULL) {
                SEXP t = STRING_ELT(scripted, i);
                out[i] = t == NA_STRING ? NULL : tracked_strdup(CHAR(t));
            } else {
                size_t n = strlen(prompts[i]) + 5;
                out[i] = (char*)track(malloc(n));
                snprintf(out[i], n, "out:%s", prompts[i]);
            }
        }
        *texts_out = (char**)track(out);
    }
    put(rec, "out", pointer_text(*texts_out));
    END_RECORD();
    return scripted_code(slot, err);
}

static void fake_free_tokens(int32_t* ids) { release_object(SLOT_free_tokens, ids); }

static void fake_free_string(char* text) { release_object(SLOT_free_string, text); }

static void fake_free_string_array(char** texts, int32_t count) {
    RECORD(SLOT_free_string_array, 3);
    put(rec, "ptr", pointer_text(texts));
    put(rec, "count", Rf_ScalarInteger(count));
    int known = texts != NULL && (untrack(texts) || quiet);
    put(rec, "known", Rf_ScalarLogical(known));
    END_RECORD();
    if (!known) return;
    for (int32_t i = 0; i < count; i++) {
        if (texts[i] != NULL && (untrack(texts[i]) || quiet)) free(texts[i]);
    }
    free(texts);
}

static tormaven_error_code fake_token_get_text(void* model, int32_t token, char** text_out,
                                               const char** err) {
    RECORD(SLOT_token_get_text, 3);
    put(rec, "model", pointer_text(model));
    put(rec, "token", Rf_ScalarInteger(token));
    *text_out = scripted_text(SLOT_token_get_text, "piece");
    put(rec, "out", pointer_text(*text_out));
    END_RECORD();
    return scripted_code(SLOT_token_get_text, err);
}

/* Queries answered by value: the scripted `value`, else a fixed default. */
static int32_t int_query(int slot, void* model, int has_token, int32_t token, int32_t fallback) {
    RECORD(slot, has_token ? 2 : 1);
    put(rec, "model", pointer_text(model));
    if (has_token) put(rec, "token", Rf_ScalarInteger(token));
    END_RECORD();
    return int_field(slot, "value", fallback);
}

#define FAKE_MODEL_INT(name, fallback) \
    static int32_t fake_##name(void* model) { return int_query(SLOT_##name, model, 0, 0, fallback); }
FAKE_MODEL_INT(token_bos, 1)
FAKE_MODEL_INT(token_eos, 2)
FAKE_MODEL_INT(token_sep, 3)
FAKE_MODEL_INT(token_nl, 4)
FAKE_MODEL_INT(token_pad, 5)
FAKE_MODEL_INT(token_eot, 6)
FAKE_MODEL_INT(token_fim_pre, 7)
FAKE_MODEL_INT(token_fim_mid, 8)
FAKE_MODEL_INT(token_fim_suf, 9)
#undef FAKE_MODEL_INT

static bool fake_add_bos_token(void* model) {
    return int_query(SLOT_add_bos_token, model, 0, 0, 1) != 0;
}
static bool fake_add_eos_token(void* model) {
    return int_query(SLOT_add_eos_token, model, 0, 0, 0) != 0;
}

static int32_t fake_token_get_attr(void* model, int32_t token) {
    return int_query(SLOT_token_get_attr, model, 1, token, 8);
}

static float fake_token_get_score(void* model, int32_t token) {
    int_query(SLOT_token_get_score, model, 1, token, 0);
    return (float)double_field(SLOT_token_get_score, "value", -1.5);
}

static bool fake_token_is_eog(void* model, int32_t token) {
    return int_query(SLOT_token_is_eog, model, 1, token, 0) != 0;
}

static bool fake_token_is_control(void* model, int32_t token) {
    return int_query(SLOT_token_is_control, model, 1, token, 0) != 0;
}

static tormaven_error_code fake_download_model(const char* url, const char* path,
                                               bool show_progress, const char** err) {
    RECORD(SLOT_download_model, 3);
    put(rec, "url", text_or_null(url));
    put(rec, "path", text_or_null(path));
    put(rec, "show_progress", Rf_ScalarLogical(show_progress));
    END_RECORD();
    return scripted_code(SLOT_download_model, err);
}

static tormaven_error_code fake_resolve_model(const char* url, char** path_out,
                                              const char** err) {
    RECORD(SLOT_resolve_model, 2);
    put(rec, "url", text_or_null(url));
    *path_out = scripted_text(SLOT_resolve_model, "/models/resolved.gguf");
    put(rec, "out", pointer_text(*path_out));
    END_RECORD();
    return scripted_code(SLOT_resolve_model, err);
}

/* The estimate is scripted as a decimal string, to carry all 64 bits. */
static uint64_t fake_estimate_model_memory(const char* model, const char** err) {
    RECORD(SLOT_estimate_model_memory, 1);
    put(rec, "model", text_or_null(model));
    END_RECORD();
    const char* value = string_field(SLOT_estimate_model_memory, "value", "1024");
    const char* message = string_field(SLOT_estimate_model_memory, "err", NULL);
    if (message != NULL) *err = message;
    return strtoull(value, NULL, 10);
}

static bool fake_check_memory_available(uint64_t amount, const char** err) {
    RECORD(SLOT_check_memory_available, 1);
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRIu64, amount);
    put(rec, "amount", Rf_mkString(buf));
    END_RECORD();
    const char* message = string_field(SLOT_check_memory_available, "err", NULL);
    if (message != NULL) *err = message;
    return int_field(SLOT_check_memory_available, "value", 1) != 0;
}

static void fake_set_verbosity(int32_t level) {
    RECORD(SLOT_set_verbosity, 1);
    put(rec, "level", Rf_ScalarInteger(level));
    END_RECORD();
}

/* A scripted string array: NA entries become null pointers. */
static char** scripted_array(SEXP v) {
    R_xlen_t n = XLENGTH(v);
    char** out = (char**)malloc((n > 0 ? n : 1) * sizeof(char*));
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP t = STRING_ELT(v, i);
        out[i] = t == NA_STRING ? NULL : tracked_strdup(CHAR(t));
    }
    return (char**)track(out);
}

static tormaven_error_code fake_model_metadata(void* model, char*** keys_out,
                                               char*** values_out, int32_t* count_out,
                                               const char** err) {
    int slot = SLOT_model_metadata;
    RECORD(slot, 3);
    put(rec, "model", pointer_text(model));
    if (succeeded(slot)) {
        SEXP keys = field(slot, "keys");
        SEXP values = field(slot, "values");
        SEXP k = PROTECT(keys != NULL ? keys : Rf_mkString("general.name"));
        SEXP v = PROTECT(values != NULL ? values : Rf_mkString("fake"));
        if (!int_field(slot, "null_keys", 0)) *keys_out = scripted_array(k);
        if (!int_field(slot, "null_values", 0)) *values_out = scripted_array(v);
        *count_out = int_field(slot, "count", (int)XLENGTH(k));
        UNPROTECT(2);
    }
    put(rec, "keys_out", pointer_text(*keys_out));
    put(rec, "values_out", pointer_text(*values_out));
    END_RECORD();
    return scripted_code(slot, err);
}

/* ---- the generation extension --------------------------------------------- */

#include "fake_generation.c"

/* ---- training ------------------------------------------------------------ */

/* Training: records the options, calls the progress function once (when
 * there is one) and hands out a new model with `epochs_done` records
 * (scripted; default all epochs), the last one incomplete when `stopped`
 * is scripted or the progress function asked to stop. */
static tormaven_error_code fake_train(void* model, const tormaven_train_options* options,
                                      tormaven_train_epoch* epochs_out, int32_t* n_epochs_out,
                                      void** model_out, const char** err) {
    int slot = SLOT_train;
    RECORD(slot, 13);
    put(rec, "model", pointer_text(model));
    put(rec, "n_texts", Rf_ScalarInteger(options->n_texts));
    put(rec, "first_text", text_or_null(options->n_texts > 0 ? options->texts[0] : NULL));
    put(rec, "n_validation", Rf_ScalarInteger(options->n_validation));
    put(rec, "validation_share", Rf_ScalarReal(options->validation_share));
    put(rec, "epochs", Rf_ScalarInteger(options->epochs));
    put(rec, "context_length", Rf_ScalarInteger(options->context_length));
    put(rec, "batch", Rf_ScalarInteger(options->batch));
    put(rec, "learning_rate", Rf_ScalarReal(options->learning_rate));
    put(rec, "learning_rate_end", Rf_ScalarReal(options->learning_rate_end));
    put(rec, "checkpoint", text_or_null(options->checkpoint));
    int stop = int_field(slot, "stopped", 0);
    if (options->progress != NULL) {
        tormaven_train_progress p = {TORMAVEN_TRAIN_TRAINING, 1, options->epochs, 1, 2, 9.5, 100, 1};
        if (options->progress(options->progress_data, &p) != 0) stop = 1;
    }
    put(rec, "stopped", Rf_ScalarLogical(stop));
    if (succeeded(slot)) {
        int32_t n = int_field(slot, "epochs_done", options->epochs);
        if (n > options->epochs) n = options->epochs;
        for (int32_t i = 0; i < n; i++) {
            tormaven_train_epoch e = {10.0 / (i + 1), 11.0 / (i + 1), 0.1, 512, 2, 4, 1};
            epochs_out[i] = e;
        }
        if (n > 0 && stop) epochs_out[n - 1].complete = 0;
        *n_epochs_out = n;
        if (!int_field(slot, "null_out", 0)) *model_out = new_object("model");
    }
    put(rec, "out", pointer_text(*model_out));
    END_RECORD();
    return scripted_code(slot, err);
}

/* ---- control, from the tests (.Call) ------------------------------------- */

static int slot_of(SEXP fn) {
    if (TYPEOF(fn) != STRSXP || XLENGTH(fn) != 1) Rf_error("fn must be one function name");
    for (int i = 0; i < SLOT_COUNT; i++)
        if (strcmp(CHAR(STRING_ELT(fn, 0)), slot_names[i]) == 0) return i;
    Rf_error("no backend function named '%s'", CHAR(STRING_ELT(fn, 0)));
    return -1;
}

/* Forgets every script and the call log, and leaves quiet mode. */
SEXP fake_reset(void) {
    ensure_state();
    quiet = 0;
    for (int i = 0; i < SLOT_COUNT; i++) SET_VECTOR_ELT(scripts, i, R_NilValue);
    for (R_xlen_t i = 0; i < log_size; i++) SET_VECTOR_ELT(call_log, i, R_NilValue);
    log_size = 0;
    return R_NilValue;
}

/* Sets how function `fn` answers from now on: a named list, or NULL for the
 * defaults. */
SEXP fake_script(SEXP fn, SEXP script) {
    ensure_state();
    if (script != R_NilValue &&
        (TYPEOF(script) != VECSXP || Rf_getAttrib(script, R_NamesSymbol) == R_NilValue))
        Rf_error("a script is a named list");
    SET_VECTOR_ELT(scripts, slot_of(fn), script);
    return R_NilValue;
}

/* The calls made since the last reset, oldest first. */
SEXP fake_log(void) {
    ensure_state();
    SEXP out = PROTECT(Rf_allocVector(VECSXP, log_size));
    for (R_xlen_t i = 0; i < log_size; i++) SET_VECTOR_ELT(out, i, VECTOR_ELT(call_log, i));
    UNPROTECT(1);
    return out;
}

/* Switches quiet mode on or off (see `quiet`); returns the previous
 * setting. */
SEXP fake_quiet(SEXP on) {
    int previous = quiet;
    quiet = Rf_asLogical(on) == TRUE;
    return Rf_ScalarLogical(previous);
}

/* The address held by an external pointer, written as the log writes it. */
SEXP fake_address(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP) Rf_error("not an external pointer");
    return pointer_text(R_ExternalPtrAddr(x));
}

/* Where R keeps the bytes of element i (0-based) of character vector x,
 * written as the log writes pointers: lets a test see that the backend got
 * R's own string and not a copy. */
SEXP fake_char_address(SEXP x, SEXP i) {
    if (TYPEOF(x) != STRSXP) Rf_error("not a character vector");
    R_xlen_t k = (R_xlen_t)Rf_asReal(i);
    if (k < 0 || k >= XLENGTH(x)) Rf_error("index out of range");
    return pointer_text(CHAR(STRING_ELT(x, k)));
}

/* Addresses of everything handed out and not yet released. */
SEXP fake_live(void) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)live_count));
    for (size_t i = 0; i < live_count; i++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%p", live[i]);
        SET_STRING_ELT(out, i, Rf_mkChar(buf));
    }
    UNPROTECT(1);
    return out;
}

/* ---- exported names ------------------------------------------------------ */

/* Both names of every function; the version script picks what is exported. */
#define FAKE_EXPORT(name, result, params)                                        \
    extern __typeof__(fake_##name) tormaven_##name                               \
        __attribute__((alias("fake_" #name), visibility("default")));
TORMAVEN_BACKEND_FUNCTIONS(FAKE_EXPORT)
FAKE_EXTENSIONS(FAKE_EXPORT)
#undef FAKE_EXPORT

/* A few functions also under the underscore name, for the loader's
 * fallback. _tormaven_token_bos is a function of its own that answers 777,
 * so a test can see that the plain name wins when both exist. */
#define FAKE_EXPORT_UNDERSCORED(name)                                            \
    extern __typeof__(fake_##name) _tormaven_##name                              \
        __attribute__((alias("fake_" #name), visibility("default")));
FAKE_EXPORT_UNDERSCORED(token_sep)
FAKE_EXPORT_UNDERSCORED(set_verbosity)
FAKE_EXPORT_UNDERSCORED(model_metadata)
#undef FAKE_EXPORT_UNDERSCORED

__attribute__((visibility("default"))) int32_t _tormaven_token_bos(void* model) {
    (void)model;
    return 777;
}

/* The type of every exported name is checked against the interface. */
#define FAKE_CHECK_TYPE(name, result, params) \
    tormaven_##name##_fn fake_type_check_##name = &tormaven_##name;
TORMAVEN_BACKEND_FUNCTIONS(FAKE_CHECK_TYPE)
FAKE_EXTENSIONS(FAKE_CHECK_TYPE)
#undef FAKE_CHECK_TYPE
