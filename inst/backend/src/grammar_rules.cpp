// The checks on a grammar's rules once grammar_scan.cpp has read them:
// left recursion (also through rules that match nothing only indirectly,
// which the engine's own check misses and then loops on), the depth and
// the steps of the engine's left-recursion check, and how many ways the
// text can go on from one position; see grammar_scan.hpp.
#include "grammar_scan.hpp"

#include "common.hpp"
#include "gguf_check.hpp"

#include <algorithm>
#include <vector>

namespace tmb {

namespace {

int32_t interrupted_scan(std::string& why) {
    why = "interrupted";
    return ERR_INTERRUPTED;
}

}  // namespace

int32_t check_grammar_rules(const GrammarRules& g, std::string& why) {
    const std::vector<GrammarRule>& rules_ = g.rules;
    const std::vector<std::string>& names_ = g.names;
    uint64_t steps_ = 0;
    auto poll = [&steps_]() { return (++steps_ & 0xffff) != 0 || !interrupt_requested(); };
    auto refuse = [&why](std::string message) {
        why = std::move(message);
        return ERR_ARGUMENT;
    };
    const size_t n = rules_.size();
    // Undefined rules and a missing root: the engine reports them.
    if (n == 0 || !g.has_root) return OK;
    for (const GrammarRule& r : rules_) {
        if (!r.defined) return OK;
        for (const GrammarAlt& a : r.alts)
            for (const GrammarSym& s : a)
                if (s.rule != kGrammarTerminal && (s.rule >= n || !rules_[s.rule].defined)) return OK;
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
            for (const GrammarSym& s : rules_[r].alts[a]) terminal = terminal || s.rule == kGrammarTerminal;
            if (terminal) {
                pending[r][a] = UINT32_MAX;
                continue;
            }
            pending[r][a] = static_cast<uint32_t>(rules_[r].alts[a].size());
            for (const GrammarSym& s : rules_[r].alts[a]) used_in[s.rule].push_back({r, a});
            if (pending[r][a] == 0 && !nullable[r]) {
                nullable[r] = 1;
                work.push_back(r);
            }
        }
    }
    while (!work.empty()) {
        if (!poll()) return interrupted_scan(why);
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
        for (const GrammarAlt& a : rules_[r].alts)
            for (const GrammarSym& s : a) {
                if (s.rule == kGrammarTerminal) break;
                out[r]++;
                parents[s.rule].push_back(r);
                if (!nullable[s.rule]) break;
            }
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t r = 0; r < n; ++r)
        if (out[r] == 0) order.push_back(r);
    for (size_t i = 0; i < order.size(); ++i) {
        if (!poll()) return interrupted_scan(why);
        for (uint32_t p : parents[order[i]])
            if (--out[p] == 0) order.push_back(p);
    }
    if (order.size() < n) {
        // A rule left over reaches a cycle; n steps along rules left over
        // end on it.
        uint32_t r = 0;
        while (out[r] == 0) r++;
        for (size_t step = 0; step < n; ++step) {
            for (const GrammarAlt& a : rules_[r].alts) {
                bool moved = false;
                for (const GrammarSym& s : a) {
                    if (s.rule == kGrammarTerminal) break;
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
        for (const GrammarAlt& a : rules_[r].alts) direct_empty[r] = direct_empty[r] || a.empty();
    uint64_t widest = 0, emptiest = 0, deepest = 0;
    uint32_t widest_rule = 0, emptiest_rule = 0, deepest_rule = 0;
    for (uint32_t r : order) {
        if (!poll()) return interrupted_scan(why);
        uint64_t rule_reach = 0, rule_empty = 0, rule_depth = 0, rule_steps = 1;
        for (const GrammarAlt& a : rules_[r].alts) {
            uint64_t t = 0, e = 1;
            for (size_t i = a.size(); i-- > 0;) {
                const GrammarSym& s = a[i];
                if (s.rule == kGrammarTerminal) {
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
            for (const GrammarSym& s : a) {
                if (s.rule == kGrammarTerminal) break;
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
            for (const GrammarAlt& a : rules_[c].alts)
                for (const GrammarSym& s : a) {
                    if (s.rule == kGrammarTerminal) break;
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
    return OK;
}


}  // namespace tmb
