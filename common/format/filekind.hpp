// The kind of a stored file (the attribute byte of its directory entry) and
// the 4-byte load header that opens a machine-language file: start address and
// exclusive end address, both little-endian, all arithmetic modulo 0x10000.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filekind {

enum class FileKind : std::uint8_t {
    ascii = 0x00,
    basic = 0x80,
    machine = 0x01,
};

// The kind as a listing names it: "ASCII", "BASIC", "machine", or the
// attribute byte as 0xNN for a kind this system does not know.
std::string kind_text(std::uint8_t attr);
// The kind as a JSON document names it: "ascii", "basic", "machine" or "other".
const char* kind_word(std::uint8_t attr);

inline constexpr std::size_t load_header_size = 4;

struct LoadHeader {
    std::uint16_t start_addr = 0;
    std::uint16_t end_addr = 0;  // one past the last data byte

    static LoadHeader make(std::uint16_t start, std::uint32_t data_length) {
        return {start, static_cast<std::uint16_t>(start + data_length)};
    }
    static LoadHeader decode(std::span<const std::uint8_t> raw);  // first 4 bytes
    std::array<std::uint8_t, load_header_size> encode() const;

    std::uint16_t data_length() const { return static_cast<std::uint16_t>(end_addr - start_addr); }
    std::uint16_t last_addr() const { return static_cast<std::uint16_t>(end_addr - 1); }
};

// ---- Load addresses typed on a command line -----------------------------------

// How many hexadecimal digits a typed load address may have.
enum class AddressDigits : std::uint8_t {
    any,           // one or more; the digits in front of the last four shift out of the 16 bits (dskput's argument)
    at_most_four,  // one to four (the newer tools' options)
};

// A load address typed as hexadecimal digits alone (no sign, prefix, suffix or
// blank), in either case. Empty when the text is no such number.
std::optional<std::uint16_t> parse_load_address(std::string_view text, AddressDigits digits);

// ---- Text mode, for ASCII files ---------------------------------------------

// The machine ends the lines of its ASCII files with CR LF and the text with
// the end-of-file mark 0x1A; a text on a modern host has its own line ends
// and no mark.
inline constexpr std::uint8_t end_of_file = 0x1A;

// A text as it comes off the disk, in pieces, made a host's text: it ends at
// the first 0x1A (or where the stored bytes end), and each CR LF becomes
// line_end. A lone CR or LF stays as it is.
class TextFromDisk {
public:
    explicit TextFromDisk(std::string_view line_end) : line_end_(line_end) {}
    // The converted bytes of the next piece, appended to out.
    void put(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
    // The end of the stored bytes: a CR held back for a LF that never came.
    void finish(std::vector<std::uint8_t>& out);

private:
    std::string_view line_end_;
    bool cr_ = false;     // a CR was the last byte, and a LF may follow
    bool ended_ = false;  // the end-of-file mark was met: the rest is no text
};

// A host's text made the machine's: each LF and each CR LF becomes CR LF,
// and one 0x1A is added unless the text ends with one already.
std::vector<std::uint8_t> text_to_disk(std::span<const std::uint8_t> text);

}  // namespace filekind
