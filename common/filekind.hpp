// The kind of a stored file (the attribute byte of its directory entry) and
// the 4-byte load header that opens a machine-language file: start address and
// exclusive end address, both little-endian, all arithmetic modulo 0x10000.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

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

}  // namespace filekind
