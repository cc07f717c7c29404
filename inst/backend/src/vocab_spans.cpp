// Tokenizing a prompt made from a chat template and messages: the text of
// special tokens is read as those tokens in the template's own text, and as
// plain text inside the messages, given as byte spans of the prompt. So a
// message (a user's, or a reply the model wrote) can never become control
// tokens, however the template placed it.
//
// The engine's tokenizer first cuts the text at every special token's text
// (longest tokens first, each token at every place it occurs) and then
// tokenizes the pieces of plain text between them one by one. Here the
// same cut is made, except where a special token's text would overlap a
// span; the pieces between are tokenized as plain text. Without spans the
// ids are exactly the engine's for the whole text read with special tokens.
#include "common.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <list>
#include <string_view>

namespace tmb {

namespace {

struct Special {
    std::string text;
    llama_token id;
    int32_t attr;
};

// The tokens the engine cuts a text at, longest first (ties by id).
std::vector<Special> special_tokens(const Model* m) {
    const int32_t kinds =
        LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
    std::vector<Special> out;
    for (llama_token id = 0; id < m->n_vocab; ++id) {
        const int32_t attr = llama_vocab_get_attr(m->vocab, id);
        if (!(attr & kinds)) continue;
        const char* text = llama_vocab_get_text(m->vocab, id);
        if (text && *text) out.push_back({text, id, attr});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Special& a, const Special& b) { return a.text.size() > b.text.size(); });
    return out;
}

// A piece of the text: plain text [from, to), or a special token.
struct Piece {
    size_t from, to;
    llama_token token;  // -1: plain text
};

bool overlaps_span(const std::vector<std::pair<size_t, size_t>>& spans, size_t from, size_t to) {
    for (const auto& s : spans)
        if (from < s.second && to > s.first) return true;
    return false;
}

// The ids add_special puts before and after a text, from the engine's own
// answer for one letter.
bool special_affixes(const Model* m, std::vector<llama_token>& prefix, std::vector<llama_token>& suffix,
                     std::string& why) {
    std::vector<llama_token> plain, full;
    if (!tokenize_text(m, "a", false, plain, why, false) || !tokenize_text(m, "a", true, full, why, false))
        return false;
    for (size_t k = 0; k + plain.size() <= full.size(); ++k) {
        if (std::equal(plain.begin(), plain.end(), full.begin() + static_cast<std::ptrdiff_t>(k))) {
            prefix.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(k));
            suffix.assign(full.begin() + static_cast<std::ptrdiff_t>(k + plain.size()), full.end());
            return true;
        }
    }
    why = "the model's tokenizer adds special tokens in a way that cannot be told apart from the text";
    return false;
}

// The ids of text with special tokens read outside the spans only.
bool tokenize_with_spans(const Model* m, const std::string& text,
                         const std::vector<std::pair<size_t, size_t>>& spans, bool add_special,
                         std::vector<llama_token>& out, std::string& why) {
    std::list<Piece> pieces;
    if (!text.empty()) pieces.push_back({0, text.size(), -1});
    for (const Special& s : special_tokens(m)) {
        if (interrupt_requested()) {
            why = "interrupted";
            return false;
        }
        const size_t n = s.text.size();
        for (auto it = pieces.begin(); it != pieces.end(); ++it) {
            if (it->token >= 0) continue;
            size_t from = it->from;
            const size_t end = it->to;
            size_t search = from;
            while (search + n <= end) {
                const size_t at = std::string_view(text.data(), end).find(s.text, search);
                if (at == std::string::npos || at + n > end) break;
                if (overlaps_span(spans, at, at + n)) {
                    search = at + 1;
                    continue;
                }
                // Plain text before it (trailing spaces dropped when the
                // token strips them on its left), the token, and the rest.
                size_t left_end = at;
                if (s.attr & LLAMA_TOKEN_ATTR_LSTRIP)
                    while (left_end > from && std::isspace(static_cast<unsigned char>(text[left_end - 1])))
                        --left_end;
                if (left_end > from) pieces.insert(it, {from, left_end, -1});
                pieces.insert(it, {at, at + n, s.id});
                from = at + n;
                if (s.attr & LLAMA_TOKEN_ATTR_RSTRIP)
                    while (from < end && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
                search = from;
            }
            if (from == end) {
                it = std::prev(pieces.erase(it));
            } else {
                it->from = from;
            }
        }
    }
    out.clear();
    std::vector<llama_token> prefix, suffix;
    if (add_special && !special_affixes(m, prefix, suffix, why)) return false;
    out = prefix;
    std::vector<llama_token> part;
    for (const Piece& p : pieces) {
        if (p.token >= 0) {
            out.push_back(p.token);
            continue;
        }
        if (!tokenize_text(m, text.substr(p.from, p.to - p.from), false, part, why, false)) return false;
        out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), suffix.begin(), suffix.end());
    return true;
}

}  // namespace

}  // namespace tmb

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_tokenize_spans(void* model, const char* text, const int32_t* spans,
                                            size_t n_spans, bool add_special, int32_t** ids_out,
                                            size_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    if (!ids_out || !count_out) return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    *ids_out = nullptr;
    *count_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!text) return fail(err, ERR_ARGUMENT, "text is NULL");
    if (n_spans > 0 && !spans) return fail(err, ERR_ARGUMENT, "spans is NULL");
    const std::string t(text);
    std::vector<std::pair<size_t, size_t>> kept;
    for (size_t i = 0; i < n_spans; ++i) {
        const int64_t from = spans[2 * i], to = spans[2 * i + 1];
        const int64_t before = kept.empty() ? 0 : static_cast<int64_t>(kept.back().second);
        if (from < before || to < from || to > static_cast<int64_t>(t.size()))
            return fail(err, ERR_ARGUMENT, "span " + std::to_string(i + 1) + " (" + std::to_string(from) +
                                               ", " + std::to_string(to) +
                                               ") is not a byte range of the text after the span before it");
        kept.push_back({static_cast<size_t>(from), static_cast<size_t>(to)});
    }
    InterruptScope interruptible;
    std::vector<llama_token> toks;
    std::string why;
    if (!tokenize_with_spans(m, t, kept, add_special, toks, why))
        return interrupt_requested() ? interrupted(err) : fail(err, ERR_MODEL, why);
    return hand_out_ids(toks, ids_out, count_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
