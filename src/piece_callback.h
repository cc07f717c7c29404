// The R function a generation calls with each new piece of text, run from
// inside the backend's decode loop (see piece_callback.cpp).
#ifndef TORMAVEN_PIECE_CALLBACK_H
#define TORMAVEN_PIECE_CALLBACK_H

#include "entry.h"

namespace tormaven {

// The R callback of one generation call and what became of it. The
// routine's body owns it (through piece_scope); the backend hands it back
// to piece_to_r() with every piece.
struct piece_guard {
    SEXP fn;          // the R function
    bool with_index;  // several prompts: fn(piece, index), else fn(piece)
    SEXP token;       // holds a jump out of fn until the routine resumes it
    bool jumped;      // R jumped out of fn: every later piece answers stop
};

// The backend's piece callback (`data` is the piece_guard): non-zero stops
// the prompt's generation.
int piece_to_r(void* data, int32_t index, const char* piece, size_t length);

// The piece callback of one routine call, if it has one: its guard holds a
// continuation token of its nesting level while the scope lasts.
class piece_scope {
  public:
    piece_scope() = default;
    ~piece_scope();
    piece_scope(const piece_scope&) = delete;
    piece_scope& operator=(const piece_scope&) = delete;
    // The guard for `fn` (NULL: no callback, no guard).
    piece_guard* attach(SEXP fn, bool with_index);
    // After the backend has returned: a jump out of the callback travels on
    // (as an unwind the entry macros resume once every C++ object is gone).
    void resume_jump();

  private:
    piece_guard guard_ = {R_NilValue, false, NULL, false};
    size_t level_ = 0;
};

}  // namespace tormaven

#endif
