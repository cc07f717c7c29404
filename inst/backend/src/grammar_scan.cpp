// Bounds on grammars and JSON texts before the engine parses them; see
// grammar_scan.hpp. The GBNF scanner reads the text with the rules of the
// engine's parser (llama-grammar.cpp: parse_space, parse_name, parse_char,
// parse_sequence, parse_alternates) and builds the same rules, with a run
// of terminal elements kept as one symbol and repetitions counted before
// they are written out.
#include "grammar_scan.hpp"

#include "common.hpp"
#include "gguf_check.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace tmb {

namespace {

constexpr uint32_t kNoRule = UINT32_MAX;

// One symbol of an alternative: a reference to a rule (n = 1), or a run of
// n terminal elements (a literal's characters, a character class, a token,
// any character).
struct Sym {
    uint32_t rule;
    uint64_t n;
};
using Alt = std::vector<Sym>;

struct Rule {
    std::vector<Alt> alts;
    bool defined = false;
};

// A rule being read: the rule itself (depth 0) or a group inside it.
struct Frame {
    uint32_t rule;
    std::string name;  // generated rules are named after the enclosing rule
    bool nested;
    uint32_t symbols_before;  // symbols known when the group opened
    std::vector<Alt> alts;
    Alt cur;
    size_t last_sym_start = 0;
    uint64_t n_prev_rules = 1;
};

bool is_digit(char c) { return '0' <= c && c <= '9'; }
bool is_word(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit(c); }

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
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string repetition_text(uint64_t min, uint64_t max, bool has_comma) {
    std::string s = "{" + std::to_string(min);
    if (has_comma) s += "," + (max == UINT64_MAX ? std::string() : std::to_string(max));
    return s + "}";
}

enum class Scan { ok, refused, engine_reports, interrupted };

class Scanner {
  public:
    explicit Scanner(const char* src) : src_(src) {}

    Scan run() {
        const char* pos = skip_space(src_, true);
        while (*pos) {
            if (!poll()) return Scan::interrupted;
            const char* name_end = skip_word(pos);
            if (name_end == pos) return Scan::engine_reports;
            const std::string name(pos, name_end);
            const uint32_t id = symbol(name);
            pos = skip_space(name_end, false);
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
        return analyse();
    }

    const std::string& why() const { return why_; }

  private:
    const char* src_;
    std::unordered_map<std::string, uint32_t> symbols_;
    std::vector<std::string> names_;  // by symbol id
    std::vector<Rule> rules_;         // by symbol id
    uint64_t elements_ = 0;
    uint64_t steps_ = 0;
    std::string why_;

    bool poll() { return (++steps_ & 0xffff) != 0 || !interrupt_requested(); }

    Scan refuse(std::string why) {
        why_ = std::move(why);
        return Scan::refused;
    }

    std::string line_of(const char* pos) const {
        return "line " + std::to_string(1 + std::count(src_, pos, '\n'));
    }

    uint32_t symbol(const std::string& name) {
        const auto it = symbols_.emplace(name, static_cast<uint32_t>(symbols_.size()));
        if (it.second) names_.push_back(name);
        return it.first->second;
    }

    // A rule the parser makes for a group or a repetition, numbered as the
    // engine numbers it.
    uint32_t generated(const std::string& base) {
        const uint32_t id = static_cast<uint32_t>(symbols_.size());
        const std::string name = base + '_' + std::to_string(id);
        symbols_[name] = id;
        if (names_.size() <= id) names_.resize(id + 1);
        names_[id] = name;
        return id;
    }

    bool grow(uint64_t n) {
        elements_ = sat_add(elements_, n);
        if (elements_ <= kGrammarMaxElements) return true;
        why_ = "the grammar is too large: written out, its repetitions make more than " +
               std::to_string(kGrammarMaxElements) +
               " elements, the most that is supported (a long text repeated many times, or "
               "repetitions inside repetitions); bound it with fewer or smaller repetitions";
        return false;
    }

    bool set_rule(uint32_t id, std::vector<Alt> alts) {
        if (rules_.size() <= id) rules_.resize(id + 1);
        uint64_t n = alts.size();  // their ALT and END elements
        rules_[id].alts = std::move(alts);
        rules_[id].defined = true;
        return grow(n);
    }

    bool push(Frame& f, Sym s) {
        f.last_sym_start = f.cur.size();
        f.n_prev_rules = 1;
        if (s.n > 0) f.cur.push_back(s);
        return grow(s.n);
    }

    // S{min,max} applied to the symbols from last_sym_start on, as the
    // engine's handle_repetitions() rewrites them.
    Scan repeat(Frame& f, uint64_t min, uint64_t max) {
        const bool no_max = max == UINT64_MAX;
        if (f.last_sym_start == f.cur.size()) return Scan::engine_reports;
        const Alt prev(f.cur.begin() + static_cast<std::ptrdiff_t>(f.last_sym_start), f.cur.end());
        uint64_t k = 0;
        for (const Sym& s : prev) k += s.n;
        const uint64_t total = (!no_max && max > 0) ? max : (min > 0 ? min : 1);
        if (sat_mul(f.n_prev_rules, total) >= kGrammarMaxRepetition) return Scan::engine_reports;
        const uint64_t n_opt = no_max ? 1 : max - min;
        const uint64_t copies = min > 0 ? sat_mul(min - 1, k) : 0;
        if (!grow(sat_add(sat_add(copies, sat_mul(n_opt, sat_add(k, 3))), 1))) return Scan::refused;
        if (min == 0) {
            f.cur.resize(f.last_sym_start);
        } else {
            for (uint64_t i = 1; i < min; ++i) f.cur.insert(f.cur.end(), prev.begin(), prev.end());
        }
        uint32_t last = 0;
        for (uint64_t i = 0; i < n_opt; ++i) {
            const uint32_t id = generated(f.name);
            Alt rec = prev;
            if (i > 0 || no_max) rec.push_back({no_max ? id : last, 1});
            std::vector<Alt> alts;
            alts.push_back(std::move(rec));
            alts.emplace_back();
            if (rules_.size() <= id) rules_.resize(id + 1);
            rules_[id].alts = std::move(alts);
            rules_[id].defined = true;
            last = id;
        }
        if (n_opt > 0) f.cur.push_back({last, 1});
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
                    if (c == '[' && pos[0] == '-' && pos[1] != ']') {
                        if (!pos[1]) return Scan::engine_reports;
                        pos = skip_char(pos + 1);
                        if (!pos) return Scan::engine_reports;
                        n++;
                    }
                }
                pos = skip_space(pos + 1, f.nested);
                if (!push(f, {kNoRule, n})) return Scan::refused;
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
                if (!push(f, {kNoRule, 1})) return Scan::refused;
            } else if (is_word(c)) {
                const char* name_end = skip_word(pos);
                const uint32_t ref = symbol(std::string(pos, name_end));
                pos = skip_space(name_end, f.nested);
                if (!push(f, {ref, 1})) return Scan::refused;
            } else if (c == '(') {
                pos = skip_space(pos + 1, true);
                if (stack.size() > kGrammarMaxNesting)
                    return refuse("the grammar is nested too deeply: more than " +
                                  std::to_string(kGrammarMaxNesting) +
                                  " groups inside one another (at " + line_of(pos) + ")");
                const uint32_t before = static_cast<uint32_t>(symbols_.size());
                const uint32_t sub = generated(f.name);
                const std::string base = f.name;
                stack.push_back(Frame{sub, base, true, before, {}, {}, 0, 1});
            } else if (c == '.') {
                pos = skip_space(pos + 1, f.nested);
                if (!push(f, {kNoRule, 1})) return Scan::refused;
            } else if (c == '*' || c == '+' || c == '?') {
                pos = skip_space(pos + 1, f.nested);
                const Scan s = repeat(f, c == '+' ? 1 : 0, c == '?' ? 1 : UINT64_MAX);
                if (s != Scan::ok) return s;
            } else if (c == '{') {
                const char* at = pos;
                pos = skip_space(pos + 1, f.nested);
                if (!is_digit(*pos)) return Scan::engine_reports;
                const char* end = skip_digits(pos);
                uint64_t min = 0, max = UINT64_MAX;
                if (!read_count(pos, end, min)) return Scan::engine_reports;
                pos = skip_space(end, f.nested);
                bool comma = false;
                if (*pos == '}') {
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
                const Scan s = repeat(f, min, max);
                if (s != Scan::ok) return s;
            } else if (c == '|') {
                f.alts.push_back(std::move(f.cur));
                f.cur.clear();
                f.last_sym_start = 0;
                f.n_prev_rules = 1;
                pos = skip_space(pos + 1, true);
            } else {
                // The end of the rule or group.
                f.alts.push_back(std::move(f.cur));
                const uint32_t done = f.rule;
                const bool nested = f.nested;
                const uint32_t before = f.symbols_before;
                std::vector<Alt> alts = std::move(f.alts);
                stack.pop_back();
                if (!set_rule(done, std::move(alts))) return Scan::refused;
                if (!nested) return Scan::ok;
                Frame& parent = stack.back();
                if (!push(parent, {done, 1})) return Scan::refused;
                parent.n_prev_rules =
                    std::max<uint64_t>(1, static_cast<uint32_t>(symbols_.size()) - before);
                if (*pos != ')') return Scan::engine_reports;
                pos = skip_space(pos + 1, parent.nested);
            }
        }
    }

    // Once the whole text is read: left recursion, the depth and work of
    // the engine's left-recursion check, and the alternatives open at once.
    Scan analyse();
};

Scan Scanner::analyse() {
    const size_t n = rules_.size();
    // Undefined rules and a missing root: the engine reports them.
    if (n == 0 || symbols_.find("root") == symbols_.end()) return Scan::engine_reports;
    for (const Rule& r : rules_) {
        if (!r.defined) return Scan::engine_reports;
        for (const Alt& a : r.alts)
            for (const Sym& s : a)
                if (s.rule != kNoRule && (s.rule >= n || !rules_[s.rule].defined)) return Scan::engine_reports;
    }

    // Rules that can match the empty text, found from the alternatives
    // without terminals (each alternative counts its references not yet
    // known to match nothing).
    std::vector<char> nullable(n, 0);
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> used_in(n);  // rule -> (rule, alternative)
    std::vector<std::vector<uint32_t>> pending(n);
    std::vector<uint32_t> work;
    for (uint32_t r = 0; r < n; ++r) {
        pending[r].assign(rules_[r].alts.size(), 0);
        for (uint32_t a = 0; a < rules_[r].alts.size(); ++a) {
            bool terminal = false;
            for (const Sym& s : rules_[r].alts[a]) terminal = terminal || s.rule == kNoRule;
            if (terminal) {
                pending[r][a] = UINT32_MAX;
                continue;
            }
            pending[r][a] = static_cast<uint32_t>(rules_[r].alts[a].size());
            for (const Sym& s : rules_[r].alts[a]) used_in[s.rule].push_back({r, a});
            if (pending[r][a] == 0 && !nullable[r]) {
                nullable[r] = 1;
                work.push_back(r);
            }
        }
    }
    while (!work.empty()) {
        if (!poll()) return Scan::interrupted;
        const uint32_t c = work.back();
        work.pop_back();
        for (const auto& use : used_in[c]) {
            if (--pending[use.first][use.second] == 0 && !nullable[use.first]) {
                nullable[use.first] = 1;
                work.push_back(use.first);
            }
        }
    }
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>>().swap(used_in);

    // The rules each rule can begin with (references after a prefix that
    // can match nothing): a cycle among them is left recursion, which the
    // engine refuses or, through rules that match nothing only indirectly,
    // loops on. Ordered children first.
    std::vector<uint32_t> out(n, 0);
    std::vector<std::vector<uint32_t>> parents(n);
    for (uint32_t r = 0; r < n; ++r)
        for (const Alt& a : rules_[r].alts)
            for (const Sym& s : a) {
                if (s.rule == kNoRule) break;
                out[r]++;
                parents[s.rule].push_back(r);
                if (!nullable[s.rule]) break;
            }
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t r = 0; r < n; ++r)
        if (out[r] == 0) order.push_back(r);
    for (size_t i = 0; i < order.size(); ++i) {
        if (!poll()) return Scan::interrupted;
        for (uint32_t p : parents[order[i]])
            if (--out[p] == 0) order.push_back(p);
    }
    if (order.size() < n) {
        // A rule left over reaches a cycle; n steps along rules left over
        // end on it.
        uint32_t r = 0;
        while (out[r] == 0) r++;
        for (size_t step = 0; step < n; ++step) {
            for (const Alt& a : rules_[r].alts) {
                bool moved = false;
                for (const Sym& s : a) {
                    if (s.rule == kNoRule) break;
                    if (out[s.rule] != 0) {
                        r = s.rule;
                        moved = true;
                        break;
                    }
                    if (!nullable[s.rule]) break;
                }
                if (moved) break;
            }
        }
        return refuse("the grammar does not parse: left recursion: rule '" + names_[r] +
                      "' can begin with itself");
    }

    // In that order: the stacks the engine makes on reaching each position
    // (ways to reach a terminal, and ways to match nothing and go on),
    // and the depth and steps of its left-recursion check, which follows a
    // reference only past rules with an empty alternative.
    std::vector<uint64_t> reach(n, 0), empty(n, 0), depth(n, 0), steps(n, 0);
    std::vector<char> direct_empty(n, 0);
    for (uint32_t r = 0; r < n; ++r)
        for (const Alt& a : rules_[r].alts) direct_empty[r] = direct_empty[r] || a.empty();
    uint64_t widest = 0, emptiest = 0, deepest = 0;
    uint32_t widest_rule = 0, emptiest_rule = 0, deepest_rule = 0;
    for (uint32_t r : order) {
        if (!poll()) return Scan::interrupted;
        uint64_t rule_reach = 0, rule_empty = 0, rule_depth = 0, rule_steps = 1;
        for (const Alt& a : rules_[r].alts) {
            uint64_t t = 0, e = 1;
            for (size_t i = a.size(); i-- > 0;) {
                const Sym& s = a[i];
                if (s.rule == kNoRule) {
                    t = 1;
                    e = 0;
                } else {
                    t = sat_add(reach[s.rule], sat_mul(empty[s.rule], t));
                    e = sat_mul(empty[s.rule], e);
                }
                if (t > widest) {
                    widest = t;
                    widest_rule = r;
                }
                if (e > emptiest) {
                    emptiest = e;
                    emptiest_rule = r;
                }
            }
            rule_reach = sat_add(rule_reach, t);
            rule_empty = sat_add(rule_empty, e);
            for (const Sym& s : a) {
                if (s.rule == kNoRule) break;
                rule_depth = std::max(rule_depth, depth[s.rule]);
                rule_steps = sat_add(rule_steps, steps[s.rule]);
                if (!direct_empty[s.rule]) break;
            }
        }
        reach[r] = rule_reach;
        empty[r] = rule_empty;
        depth[r] = rule_depth + 1;
        steps[r] = rule_steps;
        if (rule_reach > widest) {
            widest = rule_reach;
            widest_rule = r;
        }
        if (rule_empty > emptiest) {
            emptiest = rule_empty;
            emptiest_rule = r;
        }
        if (depth[r] > deepest) {
            deepest = depth[r];
            deepest_rule = r;
        }
    }
    // The engine's check starts from each rule that no earlier start
    // reached, in the order of their numbers.
    uint64_t total_steps = 0;
    std::vector<char> seen(n, 0);
    for (uint32_t r = 0; r < n; ++r) {
        if (seen[r]) continue;
        total_steps = sat_add(total_steps, steps[r]);
        work.assign(1, r);
        seen[r] = 1;
        while (!work.empty()) {
            const uint32_t c = work.back();
            work.pop_back();
            for (const Alt& a : rules_[c].alts)
                for (const Sym& s : a) {
                    if (s.rule == kNoRule) break;
                    if (!seen[s.rule]) {
                        seen[s.rule] = 1;
                        work.push_back(s.rule);
                    }
                    if (!direct_empty[s.rule]) break;
                }
        }
    }
    if (deepest > kGrammarMaxChain)
        return refuse("the grammar is nested too deeply: rule '" + names_[deepest_rule] +
                      "' begins a chain of " + std::to_string(deepest) +
                      " rules, each starting with the next; at most " +
                      std::to_string(kGrammarMaxChain) + " are supported");
    if (widest > kGrammarMaxAlternatives)
        return refuse("the grammar is too large: in rule '" + names_[widest_rule] + "' the text can go on in " +
                      (widest == UINT64_MAX ? std::string("too many") : std::to_string(widest)) +
                      " ways at once; at most " + std::to_string(kGrammarMaxAlternatives) +
                      " are supported (a JSON schema's enum counts one per value)");
    if (emptiest > kGrammarMaxEmptyWays)
        return refuse("the grammar is too large: in rule '" + names_[emptiest_rule] +
                      "' optional parts can be skipped in " +
                      (emptiest == UINT64_MAX ? std::string("too many") : std::to_string(emptiest)) +
                      " ways at once; at most " + std::to_string(kGrammarMaxEmptyWays) + " are supported");
    if (total_steps > kGrammarMaxCheckSteps)
        return refuse("the grammar is too large: checking it for left recursion takes more than " +
                      std::to_string(kGrammarMaxCheckSteps) +
                      " steps (optional parts repeated inside repetitions)");
    return Scan::ok;
}

}  // namespace

int32_t scan_grammar(const char* grammar, std::string& why) {
    Scanner scanner(grammar);
    switch (scanner.run()) {
        case Scan::refused:
            why = scanner.why();
            return ERR_ARGUMENT;
        case Scan::interrupted:
            why = "interrupted";
            return ERR_INTERRUPTED;
        default:
            return OK;
    }
}

bool scan_json_nesting(const char* text, std::string& why) {
    size_t depth = 0;
    bool in_string = false;
    for (const char* p = text; *p; ++p) {
        if (in_string) {
            if (*p == '\\' && p[1]) {
                ++p;
            } else if (*p == '"') {
                in_string = false;
            }
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '[' || *p == '{') {
            if (++depth > kJsonMaxNesting) {
                why = "the JSON text is nested too deeply: more than " + std::to_string(kJsonMaxNesting) +
                      " arrays and objects inside one another";
                return false;
            }
        } else if ((*p == ']' || *p == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool scan_pattern_nesting(const std::string& pattern, std::string& why) {
    size_t depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(') {
            if (++depth > kJsonMaxNesting) {
                why = "the pattern \"" + pattern.substr(0, 40) + (pattern.size() > 40 ? "..." : "") +
                      "\" is nested too deeply: more than " + std::to_string(kJsonMaxNesting) +
                      " groups inside one another";
                return false;
            }
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace tmb
