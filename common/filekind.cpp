/*
 * Turns the attribute byte of a stored file into words for listings and JSON, and converts the
 * 4-byte load header to and from its little-endian bytes, start address first.
 */
#include "common/filekind.hpp"

#include "common/bytes.hpp"

namespace filekind {

std::string kind_text(std::uint8_t attr) {
    switch (static_cast<FileKind>(attr)) {
        case FileKind::ascii: return "ASCII";
        case FileKind::basic: return "BASIC";
        case FileKind::machine: return "machine";
    }
    // Both digits are written even when the first is zero: 0x05 gives "0x05", not "0x5".
    static constexpr char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[attr >> 4], digits[attr & 0x0F]};
}

const char* kind_word(std::uint8_t attr) {
    switch (static_cast<FileKind>(attr)) {
        case FileKind::ascii: return "ascii";
        case FileKind::basic: return "basic";
        case FileKind::machine: return "machine";
    }
    return "other";
}

LoadHeader LoadHeader::decode(std::span<const std::uint8_t> raw) {
    return {bytes::get_le16(raw, 0), bytes::get_le16(raw, 2)};
}

std::array<std::uint8_t, load_header_size> LoadHeader::encode() const {
    std::array<std::uint8_t, load_header_size> raw{};
    bytes::put_le16(raw, 0, start_addr);
    bytes::put_le16(raw, 2, end_addr);
    return raw;
}

}  // namespace filekind
