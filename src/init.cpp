// Registration of the .Call routines, all generated from routine_list.h.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "routines.h"

extern "C" {

static const R_CallMethodDef call_table[] = {
#define TORMAVEN_ROUTINE(registered, fn, nargs, loaded, args, result) \
    {#registered, (DL_FUNC)&fn, nargs},
#include "routine_list.h"
#undef TORMAVEN_ROUTINE
    {NULL, NULL, 0}};

void R_init_tormaven(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_table, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);
    R_forceSymbols(dll, FALSE);
}

// The routine list as R sees it, for the tests: a named list of columns
// (name, fn, nargs, loaded, args, result), one element per routine in
// registration order; nargs is an integer vector, the others character.
// Plain R API code under protection; no C++ object is alive here.
SEXP r_tormaven_routines(void) {
    static const char* const text[][5] = {
#define TORMAVEN_ROUTINE(registered, fn, nargs, loaded, args, result) \
    {#registered, #fn, #loaded, args, #result},
#include "routine_list.h"
#undef TORMAVEN_ROUTINE
    };
    static const int counts[] = {
#define TORMAVEN_ROUTINE(registered, fn, nargs, loaded, args, result) nargs,
#include "routine_list.h"
#undef TORMAVEN_ROUTINE
    };
    const R_xlen_t n = (R_xlen_t)(sizeof(counts) / sizeof(counts[0]));
    const char* const columns[] = {"name", "fn", "loaded", "args", "result", "nargs"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int j = 0; j < 6; j++) SET_STRING_ELT(names, j, Rf_mkChar(columns[j]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    for (int j = 0; j < 5; j++) {
        SEXP column = Rf_allocVector(STRSXP, n);
        SET_VECTOR_ELT(out, j, column);
        for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(column, i, Rf_mkChar(text[i][j]));
    }
    SEXP nargs = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 5, nargs);
    for (R_xlen_t i = 0; i < n; i++) INTEGER(nargs)[i] = counts[i];
    UNPROTECT(2);
    return out;
}

}  // extern "C"
