// Every tool that changes a disk refuses a file it does not understand whole
// (a D88 file cut short, a D88 of another kind of disk, a file of another
// length, a D88 whose track runs overlap, 327680 bytes that begin with a D88
// header) with one line that says what the file is, exit status 1 (dskcheck
// -r: 4, or 8 for a disk it cannot read at all), and every byte kept.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// A disk with one file and a FAT whose unused tail bytes are set, so that
// every writer has something to change: dskput a file to store, dskclean a
// cluster to wipe, dskrm and dskren a file, dskcheck -r a tail to zero.
Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 10);
    fx::chain(img, {10, 11}, 0xC3);
    fx::set_fat(img, 180, 0x55);
    return img;
}

struct Refused {
    const char* what;
    Bytes file;
    std::string why;  // behind "W: "
    bool unreadable;  // dskcheck cannot check it at all
};

std::vector<Refused> refused_files() {
    const Bytes img = sample_disk();
    const Bytes d88 = fx::writable_d88_of(img);
    Bytes cut = d88;
    cut.resize(cut.size() - 100);
    Bytes other_disk = d88;
    other_disk[27] = 0x10;
    // The header's disk size 100 bytes short of the last record, which holds
    // another track's ID: the walk rejects it, but it still runs past the
    // disk image's end.
    Bytes short_size = d88;
    short_size.resize(short_size.size() - 100);
    constexpr std::size_t last_record = fx::d88_record_at(79, 16);
    short_size[last_record] = 0x05;
    const auto size = static_cast<std::uint32_t>(short_size.size());
    for (int k = 0; k < 4; ++k)
        short_size[28 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (8 * k));
    // A 2D image whose first sectors hold a D88 header: its directory track is
    // this machine's, so only the header stands in the way of a write.
    Bytes header_2d = img;
    std::copy_n(d88.begin(), 688, header_2d.begin());
    return {
        {"a D88 file cut short", cut,
         "a D88 file cut short: its header gives 348848 bytes, the file has 348748; it is only read", false},
        {"a D88 whose last record runs past its disk size", short_size,
         "a record of track 79 at offset 000551a0 runs past the end of its disk image; it is only read", false},
        {"a D88 of another kind of disk", other_disk,
         "a D88 of another kind of disk: its media type is 0x10, not the 0x00 of a 2D disk", true},
        {"a 2D image 4 bytes too long", fx::concat({img, Bytes(4, 0)}),
         "327684 bytes: neither a 2D image (327680 bytes) nor a D88 file", false},
        {"overlapping track runs", fx::d88_overlapping(img, 0x00),
         "the records of tracks 36 and 37 overlap; it is only read", false},
        {"327680 bytes that begin with a D88 header", header_2d,
         "327680 bytes, the length of a 2D image, but it begins with a D88 header; it is only read", false},
    };
}

struct Writer {
    const char* tool;
    std::vector<std::string> args;
    bool on_stdout;  // the error line goes to standard output
};

const Writer writers[] = {
    {"dskput", {"W", "F.TXT", "NEW   TXT", "-a"}, true},
    {"dskclean", {"W"}, true},
    {"dskrm", {"W", "GAME  BAS"}, false},
    {"dskren", {"W", "GAME  BAS", "NEW"}, false},
    {"dskprotect", {"W", "on"}, false},
    {"dskprotect", {"W", "off"}, false},
};

}  // namespace

TEST(Refusals, EveryWriterRefusesWhatItDoesNotUnderstandWholeAndKeepsEveryByte) {
    for (const Refused& f : refused_files()) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(std::string(f.what) + ", " + w.tool + " " + w.args.back());
            fx::Sandbox box;
            box.write("W", f.file);
            box.write("F.TXT", fx::text_bytes("hello"));
            const auto r = box.run(w.tool, w.args);
            EXPECT_EQ(r.status, 1);
            const std::string line = fx::tool_text(w.tool, std::string(w.tool) + ": W: " + f.why + "\n");
            EXPECT_EQ(w.on_stdout ? r.out : r.err, line);
            EXPECT_EQ(box.read("W"), f.file);
        }
    }
}

TEST(Refusals, DskcheckChecksWhatItCanReadButRepairsNone) {
    for (const Refused& f : refused_files()) {
        SCOPED_TRACE(f.what);
        fx::Sandbox box;
        box.write("W", f.file);
        const auto r = box.run("dskcheck", {"-r", "W"});
        if (f.unreadable) {
            EXPECT_EQ(r.status, 8);
            EXPECT_NE((r.out + r.err).find("W: " + f.why), std::string::npos) << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 4);
            EXPECT_NE(r.out.find(fx::native("W: not repaired: W: " + f.why + "\n")), std::string::npos) << r.out;
        }
        EXPECT_EQ(box.read("W"), f.file);
    }
}

TEST(Refusals, TheWritersStillTakeTheSoundDisksAroundThem) {
    // The same disk as a 2D image, as a D88, and as the second disk image of
    // a file whose first one overlaps: each is written.
    const Bytes img = sample_disk();
    const Bytes two = fx::concat({fx::d88_overlapping(img, 0x00), fx::writable_d88_of(img)});
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> args;
    } cases[] = {
        {"a 2D image", img, {"W", "GAME  BAS"}},
        {"a D88", fx::writable_d88_of(img), {"W", "GAME  BAS"}},
        {"disk image 1 behind an overlapping one", two, {"-n", "1", "W", "GAME  BAS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("W", c.file);
        const auto r = box.run("dskrm", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(box.read("W"), c.file);
    }
    fx::Sandbox box;
    box.write("W", two);
    const auto r = box.run("dskrm", {"W", "GAME  BAS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("W: 2 disk images; this is disk 0 (-n N for another)\n"
                                "dskrm: W: the records of tracks 36 and 37 overlap; it is only read\n"));
    EXPECT_EQ(box.read("W"), two);
}

TEST(Refusals, DskcheckReportsOverlappingRecordsAsAProblem) {
    const Bytes file = fx::d88_overlapping(sample_disk(), 0x00);
    fx::Sandbox box;
    box.write("W", file);
    const auto r = box.run("dskcheck", {"W"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(
        r.out.find("W: disk: the records of tracks 36 and 37 overlap: a write to one would change the other, so no "
                   "tool writes this disk image"),
        std::string::npos)
        << r.out;
}
