/*
 * The stand-in R.dll of the Windows loader lane: the few R API entries that
 * src/loader.cpp calls, plus helpers the test uses to make arguments and to
 * catch Rf_error.
 *
 * R's own Rf_error never returns: it jumps back into R. Here it formats the
 * message, keeps it, and longjmps to the jmp_buf the test armed; with nothing
 * armed it prints the message and aborts.
 */
#ifndef TORMAVEN_R_STUB_H
#define TORMAVEN_R_STUB_H

#include <setjmp.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
#define RSTUB_API /* linked in directly (the Linux build of the real-backend driver) */
#elif defined(R_DLL_BUILD)
#define RSTUB_API __declspec(dllexport)
#else
#define RSTUB_API __declspec(dllimport)
#endif

/* A length-1 character vector holding a copy of text. */
RSTUB_API SEXP rstub_mkString(const char* text);
/* A length-1 integer vector (anything that is not STRSXP will do). */
RSTUB_API SEXP rstub_mkInteger(int value);
/* The next Rf_error longjmps here (then the target is disarmed). */
RSTUB_API void rstub_arm_error(jmp_buf* target);
RSTUB_API void rstub_disarm_error(void);
/* The message of the last Rf_error. */
RSTUB_API const char* rstub_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
