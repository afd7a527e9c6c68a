// The machine's character set and the one UTF-8 decoder and encoder.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/charset.hpp"

TEST(Charset, DecoderTakesWellFormedUtf8AloneAndSaysHowLongEachCharacterIs) {
    struct Case {
        const char* bytes;
        std::optional<std::uint32_t> cp;  // nothing: no character starts there
        std::size_t length;
    } cases[] = {
        {"A", 0x41, 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\xA5", 0xA5, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE2\x80\xBE", 0x203E, 3},
        {"\xEF\xBD\xB1", 0xFF71, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC0\xAF", std::nullopt, 0},          // an overlong '/'
        {"\xC1\xBF", std::nullopt, 0},          // an overlong DEL
        {"\xE0\x82\xA5", std::nullopt, 0},      // an overlong yen sign
        {"\xF0\x8F\xBF\xBF", std::nullopt, 0},  // an overlong U+FFFF
        {"\xED\xA0\x80", std::nullopt, 0},      // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
        {"\xF8\x88\x80\x80", std::nullopt, 0},  // a five-byte lead
        {"\x80", std::nullopt, 0},              // a continuation byte first
        {"\xE2\x80", std::nullopt, 0},          // cut short by the end
        {"\xE2\x41\xBE", std::nullopt, 0},      // cut short by an ASCII byte
    };
    for (const auto& c : cases) {
        const auto got = charset::decode_utf8(c.bytes, 0);
        ASSERT_EQ(got.has_value(), c.cp.has_value()) << c.bytes;
        if (got) {
            EXPECT_EQ(got->cp, *c.cp) << c.bytes;
            EXPECT_EQ(got->length, c.length) << c.bytes;
        }
    }
    // A character in the middle of the text, and a position past its end.
    EXPECT_EQ(charset::decode_utf8("ab\xC2\xA5", 2)->cp, 0xA5u);
    EXPECT_FALSE(charset::decode_utf8("ab", 2));
}

TEST(Charset, EveryCharacterEncodedDecodesBackWholeInTheShortestForm) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s;
        charset::append_utf8(s, cp);
        const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(s.size(), shortest) << cp;
        const auto back = charset::decode_utf8(s, 0);
        ASSERT_TRUE(back) << cp;
        ASSERT_EQ(back->cp, cp);
    }
}

TEST(Charset, JisX0201BytesAndCharactersMapBothWays) {
    int defined = 0;
    for (int b = 0; b < 256; ++b) {
        const std::uint32_t cp = charset::jis_char(static_cast<std::uint8_t>(b));
        const bool undefined = (b >= 0x80 && b <= 0xA0) || b >= 0xE0;
        if (undefined) {
            EXPECT_EQ(cp, 0xFFFDu) << b;
            continue;
        }
        ++defined;
        EXPECT_EQ(charset::jis_byte(cp), std::optional<std::uint8_t>(static_cast<std::uint8_t>(b))) << b;
    }
    EXPECT_EQ(defined, 128 + 63);
    EXPECT_EQ(charset::jis_char(0x5C), 0xA5u);    // yen sign, not a backslash
    EXPECT_EQ(charset::jis_char(0x7E), 0x203Eu);  // overline, not a tilde
    EXPECT_EQ(charset::jis_char(0xB1), 0xFF71u);  // half-width katakana A
    for (const std::uint32_t lacking : {0x5Cu, 0x7Eu, 0xFF60u, 0xFFA0u, 0x3042u, 0xFFFDu})
        EXPECT_FALSE(charset::jis_byte(lacking)) << lacking;
}
