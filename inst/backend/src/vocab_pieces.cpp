// Tokenizing a text, and a long text in pieces: cut where the ids of the
// pieces, one after the other, are exactly those of the whole text, so that
// an interrupt is seen between them.
#include "common.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

namespace tmb {

namespace {

// One call of the engine's tokenizer on text.
bool tokenize_once(const Model* m, const std::string& text, bool add_special, bool parse_special,
                   std::vector<llama_token>& out, std::string& why) {
    const int32_t len = static_cast<int32_t>(text.size());
    // Tokenizing runs on this thread only: an assertion of the engine's
    // vocabulary code becomes a failure of this call.
    CatchEngineAborts scope;
    // At most one token per byte, plus the specials add_special puts around.
    out.assign(text.size() + 8, 0);
    int32_t n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                               static_cast<int32_t>(out.size()), add_special, parse_special);
    if (n < 0 && n != INT32_MIN) {
        out.assign(static_cast<size_t>(-static_cast<int64_t>(n)), 0);
        n = llama_tokenize(m->vocab, text.data(), len, out.data(),
                           static_cast<int32_t>(out.size()), add_special, parse_special);
    }
    if (n < 0) {
        why = with_engine_error("the tokenizer failed on this text");
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// Where a long text may be cut: just before a single space between ASCII
// letters or digits X and Y, when
// - the tokenizer never joins X with a space after it. SentencePiece (SPM)
//   merges symbols into any text that is a token, so no token may hold X
//   followed by a space; BPE merges only inside the pieces its
//   pre-tokenizer splits the text into, and the pre-tokenizers allowed
//   below always split there; WordPiece (WPM) splits words at every space.
//   Tokens holding X before a space (as such, escaped as U+2581 or in
//   byte-level form U+0120) rule X out for every type all the same.
// - no special token, found in the raw text before tokenizing, can span
//   the cut or strip the space next to it: one holding X before a space, or
//   ending with X, or starting with Y rules them out (for SPM, whose piece
//   after a cut can leave out the space, any special token holding a space
//   rules cutting out).
// The ids add_special puts around a text (BOS; CLS and SEP for WordPiece)
// are taken from what the engine does with a one-letter text.
struct CutRule {
    bool usable = false;
    bool drop_space = false;
    std::vector<llama_token> prefix;
    std::vector<llama_token> suffix;
    bool bad_before[128] = {};
    bool bad_after[128] = {};

    bool allows(const std::string& t, size_t at) const {
        if (at == 0 || at + 1 >= t.size() || t[at] != ' ') return false;
        const auto x = static_cast<unsigned char>(t[at - 1]);
        const auto y = static_cast<unsigned char>(t[at + 1]);
        return x < 128 && y < 128 && std::isalnum(x) && std::isalnum(y) && !bad_before[x] &&
               !bad_after[y];
    }
};

// BPE pre-tokenizers (the model file's tokenizer.ggml.pre; none means the
// engine's default) that always split just before " Y" after X. Each of
// their split patterns has three properties: no piece it makes holds a
// letter or digit followed by a space; it looks only forward (no
// look-behind, word boundary or start anchor); and X always ends up in a
// piece of its own pattern (a run of letters, digits or other non-spaces),
// which then ends at the space. Patterns in the engine: the GPT-2 pattern
// ('s|'t|...| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)) alone or after
// digit or punctuation patterns; the Llama-3 and Qwen-2 patterns
// ([^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3} or \p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|
// \s*[\r\n]+|\s+(?!\S)|\s+) and their variants; DeepSeek's letter, symbol,
// CJK and digit runs with an optional leading space; the GPT-4o pattern
// (letter runs by case); " ?[^(\s|.,!?...)]+" of BLOOM and its kin.
// Left out, tokenized in one call: byte-level-free BPE over whole lines
// (gemma4, sarvam-moe, granite-embed-multi-311m), the whitespace and
// hybriddna tokenizers, patterns whose letter runs hold spaces
// (exaone-moe), look at word boundaries or match empty texts (tiny_aya,
// cohere2moe, superbpe), custom splitters (kimi-k2, afmoe), and line-first
// or image-token patterns not checked here (laguna, chameleon, youtu).
const char* const kCuttablePre[] = {
    // GPT-2 pattern, alone or after digits/punctuation/three-digit groups
    "default", "gpt-2", "phi-2", "jina-es", "jina-de", "gigachat", "jina-v2-es", "jina-v2-de",
    "a.x-4.0", "mellum", "modern-bert", "exaone4", "jina-v1-en", "jina-v2-code", "roberta-bpe",
    "mpt", "olmo", "jais", "trillion", "granite-docling", "starcoder", "refact", "command-r",
    "smollm", "codeshell", "exaone", "minerva-7b", "mellum2", "falcon",
    // Llama-3 pattern and its variants
    "llama3", "llama-v3", "llama-bpe", "falcon3", "falcon-h1", "pixtral", "midm-2.0", "lfm2",
    "jina-v5-nano", "dbrx", "smaug-bpe", "glm4", "chatglm-bpe", "jais-2", "minicpm5",
    "seed-coder", "bailingmoe", "bailingmoe2", "llada-moe",
    // Qwen-2 pattern (single digits), Qwen-3.5 (letters with marks)
    "qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "megrez", "stablelm2", "hunyuan",
    "solar-open", "grok-2", "qwen35",
    // DeepSeek runs
    "deepseek-llm", "deepseek-coder", "deepseek-v3", "hunyuan-dense", "joyai-llm",
    // GPT-4o pattern
    "tekken", "gpt-4o", "llama4", "kanana2", "talkie", "minimax-m2", "granite-embed-multi-97m",
    // BLOOM's pattern
    "poro-chat", "bloom", "gpt3-finnish", "viking",
};

// A string value of the model file; false when the key is missing.
bool meta_string(const Model* m, const char* key, std::string& value) {
    char buf[128];
    const int32_t n = llama_model_meta_val_str(m->model, key, buf, sizeof buf);
    if (n < 0) return false;
    value.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    return true;
}

bool bpe_splits_before_spaces(const Model* m) {
    std::string model, pre = "default";
    if (!meta_string(m, "tokenizer.ggml.model", model) || model != "gpt2") return false;
    meta_string(m, "tokenizer.ggml.pre", pre);
    return std::any_of(std::begin(kCuttablePre), std::end(kCuttablePre),
                       [&](const char* name) { return pre == name; });
}

// Marks the ASCII characters just before a space (in any of its forms) in
// text as unsafe before a cut.
void mark_before_spaces(const std::string& text, bool* bad_before) {
    static const char* const kSpaces[] = {" ", "\xC4\xA0", "\xE2\x96\x81"};
    for (const char* space : kSpaces) {
        for (size_t at = text.find(space, 1); at != std::string::npos; at = text.find(space, at + 1)) {
            const auto x = static_cast<unsigned char>(text[at - 1]);
            if (x < 128) bad_before[x] = true;
        }
    }
}

// The concatenated token texts of ids.
std::string token_texts(const llama_vocab* v, const std::vector<llama_token>& ids) {
    std::string seen;
    for (llama_token id : ids) {
        const char* p = llama_vocab_get_text(v, id);
        seen += p ? p : "";
    }
    return seen;
}

CutRule cut_rule(const Model* m) {
    CutRule r;
    const llama_vocab* v = m->vocab;
    const auto type = llama_vocab_type(v);
    const bool spm = type == LLAMA_VOCAB_TYPE_SPM;
    if (!spm && type != LLAMA_VOCAB_TYPE_WPM &&
        !(type == LLAMA_VOCAB_TYPE_BPE && bpe_splits_before_spaces(m)))
        return r;
    const int32_t attr_special = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED |
                                 LLAMA_TOKEN_ATTR_UNKNOWN;
    for (int32_t id = 0; id < m->n_vocab; ++id) {
        const char* p = llama_vocab_get_text(v, id);
        if (!p || !*p) continue;
        const std::string t(p);
        mark_before_spaces(t, r.bad_before);
        if (llama_vocab_get_attr(v, id) & attr_special) {
            if (spm && t.find(' ') != std::string::npos) return r;
            const auto first = static_cast<unsigned char>(t.front());
            const auto last = static_cast<unsigned char>(t.back());
            if (first < 128) r.bad_after[first] = true;
            if (last < 128) r.bad_before[last] = true;
        }
    }
    // One letter, with and without the specials around it: these must be
    // the plain ids with some ids before and after them.
    std::vector<llama_token> plain, full;
    std::string why;
    if (!tokenize_once(m, "a", false, false, plain, why) ||
        !tokenize_once(m, "a", true, false, full, why) || plain.empty())
        return r;
    size_t found = 0, at = 0;
    for (size_t k = 0; k + plain.size() <= full.size(); ++k) {
        if (std::equal(plain.begin(), plain.end(), full.begin() + static_cast<std::ptrdiff_t>(k))) {
            ++found;
            at = k;
        }
    }
    if (found != 1) return r;
    r.prefix.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(at));
    r.suffix.assign(full.begin() + static_cast<std::ptrdiff_t>(at + plain.size()), full.end());
    // SPM: the letter alone shows whether the tokenizer puts a space before
    // the text it starts on (its add_space_prefix setting); then the piece
    // after a cut leaves out the space so the engine puts it back.
    if (spm) {
        static const std::string kSpace = "\xE2\x96\x81";  // U+2581, the escaped space
        const std::string seen = token_texts(v, plain);
        if (seen == kSpace + "a") {
            r.drop_space = true;
        } else if (seen != "a") {
            return r;  // spelt with byte tokens: cannot tell
        }
    }
    r.usable = true;
    return r;
}

// Texts up to twice this size are tokenized in one engine call; longer ones
// in pieces of about this size, with a check for an interrupt between them.
constexpr size_t kTokenizePiece = size_t(256) << 10;

}  // namespace

bool tokenize_text(const Model* m, const std::string& text, bool add_special,
                   std::vector<llama_token>& out, std::string& why, bool parse_special) {
    // The engine's tokenizer needs about 80 bytes of memory per byte of text
    // at its peak: a text above this size is refused (with advice to split
    // it) rather than tried.
    if (text.size() > kMaxTokenizeBytes) {
        why = "text is " + std::to_string(text.size()) + " bytes; at most " +
              std::to_string(kMaxTokenizeBytes) +
              " bytes are tokenized at once (the tokenizer needs about 80 bytes of memory per "
              "byte of text): split the text into pieces";
        return false;
    }
    bool known = false;
    const uint64_t avail = mem_available_bytes(known);
    const uint64_t need = static_cast<uint64_t>(text.size()) * 96u;
    if (known && text.size() > (1u << 20) && need > avail) {
        why = "text is " + std::to_string(text.size()) + " bytes; tokenizing it needs about " +
              std::to_string(need >> 20) + " MiB of memory and " + std::to_string(avail >> 20) +
              " MiB are available: split the text into pieces";
        return false;
    }
    // A long text goes in pieces cut where the ids stay exactly those of the
    // whole text (see CutRule), so that an interrupt is seen between them. A
    // tokenizer without such a rule takes the text in one call, which cannot
    // be stopped; so does a text without a place to cut (one piece).
    const CutRule rule = text.size() > 2 * kTokenizePiece ? cut_rule(m) : CutRule();
    if (!rule.usable) return tokenize_once(m, text, add_special, parse_special, out, why);
    out.clear();
    if (add_special) out = rule.prefix;
    std::vector<llama_token> part;
    size_t start = 0;
    while (start < text.size()) {
        if (interrupt_requested()) {
            why = "interrupted";
            return false;
        }
        size_t end = start + kTokenizePiece;
        while (end < text.size() && !rule.allows(text, end)) ++end;
        end = std::min(end, text.size());
        const size_t from = (start > 0 && rule.drop_space) ? start + 1 : start;
        if (!tokenize_once(m, text.substr(from, end - from), false, parse_special, part, why))
            return false;
        out.insert(out.end(), part.begin(), part.end());
        start = end;
    }
    if (add_special) out.insert(out.end(), rule.suffix.begin(), rule.suffix.end());
    return true;
}

}  // namespace tmb
