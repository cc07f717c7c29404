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

}  // namespace tmb
