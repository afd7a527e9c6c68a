// Disk images built in memory for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fx {

using Bytes = std::vector<std::uint8_t>;

// Where things are in a 2D image of 1280 sectors of 256 bytes, track index
// t = cylinder * 2 + head, 16 sectors a track: written here as numbers, apart
// from the format's own constants, so a test checks them rather than reuses.
inline constexpr std::size_t disk_size = 327680;
inline constexpr std::size_t track_size = 4096;
inline constexpr std::size_t dir_at = 0x25000;  // track 37, sector 1: the directory, 192 entries of 16 bytes
inline constexpr std::size_t fat_at = 0x25D00;  // track 37, sector 14: the first of three FAT copies

// A freshly formatted 2D disk: directory all 0xFF, FAT 0xFE for clusters 74 and
// 75 and 0xFF for the rest, bytes 160 to 255 zero; data sectors 0xFF.
Bytes blank_disk();
// The same, with every data cluster (74 and 75 excepted) holding pattern bytes
// that differ from cluster to cluster and from 0xFF, so moved or wiped bytes show.
Bytes patterned_disk();
std::uint8_t pattern_byte(std::uint32_t offset);

// A directory entry: name is up to 9 bytes, padded with blanks.
void put_entry(Bytes& image, int index, std::string_view name, std::uint8_t attr, std::uint8_t start_cluster,
               std::uint16_t start_addr = 0xFFFF, std::uint16_t go_addr = 0xFFFF);
std::span<std::uint8_t> entry(Bytes& image, int index);

// Links the clusters in the given order in all three FAT copies, the last one
// with last_code.
void chain(Bytes& image, std::initializer_list<int> clusters, std::uint8_t last_code);
void set_fat(Bytes& image, int cluster, std::uint8_t code);  // all three copies
std::uint8_t fat(const Bytes& image, int cluster, int copy = 0);

// The bytes of cluster n.
std::span<std::uint8_t> cluster(Bytes& image, int n);
Bytes cluster_bytes(const Bytes& image, int n, std::size_t length = 2048);

Bytes text_bytes(std::string_view s);
Bytes concat(std::initializer_list<Bytes> parts);
// n bytes of b from offset from.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n);
// Joins text pieces (GCC 12 warns wrongly about "literal" + std::string&&).
template <class... T>
std::string cat(const T&... parts) {
    std::string s;
    (s.append(parts), ...);
    return s;
}

// Text converted between encodings with the C library's iconv, for checking
// what the tools print ("SHIFT_JIS", "UTF-8"); a marker text when it fails.
std::string convert(const std::string& text, const char* from, const char* to);
// n bytes whose values run through a pattern seeded by seed.
Bytes sample_bytes(std::size_t n, unsigned seed = 1);

// An lzh archive of stored (-lh0-) members with level-0 headers, built byte by
// byte: the names are any bytes, which no archiver of the host writes as given.
Bytes lzh_stored(const std::vector<std::pair<std::string, Bytes>>& members);
// A patterned disk with two files: PROG BIN (attribute 01) in clusters 0-2
// (tracks 0 and 1), DATA TXT (00) in clusters 10-11 (track 5), 4 sectors of
// the last one used. The disk several reads of which are merged and compared.
Bytes two_files_disk();

// A D88 image as the converter writes it, from a 2D image.
Bytes d88_of(const Bytes& image2d, std::string_view title = "88Disk");
// The same with its write-protect flag cleared (the converter sets it), so
// that the writers change it.
Bytes writable_d88_of(const Bytes& image2d);
// Where the record of sector r (1 to 16) of track index t begins in such a
// file (its 16-byte ID header), and where its 256 data bytes begin.
constexpr std::size_t d88_record_at(int t, int r) {
    return 688 + (static_cast<std::size_t>(t) * 16 + static_cast<std::size_t>(r) - 1) * 272;
}
constexpr std::size_t d88_data_at(int t, int r) { return d88_record_at(t, r) + 16; }

}  // namespace fx
