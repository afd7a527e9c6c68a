// D88 files built in memory for the tests: any records, in any order, with
// any IDs, size codes, secn, status and data, tracks laid anywhere, any track
// table, and several disk images one after another in one file. It writes
// every byte itself and shares no code with common/d88, so it is an oracle for
// the format's readers and writers alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace fx {

// One sector record: the 16-byte header's fields and the bytes behind it.
struct D88Record {
    std::uint8_t c = 0;
    std::uint8_t h = 0;
    std::uint8_t r = 1;
    std::uint8_t n = 1;
    std::uint16_t secn = 16;
    std::uint8_t density = 0;
    std::uint8_t deleted = 0;
    std::uint8_t status = 0;
    std::uint16_t data_size = 256;
    Bytes data;  // written as it stands, whatever N says

    // The 16 header bytes followed by the data.
    Bytes bytes() const;
};

// A record of sector (c, h, r) with size code n, secn and data of 128 << n
// bytes (none for an n outside 1 to 6) from sample_bytes(seed); data size is
// the data's length.
D88Record rec(int c, int h, int r, int n = 1, int secn = 16, unsigned seed = 0);
// The same with the given data.
D88Record rec_with(int c, int h, int r, Bytes data, int n = 1, int secn = 16);

// The 16 records of a 2D track with track index t in R order, each holding the
// 256 bytes of its sector in image2d (track index order, R 1 to 16).
std::vector<D88Record> track_of(const Bytes& image2d, int t);

// One disk image. Pieces are laid behind the 688-byte header in the order they
// are added; track(t, ...) sets table entry t to where its records begin,
// counted from the start of the disk image, unless set_entry overrides it.
class D88Disk {
public:
    explicit D88Disk(std::string_view title = "88Disk");

    D88Disk& track(int t, const std::vector<D88Record>& records);
    D88Disk& raw(const Bytes& bytes);                // any bytes at the current end
    D88Disk& set_entry(int t, std::uint32_t value);  // the table entry as given
    D88Disk& disk_size(std::uint32_t value);         // default: the real length
    D88Disk& write_protect(std::uint8_t value);
    D88Disk& media_type(std::uint8_t value);
    // Overwrites header bytes from offset `at` (after everything else), e.g. a
    // title that runs past its 17-byte field.
    D88Disk& patch_header(std::size_t at, const Bytes& bytes);

    // Where the next piece would begin, counted from the start of the disk image.
    std::uint32_t end() const { return static_cast<std::uint32_t>(688 + body_.size()); }
    Bytes bytes() const;

private:
    Bytes title_;
    std::uint8_t write_protect_ = 0x10;
    std::uint8_t media_type_ = 0x00;
    std::optional<std::uint32_t> disk_size_;
    std::uint32_t table_[164] = {};
    std::vector<std::pair<std::size_t, Bytes>> patches_;
    Bytes body_;
};

// A disk image of a whole 2D disk built through D88Disk: tracks 0 to 79 in
// order, 16 records each in R order.
D88Disk d88_disk_of(const Bytes& image2d, std::string_view title = "88Disk");

// The D88 file of a 2D image whose tracks are edited on the way (records taken
// out, moved, their statuses or IDs set): edit(t, records) gets each track's
// 16 records in R order, and secn becomes the count it leaves.
Bytes d88_edited(const Bytes& image2d, const std::function<void(int, std::vector<D88Record>&)>& edit);

// The D88 file of a 2D image whose track 37 and all behind it begin 100
// bytes before the end of track 36's last record: that record's data holds
// track 37's first header, so the two tracks' records overlap.
Bytes d88_overlapping(const Bytes& image2d, std::uint8_t write_protect = 0x10);

// Disk images one after another in one file.
Bytes d88_file(const std::vector<D88Disk>& disks);

// Little-endian bytes of a value, for expected header bytes.
Bytes le32(std::uint32_t v);

}  // namespace fx
