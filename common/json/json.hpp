// Text for JSON documents: the inside of a JSON string, written as UTF-8.
// Bytes from a disk are the machine's one-byte character set, JIS X 0201:
// ASCII with a yen sign for 0x5C and an overline for 0x7E, half-width
// katakana for 0xA1 to 0xDF, and U+FFFD for the bytes it leaves undefined.
// Text of this host (file names, messages) is taken as UTF-8, each byte that
// is not part of one as U+FFFD, so the document is always valid UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json {

// One code point into a JSON string: the quote, the backslash and control
// characters escaped, everything else as UTF-8.
void append_json_char(std::string& out, std::uint32_t cp);
// Bytes from a disk, read as JIS X 0201.
void append_jis(std::string& out, std::span<const std::uint8_t> bytes);
// Text of this host.
void append_host(std::string& out, std::string_view text);
// The bytes as lower-case hex digits, two a byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace json
