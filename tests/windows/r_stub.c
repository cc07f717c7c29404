/* The stand-in R.dll: see r_stub.h. Built with R_DLL_BUILD so that R's
 * headers declare R_NilValue as this DLL's own variable. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "r_stub.h"

/* Builds minimal R objects on the heap and answers the few queries made on them. A string is two
   linked objects, a STRSXP whose elt is a CHARSXP owning the text, so reading it goes through
   STRING_ELT and then R_CHAR. Errors travel separately, through a static jump target and message
   buffer shared by the arm, disarm and Rf_error functions. */
struct SEXPREC {
    int type;
    R_xlen_t length;
    char* text; /* CHARSXP */
    SEXP elt;   /* STRSXP of length 1: its one CHARSXP */
};

static struct SEXPREC nil_object = {NILSXP, 0, NULL, NULL};
__declspec(dllexport) SEXP R_NilValue = &nil_object;

static jmp_buf* error_target;
static char error_message[1024];

static SEXP new_object(int type, R_xlen_t length) {
    /* calloc leaves text and elt NULL for types that don't use them. */
    SEXP x = (SEXP)calloc(1, sizeof(struct SEXPREC));
    if (x == NULL) abort();
    x->type = type;
    x->length = length;
    return x;
}

SEXP rstub_mkString(const char* text) {
    SEXP s = new_object(STRSXP, 1);
    s->elt = new_object(CHARSXP, (R_xlen_t)strlen(text));
    s->elt->text = _strdup(text);
    return s;
}

SEXP rstub_mkInteger(int value) {
    (void)value;
    return new_object(INTSXP, 1);
}

/* Only the pointer is kept, so the caller's jmp_buf and the frame that called setjmp must outlive
   the armed period. */
void rstub_arm_error(jmp_buf* target) { error_target = target; }
void rstub_disarm_error(void) { error_target = NULL; }
const char* rstub_last_error(void) { return error_message; }

/* Parentheses around the name stop a function-like macro of the same name from expanding here. */
int(TYPEOF)(SEXP x) { return x->type; }
R_xlen_t(XLENGTH)(SEXP x) { return x->length; }

SEXP(STRING_ELT)(SEXP x, R_xlen_t i) {
    if (x->type != STRSXP || i != 0) {
        fprintf(stderr, "r_stub: STRING_ELT on something else than a length-1 string\n");
        abort();
    }
    return x->elt;
}

const char*(R_CHAR)(SEXP x) {
    if (x->type != CHARSXP) {
        fprintf(stderr, "r_stub: CHAR on a non-CHARSXP\n");
        abort();
    }
    return x->text;
}

void Rf_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    /* Longer messages are cut to 1023 characters plus the terminator. */
    vsnprintf(error_message, sizeof(error_message), format, args);
    va_end(args);
    /* Copied before clearing, so one arming serves one jump. */
    jmp_buf* target = error_target;
    error_target = NULL;
    if (target == NULL) {
        fprintf(stderr, "r_stub: Rf_error with no test waiting for it: %s\n", error_message);
        abort();
    }
    longjmp(*target, 1);
}
