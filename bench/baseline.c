/*
 * The other side of the benchmark's fake-backend rows: the least a .Call
 * routine written in plain C against R's API has to do to make the same
 * backend call. It opens the same library the package opened, takes the
 * functions by name, checks its handle argument minimally (an external
 * pointer holding a non-null address), calls the backend, copies the
 * result into R once and hands the backend's memory back.
 *
 * Also here: routines that only copy (memcpy into a new R vector, mkChar of
 * given texts), routines that only make the backend call and release its
 * answer (the backend's own work, with no copy into R), a monotonic clock
 * and the process's memory figures.
 *
 * Built with R CMD SHLIB; loaded with dyn.load and called with .Call
 * through getNativeSymbolInfo objects, as the package's own routines are.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <R.h>
#include <Rinternals.h>

#include "tormaven_backend.h"

static tormaven_token_bos_fn p_token_bos;
static tormaven_token_get_attr_fn p_token_get_attr;
static tormaven_tokenize_fn p_tokenize;
static tormaven_detokenize_fn p_detokenize;
static tormaven_model_metadata_fn p_model_metadata;
static tormaven_generate_parallel_fn p_generate_parallel;
static tormaven_free_tokens_fn p_free_tokens;
static tormaven_free_string_fn p_free_string;
static tormaven_free_string_array_fn p_free_string_array;

static void* symbol(void* lib, const char* name) {
    void* f = dlsym(lib, name);
    if (f == NULL) Rf_error("the backend has no %s", name);
    return f;
}

/* Opens the backend library at `path` (the same file the package opened, so
 * the same mapping and the same state) and takes its functions. */
SEXP bl_init(SEXP path) {
    void* lib = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) Rf_error("cannot open %s: %s", CHAR(STRING_ELT(path, 0)), dlerror());
    p_token_bos = (tormaven_token_bos_fn)symbol(lib, "tormaven_token_bos");
    p_token_get_attr = (tormaven_token_get_attr_fn)symbol(lib, "tormaven_token_get_attr");
    p_tokenize = (tormaven_tokenize_fn)symbol(lib, "tormaven_tokenize");
    p_detokenize = (tormaven_detokenize_fn)symbol(lib, "tormaven_detokenize");
    p_model_metadata = (tormaven_model_metadata_fn)symbol(lib, "tormaven_model_metadata");
    p_generate_parallel =
        (tormaven_generate_parallel_fn)symbol(lib, "tormaven_generate_parallel");
    p_free_tokens = (tormaven_free_tokens_fn)symbol(lib, "tormaven_free_tokens");
    p_free_string = (tormaven_free_string_fn)symbol(lib, "tormaven_free_string");
    p_free_string_array = (tormaven_free_string_array_fn)symbol(lib, "tormaven_free_string_array");
    return R_NilValue;
}

/* The minimal handle check: an external pointer holding an address. */
static void* handle(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP) Rf_error("not a handle");
    void* p = R_ExternalPtrAddr(x);
    if (p == NULL) Rf_error("released handle");
    return p;
}

static int32_t one_int(SEXP x) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1) Rf_error("not one integer");
    return INTEGER(x)[0];
}

static void check(tormaven_error_code code, const char* err) {
    if (code != 0) Rf_error("backend error: %s", err != NULL ? err : "?");
}

/* ---- one call, one scalar ----------------------------------------------- */

SEXP bl_token_bos(SEXP model) { return Rf_ScalarInteger(p_token_bos(handle(model))); }

SEXP bl_token_get_attr(SEXP model, SEXP token) {
    void* m = handle(model);
    return Rf_ScalarInteger(p_token_get_attr(m, one_int(token)));
}

/* The same call with the checks the package makes on its handle (the class
 * attribute, by name) and on its token argument (any type converted), to
 * show what those checks cost. */
SEXP bl_token_bos_checked(SEXP model) {
    if (TYPEOF(model) != EXTPTRSXP || !Rf_inherits(model, "tormaven_model")) Rf_error("bad handle");
    void* p = R_ExternalPtrAddr(model);
    if (p == NULL) Rf_error("released handle");
    return Rf_ScalarInteger(p_token_bos(p));
}

SEXP bl_token_get_attr_checked(SEXP model, SEXP token) {
    if (TYPEOF(model) != EXTPTRSXP || !Rf_inherits(model, "tormaven_model")) Rf_error("bad handle");
    void* p = R_ExternalPtrAddr(model);
    if (p == NULL) Rf_error("released handle");
    if (Rf_length(token) != 1) Rf_error("not one value");
    SEXP t = PROTECT(Rf_coerceVector(token, INTSXP));
    int32_t id = INTEGER(t)[0];
    UNPROTECT(1);
    return Rf_ScalarInteger(p_token_get_attr(p, id));
}

/* ---- bulk crossings: the backend's work plus one copy into R ------------ */

SEXP bl_tokenize(SEXP model, SEXP text) {
    int32_t* ids = NULL;
    size_t n = 0;
    const char* err = NULL;
    check(p_tokenize(handle(model), CHAR(STRING_ELT(text, 0)), false, &ids, &n, &err), err);
    SEXP out = Rf_allocVector(INTSXP, (R_xlen_t)n); /* no R error may leak ids: none here */
    memcpy(INTEGER(out), ids, n * sizeof(int32_t));
    p_free_tokens(ids);
    return out;
}

SEXP bl_detokenize(SEXP model, SEXP ids) {
    char* text = NULL;
    const char* err = NULL;
    check(p_detokenize(handle(model), INTEGER(ids), (size_t)XLENGTH(ids), &text, &err), err);
    SEXP out = PROTECT(Rf_ScalarString(Rf_mkChar(text)));
    p_free_string(text);
    UNPROTECT(1);
    return out;
}

SEXP bl_metadata(SEXP model) {
    char** keys = NULL;
    char** values = NULL;
    int32_t n = 0;
    const char* err = NULL;
    check(p_model_metadata(handle(model), &keys, &values, &n, &err), err);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int32_t i = 0; i < n; i++) {
        SET_STRING_ELT(names, i, Rf_mkChar(keys[i]));
        SET_STRING_ELT(out, i, Rf_mkChar(values[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    p_free_string_array(keys, n);
    p_free_string_array(values, n);
    UNPROTECT(2);
    return out;
}

static parallel_settings greedy_settings(void) {
    parallel_settings s;
    memset(&s, 0, sizeof s);
    s.setting1 = 16;
    s.setting3 = 1.0f;
    s.setting6 = 1.0f;
    s.parallel = true;
    return s;
}

SEXP bl_generate_parallel(SEXP context, SEXP prompts) {
    void* c = handle(context);
    int32_t n = (int32_t)XLENGTH(prompts);
    const char** p = (const char**)R_alloc(n > 0 ? n : 1, sizeof(char*));
    for (int32_t i = 0; i < n; i++) p[i] = CHAR(STRING_ELT(prompts, i));
    parallel_settings s = greedy_settings();
    char** texts = NULL;
    const char* err = NULL;
    check(p_generate_parallel(c, p, n, &s, &texts, &err), err);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int32_t i = 0; i < n; i++) SET_STRING_ELT(out, i, Rf_mkChar(texts[i]));
    p_free_string_array(texts, n);
    UNPROTECT(1);
    return out;
}

/* ---- the backend's work alone: call and release, nothing copied --------- */

SEXP bl_work_only(SEXP what, SEXP handle_arg, SEXP input) {
    const char* w = CHAR(STRING_ELT(what, 0));
    void* h = handle(handle_arg);
    const char* err = NULL;
    if (strcmp(w, "tokenize") == 0) {
        int32_t* ids = NULL;
        size_t n = 0;
        check(p_tokenize(h, CHAR(STRING_ELT(input, 0)), false, &ids, &n, &err), err);
        p_free_tokens(ids);
    } else if (strcmp(w, "detokenize") == 0) {
        char* text = NULL;
        check(p_detokenize(h, INTEGER(input), (size_t)XLENGTH(input), &text, &err), err);
        p_free_string(text);
    } else if (strcmp(w, "metadata") == 0) {
        char** keys = NULL;
        char** values = NULL;
        int32_t n = 0;
        check(p_model_metadata(h, &keys, &values, &n, &err), err);
        p_free_string_array(keys, n);
        p_free_string_array(values, n);
    } else if (strcmp(w, "generate_parallel") == 0) {
        int32_t n = (int32_t)XLENGTH(input);
        const char** p = (const char**)R_alloc(n > 0 ? n : 1, sizeof(char*));
        for (int32_t i = 0; i < n; i++) p[i] = CHAR(STRING_ELT(input, i));
        parallel_settings s = greedy_settings();
        char** texts = NULL;
        check(p_generate_parallel(h, p, n, &s, &texts, &err), err);
        p_free_string_array(texts, n);
    } else {
        Rf_error("unknown workload %s", w);
    }
    return R_NilValue;
}

/* ---- copies alone ------------------------------------------------------- */

/* n bytes copied once with memcpy from a C buffer into a new raw vector. */
SEXP bl_memcpy(SEXP bytes) {
    static char* src = NULL;
    static size_t have = 0;
    size_t n = (size_t)Rf_asReal(bytes);
    if (n > have) {
        free(src);
        src = (char*)malloc(n);
        if (src == NULL) Rf_error("out of memory");
        memset(src, 'x', n);
        have = n;
    }
    SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)n);
    memcpy(RAW(out), src, n);
    return out;
}

/* A new character vector made with mkChar from copies (C strings) of the
 * given texts. */
SEXP bl_mkchar(SEXP texts) {
    R_xlen_t n = XLENGTH(texts);
    char** c = (char**)R_alloc(n > 0 ? n : 1, sizeof(char*));
    for (R_xlen_t i = 0; i < n; i++) c[i] = (char*)CHAR(STRING_ELT(texts, i));
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(out, i, Rf_mkChar(c[i]));
    UNPROTECT(1);
    return out;
}

/* ---- clock and memory --------------------------------------------------- */

SEXP bl_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Rf_ScalarReal((double)t.tv_sec + (double)t.tv_nsec * 1e-9);
}

/* The largest peak resident size of the child processes waited for so
 * far (and of theirs), in bytes. */
SEXP bl_children_peak(void) {
    struct rusage u;
    if (getrusage(RUSAGE_CHILDREN, &u) != 0) return Rf_ScalarReal(NA_REAL);
    return Rf_ScalarReal((double)u.ru_maxrss * 1024.0);
}

/* VmRSS and VmHWM of this process, in bytes. */
SEXP bl_memory(void) {
    double rss = NA_REAL, hwm = NA_REAL;
    FILE* f = fopen("/proc/self/status", "r");
    if (f != NULL) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            double kb;
            if (sscanf(line, "VmRSS: %lf", &kb) == 1) rss = kb * 1024;
            if (sscanf(line, "VmHWM: %lf", &kb) == 1) hwm = kb * 1024;
        }
        fclose(f);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = rss;
    REAL(out)[1] = hwm;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("rss"));
    SET_STRING_ELT(names, 1, Rf_mkChar("hwm"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

/* Resets VmHWM to the current RSS (Linux 4.0+: write 5 to clear_refs), so a
 * peak can be measured from here on. Returns FALSE when not possible. */
SEXP bl_reset_peak(void) {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f == NULL) return Rf_ScalarLogical(FALSE);
    int ok = fputs("5", f) >= 0;
    ok = (fclose(f) == 0) && ok;
    return Rf_ScalarLogical(ok);
}
