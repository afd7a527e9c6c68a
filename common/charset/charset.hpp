// The character sets text passes between: the machine's one-byte set, JIS X
// 0201 (ASCII with a yen sign for 0x5C and an overline for 0x7E, half-width
// katakana for 0xA1 to 0xDF), and UTF-8, with its one decoder and encoder.
// Shift-JIS titles are converted by the host's own converter (host layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace charset {

// The character a byte of the machine's character set stands for, U+FFFD for
// the bytes JIS X 0201 leaves undefined (0x80-0xA0, 0xE0-0xFF); the control
// bytes stand for themselves.
std::uint32_t jis_char(std::uint8_t b);
// The byte of the machine's character set that stands for cp, the other way
// round; nothing for a character it lacks.
std::optional<std::uint8_t> jis_byte(std::uint32_t cp);

// cp (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

struct Utf8Char {
    std::uint32_t cp;
    std::size_t length;  // in bytes, 1 to 4
};
// The character whose UTF-8 form begins at text[at]; nothing when the bytes
// there are no well-formed one: a byte that starts none, a form cut short, an
// overlong form, a surrogate or a value past U+10FFFF.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t at);

}  // namespace charset
