/*
 * Builds the disk images and archives the tests work on, as byte vectors in memory, with helpers
 * to edit and read them. An image starts as blank_disk(), and patterned_disk() fills its data
 * clusters. put_entry() and chain() then add a file: the first writes the directory entry, the
 * second the FAT, and neither looks at the other, so the caller must make them agree. d88_of()
 * wraps a finished 2D image in sector records. Callers must keep indexes and offsets inside the
 * image.
 */
#include "tests/support/fixtures.hpp"

#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "common/layout2d.hpp"

namespace fx {

using namespace layout2d;

Bytes blank_disk() {
    // Written from the numbers of the disk, not from the format's code, so
    // that the tests do not take the layout from what they test.
    Bytes image(disk_size, 0xFF);
    for (std::size_t copy = 0; copy < 3; ++copy) {
        // The copies stand at 0x25D00, 0x25E00 and 0x25F00 and end where track 38 begins, at
        // 0x26000.
        const std::size_t fat = fat_at + copy * 256;
        for (std::size_t n = 160; n < 256; ++n) image[fat + n] = 0x00;
        image[fat + 74] = 0xFE;  // the directory track's two clusters: reserved
        image[fat + 75] = 0xFE;
    }
    return image;
}

// Depends on the offset alone, so a test can work out the expected byte anywhere. The shifted
// terms tell blocks apart: offset 0 gives 0x00, 256 gives 0x01 and 2048 gives 0x09. 0xFF is
// replaced, as it is what a blank sector holds.
std::uint8_t pattern_byte(std::uint32_t offset) {
    const std::uint8_t v = static_cast<std::uint8_t>((offset * 7u) ^ (offset >> 8) ^ (offset >> 11));
    return v == 0xFF ? 0x5A : v;
}

Bytes patterned_disk() {
    Bytes image = blank_disk();
    for (int n = 0; n < cluster_count; ++n) {
        if (n == dir_clusters[0] || n == dir_clusters[1]) continue;
        for (std::uint32_t i = 0; i < cluster_size; ++i)
            image[cluster_offset(n) + i] = pattern_byte(cluster_offset(n) + i);
    }
    return image;
}

// A view into image, not a copy: writes go to the disk, and the view is no longer valid once the
// vector reallocates.
std::span<std::uint8_t> entry(Bytes& image, int index) {
    return std::span<std::uint8_t>(image).subspan(dir_offset + static_cast<std::size_t>(index) * dir_entry_size,
                                                  dir_entry_size);
}

void put_entry(Bytes& image, int index, std::string_view name, std::uint8_t attr, std::uint8_t start_cluster,
               std::uint16_t start_addr, std::uint16_t go_addr) {
    DirEnt e;
    e.name.fill(' ');
    // A longer name is cut at 9 bytes; a shorter one keeps the blanks filled in above.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 9), e.name.begin());
    e.attr = attr;
    e.start_cluster = start_cluster;
    e.start_addr = start_addr;
    e.go_addr = go_addr;
    e.spare = 0xFF;
    e.encode(entry(image, index));
}

void set_fat(Bytes& image, int cluster, std::uint8_t code) {
    for (int copy = 0; copy < fat_copies; ++copy) image[fat_offset + copy * fat_size + cluster] = code;
}

std::uint8_t fat(const Bytes& image, int cluster, int copy) { return image[fat_offset + copy * fat_size + cluster]; }

void chain(Bytes& image, std::initializer_list<int> clusters, std::uint8_t last_code) {
    const int* c = clusters.begin();
    // Comparing i + 1 with size() keeps an empty list from wrapping below zero. The list 0, 1, 2
    // with 0xC8 sets entry 0 to 1, entry 1 to 2 and then entry 2 to 0xC8.
    for (std::size_t i = 0; i + 1 < clusters.size(); ++i) set_fat(image, c[i], static_cast<std::uint8_t>(c[i + 1]));
    if (clusters.size() > 0) set_fat(image, c[clusters.size() - 1], last_code);
}

std::span<std::uint8_t> cluster(Bytes& image, int n) {
    return std::span<std::uint8_t>(image).subspan(cluster_offset(n), cluster_size);
}

Bytes cluster_bytes(const Bytes& image, int n, std::size_t length) {
    const auto from = image.begin() + cluster_offset(n);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    // Four bytes of room for each byte of input, as a conversion can lengthen the text: a
    // half-width katakana is one byte in Shift_JIS and three in UTF-8.
    std::string in = text, out(text.size() * 4 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return "<not convertible>";
    // iconv() lowers ol by what it writes, so what remains is the unused tail.
    out.resize(out.size() - ol);
    return out;
}

// The same n and seed give the same bytes on every run. Each byte is taken from bit 16 up, because
// the low bits of such a generator repeat after short periods.
Bytes sample_bytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

Bytes two_files_disk() {
    Bytes img = patterned_disk();
    put_entry(img, 0, "PROG  BIN", 0x01, 0);
    chain(img, {0, 1, 2}, 0xC8);
    put_entry(img, 1, "DATA  TXT", 0x00, 10);
    chain(img, {10, 11}, 0xC4);
    return img;
}

Bytes d88_of(const Bytes& image2d, std::string_view title) {
    // Header: title, write-protect 0x10, media 0x00, size, track table; then
    // 80 tracks of 16 records (16-byte ID header + 256 data bytes), R order.
    Bytes out(688, 0);
    std::memcpy(out.data(), title.data(), std::min<std::size_t>(title.size(), 16));
    out[26] = 0x10;
    // This is 348848, or 0x552B0, stored low byte first as B0 52 05 00.
    const std::uint32_t size = 688 + 80 * 4352;
    for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    for (int k = 0; k < 80; ++k) {
        const std::uint32_t off = 688 + 4352u * static_cast<std::uint32_t>(k);
        for (int i = 0; i < 4; ++i) out[32 + 4 * k + i] = static_cast<std::uint8_t>(off >> (8 * i));
    }
    for (int t = 0; t < 80; ++t) {
        for (int r = 1; r <= 16; ++r) {
            // Bytes 4 and 5 are the track's record count, 16, and bytes 14 and 15 the data size,
            // 0x0100 or 256, both low byte first.
            const std::uint8_t head[16] = {static_cast<std::uint8_t>(t / 2),
                                           static_cast<std::uint8_t>(t % 2),
                                           static_cast<std::uint8_t>(r),
                                           1,
                                           16,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           1};
            out.insert(out.end(), head, head + 16);
            // Track 37, record 14 gives (592 + 13) * 256 = 0x25D00, the first FAT copy.
            const std::size_t at = (static_cast<std::size_t>(t) * 16 + static_cast<std::size_t>(r) - 1) * 256;
            out.insert(out.end(), image2d.begin() + static_cast<std::ptrdiff_t>(at),
                       image2d.begin() + static_cast<std::ptrdiff_t>(at + 256));
        }
    }
    return out;
}

Bytes writable_d88_of(const Bytes& image2d) {
    Bytes d = d88_of(image2d);
    d[26] = 0x00;
    return d;
}

Bytes lzh_stored(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes lzh;
    for (const auto& [name, data] : members) {
        //  0 header size (from byte 2)   1 checksum of bytes 2 on   2 "-lh0-"
        //  7 packed size (le32)   11 original size (le32)   15 time and date
        // 19 attribute   20 level 0   21 name length, the name, the data's CRC-16
        Bytes h = {0, 0, '-', 'l', 'h', '0', '-'};
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 4; ++b) h.push_back(static_cast<std::uint8_t>(data.size() >> (8 * b)));
        h.insert(h.end(), {0, 0, 0x21, 0x5A, 0x20, 0x00, static_cast<std::uint8_t>(name.size())});
        h.insert(h.end(), name.begin(), name.end());
        std::uint16_t crc = 0;
        for (const std::uint8_t byte : data) {
            // CRC-16 with the reflected polynomial 0xA001, starting from 0, lowest bit first.
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
        h.push_back(static_cast<std::uint8_t>(crc));
        h.push_back(static_cast<std::uint8_t>(crc >> 8));
        // Size and checksum come last, since they cover the fields pushed above. The size is 22
        // plus the name's length and has one byte, so a name may have at most 233 bytes.
        h[0] = static_cast<std::uint8_t>(h.size() - 2);
        std::uint8_t sum = 0;
        for (std::size_t k = 2; k < h.size(); ++k) sum = static_cast<std::uint8_t>(sum + h[k]);
        h[1] = sum;
        lzh.insert(lzh.end(), h.begin(), h.end());
        lzh.insert(lzh.end(), data.begin(), data.end());
    }
    lzh.push_back(0);  // the end of the archive
    return lzh;
}

}  // namespace fx
