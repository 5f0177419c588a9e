#include "common/utf8.hpp"

#include <cstddef>

namespace ostrand {

namespace {

// The sequence that starts at s[i] (s[i] >= 0x80): how many bytes it spans and
// whether it is well-formed. An ill-formed one spans its maximal invalid subpart
// (at least the lead byte), the unit that utf8_lossy replaces with one U+FFFD.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t need;                    // continuation bytes
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the first of them
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }  // overlong below U+0800
    else if (c == 0xED) { need = 2; hi = 0x9F; }  // surrogates
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }  // overlong below U+10000
    else if (c == 0xF4) { need = 3; hi = 0x8F; }  // above U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return {1, false};  // 0x80..0xC1, 0xF5..0xFF never start a sequence
    std::size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        const unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return {k, k == need + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto seq = sequence_at(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        const auto seq = sequence_at(s, i);
        if (seq.valid) out.append(s.substr(i, seq.length));
        else out += replacement;
        i += seq.length;
    }
    return out;
}

}  // namespace ostrand
