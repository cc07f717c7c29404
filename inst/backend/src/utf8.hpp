// UTF-8 helpers for assembling generated text.
#pragma once

#include <string>

namespace tmb {

// Drops an incomplete UTF-8 sequence at the very end of s (generation that
// stopped in the middle of a character). Complete characters, ASCII and
// bytes that are not UTF-8 at all are left alone.
inline void trim_partial_utf8(std::string& s) {
    const size_t n = s.size();
    size_t i = n;
    int back = 0;
    while (i > 0 && back < 4) {
        const unsigned char c = static_cast<unsigned char>(s[i - 1]);
        if ((c & 0xC0) != 0x80) break;  // not a continuation byte
        --i;
        ++back;
    }
    if (i == 0) return;
    const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    size_t need;
    if (lead < 0x80) return;
    else if ((lead & 0xE0) == 0xC0) need = 2;
    else if ((lead & 0xF0) == 0xE0) need = 3;
    else if ((lead & 0xF8) == 0xF0) need = 4;
    else return;  // not a lead byte
    const size_t have = n - (i - 1);
    if (have < need) s.resize(i - 1);
}

// Moves the characters at the front of `bytes` into `text` as valid UTF-8:
// complete, well-formed characters are copied; a byte that cannot start a
// character, or a sequence broken off by an unexpected byte, becomes one
// U+FFFD; NUL bytes are left out (an R string cannot hold them). An
// incomplete but so far well-formed character at the very end stays in
// `bytes`, waiting for the next token's bytes. Returns the number of bytes
// appended to `text`.
inline size_t append_valid_utf8(std::string& bytes, std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const size_t before = text.size();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c != 0) text.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must be in
        // (which rules out overlong forms, surrogates and values past
        // U+10FFFF); the other continuation bytes are 0x80..0xBF.
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 2;
        else if (c == 0xE0) { need = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 3;
        else if (c == 0xED) { need = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 3;
        else if (c == 0xF0) { need = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 4;
        else if (c == 0xF4) { need = 4; hi = 0x8F; }
        if (need == 0) {  // a stray continuation byte or an impossible lead byte
            text.append(kReplacement);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < need && i + k < n; ++k) {
            const unsigned char b = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char first = k == 1 ? lo : 0x80, last = k == 1 ? hi : 0xBF;
            if (b < first || b > last) break;
        }
        if (k == need) {
            text.append(bytes, i, need);
            i += need;
        } else if (i + k == n) {
            break;  // well-formed so far: the rest comes with the next token
        } else {
            text.append(kReplacement);
            i += k;
        }
    }
    bytes.erase(0, i);
    return text.size() - before;
}

// Makes a whole text valid UTF-8 the same way: each broken sequence becomes
// one U+FFFD, NUL bytes are dropped, and a character cut off at the end
// becomes U+FFFD too. Valid text is left as it is.
inline void make_valid_utf8(std::string& s) {
    std::string text;
    append_valid_utf8(s, text);
    if (!s.empty()) text.append("\xEF\xBF\xBD");
    s.swap(text);
}

}  // namespace tmb
