// The 2D disk: 40 cylinders x 2 heads x 16 sectors of 256 bytes, stored track
// after track (track index C * 2 + H), and the disk-BASIC file system on it:
// 160 clusters of 2048 bytes, a directory of 192 entries and a one-byte-per-
// cluster FAT on the directory track (track index 37).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace layout2d {

inline constexpr int cylinders = 40;
inline constexpr int heads = 2;
inline constexpr int sectors_per_track = 16;
inline constexpr std::uint32_t sector_size = 256;
inline constexpr int tracks = cylinders * heads;
inline constexpr std::uint32_t track_size = sector_size * sectors_per_track;  // 4096
inline constexpr std::uint32_t image_size = track_size * tracks;              // 327680

inline constexpr int cluster_count = 160;
inline constexpr std::uint32_t cluster_size = 2048;
inline constexpr int sectors_per_cluster = cluster_size / sector_size;  // 8

// The directory track: sectors 1-12 the directory, 13 unused, 14-16 the FAT
// three times. Only the first FAT copy is ever read. Its address is given
// here alone; everything else derives from it.
inline constexpr int dir_track = 37;
inline constexpr int dir_cylinder = dir_track / heads;               // 18
inline constexpr int dir_head = dir_track % heads;                   // 1
inline constexpr std::uint32_t dir_offset = dir_track * track_size;  // 0x25000
inline constexpr int dir_entries = 192;
inline constexpr std::uint32_t dir_entry_size = 16;
inline constexpr std::uint32_t dir_size = dir_entries * dir_entry_size;       // 3072
inline constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);  // R 1 to 12
inline constexpr int unused_dir_sector = dir_sectors + 1;                     // R 13
inline constexpr int first_fat_sector = dir_sectors + 2;                      // R 14; copies 2 and 3 follow
inline constexpr std::uint32_t fat_offset = dir_offset + (first_fat_sector - 1) * sector_size;  // 0x25D00
inline constexpr std::uint32_t fat_size = 256;
inline constexpr int fat_copies = 3;
inline constexpr int dir_clusters[2] = {dir_track * 2, dir_track * 2 + 1};  // 74, 75

// FAT codes. 0x00-0x9F name the next cluster of a chain; 0xC1-0xC8 end a
// chain and tell how many of the last cluster's sectors the file uses.
inline constexpr std::uint8_t free_code = 0xFF;
inline constexpr std::uint8_t reserved_code = 0xFE;
inline constexpr std::uint8_t last_cluster_base = 0xC0;
inline constexpr std::uint8_t last_cluster_max = 0xC8;

// Entry states, decided by byte 0 of a directory entry.
inline constexpr std::uint8_t entry_free = 0xFF;
inline constexpr std::uint8_t entry_deleted = 0x00;

constexpr std::uint32_t sector_offset(int c, int h, int r) {
    return static_cast<std::uint32_t>(((c * heads + h) * sectors_per_track + r - 1)) * sector_size;
}

constexpr std::uint32_t cluster_offset(int n) { return static_cast<std::uint32_t>(n) * cluster_size; }

// Clusters 74 and 75 are the directory track. A valid FAT marks them
// reserved; even when a damaged one calls them free or part of a file, no tool
// may put file data there or wipe them.
constexpr bool on_dir_track(int n) { return n == dir_clusters[0] || n == dir_clusters[1]; }

constexpr bool is_next_cluster(std::uint8_t code) { return code < cluster_count; }
constexpr bool is_last_cluster(std::uint8_t code) { return code > last_cluster_base && code <= last_cluster_max; }
// Sectors a last cluster holds of its file, 1 to 8.
constexpr int last_cluster_sectors(std::uint8_t code) { return code - last_cluster_base; }
constexpr std::uint8_t last_cluster_code(int sectors) { return static_cast<std::uint8_t>(last_cluster_base + sectors); }

// One directory entry, 16 bytes:
//   0  name part (6 bytes, blank padded)   6  extension part (3 bytes)
//   9  attribute byte (file kind)          10 start cluster
//   11 StartAddr (le16)                    13 GoAddr (le16)      15 spare
struct DirEnt {
    std::array<std::uint8_t, 9> name{};
    std::uint8_t attr = 0;
    std::uint8_t start_cluster = 0;
    std::uint16_t start_addr = 0;
    std::uint16_t go_addr = 0;
    std::uint8_t spare = 0;

    static DirEnt decode(std::span<const std::uint8_t> raw);  // 16 bytes
    void encode(std::span<std::uint8_t> raw) const;           // 16 bytes

    bool is_free() const { return name[0] == entry_free; }
    bool is_deleted() const { return name[0] == entry_deleted; }
    bool is_file() const { return !is_free() && !is_deleted(); }
};

// The bytes of directory entry i within a 3072-byte directory block.
inline std::span<std::uint8_t, dir_entry_size> dir_entry(std::span<std::uint8_t> dir, int i) {
    return dir.subspan(static_cast<std::size_t>(i) * dir_entry_size).first<dir_entry_size>();
}
inline std::span<const std::uint8_t, dir_entry_size> dir_entry(std::span<const std::uint8_t> dir, int i) {
    return dir.subspan(static_cast<std::size_t>(i) * dir_entry_size).first<dir_entry_size>();
}

}  // namespace layout2d
