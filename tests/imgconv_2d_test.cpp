// imgconv "-2d" run as a user runs it: every disk image of a file split into
// its own 2D image, records placed by their IDs, and the messages of each
// record it cannot take; and the decisions for headers, tables and disk
// images that are cut short or lie.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/d88.hpp"
#include "common/host.hpp"
#include "common/messages.hpp"
#include "imgconv/imgconv.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/terminal.hpp"

using fx::Bytes;
using fx::D88Disk;
using fx::D88Record;

namespace {

using fx::cat;
using fx::slice;

// Text written here in UTF-8, in the encoding the build prints, as lines.
const auto out_lines = fx::jp_lines;

// A disk image of img with track t replaced by the given records.
D88Disk disk_with_track(const Bytes& img, int t, const std::vector<D88Record>& records, std::string_view title = "T") {
    D88Disk d(title);
    for (int k = 0; k < 80; ++k) d.track(k, k == t ? records : fx::track_of(img, k));
    return d;
}

// img with 256 bytes of sector r (1 to 16) of track t set to bytes.
void put_sector(Bytes& img, int t, int r, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), img.begin() + (t * 16 + r - 1) * 256);
}

}  // namespace

// ---- "-2d" ---------------------------------------------------------------------

TEST(Imgconv2D, RoundTripGivesTheOriginalByteForByte) {
    for (unsigned seed : {1u, 2u}) {
        const Bytes img = seed == 1 ? fx::patterned_disk() : fx::sample_bytes(327680, 77);
        fx::Sandbox box;
        box.write("WORK.2D", img);
        const auto a = box.run("imgconv", {"-d88", "WORK.2D", "MYDISK"});
        ASSERT_EQ(a.status, 0);
        const auto b = box.run("imgconv", {"-2d", "WORK.D88", "IGNORED"});
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(b.out, "Converting ->MYDISK\r\n");
        EXPECT_EQ(b.err, "");
        EXPECT_EQ(box.read("WORK.2D0"), img);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"WORK.2D", "WORK.2D0", "WORK.D88"}));
    }
}

TEST(Imgconv2D, EveryDiskImageOfAFileGetsItsOwnOutput) {
    std::vector<Bytes> imgs;
    std::vector<D88Disk> disks;
    std::string want;
    for (int i = 0; i < 11; ++i) {
        imgs.push_back(fx::sample_bytes(327680, 100 + static_cast<unsigned>(i)));
        disks.push_back(fx::d88_disk_of(imgs.back(), cat("DISK", std::to_string(i))));
        want += cat("Converting ->DISK", std::to_string(i), "\n");
    }
    {
        fx::Sandbox box;
        box.write("TWO.D88", fx::d88_file({disks[0], disks[1]}));
        ASSERT_EQ(box.read("TWO.D88").size(), 697696u);
        const auto r = box.run("imgconv", {"-2d", "TWO.D88"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Converting ->DISK0\r\nConverting ->DISK1\r\n");
        EXPECT_EQ(box.read("TWO.2D0"), imgs[0]);
        EXPECT_EQ(box.read("TWO.2D1"), imgs[1]);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"TWO.2D0", "TWO.2D1", "TWO.D88"}));
    }
    fx::Sandbox box;
    box.write("MANY.D88", fx::d88_file(disks));
    const auto r = box.run("imgconv", {"-2d", "MANY.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fx::crlf(want));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(box.read(cat("MANY.2D", std::to_string(i))), imgs[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(box.read("MANY.2DA"), imgs[10]);
    EXPECT_EQ(box.list().size(), 12u);
}

TEST(Imgconv2D, RecordsArePlacedByTheirR) {
    const Bytes img = fx::patterned_disk();
    std::vector<D88Record> recs;
    for (int r = 1; r <= 15; r += 2) recs.push_back(fx::track_of(img, 7)[static_cast<std::size_t>(r - 1)]);
    for (int r = 2; r <= 16; r += 2) recs.push_back(fx::track_of(img, 7)[static_cast<std::size_t>(r - 1)]);
    fx::Sandbox box;
    box.write("O.D88", disk_with_track(img, 7, recs).bytes());
    const auto r = box.run("imgconv", {"-2d", "O.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converting ->T\r\n");
    EXPECT_EQ(box.read("O.2D0"), img);
}

TEST(Imgconv2D, DuplicatedRLaterRecordWinsAndTheOtherRIsMissing) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 4);
    const Bytes later(256, 0x42);
    recs[5] = fx::rec_with(2, 0, 3, later);  // R 3 twice, R 6 nowhere
    fx::Sandbox box;
    box.write("D.D88", disk_with_track(img, 4, recs).bytes());
    const auto r = box.run("imgconv", {"-2d", "D.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out_lines("Converting ->T\nTr=4 sec=5 がありません\n"));
    Bytes want = img;
    put_sector(want, 4, 3, later);
    put_sector(want, 4, 6, Bytes(256, 0xFF));
    EXPECT_EQ(box.read("D.2D0"), want);
}

TEST(Imgconv2D, SecnFifteenReadsFifteenRecordsAndReportsTheMissingOne) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 10);
    recs.erase(recs.begin() + 11);  // no R 12
    for (auto& x : recs) x.secn = 15;
    recs.push_back(fx::track_of(img, 10)[11]);  // a 16th record behind them is never read
    fx::Sandbox box;
    box.write("F.D88", disk_with_track(img, 10, recs).bytes());
    const auto r = box.run("imgconv", {"-2d", "F.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out_lines("Converting ->T\nTr=10 secn=15 セクタ数が不正\nTr=10 sec=11 がありません\n"));
    Bytes want = img;
    put_sector(want, 10, 12, Bytes(256, 0xFF));
    EXPECT_EQ(box.read("F.2D0"), want);
}

TEST(Imgconv2D, CylinderMismatchAtTheFirstRecordHasItsExactLine) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 0);
    recs[0].c = 1;
    fx::Sandbox box;
    const Bytes file = disk_with_track(img, 0, recs).bytes();
    box.write("C.D88", file);
    const auto r = box.run("imgconv", {"-2d", "C.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out_lines("Converting ->T\n"
                               "シリンダが不正: fpos=000002b0 tr=0 sec=0 C=1 H=0 R=1 N=1\n"
                               "Tr=0 sec=0 がありません\n"));
    Bytes want = img;
    put_sector(want, 0, 1, Bytes(256, 0xFF));
    EXPECT_EQ(box.read("C.2D0"), want);
    EXPECT_EQ(box.read("C.D88"), file);
}

TEST(Imgconv2D, RejectedRecordsAreSteppedOverByTheirN) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 3);  // C 1, H 1
    // Behind R 4: a record with N = 2 and 512 bytes, one with R = 17, one with
    // N = 0 and no data, one with N = 7 and no data, one with R = 0 and N = 3
    // (1024 bytes), one with H = 0 (cylinder) and N = 6 (8192 bytes), and one
    // whose C is FF: all stepped over, and the records behind them read.
    std::vector<D88Record> extra = {
        fx::rec(1, 1, 5, 2), fx::rec(1, 1, 17, 1), fx::rec_with(1, 1, 6, {}, 0), fx::rec_with(1, 1, 6, {}, 7),
        fx::rec(1, 1, 0, 3), fx::rec(1, 0, 6, 6),  fx::rec(0xFF, 1, 6, 1),       fx::rec(1, 1, 0x80, 1),
    };
    recs.insert(recs.begin() + 4, extra.begin(), extra.end());
    for (auto& x : recs) x.secn = static_cast<std::uint16_t>(recs.size());
    const D88Disk d = disk_with_track(img, 3, recs);
    const Bytes file = d.bytes();
    std::uint32_t at = 688 + 3 * 4352 + 4 * 272;
    auto fpos = [&](std::uint32_t step) {
        const std::string s = host::format("%08lx", static_cast<unsigned long>(at));
        at += 16 + step;
        return s;
    };
    std::string want = "Converting ->T\nTr=3 secn=24 セクタ数が不正\n";
    want += cat("セクタ番号が不正: fpos=", fpos(512), " tr=3 sec=4 C=1 H=1 R=5 N=2\n");
    want += cat("セクタ番号が不正: fpos=", fpos(256), " tr=3 sec=5 C=1 H=1 R=17 N=1\n");
    want += cat("セクタ番号が不正: fpos=", fpos(0), " tr=3 sec=6 C=1 H=1 R=6 N=0\n");
    want += cat("セクタ番号が不正: fpos=", fpos(0), " tr=3 sec=7 C=1 H=1 R=6 N=7\n");
    want += cat("セクタ番号が不正: fpos=", fpos(1024), " tr=3 sec=8 C=1 H=1 R=0 N=3\n");
    want += cat("シリンダが不正: fpos=", fpos(8192), " tr=3 sec=9 C=1 H=0 R=6 N=6\n");
    want += cat("シリンダが不正: fpos=", fpos(256), " tr=3 sec=10 C=-1 H=1 R=6 N=1\n");
    want += cat("セクタ番号が不正: fpos=", fpos(256), " tr=3 sec=11 C=1 H=1 R=-128 N=1\n");
    fx::Sandbox box;
    box.write("N.D88", file);
    const auto r = box.run("imgconv", {"-2d", "N.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out_lines(want));
    EXPECT_EQ(box.read("N.2D0"), img);
}

TEST(Imgconv2D, StatusDensityAndDataSizeAreNotLookedAt) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 20);
    recs[0].status = 0xB0;
    recs[1].deleted = 0x10;
    recs[2].density = 0x40;
    recs[3].data_size = 0x1234;
    fx::Sandbox box;
    box.write("S.D88", disk_with_track(img, 20, recs).write_protect(0).bytes());
    const auto r = box.run("imgconv", {"-2d", "S.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converting ->T\r\n");
    EXPECT_EQ(box.read("S.2D0"), img);
}

TEST(Imgconv2D, SecnZeroOrNegativeReadsNoRecord) {
    const Bytes img = fx::patterned_disk();
    for (int secn : {0, 0x80, 0xFF, 0x0100}) {
        SCOPED_TRACE(secn);
        auto recs = fx::track_of(img, 2);
        recs[0].secn = static_cast<std::uint16_t>(secn);
        fx::Sandbox box;
        box.write("Z.D88", disk_with_track(img, 2, recs).bytes());
        const auto r = box.run("imgconv", {"-2d", "Z.D88"});
        EXPECT_EQ(r.status, 0);
        std::string want = cat("Converting ->T\n", host::format("Tr=2 secn=%d ", static_cast<std::int8_t>(secn & 0xFF)),
                               "セクタ数が不正\n");
        for (int s = 0; s < 16; ++s) want += host::format("Tr=2 sec=%d ", s) + "がありません\n";
        EXPECT_EQ(r.out, out_lines(want));
        Bytes wanted = img;
        std::fill(wanted.begin() + 2 * 4096, wanted.begin() + 3 * 4096, 0xFF);
        EXPECT_EQ(box.read("Z.2D0"), wanted);
    }
}

TEST(Imgconv2D, FposCountsFromTheStartOfTheFileInALaterDiskImage) {
    const Bytes img = fx::patterned_disk();
    auto recs = fx::track_of(img, 1);
    recs[15].r = 17;
    const Bytes first = fx::d88_of(img, "A");
    fx::Sandbox box;
    box.write("L.D88", fx::concat({first, disk_with_track(img, 1, recs, "B").bytes()}));
    const auto r = box.run("imgconv", {"-2d", "L.D88"});
    EXPECT_EQ(r.status, 0);
    const std::string fpos = host::format("%08lx", static_cast<unsigned long>(348848 + 688 + 4352 + 15 * 272));
    EXPECT_EQ(r.out, out_lines("Converting ->A\nConverting ->B\nセクタ番号が不正: fpos=" + fpos +
                               " tr=1 sec=15 C=0 H=1 R=17 N=1\nTr=1 sec=15 がありません\n"));
    EXPECT_EQ(box.read("L.2D0"), img);
    Bytes want = img;
    put_sector(want, 1, 16, Bytes(256, 0xFF));
    EXPECT_EQ(box.read("L.2D1"), want);
}

TEST(Imgconv2D, FileCutInsideTakenDataIsFatalAndOnlyTheFinishedImagesArePutInPlace) {
    const Bytes img = fx::patterned_disk();
    const Bytes two = fx::concat({fx::d88_of(img, "A"), fx::d88_of(img, "B")});
    const std::size_t cut = 348848 + d88::record_offset_2d(2, 1, 7) + 16 + 100;  // disk 2, track 5, R 7
    fx::Sandbox box;
    box.write("X.D88", slice(two, 0, cut));
    // Good images of an earlier run under both names.
    const Bytes old0 = fx::sample_bytes(327680, 3), old1 = fx::sample_bytes(327680, 4);
    box.write("X.2D0", old0);
    box.write("X.2D1", old1);
    const auto r = box.run("imgconv", {"-2d", "X.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out_lines("Converting ->A\nConverting ->B\nimgkit: ファイルが途中で終わっています\n"));
    EXPECT_EQ(box.read("X.2D0"), img);   // finished before the cut: replaced
    EXPECT_EQ(box.read("X.2D1"), old1);  // cut while written: left as it was
    EXPECT_EQ(box.list(), (std::vector<std::string>{"X.2D0", "X.2D1", "X.D88"}));
}

TEST(Imgconv2D, EmptyFileMakesNoOutputAndPrintsNothing) {
    fx::Sandbox box;
    box.write("E.D88", {});
    const auto r = box.run("imgconv", {"-2d", "E.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.list(), std::vector<std::string>{"E.D88"});
}

// ---- "-2d": the decisions for what the Parts leave open ------------------------

TEST(Imgconv2DDecisions, TitleIsPrintedUpToItsFirstZeroEvenPastTheField) {
    const Bytes img = fx::blank_disk();
    fx::Sandbox box;
    // 20 title bytes: the zero byte lies in the reserved field.
    box.write("T.D88", fx::d88_disk_of(img).patch_header(0, fx::text_bytes("ABCDEFGHIJKLMNOPQRST")).bytes());
    const auto r = box.run("imgconv", {"-2d", "T.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converting ->ABCDEFGHIJKLMNOPQRST\r\n");

    // No zero byte in the 368 bytes read: the title stops there, and the
    // table's wild entries then point past the end of the file.
    Bytes wild = fx::d88_of(img);
    std::fill(wild.begin(), wild.begin() + 688, 'W');
    box.write("W.D88", wild);
    const auto w = box.run("imgconv", {"-2d", "W.D88"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out,
              out_lines(cat("Converting ->", std::string(368, 'W'), "\nimgkit: ファイルが途中で終わっています\n")));
}

TEST(Imgconv2DDecisions, HeaderCutShortIsFatalAndEarlierImagesStayComplete) {
    const Bytes img = fx::patterned_disk();
    const Bytes one = fx::d88_of(img, "A");
    const std::string fatal = "imgkit: ファイルが途中で終わっています\n";
    struct Case {
        const char* what;
        Bytes file;
        std::string out;
        bool first_made;  // H.2D0 finished; a disk image cut anywhere leaves no output for it
    } cases[] = {
        {"disk header of the first image", slice(one, 0, 367), fatal, false},
        {"disk header of the second image", fx::concat({one, slice(one, 0, 300)}), "Converting ->A\n" + fatal, true},
        {"trailing bytes after the last image", fx::concat({one, Bytes(5, 0)}), "Converting ->A\n" + fatal, true},
        {"sector header of track 0", slice(one, 0, 688 + 8), "Converting ->A\n" + fatal, false},
        {"sector header inside track 6", slice(one, 0, d88::record_offset_2d(3, 0, 2) + 15), "Converting ->A\n" + fatal,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("H.D88", c.file);
        const auto r = box.run("imgconv", {"-2d", "H.D88"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out_lines(c.out));
        const std::vector<std::string> files =
            c.first_made ? std::vector<std::string>{"H.2D0", "H.D88"} : std::vector<std::string>{"H.D88"};
        EXPECT_EQ(box.list(), files);
        if (c.first_made) {
            EXPECT_EQ(box.read("H.2D0"), img);
        }
        EXPECT_EQ(box.read("H.D88"), c.file);
    }
}

TEST(Imgconv2DDecisions, DiskStartPlusEntryDoesNotWrapAround) {
    // In the second disk image an entry of 2^32 - 348848 + 688 would, with
    // 32-bit arithmetic, land on the first disk image's track 0. It lies past
    // the end of the file: a header cut short.
    const Bytes img = fx::patterned_disk();
    const Bytes first = fx::d88_of(img, "A");
    D88Disk second = fx::d88_disk_of(img, "B");
    second.set_entry(6, static_cast<std::uint32_t>(0x100000000ull - 348848 + 688));
    fx::Sandbox box;
    box.write("V.D88", fx::concat({first, second.bytes()}));
    const auto r = box.run("imgconv", {"-2d", "V.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out_lines("Converting ->A\nConverting ->B\nimgkit: ファイルが途中で終わっています\n"));
    EXPECT_EQ(box.read("V.2D0"), img);
    EXPECT_FALSE(box.exists("V.2D1"));

    // An entry just past the end of a single image.
    D88Disk past = fx::d88_disk_of(img, "P");
    past.set_entry(79, 348848);
    box.write("P.D88", past.bytes());
    const auto p = box.run("imgconv", {"-2d", "P.D88"});
    EXPECT_EQ(p.status, 1);
    EXPECT_FALSE(box.exists("P.2D0"));
}

TEST(Imgconv2DDecisions, TrackTableEntryOfZeroIsAMissingTrack) {
    const Bytes img = fx::patterned_disk();
    D88Disk d("Z");
    for (int t = 0; t < 80; ++t)
        if (t != 0 && t != 33) d.track(t, fx::track_of(img, t));
    fx::Sandbox box;
    box.write("Z.D88", d.bytes());
    const auto r = box.run("imgconv", {"-2d", "Z.D88"});
    EXPECT_EQ(r.status, 0);
    std::string want = "Converting ->Z\n";
    for (int t : {0, 33})
        for (int s = 0; s < 16; ++s) want += host::format("Tr=%d sec=%d ", t, s) + "がありません\n";
    EXPECT_EQ(r.out, out_lines(want));
    Bytes wanted = img;
    std::fill(wanted.begin(), wanted.begin() + 4096, 0xFF);
    std::fill(wanted.begin() + 33 * 4096, wanted.begin() + 34 * 4096, 0xFF);
    EXPECT_EQ(box.read("Z.2D0"), wanted);
}

TEST(Imgconv2DDecisions, NextDiskImageBeginsWhereTheLastTrackReadEnded) {
    const Bytes img = fx::patterned_disk();
    const Bytes other = fx::sample_bytes(327680, 5);
    {
        // Track 79 missing (entry 0): the next image begins behind track 78.
        D88Disk d("A");
        for (int t = 0; t < 79; ++t) d.track(t, fx::track_of(img, t));
        fx::Sandbox box;
        box.write("N.D88", fx::concat({d.bytes(), fx::d88_of(other, "B")}));
        const auto r = box.run("imgconv", {"-2d", "N.D88"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 17), "Converting ->A\r\nT");
        EXPECT_NE(r.out.find("Converting ->B\r\n"), std::string::npos);
        EXPECT_EQ(box.read("N.2D1"), other);
    }
    {
        // Tracks laid in reverse order: the last track read is 79, which lies
        // first, so the next "disk image" begins inside this one; the disk
        // size field is not consulted.
        D88Disk d("R");
        for (int t = 79; t >= 0; --t) d.track(t, fx::track_of(img, t));
        fx::Sandbox box;
        box.write("R.D88", d.bytes());
        const auto r = box.run("imgconv", {"-2d", "R.D88"});
        EXPECT_EQ(box.read("R.2D0"), img);
        // The second "disk image" runs into the end of the file part-way: fatal,
        // and its output never appears.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.substr(0, 16), "Converting ->R\r\n");
        EXPECT_NE(r.out.find("\r\nConverting ->"), std::string::npos);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"R.2D0", "R.D88"}));
    }
    {
        // A second disk image with every entry 0 reads no track: its output is
        // all missing sectors, and the walk ends there instead of running on.
        fx::Sandbox box;
        box.write("E.D88", fx::concat({fx::d88_of(img, "A"), D88Disk("EMPTY").bytes(), fx::d88_of(other, "C")}));
        const auto r = box.run("imgconv", {"-2d", "E.D88"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("E.2D0"), img);
        EXPECT_EQ(box.read("E.2D1"), Bytes(327680, 0xFF));
        EXPECT_FALSE(box.exists("E.2D2"));
        EXPECT_EQ(r.out.find("Converting ->C"), std::string::npos);
    }
}

TEST(Imgconv2DDecisions, DiskNumberThatWouldNeedABackslashStopsTheWalk) {
    // Small disk images: one record on track 0, no other track.
    std::vector<D88Disk> disks;
    for (int i = 0; i < 40; ++i) {
        D88Disk d(cat("D", std::to_string(i)));
        d.track(0, {fx::rec(0, 0, 1, 1, 1, static_cast<unsigned>(i + 1))});
        disks.push_back(d);
    }
    fx::Sandbox box;
    const Bytes file = fx::d88_file(disks);
    box.write("M.D88", file);
    const auto r = box.run("imgconv", {"-2d", "M.D88"});
    EXPECT_EQ(r.status, 1);
    const std::size_t disk_len = 688 + 16 + 256;
    const std::string last_line = host::format(
        "imgkit: no output name for disk image 37 at offset %08lx: it would need the byte 5C after .2D; the 37 "
        "disk images before it are written\r\n",
        static_cast<unsigned long>(37 * disk_len));
    ASSERT_GE(r.out.size(), last_line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
    EXPECT_NE(r.out.find("Converting ->D36\r\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Converting ->D37"), std::string::npos);
    const auto names = box.list();
    EXPECT_EQ(names.size(), 38u);  // 37 outputs and the D88 file
    EXPECT_TRUE(box.exists("M.2DZ"));
    EXPECT_TRUE(box.exists("M.2D["));
    for (const auto& n : names) EXPECT_EQ(n.find('\\'), std::string::npos) << n;
    Bytes want(327680, 0xFF);
    const Bytes data = fx::rec(0, 0, 1, 1, 1, 37).data;
    std::copy(data.begin(), data.end(), want.begin());
    EXPECT_EQ(box.read("M.2D["), want);
    EXPECT_EQ(box.read("M.D88"), file);
}
