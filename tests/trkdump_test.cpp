// trkdump run as a user runs it, and its listing routine called in-process:
// track heads, record lines in file order, CRC marks, the bad-size-code line,
// secn from each track's first record, only the first disk image, and what it
// does with zero table entries, secn 0 and files that end early.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/d88.hpp"
#include "common/host.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "trkdump/trkdump.hpp"

using fx::Bytes;
using fx::D88Disk;
using fx::D88Record;

namespace {

const std::string bad_n = msg::trkdump_bad_size();  // "Nの値が不正です\n" in the build's encoding

std::string track_head(int t) { return host::format("Track %02d\n", t); }

std::string line(int no, int c, int h, int r, int n, bool crc = false) {
    return host::format("No.%2d %02X%02X%02X%02X%s\n", no, c, h, r, n, crc ? "  CRC Error" : "");
}

// The listing of a disk image as the converter writes it.
std::string listing_of_2d() {
    std::string s;
    for (int t = 0; t < 80; ++t) {
        s += track_head(t);
        for (int r = 1; r <= 16; ++r) s += line(r, t / 2, t % 2, r, 1);
        s += "\n";
    }
    return s;
}

// A disk image whose tracks other than `t` are plain 2D tracks and whose
// track t holds the given records.
D88Disk disk_with_track(int t, const std::vector<D88Record>& records) {
    const Bytes img = fx::patterned_disk();
    D88Disk d("T");
    for (int k = 0; k < 80; ++k) d.track(k, k == t ? records : fx::track_of(img, k));
    return d;
}

// The listing expected for disk_with_track: plain tracks around the given
// lines of track t.
std::string listing_with_track(int t, const std::string& lines) {
    std::string s;
    for (int k = 0; k < 80; ++k) {
        s += track_head(k);
        if (k == t) {
            s += lines;
        } else {
            for (int r = 1; r <= 16; ++r) s += line(r, k / 2, k % 2, r, 1);
        }
        s += "\n";
    }
    return s;
}

fx::RunResult list(const Bytes& file) {
    fx::Sandbox box;
    box.write("D.D88", file);
    auto r = box.run("trkdump", {"D.D88"});
    EXPECT_EQ(box.read("D.D88"), file);  // only read
    return r;
}

// Runs the listing routine in-process, as a fuzzer does.
struct InProcess {
    std::string out;
    bool threw = false;
    std::string message;
};
InProcess list_in_process(const fx::Sandbox& box, const std::string& name) {
    InProcess r;
    host::File f(box.path(name), host::Mode::read);
    host::capture_console(&r.out, nullptr);
    try {
        trkdump::list_image(f);
    } catch (const tool::ToolError& e) {
        r.threw = true;
        r.message = e.message;
    }
    host::capture_console(nullptr, nullptr);
    return r;
}

}  // namespace

TEST(Trkdump, ListsEveryRecordOfAConvertedImage) {
    const auto r = list(fx::d88_of(fx::patterned_disk(), "MYDISK"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fx::crlf(listing_of_2d()));
    // How a converted image begins and how its second track opens.
    EXPECT_EQ(r.out.rfind("Track 00\r\nNo. 1 00000101\r\nNo. 2 00000201\r\n", 0), 0u);
    EXPECT_NE(r.out.find("No.16 00001001\r\n\r\nTrack 01\r\nNo. 1 00010101\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Track 09\r\n"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 18), "No.16 27011001\r\n\r\n");
}

TEST(Trkdump, UsageLineAndExitStatusTen) {
    fx::Sandbox box;
    const auto r = box.run("trkdump", {});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "usage: trkdump <D88-file>\r\n");
    EXPECT_EQ(r.err, "");
}

TEST(Trkdump, UsageLineThatCannotBeWrittenGivesStatus255) {
    std::string cmd = "'";
    cmd += fx::tool_path("trkdump");
    cmd += "' >/dev/full 2>/dev/null";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
}

TEST(Trkdump, MissingImageIsTheErrorLineOnStandardOutput) {
    fx::Sandbox box;
    const auto r = box.run("trkdump", {"NONE.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "trkdump: File not found\r\n");
    EXPECT_EQ(r.err, "");
}

TEST(Trkdump, FurtherArgumentsAreIgnored) {
    fx::Sandbox box;
    box.write("D.D88", fx::d88_of(fx::blank_disk()));
    const auto r = box.run("trkdump", {"D.D88", "NONE.D88", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fx::crlf(listing_of_2d()));
}

TEST(Trkdump, CrcErrorIsMarkedOnItsRecordLineAndOnlyStatusB0Counts) {
    std::vector<D88Record> recs;
    for (int r = 1; r <= 16; ++r) recs.push_back(fx::rec(2, 1, r));
    recs[2].status = 0xB0;
    recs[3].status = 0xA0;  // other errors are not marked
    recs[4].status = 0x10;
    recs[15].status = 0xB0;  // the last record too
    std::string lines;
    for (int r = 1; r <= 16; ++r) lines += line(r, 2, 1, r, 1, r == 3 || r == 16);
    const auto res = list(disk_with_track(5, recs).bytes());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, fx::crlf(listing_with_track(5, lines)));
    EXPECT_NE(res.out.find("No. 3 02010301  CRC Error\r\n"), std::string::npos);
}

TEST(Trkdump, RecordsAreListedInFileOrderNumberedByPlace) {
    const int order[16] = {9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7, 16, 8};
    std::vector<D88Record> recs;
    std::string lines;
    for (int i = 0; i < 16; ++i) {
        recs.push_back(fx::rec(0, 0, order[i]));
        lines += line(i + 1, 0, 0, order[i], 1);
    }
    const auto res = list(disk_with_track(0, recs).bytes());
    EXPECT_EQ(res.out, fx::crlf(listing_with_track(0, lines)));
    EXPECT_EQ(res.out.rfind("Track 00\r\nNo. 1 00000901\r\nNo. 2 00000101\r\nNo. 3 00000A01\r\n", 0), 0u);
}

TEST(Trkdump, SectorCountComesFromTheLowByteOfTheFirstRecordsSecn) {
    struct Case {
        const char* what;
        int first_secn;
        int later_secn;
        int listed;
    } cases[] = {
        {"secn 3, later 16", 3, 16, 3},     {"secn 0x0110", 0x0110, 16, 16}, {"secn 16, later 3", 16, 3, 16},
        {"secn 0x0203", 0x0203, 0x0203, 3}, {"secn 20", 20, 20, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<D88Record> recs;
        std::string lines;
        for (int i = 0; i < 20; ++i) {
            recs.push_back(fx::rec(3, 0, i + 1, 1, i == 0 ? c.first_secn : c.later_secn));
            if (i < c.listed) lines += line(i + 1, 3, 0, i + 1, 1);
        }
        const auto res = list(disk_with_track(6, recs).bytes());
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, fx::crlf(listing_with_track(6, lines)));
    }
}

TEST(Trkdump, SizeCodeStepsOverTheDataAndABadOneReadsRightBehindTheHeader) {
    // N = 2 steps over 512 bytes, N = 6 over 8192; N = 0, 7 and FF are bad
    // and the next header lies right behind theirs.
    std::vector<D88Record> recs = {
        fx::rec(0, 1, 1, 2, 8),
        fx::rec(0, 1, 2, 6, 8),
        fx::rec_with(0, 1, 3, {}, 0, 8),
        fx::rec_with(0, 1, 4, {}, 7, 8),
        fx::rec_with(0, 1, 5, {}, 0xFF, 8),
        fx::rec(0, 1, 6, 3, 8),
        fx::rec(0, 1, 7, 1, 8),
        fx::rec_with(0, 1, 8, {}, 0, 8),  // the last record: its N is never looked at
    };
    const std::string lines = line(1, 0, 1, 1, 2) + line(2, 0, 1, 2, 6) + line(3, 0, 1, 3, 0) + bad_n +
                              line(4, 0, 1, 4, 7) + bad_n + line(5, 0, 1, 5, 0xFF) + bad_n + line(6, 0, 1, 6, 3) +
                              line(7, 0, 1, 7, 1) + line(8, 0, 1, 8, 0);
    const auto res = list(disk_with_track(1, recs).bytes());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, fx::crlf(listing_with_track(1, lines)));
}

TEST(Trkdump, BadSizeCodeWithDataBehindItReadsTheDataAsTheNextHeader) {
    // N = 0 with 256 data bytes behind it: the next "record" is the first 16
    // data bytes, which say C=AA H=BB R=CC N=01.
    Bytes data(256, 0);
    const Bytes fake = {0xAA, 0xBB, 0xCC, 0x01, 0x10, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(fake.begin(), fake.end(), data.begin());
    std::vector<D88Record> recs = {fx::rec_with(0, 0, 1, data, 0, 2), fx::rec(0, 0, 2)};
    const auto res = list(disk_with_track(0, recs).bytes());
    EXPECT_EQ(res.out,
              fx::crlf(listing_with_track(0, line(1, 0, 0, 1, 0) + bad_n + line(2, 0xAA, 0xBB, 0xCC, 1, true))));
}

TEST(Trkdump, OnlyTheFirstDiskImageOfAFileIsListed) {
    const Bytes first = fx::d88_of(fx::patterned_disk());
    std::vector<D88Record> odd;
    for (int r = 16; r >= 1; --r) odd.push_back(fx::rec(0x20, 0x30, r, 1, 16));
    D88Disk second("SECOND");
    for (int t = 0; t < 80; ++t) second.track(t, odd);
    Bytes both = first;
    const Bytes s = second.bytes();
    both.insert(both.end(), s.begin(), s.end());
    const auto res = list(both);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, fx::crlf(listing_of_2d()));

    // Entries are taken from the start of the file: a first disk image whose
    // table points into the second one lists the second one's records there.
    D88Disk lead("LEAD");
    for (int t = 0; t < 80; ++t) lead.track(t, fx::track_of(fx::patterned_disk(), t));
    lead.set_entry(2, static_cast<std::uint32_t>(first.size() + 688));
    const Bytes pointed = fx::d88_file({lead, second});
    std::string lines;
    for (int i = 0; i < 16; ++i) lines += line(i + 1, 0x20, 0x30, 16 - i, 1);
    EXPECT_EQ(list(pointed).out, fx::crlf(listing_with_track(2, lines)));
}

// -n N, before the image, lists disk image N, its entries counted from its
// own start; a number past the last disk image, a 2D image or a bad option
// lists nothing.
TEST(Trkdump, MinusNListsThatDiskImage) {
    std::vector<D88Record> odd;
    for (int r = 16; r >= 1; --r) odd.push_back(fx::rec(0x20, 0x30, r, 1, 16));
    D88Disk second("SECOND");
    for (int t = 0; t < 80; ++t) second.track(t, odd);
    const Bytes both = fx::d88_file({fx::d88_disk_of(fx::patterned_disk()), second});
    std::string tracks;
    for (int t = 0; t < 80; ++t) {
        tracks += track_head(t);
        for (int i = 0; i < 16; ++i) tracks += line(i + 1, 0x20, 0x30, 16 - i, 1);
        tracks += "\n";
    }
    fx::Sandbox box;
    box.write("D.D88", both);
    box.write("W.2D", fx::patterned_disk());
    for (const auto& args :
         {std::vector<std::string>{"-n", "1", "D.D88"}, {"-n1", "D.D88"}, {"-n", "1", "--", "D.D88"}}) {
        const auto r = box.run("trkdump", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fx::crlf(tracks));
    }
    EXPECT_EQ(box.run("trkdump", {"-n", "0", "D.D88"}).out, fx::crlf(listing_of_2d()));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
    } refused[] = {
        {{"-n", "2", "D.D88"}, 1, "trkdump: the D88 file holds 2 disk images; there is no disk image 2\n"},
        {{"-n", "0", "W.2D"}, 1, "trkdump: the file is a 2D image (327680 bytes), not a D88 file\n"},
        {{"-n", "x", "D.D88"}, 1, "usage: trkdump <D88-file>\n"},
        {{"-q", "D.D88"}, 1, "usage: trkdump <D88-file>\n"},
        {{"-n", "1"}, 10, "usage: trkdump <D88-file>\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.out);
        const auto r = box.run("trkdump", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, fx::crlf(c.out));
    }
    EXPECT_EQ(box.read("D.D88"), both);
}

TEST(Trkdump, TrackTableEntryOfZeroListsTheTrackWithNoRecords) {
    const Bytes img = fx::patterned_disk();
    D88Disk d("Z");
    for (int t = 0; t < 80; ++t)
        if (t != 0 && t != 40 && t != 79) d.track(t, fx::track_of(img, t));
    std::string want;
    for (int t = 0; t < 80; ++t) {
        want += track_head(t);
        if (t != 0 && t != 40 && t != 79)
            for (int r = 1; r <= 16; ++r) want += line(r, t / 2, t % 2, r, 1);
        want += "\n";
    }
    const auto res = list(d.bytes());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, fx::crlf(want));
    EXPECT_EQ(res.out.find("No. 1 5A"), std::string::npos);  // never the header's title bytes
}

TEST(Trkdump, FirstRecordWithSecnLowByteZeroEndsTheTrackAfterItsLine) {
    for (int secn : {0, 0x0100, 0xFF00}) {
        SCOPED_TRACE(secn);
        std::vector<D88Record> recs;
        for (int r = 1; r <= 16; ++r) recs.push_back(fx::rec(4, 1, r, 1, r == 1 ? secn : 16));
        const auto res = list(disk_with_track(9, recs).bytes());
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, fx::crlf(listing_with_track(9, line(1, 4, 1, 1, 1))));
    }
}

TEST(Trkdump, FileShorterThanItsTrackTableIsAnErrorBeforeAnyLine) {
    const Bytes full = fx::d88_of(fx::blank_disk());
    for (std::size_t size : {0u, 31u, 100u, 351u}) {
        SCOPED_TRACE(size);
        const auto res = list(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out,
                  "trkdump: the file ends inside the track table: it needs 352 bytes, up to offset 00000160\r\n");
    }
    // 352 bytes hold the table; the first header read then comes up short.
    const auto res = list(Bytes(full.begin(), full.begin() + 352));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, fx::crlf("Track 00\ntrkdump: the file ends inside the header of record No.1 of track 00 at "
                                "offset 000002b0\n"));
}

TEST(Trkdump, FileThatEndsEarlyKeepsTheLinesListedSoFarThenTheErrorLine) {
    const Bytes full = fx::d88_of(fx::blank_disk());
    // Cut 8 bytes into the header of track 3's record 5.
    const std::size_t cut = d88::record_offset_2d(1, 1, 5) + 8;
    std::string want;
    for (int t = 0; t < 3; ++t) {
        want += track_head(t);
        for (int r = 1; r <= 16; ++r) want += line(r, t / 2, t % 2, r, 1);
        want += "\n";
    }
    want += track_head(3);
    for (int r = 1; r <= 4; ++r) want += line(r, 1, 1, r, 1);
    want += host::format("trkdump: the file ends inside the header of record No.5 of track 03 at offset %08lx\n",
                         static_cast<unsigned long>(cut - 8));
    const auto res = list(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, fx::crlf(want));

    // A table entry past the end of the file.
    D88Disk d("P");
    d.track(0, fx::track_of(fx::blank_disk(), 0));
    d.set_entry(1, 0xFFFFFFF0);
    const auto past = list(d.bytes());
    EXPECT_EQ(past.status, 1);
    std::string lines = track_head(0);
    for (int r = 1; r <= 16; ++r) lines += line(r, 0, 0, r, 1);
    lines += "\nTrack 01\ntrkdump: the file ends inside the header of record No.1 of track 01 at offset fffffff0\n";
    EXPECT_EQ(past.out, fx::crlf(lines));
}

TEST(Trkdump, ListingRoutineRunsInProcessOnAnOpenFile) {
    fx::Sandbox box;
    box.write("D.D88", fx::d88_of(fx::patterned_disk()));
    const auto ok = list_in_process(box, "D.D88");
    EXPECT_FALSE(ok.threw) << ok.message;
    EXPECT_EQ(ok.out, fx::crlf(listing_of_2d()));

    box.write("S.D88", Bytes(40, 0));
    const auto short_file = list_in_process(box, "S.D88");
    EXPECT_TRUE(short_file.threw);
    EXPECT_EQ(short_file.out, "");
}

TEST(Trkdump, ListingRoutineStaysBoundedOnArbitraryFiles) {
    // Random table entries, secn and size codes: every track lists at most
    // 255 records, so no file makes more than 80 * (255 record lines and
    // bad-size lines + 2) lines.
    fx::Sandbox box;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        Bytes file = fx::sample_bytes(700 + seed * 97, seed);
        // Point the table into the file, so records are actually read.
        for (int t = 0; t < 80; ++t) {
            if ((seed + static_cast<unsigned>(t)) % 5 == 0) continue;  // keep some wild entries
            const std::uint32_t at = (file[static_cast<std::size_t>(t)] * 3u) % static_cast<std::uint32_t>(file.size());
            const Bytes e = fx::le32(at);
            std::copy(e.begin(), e.end(), file.begin() + 32 + 4 * t);
        }
        box.write("R.D88", file);
        const auto r = list_in_process(box, "R.D88");
        std::size_t lines = 0;
        for (char c : r.out) lines += c == '\n';
        EXPECT_LE(lines, 80u * (2 * 255 + 2)) << seed;
    }
}

// ---- The host's side: standard options, what is refused, console errors ------

TEST(Trkdump, HelpAndVersionAsTheOnlyArgumentTouchNothing) {
    fx::Sandbox box;
    const auto help = box.run("trkdump", {"--help"});
    EXPECT_EQ(help.status, 0);
    // The usage line, the form with its option, then --help and --version.
    EXPECT_EQ(help.out, "usage: trkdump <D88-file>\r\n"
                        "\r\n"
                        "usage: trkdump [-n N] [--] <D88-file>\r\n"
                        "  lists the sector IDs of one disk image; -n stands before the file\r\n"
                        "  -n N       list disk image N (from 0) of the D88 file\r\n"
                        "  --help     this text (as the only argument)\r\n"
                        "  --version  the tool's name and version (as the only argument)\r\n");
    const auto version = box.run("trkdump", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("trkdump ") + DISKTOOLS_VERSION + "\r\n");
    EXPECT_TRUE(box.list().empty());
    // Behind an image name they are further arguments, ignored as ever.
    box.write("X.D88", fx::d88_of(fx::blank_disk()));
    const auto listed = box.run("trkdump", {"X.D88", "--help"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, fx::crlf(listing_of_2d()));
}

TEST(Trkdump, AnythingButAFileIsRefusedAtOnce) {
    fx::Sandbox box;
    ASSERT_EQ(mkfifo(box.path("FIFO").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(box.path("DIR.D88").c_str(), 0777), 0);
    for (const std::string name : {"FIFO", "DIR.D88", "/dev/null"}) {
        SCOPED_TRACE(name);
        // A FIFO opened for reading would wait for a writer for ever.
        const auto r = box.run("trkdump", {name}, fx::Sandbox::Bounds{10, 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "trkdump: " + name + " is not a regular file or a block device\r\n");
    }
}

TEST(Trkdump, AReadThatFailsIsAnErrorNotAShortFile) {
    if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem to fail a read";
    // A regular file whose reads fail with an I/O error at offset 32.
    fx::Sandbox box;
    ASSERT_EQ(symlink("/proc/self/mem", box.path("EIO.D88").c_str()), 0);
    const auto r = box.run("trkdump", {"EIO.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "trkdump: cannot read the image: the host reported a read error\r\n");
}

TEST(Trkdump, AListingThatCannotBeWrittenEndsWithStatusOne) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fx::Sandbox box;
    box.write("X.D88", fx::d88_of(fx::blank_disk()));
    const std::string cmd = "cd '" + box.dir() + "' && '" + fx::tool_path("trkdump") + "' X.D88 >/dev/full";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // The same listing to a file that takes it ends with 0.
    EXPECT_EQ(box.run("trkdump", {"X.D88"}).status, 0);
}

TEST(Trkdump, A2DImageIsSaidSoInOneLine) {
    // A blank 2D image read as a D88 would give track offsets of ffffffff.
    const auto res = list(fx::blank_disk());
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "trkdump: the file is a 2D image (327680 bytes), not a D88 file\r\n");
    // A D88 of another kind of disk, and one cut short, are listed.
    const Bytes d88 = fx::d88_of(fx::blank_disk());
    Bytes other = d88;
    other[27] = 0x20;
    EXPECT_EQ(list(other).out, list(d88).out);
    // The cut takes data only: every record header is still there to list.
    Bytes cut = d88;
    cut.resize(cut.size() - 100);
    const auto cut_res = list(cut);
    EXPECT_EQ(cut_res.status, 0);
    EXPECT_EQ(cut_res.out, list(d88).out);
}
