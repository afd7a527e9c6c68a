// Little-endian fields of the on-disk records, read and written byte by byte
// so that neither the host's byte order nor struct padding shapes a format.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bytes {

inline std::uint16_t get_le16(std::span<const std::uint8_t> p, std::size_t at) {
    assert(at + 2 <= p.size());
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

inline std::uint32_t get_le32(std::span<const std::uint8_t> p, std::size_t at) {
    assert(at + 4 <= p.size());
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

inline void put_le16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
    assert(at + 2 <= p.size());
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_le32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
    assert(at + 4 <= p.size());
    for (std::size_t i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace bytes
