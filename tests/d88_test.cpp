// common/d88: the two records read and written in exactly their layout, the
// numbers of a 2D disk's D88 image, and the test builder checked against the
// independent fixture fx::d88_of.
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "common/d88.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// The buffer has exactly the record's size and starts as zeros; encode fills it in place. The copy
// into Bytes lets a test compare the result with slices and literal byte lists.
Bytes encoded(const d88::D88Header& h) {
    std::array<std::uint8_t, d88::header_size> raw{};
    h.encode(raw);
    return Bytes(raw.begin(), raw.end());
}

Bytes encoded(const d88::D88SectorHeader& s) {
    std::array<std::uint8_t, d88::sector_header_size> raw{};
    s.encode(raw);
    return Bytes(raw.begin(), raw.end());
}

using fx::slice;

}  // namespace

// The sizes build on one another: a record is 16 + 256 = 272 bytes, a track 16 * 272 = 4352, and a
// disk 688 + 80 * 4352 = 348848. The last record, cylinder 39, head 1, sector 16, starts at 688 +
// 79 * 4352 + 15 * 272 = 348576 and ends exactly at the end of the disk. Sectors count from 1,
// cylinders and heads from 0.
TEST(D88, NumbersOfA2DDisk) {
    EXPECT_EQ(d88::header_size, 688u);
    EXPECT_EQ(d88::sector_header_size, 16u);
    EXPECT_EQ(d88::track_table_offset, 32u);
    EXPECT_EQ(d88::track_table_offset + 4 * d88::track_table_entries, d88::header_size);
    EXPECT_EQ(d88::record_size_2d, 272u);
    EXPECT_EQ(d88::track_size_2d, 4352u);
    EXPECT_EQ(d88::disk_size_2d, 348848u);
    EXPECT_EQ(d88::record_offset_2d(0, 0, 1), 688u);
    EXPECT_EQ(d88::record_offset_2d(39, 1, 16), 348576u);
    EXPECT_EQ(d88::record_offset_2d(39, 1, 16) + d88::record_size_2d, d88::disk_size_2d);
    // Tracks alternate between the heads: 18 * 2 + 1 = 37.
    EXPECT_EQ(d88::track_index(18, 1), 37);
}

TEST(D88, DataLengthFollowsTheSizeCode) {
    // Codes 1 to 6 give 128 shifted left by the code; 0 and 7 have no length and must be refused
    // as invalid.
    const std::uint32_t want[8] = {0, 256, 512, 1024, 2048, 4096, 8192, 0};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(d88::data_length(static_cast<std::uint8_t>(n)), want[n]) << n;
        EXPECT_EQ(d88::valid_size_code(static_cast<std::uint8_t>(n)), want[n] != 0) << n;
    }
    EXPECT_EQ(d88::data_length(0xFF), 0u);
    // The whole byte counts: if only its low three bits were used, 0x81 would pass as code 1 and
    // give 256.
    EXPECT_EQ(d88::data_length(0x81), 0u);
}

TEST(D88, HeaderOfA2DDiskHasItsBytesAtTheirOffsets) {
    const Bytes raw = encoded(d88::D88Header::for_2d("MYDISK"));
    ASSERT_EQ(raw.size(), 688u);
    const Bytes first44 = slice(raw, 0, 44);
    // Bytes 28 to 31 are the disk size, 0x000552B0 = 348848, low byte first. The three table
    // entries after them are 688, 5040 and 9392, each one track of 4352 bytes further on.
    const Bytes want = {'M',  'Y',  'D',  'I',  'S',  'K',  0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,                                // title, zeros to 16
                        0,                                                  // byte 16
                        0,    0,    0,    0,    0,    0,    0,    0,    0,  // 17-25 reserved
                        0x10, 0x00, 0xB0, 0x52, 0x05, 0x00,                 // 26-31
                        0xB0, 0x02, 0x00, 0x00, 0xB0, 0x13, 0x00, 0x00, 0xB0, 0x24, 0x00, 0x00};
    EXPECT_EQ(first44, want);
    for (int k = 0; k < 80; ++k)
        EXPECT_EQ(slice(raw, 32 + 4 * static_cast<std::size_t>(k), 4),
                  fx::le32(688 + 4352u * static_cast<std::uint32_t>(k)))
            << k;
    // Table entries 80 to 163 belong to no track of a 2D disk and must be zero. ASSERT stops at
    // the first wrong byte rather than reporting up to 336 of them.
    for (std::size_t i = 32 + 4 * 80; i < 688; ++i) ASSERT_EQ(raw[i], 0) << i;
    EXPECT_EQ(slice(encoded(d88::D88Header::for_2d()), 0, 17),
              Bytes({'8', '8', 'D', 'i', 's', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(D88, TitleOfSixteenBytesFillsTheFieldAndByteSixteenStaysZero) {
    const Bytes sixteen = slice(encoded(d88::D88Header::for_2d("ABCDEFGHIJKLMNOP")), 0, 18);
    EXPECT_EQ(sixteen, Bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 0, 0}));
    // for_2d never writes past 16 bytes of text, whatever it is handed.
    const Bytes longer = encoded(d88::D88Header::for_2d("ABCDEFGHIJKLMNOPQRS"));
    // Without the cut at 16, bytes 16 and 17 would hold Q and R.
    EXPECT_EQ(slice(longer, 0, 18), sixteen);
    EXPECT_EQ(longer[26], 0x10);
}

TEST(D88, HeaderDecodesEveryFieldLittleEndianAndEncodesBack) {
    // Every byte different, so a field read from the wrong offset or in the
    // wrong byte order shows.
    std::array<std::uint8_t, 688> raw;
    // Adjacent bytes differ by 7, and since 7 is odd a value comes back only after 256 bytes, so a
    // shifted or swapped field cannot match by chance.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto h = d88::D88Header::decode(raw);
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(h.title[i], raw[i]);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(h.reserved[i], raw[17 + i]);
    EXPECT_EQ(h.write_protect, raw[26]);
    EXPECT_EQ(h.media_type, raw[27]);
    // The cast comes before the shift by 24 because a byte promotes to signed int, and one of 0x80
    // or more would reach the sign bit. Here the bytes C7 CE D5 DC make 0xDCD5CEC7.
    EXPECT_EQ(h.disk_size, raw[28] | raw[29] << 8 | raw[30] << 16 | static_cast<std::uint32_t>(raw[31]) << 24);
    EXPECT_EQ(h.track_table[0], raw[32] | raw[33] << 8 | raw[34] << 16 | static_cast<std::uint32_t>(raw[35]) << 24);
    // The last entry starts at 32 + 4 * 163 = 684 and ends with the header.
    EXPECT_EQ(h.track_table[163],
              raw[684] | raw[685] << 8 | raw[686] << 16 | static_cast<std::uint32_t>(raw[687]) << 24);
    EXPECT_EQ(encoded(h), Bytes(raw.begin(), raw.end()));

    // The same fields come from the builder this time, so decode is not checked only against
    // arithmetic written in this test. Entries 0 and 163 are the two ends of the table, and entry
    // 1 must stay zero beside a full entry 0.
    const Bytes built =
        fx::D88Disk("T").set_entry(0, 0x89ABCDEF).set_entry(163, 0x01020304).disk_size(0x12345678).bytes();
    std::array<std::uint8_t, 688> b;
    std::copy_n(built.begin(), 688, b.begin());
    const auto hb = d88::D88Header::decode(b);
    EXPECT_EQ(hb.disk_size, 0x12345678u);
    EXPECT_EQ(hb.track_table[0], 0x89ABCDEFu);
    EXPECT_EQ(hb.track_table[163], 0x01020304u);
    EXPECT_EQ(hb.track_table[1], 0u);
    EXPECT_EQ(hb.write_protect, 0x10);
    EXPECT_EQ(hb.title[0], 'T');
    EXPECT_EQ(hb.title[1], 0);
}

TEST(D88, SectorHeaderDecodesEveryFieldAndEncodesBack) {
    const std::array<std::uint8_t, 16> raw = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    const auto s = d88::D88SectorHeader::decode(raw);
    EXPECT_EQ(s.c, 0x01);
    EXPECT_EQ(s.h, 0x02);
    EXPECT_EQ(s.r, 0x03);
    EXPECT_EQ(s.n, 0x04);
    // Bytes 05 06 read low byte first give 0x0605; data_size at the end of the record likewise
    // turns 0F 10 into 0x100F.
    EXPECT_EQ(s.secn, 0x0605);
    EXPECT_EQ(s.density, 0x07);
    EXPECT_EQ(s.deleted, 0x08);
    EXPECT_EQ(s.status, 0x09);
    EXPECT_EQ(s.reserved, (std::array<std::uint8_t, 5>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
    EXPECT_EQ(s.data_size, 0x100F);
    EXPECT_EQ(encoded(s), Bytes(raw.begin(), raw.end()));

    // The first record of a written image.
    d88::D88SectorHeader first;
    // Only the fields that are not zero are set, so the comparison also proves that a default
    // record starts as zeros.
    first.r = 1;
    first.n = 1;
    first.secn = 16;
    first.data_size = 256;
    EXPECT_EQ(encoded(first),
              Bytes({0x00, 0x00, 0x01, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(encoded(first), slice(fx::rec_with(0, 0, 1, Bytes(256, 0)).bytes(), 0, 16));
}

TEST(D88Builder, AWhole2DDiskEqualsTheIndependentFixture) {
    // 327680 is 80 tracks of 16 sectors of 256 bytes. The D88 form adds the 688 byte header and
    // 1280 record headers of 16 bytes, which makes 348848.
    const Bytes img = fx::sample_bytes(327680, 9);
    EXPECT_EQ(fx::d88_disk_of(img, "MYDISK").bytes(), fx::d88_of(img, "MYDISK"));
    EXPECT_EQ(fx::d88_disk_of(img).bytes().size(), 348848u);
}

TEST(D88Builder, LaysRecordsTracksAndDiskImagesWhereTheTestsSay) {
    fx::D88Disk d("X");
    // Ten loose bytes before the first track push it to 688 + 10 = 698, so an entry computed from
    // the track number instead of the real position would show.
    d.raw(Bytes(10, 0xEE));
    // The three records have 512, 0 and 5 data bytes. The last carries size code 7 with data that
    // the code does not describe, so the builder must lay out what it is given.
    d.track(3, {fx::rec(1, 1, 9, 2, 3), fx::rec(1, 1, 1, 0, 3), fx::rec_with(1, 1, 200, Bytes(5, 0xAB), 7, 3)});
    // This offset lies far past the end of the image; the builder must store it unchanged.
    d.set_entry(7, 0xFFFFFFF0);
    const Bytes one = d.bytes();
    ASSERT_EQ(one.size(), 688u + 10 + (16 + 512) + 16 + (16 + 5));
    EXPECT_EQ(slice(one, 32 + 12, 4), fx::le32(698));
    EXPECT_EQ(slice(one, 32 + 28, 4), fx::le32(0xFFFFFFF0));
    EXPECT_EQ(slice(one, 28, 4), fx::le32(static_cast<std::uint32_t>(one.size())));
    EXPECT_EQ(slice(one, 698, 16), Bytes({1, 1, 9, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02}));
    EXPECT_EQ(slice(one, 698 + 16 + 512, 6), Bytes({1, 1, 1, 0, 3, 0}));
    EXPECT_EQ(slice(one, 698 + 16 + 512 + 16, 4), Bytes({1, 1, 200, 7}));

    // The second disk has no tracks, so it adds just its 688 byte header. Its size field must keep
    // the 5 it was given, and the patch replaces the title from byte 0, leaving the zero at byte
    // 4.
    const Bytes two = fx::d88_file({d, fx::D88Disk("Y").disk_size(5).patch_header(0, {'L', 'O', 'N', 'G'})});
    ASSERT_EQ(two.size(), one.size() + 688);
    EXPECT_EQ(slice(two, 0, one.size()), one);
    EXPECT_EQ(slice(two, one.size(), 5), Bytes({'L', 'O', 'N', 'G', 0}));
    EXPECT_EQ(slice(two, one.size() + 28, 4), fx::le32(5));
}
