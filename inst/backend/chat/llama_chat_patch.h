// What our copy of llama.cpp's chat library adds to it (chat/chat.cmake
// patches the copied sources to call into this header).
//
// Bounds on the Jinja engine. Chat templates come with model files from
// anywhere, so a template must not be able to hang or exhaust the process.
// While a tormaven_jinja::scope is alive on a thread, the engine on that
// thread works within its bounds and fails with a tormaven_jinja::exceeded
// error (wrapped by the engine with the template position) once one is
// crossed:
//  - every statement and expression evaluated, and every iteration of a
//    loop, is a step; the steps and the time of the scope and the nesting of
//    evaluations (recursion) are bounded, and the host's stop check is asked
//    every few thousand steps;
//  - every list and mapping records the weight (1 + the texts' bytes + its
//    members' weights) and the nesting of what it holds; one text or one
//    list or mapping is bounded by value_bytes, nesting by `nesting`;
//  - the texts and list slots alive at once are bounded by live_bytes;
//  - builtins that can make a large result in one step (range, repetition,
//    replace, indent, join, format, tojson, repr) check its size first;
//  - a list or mapping that is itself inside another one cannot be given a
//    list or mapping in place (append, set member), and nothing can be put
//    into itself. The recorded nesting and weight then stay exact, so
//    nothing the template builds is deeper, larger or cyclic beyond them
//    (and the engine's recursive walks and destructors stay shallow).
// Without a scope the engine behaves as it does upstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jinja {
struct value_t;
struct string;
}

namespace tormaven_jinja {

struct bounds {
    uint64_t steps = 20000000;          // evaluations and loop iterations per scope
    double seconds = 30;                // time per scope
    uint32_t depth = 400;               // nested evaluations
    uint64_t value_bytes = 64u << 20;   // one text, or one list or mapping
    uint64_t live_bytes = 512u << 20;   // texts and slots alive at once
    uint32_t nesting = 64;              // lists and mappings inside one another
    bool (*stop)() = nullptr;           // true: stop now (asked every few thousand steps)
};

// A bound was crossed; what() says which.
struct exceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class scope {
  public:
    explicit scope(const bounds& b);
    ~scope();
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    // True when the scope's stop check asked to stop.
    static bool stopped();

  private:
    void* previous_;
};

// A step of work without an evaluation (an iteration of a loop).
void step();

// One evaluation (statement::execute): a step and a level of nesting.
class evaluation {
  public:
    evaluation();
    ~evaluation();
    evaluation(const evaluation&) = delete;
    evaluation& operator=(const evaluation&) = delete;

  private:
    bool counted_;
};

// Checks and counts the result of an evaluation, and returns it.
template <typename V>
V finished(V&& result);
void finished_check(jinja::value_t& result);
template <typename V>
V finished(V&& result) {
    if (result) finished_check(*result);
    return static_cast<V&&>(result);
}

// A result of `bytes` bytes (or `count` items of `each` bytes) is about to
// be made.
void need(uint64_t bytes, const char* what);
void need_items(uint64_t count, uint64_t each, const char* what);

// `parent` (a list or mapping) now holds `child`, or holds all of its
// members (after copying them in); `child` left `parent`.
void adopt(jinja::value_t& parent, const jinja::value_t& child);
void adopt_all(jinja::value_t& parent);
void release(jinja::value_t& parent, const jinja::value_t& child) noexcept;
// `child` is about to be put into the existing `target` in place.
void mutate(const jinja::value_t& target, const jinja::value_t& child);
// A value that counted `bytes` toward the live bytes is destroyed.
void refund(uint64_t bytes) noexcept;

}  // namespace tormaven_jinja

namespace tormaven_chat {

// While true on this thread, common_chat_templates_apply renders the
// prompt only (the same text, one render) for templates that are not
// handled by a dedicated routine, and the rendering records where the
// conversation's own texts lie in it (input_parts).
extern thread_local bool prompt_only;

struct input_part {
    size_t offset;
    size_t length;
};
// The text of the last prompt-only rendering on this thread and the parts of
// it that came from the conversation (the engine marks them as input), in
// byte offsets of that text.
extern thread_local std::string rendered_text;
extern thread_local std::vector<input_part> input_parts;
void record_parts(const jinja::string& rendered);

}  // namespace tormaven_chat
