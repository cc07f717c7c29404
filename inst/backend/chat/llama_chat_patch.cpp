// The bounds of our copy of llama.cpp's Jinja engine and the prompt-only
// rendering (see llama_chat_patch.h).
#include "llama_chat_patch.h"

#include "jinja/value.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace tormaven_jinja {

namespace {

// The running totals of one bounded rendering, held against its limits; t_state points at the
// innermost one on this thread.
struct state {
    bounds limits;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t steps = 0;
    uint32_t depth = 0;
    // Signed, so refunds larger than what was charged here go below zero instead of wrapping to a
    // huge total.
    int64_t live = 0;
    // Set once the stop callback asks to end; each later step() then fails at once, without asking
    // it again.
    bool stopped = false;
};

// Null means no bounds apply: the hooks below then return without counting. charge() has no such
// test, so its callers check first.
thread_local state* t_state = nullptr;

[[noreturn]] void fail(const std::string& what) { throw exceeded(what); }

// Rounds up, so 1 byte reads as 1 MiB and 1048577 bytes as 2 MiB.
std::string mib(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

bool is_container(const jinja::value_t& v) {
    return dynamic_cast<const jinja::value_array_t*>(&v) != nullptr ||
           dynamic_cast<const jinja::value_object_t*>(&v) != nullptr;
}

// The context's variables and a loop's `loop` object are mappings without
// builtins; they are the engine's scopes, not the template's data.
bool is_scope(const jinja::value_t& v) {
    const auto* o = dynamic_cast<const jinja::value_object_t*>(&v);
    return o != nullptr && !o->has_builtins;
}

// What a value costs in memory, about: the value itself (with its shared
// pointer's control block), its text, and what a list or mapping holds.
constexpr uint64_t kValueBytes = sizeof(jinja::value_t) + 32;

// A text's bytes and the parts it is kept in (the engine keeps a text as a
// list of parts; a concatenation copies the parts of both sides).
uint64_t text_bytes(const jinja::string& s) {
    return s.length() + s.parts.size() * sizeof(jinja::string_part);
}

uint64_t weight_of(const jinja::value_t& v) {
    if (dynamic_cast<const jinja::value_string_t*>(&v) != nullptr) return kValueBytes + text_bytes(v.val_str);
    return is_container(v) ? kValueBytes + v.tm_weight : kValueBytes;
}

// Adds to the value's own tally and the thread's total together, before the limit is tested, so
// the two still agree when this throws.
void charge(jinja::value_t& v, uint64_t bytes) {
    v.tm_charged += bytes;
    t_state->live += static_cast<int64_t>(bytes);
    if (t_state->live > static_cast<int64_t>(t_state->limits.live_bytes))
        fail("the template keeps more than " + mib(t_state->limits.live_bytes) + " of text and lists");
}

}  // namespace

// A nested scope starts with fresh counters and its own clock. Scopes must end in reverse order on
// the thread that made them, since the destructor deletes whatever t_state points at.
scope::scope(const bounds& b) : previous_(t_state) {
    state* s = new state();
    s->limits = b;
    t_state = s;
}

scope::~scope() {
    delete t_state;
    t_state = static_cast<state*>(previous_);
}

bool scope::stopped() { return t_state != nullptr && t_state->stopped; }

void step() {
    if (t_state == nullptr) return;
    state& s = *t_state;
    if (s.stopped) fail("interrupted");
    if (++s.steps > s.limits.steps)
        fail("the template took more than " + std::to_string(s.limits.steps) + " steps");
    // The callback and the clock are consulted only on every 4096th step, which keeps ordinary
    // steps cheap; a rendering of fewer steps is never tested for time.
    if ((s.steps & 4095u) == 0) {
        if (s.limits.stop != nullptr && s.limits.stop()) {
            s.stopped = true;
            fail("interrupted");
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - s.start;
        if (spent.count() > s.limits.seconds) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", s.limits.seconds);
            fail(std::string("the template took more than ") + seconds + " s");
        }
    }
}

evaluation::evaluation() : counted_(t_state != nullptr) {
    if (!counted_) return;
    step();
    state& s = *t_state;
    if (++s.depth > s.limits.depth) {
        // A constructor that throws gets no destructor call, so the level is taken back here.
        --s.depth;
        fail("the template nests more than " + std::to_string(s.limits.depth) +
             " evaluations (runaway recursion?)");
    }
}

evaluation::~evaluation() {
    if (counted_ && t_state != nullptr && t_state->depth > 0) --t_state->depth;
}

void finished_check(jinja::value_t& result) {
    if (t_state == nullptr) return;
    if (dynamic_cast<const jinja::value_string_t*>(&result) != nullptr) {
        // A text already charged is not counted twice when it passes through several evaluations.
        if (result.tm_charged != 0) return;
        const uint64_t n = text_bytes(result.val_str);
        need(n, "a text");
        charge(result, n);
    } else if (is_container(result) && !is_scope(result)) {
        // Only the size is tested here; adopt() charges lists and mappings as they gain items.
        need(result.tm_weight, "a list or mapping");
    }
}

void need(uint64_t bytes, const char* what) {
    if (t_state != nullptr && bytes > t_state->limits.value_bytes)
        fail(std::string("the template makes ") + what + " larger than " +
             mib(t_state->limits.value_bytes));
}

void need_items(uint64_t count, uint64_t each, const char* what) {
    if (t_state == nullptr) return;
    const uint64_t limit = t_state->limits.value_bytes;
    // Dividing first avoids an overflowing product. With a limit of 100 and 16 bytes each, 100 /
    // 16 = 6, so 7 items fail and 6 go on as 96 bytes.
    if (each != 0 && count > limit / each) need(limit + 1, what);
    need(count * each, what);
}

// Books a child into its parent. A list of texts has depth 1, a list holding that list depth 2.
// The child's weight is taken as it stands now, so later growth of the child does not reach the
// parent.
void adopt(jinja::value_t& parent, const jinja::value_t& child) {
    if (t_state == nullptr || is_scope(parent)) return;
    const bool nested = is_container(child);
    const uint32_t depth = (nested ? child.tm_depth : 0) + 1;
    parent.tm_depth = std::max(parent.tm_depth, depth);
    parent.tm_weight += weight_of(child);
    const_cast<jinja::value_t&>(child).tm_contained = true;
    if (parent.tm_depth > t_state->limits.nesting)
        fail("the template nests lists or mappings more than " +
             std::to_string(t_state->limits.nesting) + " deep");
    need(parent.tm_weight, "a list or mapping");
    // Only the slot is charged, not the child's whole weight.
    charge(parent, kValueBytes);
}

// Adds to the weight already there, so a second call on the same value would count its items
// again.
void adopt_all(jinja::value_t& parent) {
    for (const auto& item : parent.val_arr) adopt(parent, *item);
    for (const auto& pair : parent.val_obj) {
        adopt(parent, *pair.first);
        adopt(parent, *pair.second);
    }
}

// Lowers only the weight, stopping at zero; tm_depth stays, and so may exceed the real nesting
// afterwards.
void release(jinja::value_t& parent, const jinja::value_t& child) noexcept {
    if (t_state == nullptr || is_scope(parent)) return;
    const uint64_t w = weight_of(child);
    parent.tm_weight = parent.tm_weight > w ? parent.tm_weight - w : 0;
}

// To be called before the insertion. Refusing targets that are already held keeps the holders'
// recorded weight and depth true and prevents cycles: once a is in b, b cannot be put into a.
void mutate(const jinja::value_t& target, const jinja::value_t& child) {
    if (t_state == nullptr || !is_container(child)) return;
    if (&target == &child) fail("the template puts a list or mapping into itself");
    if (target.tm_contained)
        fail("the template puts a list or mapping into a list or mapping that is itself "
             "held by another one");
}

void refund(uint64_t bytes) noexcept {
    if (t_state != nullptr && bytes != 0) t_state->live -= static_cast<int64_t>(bytes);
}

}  // namespace tormaven_jinja

namespace tormaven_chat {

thread_local bool prompt_only = false;
thread_local std::string rendered_text;
thread_local std::vector<input_part> input_parts;

// Rebuilds the text and notes which byte ranges of it came from input. Touching input parts merge:
// after "Hi ", the inputs "Bob" and "by" give one range at offset 3 of length 5.
void record_parts(const jinja::string& rendered) {
    rendered_text.clear();
    input_parts.clear();
    for (const auto& part : rendered.parts) {
        if (part.is_input && !part.val.empty()) {
            if (!input_parts.empty() &&
                input_parts.back().offset + input_parts.back().length == rendered_text.size()) {
                input_parts.back().length += part.val.size();
            } else {
                input_parts.push_back({rendered_text.size(), part.val.size()});
            }
        }
        // Appended last, because the size before it is the part's offset.
        rendered_text += part.val;
    }
}

}  // namespace tormaven_chat
