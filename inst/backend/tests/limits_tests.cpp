// The limits on grammars and JSON schemas (src/grammar_scan.hpp), at and
// past each bound, and a call that the host's long jump abandons.
#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"

#include "host_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A count of zero or less gives an empty string, so nested(0) would be a plain quoted a with no
// groups.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Rules r<from> .. r<to - 1>, each written by `rule(i)`, one a line.
std::string rules(int from, int to, const std::function<std::string(int)>& rule) {
    // The range is half-open, so an empty one writes nothing. Each rule ends its own line, which
    // lets a caller append the last rule of a chain directly after the result.
    std::string out;
    for (int i = from; i < to; ++i) out += "r" + std::to_string(i) + " ::= " + rule(i) + "\n";
    return out;
}

// The name must be spelled as rules() spells it on the left of "::=", since the rule bodies use it
// to refer to the next rule.
std::string r(int i) { return "r" + std::to_string(i); }

// For example, nested(2) gives root ::= (("a")), with one closing bracket for each opening one.
std::string nested(int depth) { return "root ::= " + repeat("(", depth) + "\"a\"" + repeat(")", depth); }

std::string alternatives(int n) {
    std::string out = "root ::= ";
    // Only the first value goes without a bar: n = 2 gives "v0" | "v1". The number makes every
    // alternative different from the others.
    for (int i = 0; i < n; ++i) out += (i ? " | \"v" : "\"v") + std::to_string(i) + "\"";
    return out;
}

std::string json_enum(int n) {
    std::string out = "{\"enum\": [";
    // For example, n = 2 gives {"enum": ["v0","v1"]}; the comma is left out before the first value
    // because JSON allows no stray one.
    for (int i = 0; i < n; ++i) out += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    return out + "]}";
}

// The model is loaded once and shared by the tests of the suite, which only check texts against
// it. Both helpers turn a result into a string in which empty means accepted, so the case tables
// can compare them in the same way.
class Limits : public ::testing::Test {
  protected:
    static void* model;
    static void SetUpTestSuite() {
        const char* err = nullptr;
        ASSERT_EQ(tormaven_backend_init(&err), 0) << (err ? err : "");
        tormaven_set_verbosity(0);
        ASSERT_EQ(tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err), 0)
            << (err ? err : "");
    }
    static void TearDownTestSuite() {
        tormaven_model_free(model);
        model = nullptr;
    }
    // "" when the grammar is accepted, else the message.
    static std::string check(const std::string& grammar) {
        // The message is copied into the returned string, so a case does not depend on how long
        // the backend keeps it. A refusal without a message still gives a non-empty text, as an
        // empty one would read as acceptance.
        const char* err = nullptr;
        if (tormaven_grammar_check(model, grammar.c_str(), &err) == 0) return "";
        return err ? err : "(no message)";
    }
    // Follows the convention of check(), but needs no model. The grammar is freed unread, because
    // the tests here ask only whether the conversion succeeds.
    static std::string convert(const std::string& schema) {
        char* grammar = nullptr;
        const char* err = nullptr;
        if (tormaven_json_schema_to_grammar(schema.c_str(), &grammar, &err) == 0) {
            tormaven_free_string(grammar);
            return "";
        }
        return err ? err : "(no message)";
    }
};
void* Limits::model = nullptr;

TEST_F(Limits, GrammarsAtTheLimitsParseAndPastThemAreRefused) {
    // A refusal is a part of the expected message, not all of it. The chain lengths count root as
    // well: rules(0, 4094) writes r0 to r4093, and with r4094 and root that makes 4096 rules. The
    // doubling cases give 2^11 = 2048 ways, which is just allowed, and 2^12 = 4096.
    const struct {
        const char* label;
        // For the repeated strings the size is characters times copies: 1024 * 1999 = 2046976
        // stays under 2097152, while 1100 * 1999 = 2198900 does not. The {3,2} case puts its fault
        // in a rule that root never uses, so unused rules are covered too.
        std::string grammar;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"256 nested groups", nested(256), nullptr},
        {"257 nested groups", nested(257), "nested too deeply: more than 256 groups"},
        {"a chain of 4096 rules", "root ::= r0\n" + rules(0, 4094, [](int i) { return r(i + 1) + " | \"\""; }) +
                                      "r4094 ::= \"b\"", nullptr},
        {"a chain of 4097 rules", "root ::= r0\n" + rules(0, 4095, [](int i) { return r(i + 1) + " | \"\""; }) +
                                      "r4095 ::= \"b\"", "rule 'root' begins a chain of 4097 rules"},
        {"2048 alternatives", alternatives(2048), nullptr},
        {"2049 alternatives", alternatives(2049), "can go on in 2049 ways at once; at most 2048"},
        {"{2,2}", "root ::= \"a\"{2,2}", nullptr},
        {"{3,2}", "root ::= [0-9]\nx ::= (\"a\" | \"b\"){3,2}", "the repetition {3,2} (at line 2) asks for at least 3 and at most 2"},
        {"{1999}", "root ::= \"a\"{1999}", nullptr},
        {"{2001,}", "root ::= \"a\"{2001,}", "the repetition {2001,} (at line 1) asks for more than 2000 copies"},
        {"a count past 64 bits", "root ::= \"a\"{99999999999999999999}", "the grammar does not parse"},
        {"1024 characters 1999 times", "root ::= \"" + repeat("x", 1024) + "\"{1999}", nullptr},
        {"1100 characters 1999 times", "root ::= \"" + repeat("x", 1100) + "\"{1999}",
         "written out, its repetitions make more than 2097152 elements"},
        {"left recursion", "root ::= root \"a\" | \"b\"", "left recursion: rule 'root' can begin with itself"},
        {"left recursion past a rule that matches nothing",
         "root ::= a\na ::= b a \"x\" | \"y\"\nb ::= c\nc ::= \"\" | \"q\"", "left recursion: rule 'a'"},
        {"choices that double 11 times",
         "root ::= r0\n" + rules(0, 11, [](int i) { return r(i + 1) + " | " + r(i + 1) + " \"z\""; }) + "r11 ::= \"a\"",
         nullptr},
        {"choices that double 12 times",
         "root ::= r0\n" + rules(0, 12, [](int i) { return r(i + 1) + " | " + r(i + 1) + " \"z\""; }) + "r12 ::= \"a\"",
         "can go on in 4096 ways at once"},
        {"optional parts that multiply",
         "root ::= \"a\" r0\n" + rules(0, 40, [](int i) { return r(i + 1) + " " + r(i + 1) + " | \"\""; }) +
             "r40 ::= \"\"",
         "optional parts can be skipped in too many ways at once"},
    };
    // Started after the table is built, so the time covers the checks and not the making of the
    // long grammars.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        const std::string got = check(c.grammar);
        if (!c.refusal) {
            EXPECT_EQ(got, "") << c.label;
        } else {
            // A grammar accepted by mistake gives an empty string, in which no refusal is found,
            // so that fails here as well.
            EXPECT_NE(got.find(c.refusal), std::string::npos) << c.label << ": " << got;
        }
    }
    // Generous: every case takes milliseconds.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 60.0);
}

TEST_F(Limits, SchemasPastTheLimitsAreRefusedNamingTheBound) {
    // The innermost {} is a level of its own: 127 wrappers make 128 levels and 128 make 129. The
    // enum cases meet the same bound of 2048 ways, with the same wording, as alternatives() does
    // in a grammar.
    const struct {
        const char* label;
        std::string schema;
        const char* refusal;
    } cases[] = {
        {"nested 128 deep", repeat("{\"items\": ", 127) + "{}" + repeat("}", 127), nullptr},
        {"nested 129 deep", repeat("{\"items\": ", 128) + "{}" + repeat("}", 128),
         "the JSON text is nested too deeply: more than 128"},
        {"brackets inside strings do not count", "{\"description\": \"" + repeat("[", 1000) + "\"}", nullptr},
        {"a pattern nested 129 deep", "{\"type\": \"string\", \"pattern\": \"" + repeat("(", 129) + "a" + repeat(")", 129) + "\"}",
         "is nested too deeply: more than 128 groups"},
        {"minItems above maxItems", "{\"type\": \"array\", \"minItems\": 3, \"maxItems\": 2}", "minItems (3) is above maxItems (2)"},
        {"minLength above maxLength", "{\"type\": \"string\", \"minLength\": 9, \"maxLength\": 1}", "minLength (9) is above maxLength (1)"},
        {"a negative maxLength", "{\"type\": \"string\", \"maxLength\": -1}", "maxLength must be a whole number from 0 to 2147483647, not -1"},
        {"a fractional minItems", "{\"type\": \"array\", \"minItems\": 1.5}", "minItems must be a whole number"},
        {"a minLength of 2001", "{\"type\": \"string\", \"minLength\": 2001}", "minLength (2001) is more than 2000"},
        {"an integer range with no number", "{\"type\": \"integer\", \"minimum\": 5, \"maximum\": 2}", "minimum (5) leaves no whole number up to maximum (2)"},
        {"an exclusive range with no number", "{\"type\": \"integer\", \"exclusiveMinimum\": 1, \"exclusiveMaximum\": 2}",
         "exclusiveMinimum (1) leaves no whole number up to exclusiveMaximum (2)"},
        {"a bound past 64 bits", "{\"type\": \"integer\", \"maximum\": 1e30}", "maximum must be a number from"},
        {"an enum of 2048 values", json_enum(2048), nullptr},
        {"an enum of 2049 values", json_enum(2049), "can go on in 2049 ways at once"},
    };
    for (const auto& c : cases) {
        const std::string got = convert(c.schema);
        if (!c.refusal) {
            EXPECT_EQ(got, "") << c.label;
        } else {
            // The common opening shows that the conversion refused the schema; the second search
            // shows that it did so for the expected reason.
            EXPECT_NE(got.find("the schema cannot be turned into a grammar: "), std::string::npos) << got;
            EXPECT_NE(got.find(c.refusal), std::string::npos) << c.label << ": " << got;
        }
    }
}

// ---------------------------------------------------------------- abandoned calls

std::jmp_buf g_jump;

// A host check that jumps out of the backend, as R's error handling does.
int jump_out(void*) { std::longjmp(g_jump, 1); }

// Loads a model, leaves a second load through a host check that jumps,
// reports the abandoned call, and exits with 0 when the thread's state is
// as before: a stop request ends its own call and no other, and the
// engine's log goes nowhere dead. Any other exit code names the step that
// failed.
[[noreturn]] void abandon_a_call_and_go_on() {
    const char* err = nullptr;
    if (tormaven_backend_init(&err) != 0) std::_Exit(10);
    tormaven_set_verbosity(0);
    void* model = nullptr;
    if (tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &model, &err) != 0) std::_Exit(11);
    void* ctx = nullptr;
    if (tormaven_context_create(model, 256, 0, 1, 1, &ctx, &err) != 0) std::_Exit(12);
    // The load is left from its progress callback: its interrupt
    // scope, log capture and assertion handling are never undone.
    tormaven_set_interrupt_check(&jump_out, nullptr);
    // A local changed between setjmp and the jump has no dependable value afterwards. Here other
    // and err are set again before they are read, and model and ctx are not changed in between.
    void* other = nullptr;
    if (setjmp(g_jump) == 0) {
        // The result is ignored because any return at all means that the jump did not happen.
        tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &other, &err);
        std::_Exit(13);  // the check was never called
    }
    // Must come after the jump and before the next call into the backend. The jumping check is
    // still registered here, until generate() puts its own in place.
    tormaven_call_abandoned();
    const int32_t ids[] = {1, 9038, 2501, 263, 931};
    // Runs a short generation and gives an empty string on success, else the message. With stop_at
    // = 1 the first check already answers stop; with 0 none does.
    auto generate = [&](int stop_at) {
        HostCheck h;
        h.stop_at = stop_at;
        tormaven_set_interrupt_check(&HostCheck::call, &h);
        char* text = nullptr;
        err = nullptr;
        // The 5 is the length of ids and has to change with it; the 4 after it is the number of
        // tokens to generate.
        const int32_t rc = tormaven_generate(ctx, ids, 5, 4, 40, 0.95f, 0.0f, 64, 1.1f, 1, &text, &err);
        tormaven_free_string(text);
        // The check points at h, which ends with this call, so it must be unregistered before
        // returning.
        tormaven_set_interrupt_check(nullptr, nullptr);
        return rc == 0 ? std::string() : std::string(err ? err : "?");
    };
    // A stop request ends its own call and no other.
    if (generate(1) != "interrupted") std::_Exit(14);
    // Has to follow the interrupted run: a stop request left over from it would end this one too.
    if (!generate(0).empty()) std::_Exit(15);
    // The engine's log no longer goes to the abandoned call's sink.
    if (tormaven_model_load(TINY_MODEL_PATH, 0, true, false, &other, &err) != 0) std::_Exit(16);
    tormaven_model_free(other);
    // Leaves at once, without running destructors or exit handlers, so the exit code reports only
    // the steps above.
    std::_Exit(0);
}

TEST(AbandonedCall, TheBackendPutsItsThreadStateBack) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows longjmp unwinds the frames it leaves (the engine's too), unlike R's "
                    "jumps on POSIX that this models";
#endif
    // This style runs the test program afresh for the child instead of only forking, so the child
    // does not inherit a backend already used by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the jump skips destructors, and what they would
    // have freed is lost (a leak checker would report it).
    EXPECT_EXIT(abandon_a_call_and_go_on(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
