// C prototypes of every .Call routine, generated from routine_list.h, so
// that each family file's definition is checked against its line there.
#ifndef TORMAVEN_ROUTINES_H
#define TORMAVEN_ROUTINES_H

#include <Rinternals.h>

// The parameter list of a routine taking n R objects.
#define TORMAVEN_SEXP_ARGS_0 void
#define TORMAVEN_SEXP_ARGS_1 SEXP
#define TORMAVEN_SEXP_ARGS_2 TORMAVEN_SEXP_ARGS_1, SEXP
#define TORMAVEN_SEXP_ARGS_3 TORMAVEN_SEXP_ARGS_2, SEXP
#define TORMAVEN_SEXP_ARGS_4 TORMAVEN_SEXP_ARGS_3, SEXP
#define TORMAVEN_SEXP_ARGS_5 TORMAVEN_SEXP_ARGS_4, SEXP
#define TORMAVEN_SEXP_ARGS_6 TORMAVEN_SEXP_ARGS_5, SEXP
#define TORMAVEN_SEXP_ARGS_7 TORMAVEN_SEXP_ARGS_6, SEXP
#define TORMAVEN_SEXP_ARGS_8 TORMAVEN_SEXP_ARGS_7, SEXP
#define TORMAVEN_SEXP_ARGS_9 TORMAVEN_SEXP_ARGS_8, SEXP
#define TORMAVEN_SEXP_ARGS_10 TORMAVEN_SEXP_ARGS_9, SEXP
#define TORMAVEN_SEXP_ARGS_11 TORMAVEN_SEXP_ARGS_10, SEXP
#define TORMAVEN_SEXP_ARGS_12 TORMAVEN_SEXP_ARGS_11, SEXP
#define TORMAVEN_SEXP_ARGS_13 TORMAVEN_SEXP_ARGS_12, SEXP
#define TORMAVEN_SEXP_ARGS_14 TORMAVEN_SEXP_ARGS_13, SEXP
#define TORMAVEN_SEXP_ARGS_15 TORMAVEN_SEXP_ARGS_14, SEXP
#define TORMAVEN_SEXP_ARGS_16 TORMAVEN_SEXP_ARGS_15, SEXP

extern "C" {
#define TORMAVEN_ROUTINE(registered, fn, nargs, loaded, args, result) \
    SEXP fn(TORMAVEN_SEXP_ARGS_##nargs);
#include "routine_list.h"
#undef TORMAVEN_ROUTINE
}

namespace tormaven {

// The number of words in a routine's argument kinds, which must equal its
// argument count.
constexpr int count_words(const char* text, bool in_word = false) {
    return *text == '\0' ? 0
           : *text == ' ' ? count_words(text + 1, false)
                          : (in_word ? 0 : 1) + count_words(text + 1, true);
}

#define TORMAVEN_ROUTINE(registered, fn, nargs, loaded, args, result)  \
    static_assert(count_words(args) == nargs,                          \
                  #registered ": one argument kind per argument");
#include "routine_list.h"
#undef TORMAVEN_ROUTINE

}  // namespace tormaven

#endif
