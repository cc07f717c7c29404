// Bounds on grammars and JSON schemas, checked before the engine's parsers
// see them.
//
// The engine's GBNF parser and its left-recursion check recurse once per
// nested group and per rule reference that begins another rule, so a deep
// enough grammar overflows the C stack (the process ends). A repetition
// whose minimum is above its maximum ({3,2}) makes the parser write rules
// without end; a count or a long literal repeated thousands of times makes
// gigabytes of rules; and the engine's grammar keeps one stack for every way
// the text can continue, comparing each with all the others, so a choice
// among 100000 alternatives (a schema's enum) takes minutes between two
// polls of the host's interrupt check. scan_grammar() walks the grammar the
// way the engine's parser does, without recursion and without writing the
// repetitions out, and refuses what would run into one of these limits, so
// the engine only ever sees grammars it handles quickly and within its
// stack. Where the text is not valid GBNF, the scan stops where the engine's
// parser would and lets the engine report the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tmb {

// Groups inside groups: "((((...))))".
constexpr size_t kGrammarMaxNesting = 256;
// Rules that can begin with another rule, one after the other (a chain
// a ::= b ..., b ::= c ..., ...), as the engine's left-recursion check
// follows them.
constexpr size_t kGrammarMaxChain = 4096;
// Elements of the rules once every repetition is written out as the engine
// writes it ("x"{3} is three copies of x, x{0,5} five nested optional
// rules); each element takes 8 bytes.
constexpr uint64_t kGrammarMaxElements = uint64_t(1) << 21;
// Ways the text can continue from one position of a rule (an alternative
// of 5000 values offers 5000): the engine keeps a stack for each and
// compares them pairwise on every character.
constexpr uint64_t kGrammarMaxAlternatives = 2048;
// Ways to match nothing from one position of a rule (optional parts that
// can each be skipped): the engine walks each of them whenever it moves past
// that position.
constexpr uint64_t kGrammarMaxEmptyWays = uint64_t(1) << 20;
// Steps of the engine's left-recursion check, which walks every chain of
// rules that can begin one another without remembering what it has seen.
constexpr uint64_t kGrammarMaxCheckSteps = uint64_t(1) << 24;
// The engine's own limit on a repetition count ("x"{2001} is refused).
constexpr uint64_t kGrammarMaxRepetition = 2000;

// Arrays and objects inside one another in a JSON text, and groups inside
// groups in a schema's regular expression ("pattern").
constexpr size_t kJsonMaxNesting = 128;

// OK when the engine may parse the grammar (it is within the limits above,
// or it is not valid GBNF and the engine will say why), ERR_ARGUMENT with
// the reason in why when it is refused, ERR_INTERRUPTED when the host asked
// to stop while a long grammar was scanned.
int32_t scan_grammar(const char* grammar, std::string& why);

// ---- between grammar_scan.cpp (reading) and grammar_rules.cpp (checks)

constexpr uint32_t kGrammarTerminal = UINT32_MAX;

// One symbol of an alternative: a reference to a rule (n = 1), or a run of
// n terminal elements (rule = kGrammarTerminal: a literal's characters, a
// character class, a token, any character).
struct GrammarSym {
    uint32_t rule;
    uint64_t n;
};
using GrammarAlt = std::vector<GrammarSym>;

struct GrammarRule {
    std::vector<GrammarAlt> alts;
    bool defined = false;
};

// A grammar's rules numbered as the engine numbers them, their names, and
// whether a rule "root" is named.
struct GrammarRules {
    std::vector<GrammarRule> rules;
    std::vector<std::string> names;
    bool has_root = false;
};

// OK when the engine may use the rules (or will itself report what is
// wrong with them: an undefined rule, no root), ERR_ARGUMENT with the
// reason, or ERR_INTERRUPTED.
int32_t check_grammar_rules(const GrammarRules& g, std::string& why);

}  // namespace tmb
