// Stop requests of the host during long work.
#pragma once

#include <cstdint>

namespace tmb {

// ------------------------------------------------------------ interrupts
//
// The host registers a check function with tormaven_set_interrupt_check (the
// R package registers one that asks R whether the user pressed Ctrl-C). Long
// work polls interrupt_requested() between steps: decode steps, chunks of a
// long text, the engine's own callbacks (llama.cpp's abort_callback while a
// batch is computed, the model loader's progress_callback), transfers.
//
// The check is called only on the thread that registered it (the host's
// thread, usually the one that called into the backend), at most once every
// few milliseconds, so polling is cheap anywhere. Once it answers non-zero,
// a process-wide atomic flag stays set until the next InterruptScope starts;
// every thread, the engine's worker threads included, sees the flag. Work
// that sees it stops, releases what it allocated and fails with
// interrupted(err).

// True when the host asked to stop: polls the host's check on its thread,
// reads the flag elsewhere.
bool interrupt_requested();

// Clears the flag for the span of one long operation (on entry and on exit),
// so that a stop request never leaks into the next call.
class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The nesting of InterruptScopes on this thread, and putting it back (to
// 0: the flag is cleared too); see CallFrame.
int interrupt_scope_depth();
void restore_interrupt_scope_depth(int depth);

// While alive, interrupt_requested() answers false (a stop request that
// came before stays recorded): for work that must finish once started,
// such as installing a trained model after training was stopped.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// For llama.cpp's abort_callback (context) and progress_callback (model
// loader); data is unused.
bool engine_abort_callback(void* data);
bool engine_progress_callback(float progress, void* data);

// The failure every interrupted call reports.
int32_t interrupted(const char** err);

}  // namespace tmb
