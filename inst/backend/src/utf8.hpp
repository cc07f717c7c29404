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

// Makes s valid UTF-8 that an R string can hold: each byte that does not
// start a well-formed character (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, a sequence cut short)
// becomes U+FFFD, and NUL bytes are dropped. Valid text is left as it is.
inline void make_valid_utf8(std::string& s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    bool changed = false;
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        const unsigned char c = byte(i);
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c == 0) {
            len = 0;
        } else if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char b = byte(i + k);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            if (changed) out.append(s, i, len);
            i += len;
            continue;
        }
        if (!changed) {
            out.assign(s, 0, i);
            changed = true;
        }
        if (c != 0) out += kReplacement;
        ++i;
    }
    if (changed) s.swap(out);
}

}  // namespace tmb
