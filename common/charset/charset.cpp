/*
 * Maps code points to and from a one-byte character set, and encodes and decodes UTF-8. The two
 * byte mappings undo each other on the bytes the set defines, and the UTF-8 pair works on one
 * character at a time, so a caller walks a string by adding the returned length to its position.
 */
#include "common/charset.hpp"

namespace charset {

std::uint32_t jis_char(std::uint8_t b) {
    if (b == 0x5C) return 0x00A5;  // yen sign
    if (b == 0x7E) return 0x203E;  // overline
    if (b < 0x80) return b;
    // Both ranges run in step: 0xB1 lies 0x10 past 0xA1 and gives 0xFF71.
    if (b >= 0xA1 && b <= 0xDF) return 0xFF61 + (b - 0xA1u);  // half-width katakana
    return 0xFFFD;
}

std::optional<std::uint8_t> jis_byte(std::uint32_t cp) {
    if (cp == 0x00A5) return std::uint8_t{0x5C};
    if (cp == 0x203E) return std::uint8_t{0x7E};
    // ASCII's backslash and tilde have no byte here, since 0x5C and 0x7E are already the yen sign
    // and overline.
    if (cp < 0x80 && cp != 0x5C && cp != 0x7E) return static_cast<std::uint8_t>(cp);
    if (cp >= 0xFF61 && cp <= 0xFF9F) return static_cast<std::uint8_t>(0xA1 + (cp - 0xFF61));
    return std::nullopt;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(text[at]);
    std::size_t len = 0;
    // least is the smallest value that needs a form of this length.
    std::uint32_t cp = 0, least = 0;
    if (b < 0x80) {
        return Utf8Char{b, 1};
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1Fu, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0Fu, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07u, least = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, which reads up to text[at + len - 1].
    if (text.size() - at < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<std::uint8_t>(text[at + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // The bytes C0 80 give 0, below the least of 0x80, so they are refused.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Char{cp, len};
}

}  // namespace charset
