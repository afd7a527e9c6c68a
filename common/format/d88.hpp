// The D88 image: one or more disk images one after another, each a 688-byte
// D88Header whose track table gives where every track's run of sector records
// begins (counted from the start of that disk image), and each sector record a
// 16-byte D88SectorHeader with the sector's data right behind it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.hpp"

namespace d88 {

// D88Header (688 bytes, 0x2B0):
//   0   title (17 bytes: at most 16 bytes of text, a zero byte, zeros)
//   17  reserved (9 bytes, zero)
//   26  write-protect flag (0x10: write-protected)
//   27  media type (0x00: 2D)
//   28  disk size (le32): the disk image's length, header included
//   32  track table: 164 x le32, offset of track k's first record
inline constexpr std::size_t header_size = 688;
inline constexpr std::size_t title_size = 17;
inline constexpr std::size_t title_max = 16;  // bytes of text; byte 16 is always zero
inline constexpr std::size_t reserved_offset = 17;
inline constexpr std::size_t reserved_size = 9;
inline constexpr std::size_t write_protect_offset = 26;
inline constexpr std::size_t media_type_offset = 27;
inline constexpr std::size_t disk_size_offset = 28;
inline constexpr std::size_t track_table_offset = 32;
inline constexpr int track_table_entries = 164;

inline constexpr std::uint8_t write_protected = 0x10;
inline constexpr std::uint8_t media_2d = 0x00;

// D88SectorHeader (16 bytes, in front of each sector's data):
//   0 C   1 H   2 R   3 N (data holds 128 << N bytes)
//   4 secn (le16): records in this track     6 density   7 deleted mark
//   8 status (0x00 normal, 0xB0 CRC error)   9 reserved (5 bytes)
//   14 data size (le16)
inline constexpr std::size_t sector_header_size = 16;
inline constexpr std::uint8_t status_crc_error = 0xB0;
inline constexpr std::uint8_t status_normal = 0x00;
inline constexpr std::size_t status_offset = 8;
inline constexpr std::size_t deleted_offset = 7;

// A 2D disk as the converter writes it: 80 tracks of 16 records of 16 + 256
// bytes, track k at 688 + 4352 * k, the whole disk image 348848 bytes.
inline constexpr int tracks_2d = 80;
inline constexpr int records_per_track_2d = 16;
inline constexpr std::uint8_t size_code_2d = 1;
inline constexpr std::uint32_t sector_data_2d = 256;
inline constexpr std::uint32_t record_size_2d = sector_header_size + sector_data_2d;    // 272
inline constexpr std::uint32_t track_size_2d = record_size_2d * records_per_track_2d;   // 4352
inline constexpr std::uint32_t disk_size_2d = header_size + track_size_2d * tracks_2d;  // 348848
inline constexpr std::string_view default_title = "88Disk";

// The track index of a sector ID: cylinder times two, plus head.
constexpr int track_index(int c, int h) { return c * 2 + h; }

// Data bytes behind a record with size code N: 128 << N for N from 1 to 6,
// 0 for any other N (nothing to step over).
constexpr std::uint32_t data_length(std::uint8_t n) { return n >= 1 && n <= 6 ? 128u << n : 0u; }
constexpr bool valid_size_code(std::uint8_t n) { return n >= 1 && n <= 6; }

// The offset of the record of sector (C, H, R) in a 2D disk's D88 image.
constexpr std::uint32_t record_offset_2d(int c, int h, int r) {
    return header_size + static_cast<std::uint32_t>(track_index(c, h) * records_per_track_2d + r - 1) * record_size_2d;
}

struct D88Header {
    std::array<std::uint8_t, title_size> title{};
    std::array<std::uint8_t, reserved_size> reserved{};
    std::uint8_t write_protect = 0;
    std::uint8_t media_type = 0;
    std::uint32_t disk_size = 0;
    std::array<std::uint32_t, track_table_entries> track_table{};

    // The header of a 2D disk as the converter writes it; title holds at most
    // 16 bytes (longer ones are cut there).
    static D88Header for_2d(std::string_view title = default_title);

    static D88Header decode(std::span<const std::uint8_t, header_size> raw);
    void encode(std::span<std::uint8_t, header_size> raw) const;
    std::array<std::uint8_t, header_size> bytes() const;
};

struct D88SectorHeader {
    std::uint8_t c = 0;
    std::uint8_t h = 0;
    std::uint8_t r = 0;
    std::uint8_t n = 0;
    std::uint16_t secn = 0;
    std::uint8_t density = 0;
    std::uint8_t deleted = 0;
    std::uint8_t status = 0;
    std::array<std::uint8_t, 5> reserved{};
    std::uint16_t data_size = 0;

    // In line: a walk decodes every record header of a disk, and of every
    // disk of a collection.
    static D88SectorHeader decode(std::span<const std::uint8_t, sector_header_size> raw) {
        D88SectorHeader s;
        s.c = raw[0];
        s.h = raw[1];
        s.r = raw[2];
        s.n = raw[3];
        s.secn = bytes::get_le16(raw, 4);
        s.density = raw[6];
        s.deleted = raw[7];
        s.status = raw[8];
        for (std::size_t i = 0; i < s.reserved.size(); ++i) s.reserved[i] = raw[9 + i];
        s.data_size = bytes::get_le16(raw, 14);
        return s;
    }
    void encode(std::span<std::uint8_t, sector_header_size> raw) const;
    std::array<std::uint8_t, sector_header_size> bytes() const;
};

}  // namespace d88
