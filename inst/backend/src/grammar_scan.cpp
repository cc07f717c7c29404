// Bounds on grammars and JSON texts before the engine parses them; see
// grammar_scan.hpp. The GBNF scanner reads the text with the rules of the
// engine's parser (llama-grammar.cpp: parse_space, parse_name, parse_char,
// parse_sequence, parse_alternates) and builds the same rules, with a run
// of terminal elements kept as one symbol and repetitions counted before
// they are written out; grammar_rules.cpp then checks the rules.
#include "grammar_scan.hpp"

#include "common.hpp"
#include "gguf_check.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace tmb {

namespace {

// A rule being read: the rule itself (depth 0) or a group inside it.
struct Frame {
    // Symbol id the finished alternatives are stored under when this frame closes.
    uint32_t rule;
    std::string name;  // generated rules are named after the enclosing rule
    bool nested;
    uint32_t symbols_before;  // symbols known when the group opened
    std::vector<GrammarAlt> alts;
    GrammarAlt cur;
    // Index in cur where the latest item begins. A repetition operator takes everything from here
    // to the end of cur, so it must go back to 0 whenever cur is emptied.
    size_t last_sym_start = 0;
    // Size factor for the next repetition: push() sets it to 1, repeat() multiplies it, and
    // closing a group sets it to the number of symbols made since that group opened.
    uint64_t n_prev_rules = 1;
};

bool is_digit(char c) { return '0' <= c && c <= '9'; }
bool is_word(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit(c); }

// A comment stops before its line break, which is then consumed only when newline_ok is set. That
// is how a break still ends a top-level rule after a trailing comment.
const char* skip_space(const char* pos, bool newline_ok) {
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') pos++;
        } else {
            pos++;
        }
    }
    return pos;
}

const char* skip_word(const char* pos) {
    while (is_word(*pos)) pos++;
    return pos;
}

const char* skip_digits(const char* pos) {
    while (is_digit(*pos)) pos++;
    return pos;
}

// One character of a literal or class, as the engine reads it; nullptr
// where the engine's parser fails.
const char* skip_char(const char* src) {
    if (*src == '\\') {
        // The terminating NUL is not a hex digit, so a truncated escape such as \x4 fails here
        // before anything past the end is read.
        auto hex = [](const char* p, int size) -> const char* {
            for (int i = 0; i < size; ++i, ++p) {
                const char c = *p;
                if (!(is_digit(c) || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'))) return nullptr;
            }
            return p;
        };
        switch (src[1]) {
            case 'x': return hex(src + 2, 2);
            case 'u': return hex(src + 2, 4);
            case 'U': return hex(src + 2, 8);
            case 't': case 'r': case 'n': case '\\': case '"': case '[': case ']': case '-':
                return src + 2;
            default: return nullptr;
        }
    }
    if (!*src) return nullptr;
    // The engine's UTF-8 reading: the lead byte's length, stopping at the end.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // The top four bits of the lead byte pick the length: 0xC3 gives index 12 and 2 bytes, 0xE2
    // gives 14 and 3. A stray continuation byte counts as one character.
    const char* end = src + lookup[static_cast<uint8_t>(*src) >> 4];
    const char* pos = src + 1;
    while (pos < end && *pos) pos++;
    return pos;
}

// A count as the engine's std::stoull reads it; false when it does not fit.
bool read_count(const char* from, const char* to, uint64_t& value) {
    value = 0;
    for (const char* p = from; p < to; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, since the product would wrap. With value 1844674407370955161 a
        // digit 5 still fits, giving exactly UINT64_MAX, while a 6 is turned away.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Rebuilds the count for messages: {3} without a comma, {2,5} with both bounds, and {2,} when max
// is UINT64_MAX, the mark for no upper bound.
std::string repetition_text(uint64_t min, uint64_t max, bool has_comma) {
    std::string s = "{" + std::to_string(min);
    if (has_comma) s += "," + (max == UINT64_MAX ? std::string() : std::to_string(max));
    return s + "}";
}

// Every value but ok ends the scan at once. refused leaves its reason in why_, while
// engine_reports stores none, because scan_grammar() turns it into OK and the engine's own parser
// gives the message.
enum class Scan { ok, refused, engine_reports, interrupted };

class Scanner {
  public:
    explicit Scanner(const char* src) : src_(src) {}

    // Reads one "name ::= alternatives" per pass. alternates() advances pos to the character that
    // ended the rule, which must be a line break or the end of the text.
    Scan run() {
        const char* pos = skip_space(src_, true);
        while (*pos) {
            if (!poll()) return Scan::interrupted;
            const char* name_end = skip_word(pos);
            if (name_end == pos) return Scan::engine_reports;
            const std::string name(pos, name_end);
            // The name gets its id before the body is read, so ids follow first appearance: in
            // "root ::= a b" root is 0, a is 1 and b is 2, even if a and b are defined later or
            // not at all.
            const uint32_t id = symbol(name);
            pos = skip_space(name_end, false);
            // The tests run left to right and stop at the first mismatch, so a text ending inside
            // "::=" is not read past its NUL.
            if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) return Scan::engine_reports;
            pos = skip_space(pos + 3, true);
            const Scan s = alternates(pos, name, id);
            if (s != Scan::ok) return s;
            if (*pos == '\r') {
                pos += pos[1] == '\n' ? 2 : 1;
            } else if (*pos == '\n') {
                pos++;
            } else if (*pos) {
                return Scan::engine_reports;
            }
            pos = skip_space(pos, true);
        }
        return Scan::ok;
    }

    const std::string& why() const { return why_; }

    // The rules read, for check_grammar_rules().
    GrammarRules rules() {
        GrammarRules g;
        g.rules = std::move(rules_);
        g.names = std::move(names_);
        // A mere reference to root also makes this true, since symbol() records references and
        // definitions alike.
        g.has_root = symbols_.find("root") != symbols_.end();
        return g;
    }

  private:
    const char* src_;
    std::unordered_map<std::string, uint32_t> symbols_;
    std::vector<std::string> names_;  // by symbol id
    std::vector<GrammarRule> rules_;  // by symbol id
    uint64_t elements_ = 0;
    uint64_t steps_ = 0;
    std::string why_;

    // Asks the host only on every 65536th step, which keeps the check cheap inside the loops.
    // False means stop.
    bool poll() { return (++steps_ & 0xffff) != 0 || !interrupt_requested(); }

    Scan refuse(std::string why) {
        why_ = std::move(why);
        return Scan::refused;
    }

    // Lines count from 1. This walks the text from its start, so it is used only when composing a
    // refusal.
    std::string line_of(const char* pos) const {
        return "line " + std::to_string(1 + std::count(src_, pos, '\n'));
    }

    uint32_t symbol(const std::string& name) {
        // The candidate id is the number of symbols so far. emplace ignores it when the name is
        // already known, so a repeated name keeps its first id.
        const auto it = symbols_.emplace(name, static_cast<uint32_t>(symbols_.size()));
        if (it.second) names_.push_back(name);
        return it.first->second;
    }

    // A rule the parser makes for a group or a repetition, numbered as the
    // engine numbers it.
    uint32_t generated(const std::string& base) {
        // In "root ::= (a)" root holds id 0, so the group becomes id 1, named root_1, before a is
        // read and gets id 2.
        const uint32_t id = static_cast<uint32_t>(symbols_.size());
        const std::string name = base + '_' + std::to_string(id);
        symbols_[name] = id;
        if (names_.size() <= id) names_.resize(id + 1);
        names_[id] = name;
        return id;
    }

    // Adds to the total for the whole grammar, from which nothing is subtracted. On false why_ is
    // already set, so callers return Scan::refused directly.
    bool grow(uint64_t n) {
        elements_ = sat_add(elements_, n);
        if (elements_ <= kGrammarMaxElements) return true;
        why_ = "the grammar is too large: written out, its repetitions make more than " +
               std::to_string(kGrammarMaxElements) +
               " elements, the most that is supported (a long text repeated many times, or "
               "repetitions inside repetitions); bound it with fewer or smaller repetitions";
        return false;
    }

    bool set_rule(uint32_t id, std::vector<GrammarAlt> alts) {
        if (rules_.size() <= id) rules_.resize(id + 1);
        // Two alternatives need one ALT between them and one END, so the count equals the number
        // of alternatives. The symbols themselves were charged by push() and repeat().
        uint64_t n = alts.size();  // their ALT and END elements
        rules_[id].alts = std::move(alts);
        rules_[id].defined = true;
        return grow(n);
    }

    bool push(Frame& f, GrammarSym s) {
        f.last_sym_start = f.cur.size();
        f.n_prev_rules = 1;
        // An empty literal adds no symbol, yet last_sym_start has already moved to the end of cur.
        // A repetition after it therefore finds nothing to repeat instead of taking the item
        // before.
        if (s.n > 0) f.cur.push_back(s);
        return grow(s.n);
    }

    // S{min,max} applied to the symbols from last_sym_start on, as the
    // engine's handle_repetitions() rewrites them.
    Scan repeat(Frame& f, uint64_t min, uint64_t max) {
        const bool no_max = max == UINT64_MAX;
        // Nothing precedes the operator: it opens an alternative or follows an empty literal.
        if (f.last_sym_start == f.cur.size()) return Scan::engine_reports;
        // A copy, because cur is cut or extended below while these symbols are still needed.
        const GrammarAlt prev(f.cur.begin() + static_cast<std::ptrdiff_t>(f.last_sym_start), f.cur.end());
        uint64_t k = 0;
        for (const GrammarSym& s : prev) k += s.n;
        // The factor is max when bounded and above 0, else min, else 1: {0,5} gives 5, {3,} gives
        // 3, * gives 1.
        const uint64_t total = (!no_max && max > 0) ? max : (min > 0 ? min : 1);
        // In root ::= ("x"{0,50}){50} the group made 51 symbols, itself and 50 optional rules, so
        // 51 * 50 = 2550 reaches the limit of 2000 and the scan stops.
        if (sat_mul(f.n_prev_rules, total) >= kGrammarMaxRepetition) return Scan::engine_reports;
        // An open end needs one rule that refers to itself, a bounded one a rule for each optional
        // copy. Callers must have ruled out min > max, or this subtraction would wrap.
        const uint64_t n_opt = no_max ? 1 : max - min;
        const uint64_t copies = min > 0 ? sat_mul(min - 1, k) : 0;
        // Charged before anything is built, so an oversized repetition costs no memory. Each
        // optional rule counts k elements, a reference, ALT and END, and the final 1 is the
        // reference left in cur. For "abc"{2,4}, k is 3: 3 + 2 * 6 + 1 = 16, one above the exact
        // number because the innermost rule has no reference.
        if (!grow(sat_add(sat_add(copies, sat_mul(n_opt, sat_add(k, 3))), 1))) return Scan::refused;
        if (min == 0) {
            // With no required copy the item leaves cur and survives only inside the optional
            // rules.
            f.cur.resize(f.last_sym_start);
        } else {
            // Starts at 1 because cur already holds the first copy.
            for (uint64_t i = 1; i < min; ++i) f.cur.insert(f.cur.end(), prev.begin(), prev.end());
        }
        uint32_t last = 0;
        for (uint64_t i = 0; i < n_opt; ++i) {
            const uint32_t id = generated(f.name);
            GrammarAlt rec = prev;
            // Builds from the inside out. x{0,2} makes r1 ::= x | (nothing), then r2 ::= x r1 |
            // (nothing), and cur refers to r2. Without a maximum the rule refers to itself: r ::=
            // x r | (nothing).
            if (i > 0 || no_max) rec.push_back({no_max ? id : last, 1});
            std::vector<GrammarAlt> alts;
            alts.push_back(std::move(rec));
            alts.emplace_back();
            if (rules_.size() <= id) rules_.resize(id + 1);
            // Stored directly rather than through set_rule(), which would charge the ALT and END a
            // second time.
            rules_[id].alts = std::move(alts);
            rules_[id].defined = true;
            last = id;
        }
        if (n_opt > 0) f.cur.push_back({last, 1});
        // last_sym_start stays put, so a second operator repeats the whole result. In "x"{50}{50}
        // the factor is 50 after the first, and 50 * 50 = 2500 stops the second.
        f.n_prev_rules = sat_mul(f.n_prev_rules, total);
        return Scan::ok;
    }

    // parse_alternates and parse_sequence of the rule `id`, with the groups
    // inside it on a stack of their own.
    Scan alternates(const char*& pos, const std::string& name, uint32_t id) {
        std::vector<Frame> stack;
        stack.push_back(Frame{id, name, false, 0, {}, {}, 0, 1});
        for (;;) {
            if (!poll()) return Scan::interrupted;
            // Fetched anew on each pass, as opening or closing a group changes the vector and can
            // invalidate the reference.
            Frame& f = stack.back();
            const char c = *pos;
            if (c == '"' || c == '[') {
                const char close = c == '"' ? '"' : ']';
                pos++;
                if (c == '[' && *pos == '^') pos++;
                uint64_t n = 0;
                while (*pos != close) {
                    if (!*pos) return Scan::engine_reports;
                    pos = skip_char(pos);
                    if (!pos) return Scan::engine_reports;
                    n++;
                    // A dash followed by anything but the closing bracket makes a range, whose
                    // upper end is one more element: [a-z] counts 2. In [a-] the dash is an
                    // ordinary character.
                    if (c == '[' && pos[0] == '-' && pos[1] != ']') {
                        if (!pos[1]) return Scan::engine_reports;
                        pos = skip_char(pos + 1);
                        if (!pos) return Scan::engine_reports;
                        n++;
                    }
                }
                // Line breaks are skipped only inside a group. At the top level the break must
                // remain, as it ends the rule.
                pos = skip_space(pos + 1, f.nested);
                if (!push(f, {kGrammarTerminal, n})) return Scan::refused;
            } else if (c == '<' || c == '!') {
                if (c == '!') pos++;
                if (*pos != '<') return Scan::engine_reports;
                pos++;
                if (*pos == '[') {
                    const char* digits_end = skip_digits(pos + 1);
                    if (digits_end == pos + 1 || digits_end[0] != ']' || digits_end[1] != '>')
                        return Scan::engine_reports;
                    pos = digits_end + 2;
                } else {
                    while (*pos && *pos != '>') pos++;
                    if (*pos != '>') return Scan::engine_reports;
                    pos++;
                }
                pos = skip_space(pos, f.nested);
                if (!push(f, {kGrammarTerminal, 1})) return Scan::refused;
            } else if (is_word(c)) {
                const char* name_end = skip_word(pos);
                const uint32_t ref = symbol(std::string(pos, name_end));
                pos = skip_space(name_end, f.nested);
                if (!push(f, {ref, 1})) return Scan::refused;
            } else if (c == '(') {
                pos = skip_space(pos + 1, true);
                // The stack also holds the rule's own frame, so its size is the depth this group
                // would have: the 256th group passes and the 257th is refused.
                if (stack.size() > kGrammarMaxNesting)
                    return refuse("the grammar is nested too deeply: more than " +
                                  std::to_string(kGrammarMaxNesting) +
                                  " groups inside one another (at " + line_of(pos) + ")");
                // Taken before the group's own symbol is made, so that the group counts itself
                // when it closes.
                const uint32_t before = static_cast<uint32_t>(symbols_.size());
                const uint32_t sub = generated(f.name);
                const std::string base = f.name;
                stack.push_back(Frame{sub, base, true, before, {}, {}, 0, 1});
            } else if (c == '.') {
                pos = skip_space(pos + 1, f.nested);
                if (!push(f, {kGrammarTerminal, 1})) return Scan::refused;
            } else if (c == '*' || c == '+' || c == '?') {
                pos = skip_space(pos + 1, f.nested);
                const Scan s = repeat(f, c == '+' ? 1 : 0, c == '?' ? 1 : UINT64_MAX);
                if (s != Scan::ok) return s;
            } else if (c == '{') {
                const char* at = pos;
                pos = skip_space(pos + 1, f.nested);
                // A minimum is required, so {,5} ends the scan here.
                if (!is_digit(*pos)) return Scan::engine_reports;
                const char* end = skip_digits(pos);
                uint64_t min = 0, max = UINT64_MAX;
                if (!read_count(pos, end, min)) return Scan::engine_reports;
                pos = skip_space(end, f.nested);
                bool comma = false;
                if (*pos == '}') {
                    // {3} means exactly three. In the other branch max keeps UINT64_MAX when no
                    // digits follow the comma.
                    max = min;
                } else if (*pos == ',') {
                    comma = true;
                    pos = skip_space(pos + 1, f.nested);
                    if (is_digit(*pos)) {
                        end = skip_digits(pos);
                        if (!read_count(pos, end, max)) return Scan::engine_reports;
                        pos = skip_space(end, f.nested);
                    }
                    if (*pos != '}') return Scan::engine_reports;
                } else {
                    return Scan::engine_reports;
                }
                pos = skip_space(pos + 1, f.nested);
                // Made before max can be changed below, so messages show the bounds as they were
                // read.
                const std::string written = repetition_text(min, max, comma);
                if (max != UINT64_MAX && min > max)
                    return refuse("the grammar does not parse: the repetition " + written + " (at " +
                                  line_of(at) + ") asks for at least " + std::to_string(min) +
                                  " and at most " + std::to_string(max));
                if (min > kGrammarMaxRepetition)
                    return refuse("the grammar does not parse: the repetition " + written + " (at " +
                                  line_of(at) + ") asks for more than " +
                                  std::to_string(kGrammarMaxRepetition) +
                                  " copies, the most the grammar engine makes");
                // Above that the engine drops the maximum.
                if (max != UINT64_MAX && max > kGrammarMaxRepetition) max = UINT64_MAX;
                // min is now at most 2000 and not above max, as repeat() needs. {2,5000} arrives
                // here as {2,} and makes one self-referring rule instead of 4998 nested ones.
                const Scan s = repeat(f, min, max);
                if (s != Scan::ok) return s;
            } else if (c == '|') {
                f.alts.push_back(std::move(f.cur));
                f.cur.clear();
                // Without this reset, an operator at the start of the next alternative would use
                // an index from the previous one.
                f.last_sym_start = 0;
                f.n_prev_rules = 1;
                pos = skip_space(pos + 1, true);
            } else {
                // The end of the rule or group.
                f.alts.push_back(std::move(f.cur));
                // Everything still needed is taken out of f first, because pop_back() destroys the
                // frame.
                const uint32_t done = f.rule;
                const bool nested = f.nested;
                const uint32_t before = f.symbols_before;
                std::vector<GrammarAlt> alts = std::move(f.alts);
                stack.pop_back();
                if (!set_rule(done, std::move(alts))) return Scan::refused;
                // The character that ended a top-level rule is left at pos for run() to judge.
                if (!nested) return Scan::ok;
                Frame& parent = stack.back();
                if (!push(parent, {done, 1})) return Scan::refused;
                // Must follow push(), which sets the factor to 1. The parent now sees the group as
                // a single item, so an operator after the ")" repeats all of it.
                parent.n_prev_rules =
                    std::max<uint64_t>(1, static_cast<uint32_t>(symbols_.size()) - before);
                if (*pos != ')') return Scan::engine_reports;
                pos = skip_space(pos + 1, parent.nested);
            }
        }
    }

};

}  // namespace

// why is written only when the result is not OK. The rules go on to check_grammar_rules() only if
// the whole text was read, so a grammar the scan gave up on is never judged from partial rules.
int32_t scan_grammar(const char* grammar, std::string& why) {
    Scanner scanner(grammar);
    switch (scanner.run()) {
        case Scan::refused:
            why = scanner.why();
            return ERR_ARGUMENT;
        case Scan::interrupted:
            why = "interrupted";
            return ERR_INTERRUPTED;
        case Scan::engine_reports:
            return OK;
        case Scan::ok:
            break;
    }
    return check_grammar_rules(scanner.rules(), why);
}

}  // namespace tmb
