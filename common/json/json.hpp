// JSON documents of the tools: one writer of values, and the text inside a
// JSON string, written as UTF-8.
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

// The version of the keys, which every document gives as its first member.
// Schema 2 has one name for each thing across the tools ("image", "form" as
// "2D" or "D88", "disk_image", "entry", "name", "name_hex", "cluster"), as
// disktools-json(7) lists them.
inline constexpr int schema = 2;

// One JSON document, or a part of one, written value by value into a
// buffer. The writer puts the commas and colons; a tool chooses the blanks
// around them (its layout) and where a line ends (`line`), so that each
// tool's documents keep the shape scripts and diffs already know.
// Strings are written only through the escaping above: text of this host,
// bytes from a disk, or bytes as hex digits.
class Writer {
public:
    enum class Layout {
        compact,  // "a":1,"b":2
        spaced,   // "a": 1, "b": 2
    };
    // `members` starts the writer inside an object whose braces another
    // writer holds: its text is a list of members to `splice` into that one.
    explicit Writer(Layout layout, bool members = false);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& host(std::string_view text);
    Writer& disk(std::span<const std::uint8_t> bytes);
    Writer& disk(std::string_view bytes);
    Writer& hex(std::span<const std::uint8_t> bytes);
    Writer& hex(std::string_view bytes);
    Writer& number(long long v);
    Writer& boolean(bool v);
    Writer& null();
    // A number, or null where there is none (a negative `v`).
    Writer& number_or_null(long long v);
    // The text of members another writer (made with `members`) wrote, as
    // members of the object open here.
    Writer& splice(std::string_view members);
    // The blanks before the next member, item or closing bracket: after the
    // comma in place of the layout's blank, or alone where no comma goes.
    Writer& line(std::string_view blanks);

    const std::string& text() const { return out_; }
    // The text written so far, for a document written out as it grows; the
    // writer goes on where it stopped.
    std::string take();

private:
    void item();
    void close(char bracket);

    std::string out_;
    std::string open_;  // one byte per open object or array: 1 once it holds an item
    std::string line_;
    bool spaced_;
    bool after_key_ = false;
    bool has_line_ = false;
};

}  // namespace json
