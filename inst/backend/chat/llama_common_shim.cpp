// What the compiled parts of llama.cpp's common library take from the rest
// of it (common.cpp, log.cpp), which the backend does not compile: the
// string and token helpers behave as there; the log goes to the engine's
// log callback (the backend's, which filters by verbosity and keeps the last
// error line for failure messages) instead of log.cpp's printing thread.
#include "common.h"
#include "log.h"

#include "llama.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
    std::ostringstream result;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) result << separator;
        result << values[i];
    }
    return result.str();
}

// Empty parts are kept, so n delimiters give n + 1 parts: "a,,b" split at "," gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> string_split(const std::string& str, const std::string& delimiter) {
    std::vector<std::string> parts;
    size_t start = 0;
    size_t end = str.find(delimiter);
    while (end != std::string::npos) {
        parts.push_back(str.substr(start, end - start));
        start = end + delimiter.length();
        end = str.find(delimiter, start);
    }
    parts.push_back(str.substr(start));
    return parts;
}

std::string string_repeat(const std::string& str, size_t n) {
    std::string result;
    result.reserve(str.length() * n);
    for (size_t i = 0; i < n; ++i) result += str;
    return result;
}

void string_replace_all(std::string& s, const std::string& search, const std::string& replace) {
    // An empty search text matches at every position without moving last_pos forward, so the loop
    // below would never end.
    if (search.empty()) return;
    std::string builder;
    builder.reserve(s.length());
    size_t pos = 0;
    size_t last_pos = 0;
    while ((pos = s.find(search, last_pos)) != std::string::npos) {
        builder.append(s, last_pos, pos - last_pos);
        builder.append(replace);
        // The search resumes in the source text after the match, so inserted text is never
        // searched again: replacing "a" by "aa" in "aa" gives "aaaa" and stops.
        last_pos = pos + search.length();
    }
    builder.append(s, last_pos, std::string::npos);
    s = std::move(builder);
}

std::vector<llama_token> common_tokenize(const struct llama_vocab* vocab, const std::string& text,
                                         bool add_special, bool parse_special) {
    // First guess: one token per byte, plus two for special tokens when add_special is set, so 5
    // bytes get 7 slots.
    int n_tokens = static_cast<int>(text.length()) + 2 * add_special;
    std::vector<llama_token> result(n_tokens);
    n_tokens = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.length()), result.data(),
                              static_cast<int32_t>(result.size()), add_special, parse_special);
    // This must come before the negation below, since the negated minimum does not fit in an int.
    if (n_tokens == std::numeric_limits<int32_t>::min())
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    // A negative result is the needed count, negated: -12 means the buffer must hold 12 tokens for
    // the second call.
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        n_tokens = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.length()), result.data(),
                                  static_cast<int32_t>(result.size()), add_special, parse_special);
        if (n_tokens < 0) throw std::runtime_error("Tokenization failed");
    }
    result.resize(n_tokens);
    return result;
}

std::string common_token_to_piece(const struct llama_vocab* vocab, llama_token token, bool special) {
    std::string piece;
    // An empty string's capacity is typically its built-in buffer, so short pieces need no
    // allocation.
    piece.resize(piece.capacity());
    int n = llama_token_to_piece(vocab, token, &piece[0], static_cast<int32_t>(piece.size()), 0, special);
    if (n < 0) {
        piece.resize(-n);
        n = llama_token_to_piece(vocab, token, &piece[0], static_cast<int32_t>(piece.size()), 0, special);
        // A second failure gives an empty piece, not an exception.
        if (n < 0) n = 0;
    }
    piece.resize(n);
    return piece;
}

// Warnings and errors only: the chat library's debug lines format large
// dumps (its generated parsers) that nobody reads here.
int common_log_get_verbosity_thold() { return LOG_LEVEL_WARN; }

// Null is enough here because common_log_add ignores its log argument.
struct common_log* common_log_main() { return nullptr; }

void common_log_add(struct common_log*, enum ggml_log_level level, const char* fmt, ...) {
    char small[512];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    std::string text;
    // n leaves out the terminator: 511 characters fit in the buffer, while 512 were cut short and
    // are formatted again. If n is negative, text stays empty and is still passed on.
    if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        // The extra byte takes the terminator that vsnprintf writes, and the last resize drops it.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    ggml_log_callback callback = nullptr;
    void* data = nullptr;
    llama_log_get(&callback, &data);
    if (callback != nullptr) {
        // The text lives only until this function returns, so a callback that keeps it must copy
        // it.
        callback(level, text.c_str(), data);
    } else {
        std::fputs(text.c_str(), stderr);
    }
}
