// The R function a generation calls with each new piece of text. The
// backend calls it on R's thread from inside its decode loop, so no long
// jump may leave it; it runs under R_UnwindProtect rather than R_ToplevelExec
// so that the caller's condition handlers stay in place, and a jump out of
// it is stopped in piece_to_r()'s frame and resumed by the routine once the
// backend has returned.
#include "piece_callback.h"

#include <Rversion.h>

#include <vector>

namespace tormaven {

namespace {

// The calls `callback(piece)` and `callback(piece, index)` and their names,
// made once (see piece_scope::attach()).
SEXP callback_symbol = NULL, piece_symbol = NULL, index_symbol = NULL;
SEXP call_1 = NULL, call_2 = NULL;

SEXP make_piece_calls(void*) {
    callback_symbol = Rf_install("callback");
    piece_symbol = Rf_install("piece");
    index_symbol = Rf_install("index");
    SEXP calls = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(calls, 0, Rf_lang2(callback_symbol, piece_symbol));
    SET_VECTOR_ELT(calls, 1, Rf_lang3(callback_symbol, piece_symbol, index_symbol));
    R_PreserveObject(calls);
    call_1 = VECTOR_ELT(calls, 0);
    call_2 = VECTOR_ELT(calls, 1);
    UNPROTECT(1);
    return R_NilValue;
}

SEXP new_environment() {
#if defined(R_VERSION) && R_VERSION >= R_Version(4, 1, 0)
    return R_NewEnv(R_BaseEnv, FALSE, 0);
#else
    SEXP call = PROTECT(Rf_lang1(Rf_install("new.env")));
    SEXP env = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return env;
#endif
}

// One call of the R function with the piece as a UTF-8 string (and the
// prompt's 1-based index); `stop` is whether it returned FALSE. It runs as
// `callback(piece)` in a frame of its own, as if R code had called it: a
// condition's call reads so, and the arguments are that piece's values.
struct piece_call {
    const piece_guard* guard;
    int32_t index;
    const char* piece;
    size_t length;
    bool stop;
};

SEXP call_piece(void* data) {
    piece_call* call = static_cast<piece_call*>(data);
    const piece_guard* guard = call->guard;
    SEXP env = PROTECT(new_environment());
    Rf_defineVar(callback_symbol, guard->fn, env);
    SEXP text = PROTECT(
        Rf_ScalarString(Rf_mkCharLenCE(call->piece, (int)call->length, CE_UTF8)));
    Rf_defineVar(piece_symbol, text, env);
    if (guard->with_index) {
        SEXP index = PROTECT(Rf_ScalarInteger(call->index + 1));
        Rf_defineVar(index_symbol, index, env);
        UNPROTECT(1);
    }
    SEXP value = Rf_eval(guard->with_index ? call_2 : call_1, env);
    // isFALSE(value): anything else goes on.
    call->stop = TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] == 0;
    UNPROTECT(2);
    return R_NilValue;
}

// Continuation tokens of piece callbacks, one per nesting level (a callback
// may generate on another context with a callback of its own, and each
// level's jump must be kept apart). Made once per level and preserved, so
// none is collected between a jump and its resumption; a token that carried
// a jump leaves the table with it (released as the jump resumes), so the
// jump's value - which may hold the caller's frames and their handles - is
// not kept for the rest of the session, and the level gets a new token.
std::vector<SEXP> piece_tokens;

SEXP make_token(void*) {
    SEXP token = PROTECT(R_MakeUnwindCont());
    R_PreserveObject(token);
    UNPROTECT(1);
    return token;
}

// How many piece scopes with a callback are open: the level of the next.
size_t depth = 0;

}  // namespace

// The backend calls this on R's thread, from inside its decode loop; non-zero
// stops the prompt's generation. The R function runs with the caller's
// condition handlers in place. A long jump out of it (an error, an
// interrupt, a restart, a tryCatch of the caller's) never crosses the
// backend's frames: stop_r_jump() ends it in this frame and the token keeps
// it; every piece from then on answers stop without running R, and the
// routine resumes the jump once the backend has returned and everything is
// released.
int piece_to_r(void* data, int32_t index, const char* piece, size_t length) {
    piece_guard* guard = static_cast<piece_guard*>(data);
    if (guard->jumped) return 1;
    piece_call call = {guard, index, piece, length, false};
    SEXP ignored = R_NilValue;
    if (stop_r_jump(call_piece, &call, guard->token, &ignored)) {
        guard->jumped = true;
        return 1;
    }
    return call.stop ? 1 : 0;
}

piece_scope::~piece_scope() {
    if (guard_.token != NULL) depth--;
}

piece_guard* piece_scope::attach(SEXP fn, bool with_index) {
    if (fn == R_NilValue) return NULL;
    if (!Rf_isFunction(fn)) throw error("callback must be a function or NULL");
    if (call_1 == NULL) protect_r_impl(make_piece_calls, NULL);
    if (depth == piece_tokens.size()) piece_tokens.push_back(NULL);
    if (piece_tokens[depth] == NULL) piece_tokens[depth] = protect_r_impl(make_token, NULL);
    level_ = depth;
    guard_ = piece_guard{fn, with_index, piece_tokens[depth++], false};
    return &guard_;
}

void piece_scope::resume_jump() {
    if (!guard_.jumped) return;
    piece_tokens[level_] = NULL;
    throw unwind_exception{guard_.token, true};
}

}  // namespace tormaven
