#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrand {
namespace {

// The shortest-form encoding of a code point.
std::string encode(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// An independent reading to compare with: the text must split into encodings of
// Unicode scalar values, each byte for byte the shortest form of the code point
// its bits carry (which rules out overlong forms and stray continuation bytes).
bool reference_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (len == 0 || s.size() - i < len) return false;
        std::uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || encode(cp) != s.substr(i, len)) return false;
        i += len;
    }
    return true;
}

TEST(Utf8, WellFormedTable) {
    struct Case { const char* name; std::string text; bool valid; };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "nostr+walletconnect://abc", true},
        {"nul is a character", std::string("a\0b", 3), true},
        {"two bytes", "caf\xc3\xa9", true},
        {"smallest two", "\xc2\x80", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"smallest three", "\xe0\xa0\x80", true},
        {"before surrogates", "\xed\x9f\xbf", true},
        {"after surrogates", "\xee\x80\x80", true},
        {"largest three", "\xef\xbf\xbf", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"smallest four", "\xf0\x90\x80\x80", true},
        {"largest", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation", "\x80", false},
        {"truncated two", "caf\xc3", false},
        {"truncated three", "\xe2\x82", false},
        {"truncated four", "\xf0\x9f\x98", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong C1", "\xc1\xbf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"overlong three, largest", "\xe0\x9f\xbf", false},
        {"overlong four", "\xf0\x8f\xbf\xbf", false},
        {"first surrogate", "\xed\xa0\x80", false},
        {"last surrogate", "\xed\xbf\xbf", false},
        {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead", "\xf5\x80\x80\x80", false},
        {"five-byte form", "\xf8\x88\x80\x80\x80", false},
        {"latin-1", "\xe9t\xe9", false},
        {"ff byte", "\xff", false},
        {"ascii where a continuation belongs", "\xe2\x82x", false},
        {"valid then invalid", "\xe2\x82\xac\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(reference_valid(c.text), c.valid);
        // The lossy reading leaves exactly the valid texts unchanged.
        EXPECT_EQ(utf8_lossy(c.text) == c.text, c.valid);
    }
}

// Every text of up to three bytes that starts with a non-ASCII byte (and every
// single byte), and every four-byte text whose bytes come from
// the boundaries of the ranges that matter: the same verdict as the reference, and
// the lossy reading agrees.
TEST(Utf8, AgreesWithAnIndependentReading) {
    std::string s;
    for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            for (int c = -1; c < 256; ++c) {
                if (b < 0 && c >= 0) continue;
                if (a < 0x80 && b >= 0) break;  // an ASCII lead adds nothing to what follows
                s.clear();
                s += static_cast<char>(a);
                if (b >= 0) s += static_cast<char>(b);
                if (c >= 0) s += static_cast<char>(c);
                const bool want = reference_valid(s);
                ASSERT_EQ(is_valid_utf8(s), want) << std::hex << a << ' ' << b << ' ' << c;
                if ((a & 0x0F) == 0 || a >= 0xE0) ASSERT_EQ(utf8_lossy(s) == s, want);
            }
        }
    }
    const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0xF0; lead <= 0xF7; ++lead) {
        for (auto b : edges) {
            for (auto c : edges) {
                for (auto d : edges) {
                    const char text[] = {static_cast<char>(lead), static_cast<char>(b),
                                         static_cast<char>(c), static_cast<char>(d)};
                    const std::string_view v(text, 4);
                    ASSERT_EQ(is_valid_utf8(v), reference_valid(v)) << std::hex << lead << ' ' << +b;
                    ASSERT_EQ(utf8_lossy(v) == v, reference_valid(v));
                }
            }
        }
    }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(utf8_lossy("\xe2\x82z"), "\xef\xbf\xbdz");  // one U+FFFD for the two bytes
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrand
