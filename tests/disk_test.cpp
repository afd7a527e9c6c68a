// The disk layer on bytes in memory: which form a file is, how a D88 disk
// image's sectors are found, and that a write touches nothing but the data
// and status of the records it rewrites.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"

using fx::Bytes;

namespace {

// Sectors count from 1: track 5 sector 9 starts at (80 + 8) * 256 = 22528.
Bytes sector_of(const Bytes& img2d, int t, int r) {
    const auto at = img2d.begin() + static_cast<std::ptrdiff_t>((t * 16 + r - 1) * 256);
    return Bytes(at, at + 256);
}

// Every sector of the disk, read through the layer, in 2D order.
Bytes all_sectors(disk::Disk& d) {
    Bytes out;
    std::array<std::uint8_t, 256> s;
    for (int t = 0; t < 80; ++t)
        for (int r = 1; r <= 16; ++r) {
            // Track t is cylinder t / 2, head t % 2. The result is not looked at: a sector that is
            // missing comes back as 256 bytes of 0xFF, so the output keeps its 327680 bytes and a
            // compare with the image shows the gap.
            d.read_sector({t / 2, t % 2, r}, s);
            out.insert(out.end(), s.begin(), s.end());
        }
    return out;
}

// An opened disk together with what it reads from. The order of the members matters: the store
// works on bytes and the disk on the store, so each must exist before the one after it. Writes
// land in bytes, where tests look for them.
struct Opened {
    Bytes bytes;
    disk::MemoryStore store{bytes};
    disk::Disk disk;
    std::string why;
    // Without an image number the first disk image is opened. An open that fails leaves its
    // message in why; an empty why means success.
    explicit Opened(Bytes b, std::optional<int> image = std::nullopt) : bytes(std::move(b)) {
        why = disk.open(store, image);
    }
};

}  // namespace

TEST(DiskForm, AFileIsA2DImageAD88FileOrNeither) {
    using S = disk::ImageState;
    const Bytes img = fx::sample_bytes(327680, 3);
    const Bytes d88 = fx::d88_of(img);
    Bytes header_shaped = d88;  // 327680 bytes that start like a D88 header
    header_shaped.resize(327680);
    Bytes cut = d88;
    cut.resize(cut.size() - 100);
    struct Case {
        const char* what;
        Bytes bytes;
        disk::Shape shape;
        std::vector<S> images;
    } cases[] = {
        {"a 2D image", img, disk::Shape::image_2d, {}},
        {"327680 bytes that begin like a D88", header_shaped, disk::Shape::header_2d, {}},
        {"a D88 file", d88, disk::Shape::d88, {S::whole}},
        {"a D88 file with bytes behind it", fx::concat({d88, Bytes(100, 0)}), disk::Shape::d88, {S::whole}},
        {"two disk images", fx::concat({d88, d88}), disk::Shape::d88, {S::whole, S::whole}},
        {"a D88 file cut short", cut, disk::Shape::d88, {S::cut_short}},
        {"its second disk image cut short", fx::concat({d88, cut}), disk::Shape::d88, {S::whole, S::cut_short}},
        {"a disk size past the file",
         fx::D88Disk().set_entry(0, 688).disk_size(5000).bytes(),
         disk::Shape::d88,
         {S::cut_short}},
        {"a 2DD media byte", fx::d88_disk_of(img).media_type(0x10).bytes(), disk::Shape::d88, {S::other_disk}},
        {"a 2DD media byte, no first track",
         fx::d88_disk_of(img).media_type(0x10).set_entry(0, 0).bytes(),
         disk::Shape::d88,
         {S::other_disk}},
        {"a disk size inside the header", fx::D88Disk().disk_size(100).bytes(), disk::Shape::other, {}},
        {"a track entry past the disk size", fx::D88Disk().set_entry(3, 800).bytes(), disk::Shape::other, {}},
        {"a track entry inside the header",
         fx::concat({fx::D88Disk().set_entry(0, 100).bytes(), Bytes(200, 0)}),
         disk::Shape::other,
         {}},
        {"a title that runs past its field",
         fx::d88_disk_of(img).patch_header(0, Bytes(20, 'X')).bytes(),
         disk::Shape::d88,
         {S::whole}},
        {"a header whose track table is empty", fx::D88Disk().bytes(), disk::Shape::other, {}},
        {"a 2D image 4 bytes too long", fx::concat({img, Bytes(4, 0)}), disk::Shape::other, {}},
        {"shorter than a header", Bytes(687, 0), disk::Shape::other, {}},
        {"empty", Bytes{}, disk::Shape::other, {}},
        {"a disk size of 4 MiB, cut short",
         fx::D88Disk().set_entry(0, 688).disk_size(4u << 20).bytes(),
         disk::Shape::d88,
         {S::cut_short}},
        {"a disk size past 4 MiB",
         fx::D88Disk().set_entry(0, 688).disk_size((4u << 20) + 1).bytes(),
         disk::Shape::other,
         {}},
        {"a short dump of zeros", Bytes(200000, 0), disk::Shape::other, {}},
        {"a zip file", fx::concat({fx::text_bytes("PK\x03\x04"), Bytes(2000, 0)}), disk::Shape::archive, {}},
        {"a gzip file", fx::concat({Bytes{0x1F, 0x8B, 0x08, 0x00}, Bytes(2000, 0)}), disk::Shape::archive, {}},
        {"a 2D image that begins like a zip file",
         fx::concat({fx::text_bytes("PK\x03\x04"), Bytes(327676, 0)}),
         disk::Shape::image_2d,
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk::MemoryStore store(c.bytes);
        disk::FileForm form;
        ASSERT_EQ(disk::classify(store, form), "");
        EXPECT_EQ(form.shape, c.shape);
        EXPECT_EQ(form.length, c.bytes.size());
        std::vector<S> states;
        for (const auto& i : form.images) states.push_back(i.state);
        EXPECT_EQ(states, c.images);
    }
}

// The start of a compressed file is random bytes: without a bound on the
// disk size, about one such header in 165 passed as a D88 header, and the
// file was read as a D88 file before it was tried as an archive.
TEST(DiskForm, RandomBytesAreNoD88Header) {
    int passed = 0;
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        const Bytes raw = fx::sample_bytes(d88::header_size, seed);
        if (disk::is_d88_header(
                d88::D88Header::decode(std::span<const std::uint8_t, d88::header_size>(raw.data(), raw.size()))))
            ++passed;
    }
    EXPECT_EQ(passed, 0);
}

TEST(DiskRead, AD88DiskReadsAsTheConverterWouldSplitIt) {
    const Bytes img = fx::sample_bytes(327680, 5);
    Opened o(fx::d88_of(img));
    ASSERT_EQ(o.why, "");
    EXPECT_TRUE(o.disk.is_d88());
    EXPECT_TRUE(o.disk.write_protected());
    EXPECT_EQ(all_sectors(o.disk), img);

    std::array<std::uint8_t, 2048> cluster;
    // The length of the span sets how much is read: 768 bytes are the first 3 of the cluster's 8
    // sectors. Cluster 75 starts at 75 * 2048 = 153600, the middle of track 37.
    const disk::ClusterIo io = o.disk.read_cluster(75, std::span(cluster).first(768));
    EXPECT_EQ(io.count, 3);
    EXPECT_TRUE(io.all_ok());
    EXPECT_TRUE(std::equal(cluster.begin(), cluster.begin() + 768, img.begin() + 75 * 2048));
}

TEST(DiskRead, RecordsAreFoundByTheirIdsWhateverTheirOrderAndDamage) {
    const Bytes img = fx::sample_bytes(327680, 6);
    fx::D88Disk d = fx::d88_disk_of(img);
    // Track 5 in a shuffled order with a rejected record of each kind, a
    // duplicate whose later copy wins, a CRC error, and R 16 missing.
    std::vector<fx::D88Record> t5 = fx::track_of(img, 5);
    std::vector<fx::D88Record> shuffled;
    for (int r : {9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7, 8})
        shuffled.push_back(t5[static_cast<std::size_t>(r - 1)]);
    fx::D88Record wrong_cyl = fx::rec(3, 0, 16, 1, 16);
    fx::D88Record wrong_n = fx::rec(2, 1, 16, 2, 16);
    fx::D88Record dup = fx::rec_with(2, 1, 7, Bytes(256, 0x77));
    shuffled.insert(shuffled.begin() + 3, wrong_cyl);
    shuffled.insert(shuffled.begin() + 6, wrong_n);
    shuffled.push_back(dup);
    shuffled[0].status = 0xB0;  // R 9
    for (auto& rec : shuffled) rec.secn = static_cast<std::uint16_t>(shuffled.size());
    fx::D88Disk damaged("X");
    for (int t = 0; t < 80; ++t) damaged.track(t, t == 5 ? shuffled : fx::track_of(img, t));
    damaged.set_entry(9, 0);  // track 9 is not there at all

    Opened o(damaged.bytes());
    ASSERT_EQ(o.why, "");
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(o.disk.read_sector({2, 1, 9}, s), disk::Sector::crc_error);
    EXPECT_EQ(Bytes(s.begin(), s.end()), sector_of(img, 5, 9));
    EXPECT_EQ(o.disk.read_sector({2, 1, 7}, s), disk::Sector::ok);
    EXPECT_EQ(Bytes(s.begin(), s.end()), Bytes(256, 0x77));
    EXPECT_EQ(o.disk.read_sector({2, 1, 16}, s), disk::Sector::missing);
    EXPECT_EQ(Bytes(s.begin(), s.end()), Bytes(256, 0xFF));
    EXPECT_EQ(o.disk.read_sector({2, 1, 12}, s), disk::Sector::ok);
    EXPECT_EQ(Bytes(s.begin(), s.end()), sector_of(img, 5, 12));
    EXPECT_EQ(o.disk.read_sector({4, 1, 1}, s), disk::Sector::missing);
    EXPECT_FALSE(o.disk.has_sector({4, 1, 1}));

    const disk::TrackScan& scan = o.disk.scan_track(5);
    EXPECT_EQ(scan.secn, 18);
    EXPECT_EQ(scan.records.size(), 18u);
    EXPECT_EQ(scan.records[3].verdict, disk::Verdict::wrong_cylinder);
    EXPECT_EQ(scan.records[6].verdict, disk::Verdict::wrong_sector);
    EXPECT_EQ(scan.taken[15], -1);
    EXPECT_EQ(scan.taken[6], 17);
    EXPECT_TRUE(o.disk.scan_track(9).no_entry);
}

// The one walk of a D88 track under each tool's rules: records of N=1 (256
// bytes of data) and one of a bad size code (N=9: no data, the next header
// right behind it), in a file that ends behind the fifth record.
TEST(TrackWalk, CountsStepsAndStopsAsItsRulesSay) {
    const std::uint8_t sizes[] = {1, 9, 1, 1, 1};
    const auto file_of = [&](std::uint16_t secn) {
        Bytes f;
        for (const std::uint8_t n : sizes) {
            d88::D88SectorHeader h;
            h.n = n;
            h.secn = secn;  // only the first record's counts
            const auto raw = h.bytes();
            f.insert(f.end(), raw.begin(), raw.end());
            f.resize(f.size() + d88::data_length(n), 0xE5);
        }
        return f;
    };
    using End = disk::TrackWalk::End;
    constexpr std::uint64_t none = UINT64_MAX;
    struct Case {
        const char* what;
        std::uint16_t secn;
        disk::Count count;
        std::uint64_t limit;
        std::vector<std::uint64_t> met;  // offsets of the headers met
        End end;
        std::optional<int> counted;
        std::uint64_t end_at;  // offset() at the end
    };
    const Case cases[] = {
        {"three counted, over the bad size code",
         3,
         disk::Count::signed_byte,
         none,
         {0, 272, 288},
         End::counted,
         3,
         560},
        {"a low byte of 0 holds none", 0x0100, disk::Count::signed_byte, none, {}, End::counted, 0, 0},
        {"a low byte of 0xFF is -1: none", 0x00FF, disk::Count::signed_byte, none, {}, End::counted, -1, 0},
        {"the lister lists the first of a count of 0", 0, disk::Count::listed, none, {0}, End::counted, 1, 272},
        {"the lister takes 0xFF as 255 and meets the file's end",
         0xFF,
         disk::Count::listed,
         none,
         {0, 272, 288, 560, 832},
         End::short_read,
         255,
         1104},
        {"a header past the limit is not read", 4, disk::Count::signed_byte, 570, {0, 272, 288}, End::limit, 4, 560},
        {"a header ending at the limit is read",
         4,
         disk::Count::signed_byte,
         576,
         {0, 272, 288, 560},
         End::counted,
         4,
         832},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = file_of(c.secn);
        disk::MemoryStore store(f);
        disk::TrackWalk walk(store, 0, {c.count, c.limit});
        std::vector<std::uint64_t> met;
        while (walk.next()) {
            EXPECT_EQ(walk.index(), static_cast<int>(met.size()));
            met.push_back(walk.offset());
        }
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(walk.end(), c.end);
        EXPECT_EQ(walk.count(), c.counted);
        EXPECT_EQ(walk.offset(), c.end_at);
        EXPECT_FALSE(walk.next());  // the walk stays ended
    }
    // No first header to read: nothing is counted.
    Bytes empty;
    disk::MemoryStore store(empty);
    disk::TrackWalk walk(store, 0, {});
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(walk.end(), End::short_read);
    EXPECT_EQ(walk.count(), std::nullopt);
}

TEST(DiskRead, AD88NeverReadsPastItsDiskImageAndAbsurdCountsStayBounded) {
    const Bytes img = fx::sample_bytes(327680, 8);
    // Track 0's records claim 127 of them; the disk image ends inside its
    // third record's data, and a second disk image follows.
    std::vector<fx::D88Record> t0 = fx::track_of(img, 0);
    for (auto& r : t0) r.secn = 0x7F;
    fx::D88Disk first("A");
    first.track(0, t0);
    // 688 + 544 + 100 = 1332. The third record keeps its 16 header bytes and 84 of its 256 data
    // bytes.
    const std::uint32_t cut = 688 + 2 * 272 + 100;
    first.disk_size(cut);
    Bytes file = first.bytes();
    // Both the size in the header and the bytes themselves end at the cut, so the second disk
    // image starts right there and a walk that went on would read its header as records.
    file.resize(cut);
    const Bytes second = fx::d88_of(img, "B");
    file.insert(file.end(), second.begin(), second.end());

    Opened o(file);
    ASSERT_EQ(o.why, "");
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(o.disk.read_sector({0, 0, 2}, s), disk::Sector::ok);
    EXPECT_EQ(o.disk.read_sector({0, 0, 3}, s), disk::Sector::missing);
    // The record that is cut ends the walk: three records are listed, not the 127 claimed, and the
    // third is kept with its verdict though no sector is served from it.
    EXPECT_EQ(o.disk.scan_track(0).records.size(), 3u);
    EXPECT_EQ(o.disk.scan_track(0).records[2].verdict, disk::Verdict::cut);

    disk::MemoryStore store(file);
    disk::FileForm form;
    ASSERT_EQ(disk::classify(store, form), "");
    const auto& images = form.images;
    ASSERT_EQ(images.size(), 2u);
    // A disk image starts where the disk size of the one before it ends.
    EXPECT_EQ(images[1].start, cut);
    Opened second_disk(file, 1);
    ASSERT_EQ(second_disk.why, "");
    EXPECT_EQ(all_sectors(second_disk.disk), img);
    // Disk images are numbered from 0, so the last of two is 1.
    EXPECT_EQ(Opened(file, 2).why, "the D88 file holds 2 disk images; there is no disk image 2");
    // Even 0 is refused here, although it would name the whole file: a 2D image has no disk images
    // to choose from.
    EXPECT_EQ(Opened(img, 0).why, "-n chooses a disk image of a D88 file, and this is a 2D image");
}

TEST(DiskWrite, AD88WriteChangesOnlyTheRecordsDataAndStatus) {
    const Bytes img = fx::sample_bytes(327680, 9);
    Bytes before = fx::d88_of(img);
    before[fx::d88_data_at(37, 14) - 16 + 8] = 0xB0;  // the FAT sector had a CRC error
    before[fx::d88_data_at(37, 14) - 16 + 7] = 0x10;  // and a deleted-data mark
    Opened o(before);
    ASSERT_EQ(o.why, "");
    const Bytes fat(256, 0x5A);
    EXPECT_EQ(o.disk.write_sector({18, 1, 14}, fat), disk::Sector::ok);
    EXPECT_EQ(o.disk.write_sector({0, 1, 3}, Bytes(10, 0x11)), disk::Sector::ok);  // a part of a sector
    EXPECT_EQ(o.disk.write_cluster(3, Bytes(300, 0x22)).count, 2);
    ASSERT_TRUE(o.disk.flush());

    Bytes want = before;
    std::copy(fat.begin(), fat.end(), want.begin() + static_cast<std::ptrdiff_t>(fx::d88_data_at(37, 14)));
    want[fx::d88_data_at(37, 14) - 16 + 8] = 0x00;  // good data now; the deleted mark stays
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(fx::d88_data_at(1, 3)), 10, 0x11);
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(fx::d88_data_at(1, 9)), 256, 0x22);
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(fx::d88_data_at(1, 10)), 44, 0x22);
    EXPECT_EQ(o.bytes, want);

    EXPECT_TRUE(o.disk.set_write_protect(false));
    want[26] = 0x00;
    EXPECT_EQ(o.bytes, want);
}

TEST(DiskWrite, AMissingRecordIsNeverWrittenAndA2DImageIsWrittenInPlace) {
    const Bytes img = fx::sample_bytes(327680, 10);
    fx::D88Disk d("X");
    for (int t = 0; t < 80; ++t) {
        std::vector<fx::D88Record> recs = fx::track_of(img, t);
        if (t == 4) recs.pop_back();  // no R 16
        // The count follows the records that are left, so track 4 is a consistent track of 15 and
        // the missing sector is its one peculiarity.
        for (auto& r : recs) r.secn = static_cast<std::uint16_t>(recs.size());
        d.track(t, recs);
    }
    Opened o(d.bytes());
    ASSERT_EQ(o.why, "");
    const Bytes before = o.bytes;
    EXPECT_EQ(o.disk.write_sector({2, 0, 16}, Bytes(256, 0)), disk::Sector::missing);
    // Cluster 9 is sectors 9 to 16 of track 4. A full 2048 bytes would need the missing sector 16,
    // while 1792 bytes are 7 sectors and end with sector 15. The question can be asked before
    // anything is written.
    EXPECT_FALSE(o.disk.can_write_cluster(9, 2048));
    EXPECT_TRUE(o.disk.can_write_cluster(9, 1792));
    EXPECT_EQ(o.bytes, before);

    Opened raw(img);
    ASSERT_EQ(raw.why, "");
    EXPECT_FALSE(raw.disk.is_d88());
    EXPECT_FALSE(raw.disk.write_protected());
    EXPECT_EQ(raw.disk.write_cluster(159, Bytes(2048, 0x33)).all_ok(), true);
    Bytes want = img;
    // Cluster 159 is the last one: 159 * 2048 + 2048 = 327680.
    std::fill(want.end() - 2048, want.end(), 0x33);
    EXPECT_EQ(raw.bytes, want);

    // 1000 bytes hold three whole sectors, 768 bytes, and part of a fourth. The file opens for
    // reading although it has not the length of a 2D image.
    Opened shorter(Bytes(img.begin(), img.begin() + 1000));
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(shorter.disk.read_sector({0, 0, 3}, s), disk::Sector::ok);
    EXPECT_EQ(shorter.disk.read_sector({0, 0, 4}, s), disk::Sector::past_end);  // ends inside it
    EXPECT_FALSE(shorter.disk.whole());
}

TEST(DiskForm, OnlyA2DImageOrAD88DiskImageUnderstoodWholeIsWritten) {
    const Bytes img = fx::sample_bytes(327680, 11);
    const Bytes d88 = fx::d88_of(img);
    Bytes cut = d88;
    cut.resize(cut.size() - 100);
    Bytes sized = d88;  // the record of track 5 sector 3 says 512 data bytes
    sized[fx::d88_data_at(5, 3) - 2] = 0x00;
    sized[fx::d88_data_at(5, 3) - 1] = 0x02;
    Bytes header_shaped = d88;
    header_shaped.resize(327680);
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<int> image;
        std::optional<std::string> refused;
    } cases[] = {
        {"a 2D image", img, {}, {}},
        {"a D88 of a 2D disk", d88, {}, {}},
        {"a D88 file cut short",
         cut,
         {},
         "a D88 file cut short: its header gives 348848 bytes, the file has 348748; it is only read"},
        {"a longer 2D image",
         fx::concat({img, Bytes(4, 0)}),
         {},
         "327684 bytes: neither a 2D image (327680 bytes) nor a D88 file"},
        {"a shorter 2D image",
         Bytes(img.begin(), img.begin() + 1000),
         {},
         "1000 bytes: neither a 2D image (327680 bytes) nor a D88 file"},
        {"a track entry past the disk",
         fx::d88_disk_of(img).set_entry(79, 0x7FFFFFFF).bytes(),
         {},
         "348848 bytes: neither a 2D image (327680 bytes) nor a D88 file"},
        {"327680 bytes that begin like a D88",
         header_shaped,
         {},
         "327680 bytes, the length of a 2D image, but it begins with a D88 header; it is only read"},
        {"overlapping track runs",
         fx::d88_overlapping(img),
         {},
         "the records of tracks 36 and 37 overlap; it is only read"},
        {"a data-size field that disagrees with N",
         sized,
         {},
         "a record of track 5 at offset 000059d0 says its data holds 512 bytes, where its size code N=1 gives 256; "
         "it is only read"},
        {"a record past the disk size",
         fx::d88_disk_of(img).disk_size(348848 - 100).bytes(),
         {},
         "a record of track 79 at offset 000551a0 runs past the end of its disk image; it is only read"},
        {"a sound disk image before a cut one", fx::concat({d88, cut}), 0, {}},
        {"a cut disk image behind a sound one", fx::concat({d88, cut}), 1,
         "a D88 file cut short (disk image 1): its header gives 348848 bytes, the file has 348748; it is only read"},
        {"a sound disk image behind an overlapping one", fx::concat({fx::d88_overlapping(img), d88}), 1, {}},
        {"an overlapping disk image before a sound one", fx::concat({fx::d88_overlapping(img), d88}), 0,
         "the records of tracks 36 and 37 overlap; it is only read"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.bytes, c.image);
        ASSERT_EQ(o.why, "");
        EXPECT_EQ(o.disk.unwritable(), c.refused);
        EXPECT_EQ(disk::refuse_form(o.disk, "X"), c.refused ? std::optional("X: " + *c.refused) : std::nullopt);
    }
    // A cut D88 is still read as a D88: the records the cut took are missing.
    Opened o(cut);
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(o.disk.read_sector({39, 1, 15}, s), disk::Sector::ok);
    EXPECT_EQ(o.disk.read_sector({39, 1, 16}, s), disk::Sector::missing);
}

TEST(DiskForm, AD88OfAnotherKindOfDiskIsNotOpened) {
    // Unlike the damaged files above, this one is refused at open, so it cannot even be read.
    Opened o(fx::d88_disk_of(fx::sample_bytes(327680, 12)).media_type(0x10).bytes());
    EXPECT_EQ(o.why, "a D88 of another kind of disk: its media type is 0x10, not the 0x00 of a 2D disk");
}

TEST(DiskForm, TheWriteProtectRefusalNamesTheDiskImageToLift) {
    const Bytes d88 = fx::d88_of(fx::blank_disk());
    const Bytes two = fx::concat({d88, d88});
    Opened first(two, 0), second(two, 1);
    EXPECT_EQ(fs::refuse_change(first.disk, "W.D88"),
              "W.D88 is a write-protected D88 image; lift the protection with: dskprotect W.D88 off");
    EXPECT_EQ(fs::refuse_change(second.disk, "W.D88"),
              "W.D88 is a write-protected D88 image; lift the protection with: dskprotect -n 1 W.D88 off");
    EXPECT_EQ(disk::refuse_form(second.disk, "W.D88"), std::nullopt);
}

TEST(DiskRead, AFailedReadIsAnErrorAndNeverAForm) {
    const Bytes img = fx::sample_bytes(327680, 14);
    Bytes d88 = fx::d88_of(img);
    {
        // The header cannot be read: no form is made up for the file.
        disk::MemoryStore mem(d88);
        fx::FaultyStore store(mem);
        store.reads_fail_from = 0;
        disk::Disk d;
        EXPECT_EQ(d.open(store), "cannot read the image: the host reported a read error");
        Bytes raw = img;
        disk::MemoryStore raw_mem(raw);
        fx::FaultyStore raw_store(raw_mem);
        raw_store.reads_fail_from = 0;
        EXPECT_EQ(d.open(raw_store), "cannot read the image: the host reported a read error");
    }
    // The records of track 5 on cannot be read: their sectors fail, and the
    // disk is not written.
    disk::MemoryStore mem(d88);
    fx::FaultyStore store(mem);
    store.reads_fail_from = fx::d88_data_at(5, 1) - 16;
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(d.read_sector({2, 1, 1}, s), disk::Sector::failed);
    EXPECT_EQ(d.sector_state({2, 1, 1}), disk::Sector::failed);
    EXPECT_EQ(d.write_sector({2, 1, 1}, Bytes(256, 0)), disk::Sector::failed);
    EXPECT_EQ(d.unwritable(), "cannot read track 5 of the image: the host reported a read error");
}

namespace {

// A disk opened as the tools that read it once open it, over counted bytes.
struct HeldOpen {
    Bytes bytes;
    disk::MemoryStore mem{bytes};
    fx::FaultyStore counted{mem};
    disk::HeldStore held{counted};
    disk::HoldBuffer buffer;
    disk::Disk disk;
    std::string why;
    HeldOpen(Bytes b, disk::Hold what, std::optional<int> image = std::nullopt) : bytes(std::move(b)) {
        // buffer is filled here if the disk image is held and stays empty if it is not, which the
        // tests use to tell the two apart.
        why = disk::open_held(disk, held, buffer, what, image);
    }
};

// Every record header of every track as the walk saw it, to compare two walks.
std::vector<std::uint64_t> record_offsets(disk::Disk& d) {
    std::vector<std::uint64_t> out;
    for (int t = 0; t < 80; ++t) {
        const disk::TrackScan& s = d.scan_track(t);
        // The number of records goes in before the records, so two walks that split the same
        // records differently between tracks do not compare equal.
        out.push_back(s.records.size());
        for (const disk::Record& r : s.records) out.push_back(r.offset + static_cast<std::uint64_t>(r.verdict));
    }
    return out;
}

}  // namespace

TEST(DiskHeld, ADiskImageIsReadInOneReadAndReadsAsItWouldFromTheFile) {
    const Bytes img = fx::sample_bytes(327680, 21);
    const Bytes one = fx::d88_of(img);
    const Bytes other = fx::sample_bytes(327680, 22);
    const Bytes four =
        fx::d88_file({fx::d88_disk_of(other), fx::d88_disk_of(img), fx::d88_disk_of(other), fx::d88_disk_of(other)});
    struct Case {
        const char* what;
        Bytes file;
        disk::Hold hold;
        std::optional<int> image;
        int reads;            // host reads in all, opening and reading every sector and record header
        std::size_t largest;  // the largest of them: never more than one disk image
    };
    const Case cases[] = {
        {"a D88 file of one disk", one, disk::Hold::d88, std::nullopt, 1, one.size()},
        {"its disk image 0 chosen", one, disk::Hold::d88, 0, 1, one.size()},
        // The header of each of the four is read as the file is classified.
        {"disk image 1 of four", four, disk::Hold::d88, 1, 5, one.size()},
        {"a 2D image, every disk held", img, disk::Hold::any, std::nullopt, 1, img.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldOpen o(c.file, c.hold, c.image);
        ASSERT_EQ(o.why, "");
        const Bytes sectors = all_sectors(o.disk);
        const auto records = record_offsets(o.disk);
        EXPECT_EQ(o.disk.unwritable(), std::nullopt);
        EXPECT_EQ(o.counted.reads, c.reads);
        EXPECT_EQ(o.counted.largest_read, c.largest);
        EXPECT_LE(o.buffer.size(), disk::HeldStore::most);

        Opened plain(c.file, c.image);
        ASSERT_EQ(plain.why, "");
        EXPECT_EQ(sectors, img);
        EXPECT_EQ(sectors, all_sectors(plain.disk));
        EXPECT_EQ(records, record_offsets(plain.disk));
    }
}

TEST(DiskHeld, WhatIsNotHeldIsReadByItself) {
    const Bytes img = fx::sample_bytes(327680, 23);
    // A 2D image is not held for a tool that holds D88 disk images only: the
    // directory track is read by itself.
    {
        HeldOpen o(img, disk::Hold::d88);
        ASSERT_EQ(o.why, "");
        fs::Tables t;
        ASSERT_EQ(fs::read_tables(o.disk, t), std::nullopt);
        EXPECT_TRUE(o.buffer.empty());
        EXPECT_LE(o.counted.largest_read, 688u);
    }
    // A disk image larger than a buffer may hold, and one whose records cannot
    // all be read, are read record by record and report what they report so.
    Bytes big = fx::d88_disk_of(img).bytes();
    const std::size_t grown = disk::HeldStore::most + 1;
    const Bytes size = fx::le32(static_cast<std::uint32_t>(grown));
    std::copy(size.begin(), size.end(), big.begin() + 28);
    big.resize(grown, 0);
    HeldOpen o(big, disk::Hold::d88);
    ASSERT_EQ(o.why, "");
    EXPECT_EQ(all_sectors(o.disk), img);
    EXPECT_TRUE(o.buffer.empty());

    Bytes d88 = fx::d88_of(img);
    disk::MemoryStore fail_mem(d88);
    fx::FaultyStore failing(fail_mem);
    failing.reads_fail_from = fx::d88_data_at(5, 1) - 16;
    disk::HeldStore failing_held(failing);
    disk::Disk f;
    disk::HoldBuffer buffer;
    ASSERT_EQ(disk::open_held(f, failing_held, buffer, disk::Hold::d88), "");
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(f.read_sector({2, 1, 1}, s), disk::Sector::failed);
    EXPECT_EQ(f.read_sector({0, 0, 1}, s), disk::Sector::ok);
    EXPECT_EQ(f.unwritable(), "cannot read track 5 of the image: the host reported a read error");
}

TEST(DiskHeld, WritesGoOutAtFlushAsOneWriteAndLaterReadsSeeThem) {
    const Bytes img = fx::sample_bytes(327680, 24);
    const Bytes before = fx::d88_of(img);
    HeldOpen o(before, disk::Hold::d88);
    ASSERT_EQ(o.why, "");
    disk::Disk& d = o.disk;
    const Bytes& bytes = o.bytes;
    fx::FaultyStore& counted = o.counted;
    // The three FAT copies, records apart on the directory track.
    const Bytes fat(256, 0x5A);
    for (const int r : {14, 15, 16}) EXPECT_EQ(d.write_sector({18, 1, r}, fat), disk::Sector::ok);
    EXPECT_EQ(counted.writes, 0);
    EXPECT_EQ(bytes, before);
    std::array<std::uint8_t, 256> s;
    EXPECT_EQ(d.read_sector({18, 1, 15}, s), disk::Sector::ok);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), fat.begin()));
    ASSERT_TRUE(d.flush());
    EXPECT_EQ(counted.writes, 1);

    // The same changes made on a disk read straight from its bytes.
    Opened plain(before);
    for (const int r : {14, 15, 16}) plain.disk.write_sector({18, 1, r}, fat);
    ASSERT_TRUE(plain.disk.flush());
    EXPECT_EQ(bytes, plain.bytes);

    // A write outside what is held sends out what was kept first; a read of
    // bytes the store below holds sees both.
    const Bytes title(4, 'T');
    EXPECT_TRUE(o.held.write_at(fx::d88_data_at(0, 1), title));
    EXPECT_TRUE(o.held.write_at(400000, title));
    EXPECT_EQ(counted.writes, 3);
    Bytes back(4);
    EXPECT_EQ(o.mem.read_at(fx::d88_data_at(0, 1), back), 4u);
    EXPECT_EQ(back, title);
    EXPECT_EQ(o.held.read_at(fx::d88_data_at(0, 1), back), 4u);
    EXPECT_EQ(back, title);
}

// A window over a store reads what the store reads, byte for byte and short
// where it is short, and a walk front to back reads each window once.
TEST(DiskWindow, ReadsWhatTheStoreReadsInFewHostReads) {
    Bytes d88 = fx::d88_of(fx::sample_bytes(327680, 24));
    const std::size_t window = 65536;
    fx::FaultyStore plain(d88);
    fx::FaultyStore under(d88);
    disk::WindowStore store(under, window);
    EXPECT_EQ(store.length(), d88.size());
    // Reads in order, a step back into the window, reads across its end,
    // one larger than the window, and reads at and past the file's end.
    const std::pair<std::uint64_t, std::size_t> reads[] = {
        {0, 688},         {688, 16},           {700, 256},    {100, 16},
        {65530, 16},      {65546, 300},        {1000, 70000}, {d88.size() - 10, 16},
        {d88.size(), 16}, {d88.size() + 5, 1},
    };
    for (const auto& [at, n] : reads) {
        SCOPED_TRACE(testing::Message() << "read of " << n << " at " << at);
        Bytes got(n, 0xEE), want(n, 0xEE);
        EXPECT_EQ(store.read_at(at, got), plain.read_at(at, want));
        EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(store.write_at(0, Bytes(16, 0)));
    EXPECT_EQ(d88, fx::d88_of(fx::sample_bytes(327680, 24)));

    // The look at every record header: the same answer, in windows.
    Bytes marked = d88;
    marked[fx::d88_data_at(40, 3) - 16 + 8] = 0xB0;
    for (Bytes* file : {&d88, &marked}) {
        fx::FaultyStore counted(*file);
        disk::WindowStore windowed(counted, window);
        disk::MemoryStore whole(*file);
        const auto why = disk::beyond_2d(whole);
        EXPECT_EQ(why.has_value(), file == &marked);
        EXPECT_EQ(disk::beyond_2d(windowed), why);
        EXPECT_LE(counted.largest_read, window);
        EXPECT_LE(counted.reads, static_cast<int>(file->size() / window) + 3);
    }

    // A read the host fails stays failed.
    fx::FaultyStore failing(d88);
    failing.reads_fail_from = 200000;
    disk::WindowStore over_failing(failing, window);
    Bytes got(16);
    EXPECT_EQ(over_failing.read_at(150000, got), 16u);
    EXPECT_EQ(over_failing.read_at(199990, got), 0u);
    EXPECT_TRUE(over_failing.failed());
}
