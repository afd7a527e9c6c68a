// imgconv run as a user runs it: the frame and its check order, "-d88"
// writing exactly the D88 image of a 2D disk, and "-2d" splitting every disk image
// of a file with its messages; and the frame called in-process on arbitrary
// files, as a fuzzer does.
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

// Joins text pieces (GCC 12 warns wrongly about "literal" + std::string&&).
template <class... T>
std::string cat(const T&... parts) {
    std::string s;
    (s.append(parts), ...);
    return s;
}

// Text written here in UTF-8, in the encoding the build prints.
std::string jp(const std::string& utf8) {
    return msg::utf8_build ? utf8 : fx::convert(utf8, "UTF-8", "SHIFT_JIS");
}

std::string out_lines(const std::string& utf8) { return fx::crlf(jp(utf8)); }

const std::string usage_out = fx::crlf(std::string(msg::imgconv_usage) + "\n");

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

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

struct Split {
    fx::RunResult run;
    std::vector<std::string> files;
};

}  // namespace

// ---- The frame ---------------------------------------------------------------

TEST(ImgconvFrame, UsageForWrongArgumentCountsAndOptions) {
    fx::Sandbox box;
    box.write("GAME.2D", fx::blank_disk());
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-d88"},
        {"GAME.2D"},
        {"-d88", "GAME.2D", "T", "extra"},
        {"-D88", "GAME.2D"},
        {"-2D", "GAME.2D"},
        {"-x", "GAME.2D"},
        {"d88", "GAME.2D"},
        {"-d88 ", "GAME.2D"},
        {"", "GAME.2D"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("none") : args[0]);
        const auto r = box.run("imgconv", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), std::vector<std::string>{"GAME.2D"});
    }
    // The usage text, line by line.
    EXPECT_EQ(usage_out, out_lines("usage: imgconv <-2d/-d88> <image-file> [title]\n"
                                   "\t-2d : .D88形式から.2D形式にコンバートする\n"
                                   "\t-d88: .2D形式から.D88形式にコンバートする\n"
                                   "\ttitle: .D88ファイルにタイトルをつける\n"));
}

TEST(ImgconvFrame, ImageIsOpenedBeforeTheTitleIsLookedAt) {
    fx::Sandbox box;
    for (const char* option : {"-d88", "-2d"}) {
        SCOPED_TRACE(option);
        const auto r = box.run("imgconv", {option, "NONE.2D", "ABCDEFGHIJKLMNOPQ"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "imgkit: Read-file cannot open\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(box.list().empty());
    }
}

TEST(ImgconvFrame, TitleOfSeventeenBytesIsAnErrorBeforeAnyOutput) {
    fx::Sandbox box;
    box.write("GAME.2D", fx::blank_disk());
    box.write("GAME.D88", fx::d88_of(fx::blank_disk()));
    const std::string want = fx::crlf(cat("imgkit: ", msg::imgconv_title_too_long, "\n"));
    EXPECT_EQ(want, out_lines("imgkit: タイトルは最大16文字です\n"));
    for (const char* option : {"-d88", "-2d"}) {
        SCOPED_TRACE(option);
        const auto r = box.run("imgconv", {option, option[1] == 'd' ? "GAME.2D" : "GAME.D88", "ABCDEFGHIJKLMNOPQ"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"GAME.2D", "GAME.D88"}));
        EXPECT_EQ(box.read("GAME.D88"), fx::d88_of(fx::blank_disk()));
    }
    // Nine double-byte characters are 18 bytes: too long as well.
    const auto r = box.run("imgconv", {"-d88", "GAME.2D", jp("一二三四五六七八九")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
}

TEST(ImgconvFrame, MissingImageWithAGoodTitleAndFileThatCannotBeCreated) {
    fx::Sandbox box;
    const auto r = box.run("imgconv", {"-d88", "NONE.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "imgkit: Read-file cannot open\r\n");

    box.write("GAME.2D", fx::blank_disk());
    mkdir(box.path("GAME.D88").c_str(), 0777);  // a folder where the output should go
    const auto w = box.run("imgconv", {"-d88", "GAME.2D"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, "imgkit: Write-File cannot create.\r\n");

    box.write("DISK.D88", fx::d88_of(fx::blank_disk()));
    mkdir(box.path("DISK.2D0").c_str(), 0777);
    const auto s = box.run("imgconv", {"-2d", "DISK.D88"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "imgkit: Write-File cannot create.\r\n");
}

TEST(ImgconvFrame, BaseNameIsCutAtTheFirstDotOfTheLastComponent) {
    const struct {
        const char* arg;
        const char* base;
    } cases[] = {
        {"GAME.2D", "GAME"},
        {"GAME", "GAME"},
        {"A.B.2D", "A"},
        {"OLD.DIR/GAME.2D", "OLD.DIR/GAME"},
        {"./GAME.2D", "./GAME"},
        {"../WORK", "../WORK"},
        {"a.b/c.d/GAME.X.Y", "a.b/c.d/GAME"},
        {"disks/GAME", "disks/GAME"},
#ifdef _WIN32
        {"A:\\DISKS\\GAME.2D", "A:\\DISKS\\GAME"},
        {"OLD.DIR\\GAME.2D", "OLD.DIR\\GAME"},
        {"A:GAME.2D", "A:GAME"},
#else
        // A backslash and a colon are letters of a POSIX file name.
        {"OLD.DIR\\GAME.2D", "OLD"},
        {"A:\\DISKS\\GAME.2D", "A:\\DISKS\\GAME"},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(imgconv::base_name(c.arg), c.base) << c.arg;

    EXPECT_EQ(imgconv::d88_name("disks/GAME"), "disks/GAME.D88");
    EXPECT_EQ(imgconv::disk_name("G", 0), "G.2D0");
    EXPECT_EQ(imgconv::disk_name("G", 9), "G.2D9");
    EXPECT_EQ(imgconv::disk_name("G", 10), "G.2DA");
    EXPECT_EQ(imgconv::disk_name("G", 35), "G.2DZ");
    EXPECT_EQ(imgconv::disk_name("G", 36), "G.2D[");
    EXPECT_EQ(imgconv::disk_name("G", 37), std::nullopt);  // would be '\'
    EXPECT_EQ(imgconv::disk_name("G", 201), std::nullopt);  // would be a zero byte
    EXPECT_EQ(imgconv::disk_name("G", 248), std::nullopt);  // would be '/'
    EXPECT_EQ(imgconv::disk_name("G", 38), "G.2D]");
}

TEST(ImgconvFrame, OutputsGoBesideTheImageEvenBehindADottedFolder) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    mkdir(box.path("disks").c_str(), 0777);
    mkdir(box.path("OLD.DIR").c_str(), 0777);
    box.write("disks/GAME.2D", img);
    box.write("OLD.DIR/GAME.2D", img);
    box.write("GAME.2D", img);
    box.write("PLAIN", img);
    // An unrelated file that the old cut at the first '.' of the path replaced.
    const Bytes unrelated = fx::sample_bytes(100, 8);
    box.write("OLD.D88", unrelated);

    EXPECT_EQ(box.run("imgconv", {"-d88", "disks/GAME.2D"}).status, 0);
    EXPECT_EQ(box.read("disks/GAME.D88"), fx::d88_of(img));
    EXPECT_EQ(box.run("imgconv", {"-d88", "OLD.DIR/GAME.2D"}).status, 0);
    EXPECT_EQ(box.read("OLD.DIR/GAME.D88"), fx::d88_of(img));
    EXPECT_EQ(box.read("OLD.D88"), unrelated);
    EXPECT_EQ(box.run("imgconv", {"-d88", "./GAME.2D", "DOT"}).status, 0);
    EXPECT_EQ(box.read("GAME.D88"), fx::d88_of(img, "DOT"));
    EXPECT_FALSE(box.exists(".D88"));
    EXPECT_EQ(box.run("imgconv", {"-d88", "PLAIN"}).status, 0);
    EXPECT_EQ(box.read("PLAIN.D88"), fx::d88_of(img));

    EXPECT_EQ(box.run("imgconv", {"-2d", "disks/GAME.D88"}).status, 0);
    EXPECT_EQ(box.read("disks/GAME.2D0"), img);
    EXPECT_EQ(box.run("imgconv", {"-2d", "OLD.DIR/GAME.D88"}).status, 0);
    EXPECT_EQ(box.read("OLD.DIR/GAME.2D0"), img);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"GAME.2D", "GAME.D88", "OLD.D88", "OLD.DIR", "PLAIN", "PLAIN.D88",
                                                     "disks"}));
}

TEST(ImgconvFrame, NamesHaveNoLengthLimit) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    const std::string dir1(120, 'a'), dir2(120, 'b'), file(200, 'c');
    mkdir(box.path(dir1).c_str(), 0777);
    mkdir(box.path(dir1 + "/" + dir2).c_str(), 0777);
    const std::string rel = dir1 + "/" + dir2 + "/" + file;  // 442 bytes before the extension
    box.write(rel + ".2D", img);
    const auto r = box.run("imgconv", {"-d88", rel + ".2D"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(box.read(rel + ".D88"), fx::d88_of(img));
    const auto s = box.run("imgconv", {"-2d", rel + ".D88"});
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(box.read(rel + ".2D0"), img);
}

TEST(ImgconvFrame, OutputOverTheInputIsRefusedWhateverItsSpelling) {
    const Bytes img = fx::patterned_disk();
    const Bytes d88 = fx::d88_of(img);
    {
        // "-d88" on X.D88 would write X.D88.
        fx::Sandbox box;
        box.write("X.D88", img);
        const auto r = box.run("imgconv", {"-d88", "X.D88"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "imgkit: Write-File cannot create: X.D88 is the image file being read\r\n");
        EXPECT_EQ(box.read("X.D88"), img);
        EXPECT_EQ(box.list(), std::vector<std::string>{"X.D88"});
    }
    {
        // The same file under another name: a hard link and a symbolic link.
        fx::Sandbox box;
        box.write("A.2D", img);
        ASSERT_EQ(link(box.path("A.2D").c_str(), box.path("A.D88").c_str()), 0);
        ASSERT_EQ(symlink("A.2D", box.path("B.D88").c_str()), 0);
        ASSERT_EQ(symlink("A.2D", box.path("B.2D").c_str()), 0);
        for (const char* input : {"A.2D", "B.2D"}) {
            SCOPED_TRACE(input);
            const auto r = box.run("imgconv", {"-d88", input});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, host::format("imgkit: Write-File cannot create: %c.D88 is the image file being read\r\n",
                                          input[0]));
            EXPECT_EQ(box.read("A.2D"), img);
        }
    }
    {
        // "-2d" on W.2D0 would write W.2D0 first: nothing is written.
        fx::Sandbox box;
        box.write("W.2D0", d88);
        const auto r = box.run("imgconv", {"-2d", "W.2D0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "imgkit: Write-File cannot create: W.2D0 is the image file being read\r\n");
        EXPECT_EQ(box.read("W.2D0"), d88);
        EXPECT_EQ(box.list(), std::vector<std::string>{"W.2D0"});
    }
    {
        // Two disk images in W.2D1: W.2D0 is written whole, W.2D1 is refused.
        fx::Sandbox box;
        const Bytes two = fx::concat({fx::d88_of(img, "ONE"), fx::d88_of(fx::blank_disk(), "TWO")});
        box.write("W.2D1", two);
        const auto r = box.run("imgconv", {"-2d", "W.2D1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Converting ->ONE\r\nimgkit: Write-File cannot create: W.2D1 is the image file being read\r\n");
        EXPECT_EQ(box.read("W.2D1"), two);
        EXPECT_EQ(box.read("W.2D0"), img);
    }
}

// ---- "-d88" --------------------------------------------------------------------

TEST(ImgconvD88, WritesExactlyTheD88ImageOfA2DDisk) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("GAME.2D", img);
    box.write("GAME.D88", Bytes(999999, 0x77));  // replaced, not patched
    const auto r = box.run("imgconv", {"-d88", "GAME.2D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Bytes d88 = box.read("GAME.D88");
    ASSERT_EQ(d88.size(), 348848u);
    EXPECT_EQ(d88, fx::d88_of(img, "88Disk"));
    EXPECT_EQ(d88, fx::d88_disk_of(img, "88Disk").bytes());
    EXPECT_EQ(box.read("GAME.2D"), img);

    // Offsets 0 to 43 of the header and the first record's header, byte for byte.
    EXPECT_EQ(slice(d88, 0, 44),
              Bytes({'8', '8', 'D', 'i', 's', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x10, 0x00, 0xB0, 0x52, 0x05, 0x00, 0xB0, 0x02, 0x00, 0x00, 0xB0, 0x13, 0x00, 0x00, 0xB0, 0x24,
                     0x00, 0x00}));
    EXPECT_EQ(slice(d88, 688, 16), Bytes({0x00, 0x00, 0x01, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(slice(d88, 704, 256), slice(img, 0, 256));
    EXPECT_EQ(slice(d88, 348576, 16), Bytes({39, 1, 16, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}));
    EXPECT_EQ(slice(d88, 348592, 256), slice(img, 327424, 256));
}

TEST(ImgconvD88, TitleFieldHoldsTheTitleAndZeros) {
    const Bytes img = fx::blank_disk();
    struct Case {
        std::string title;
        Bytes field;  // offsets 0 to 16
    } cases[] = {
        {"MYDISK", {'M', 'Y', 'D', 'I', 'S', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ABCDEFGHIJKLMNOP", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 0}},
        {"", Bytes(17, 0)},
        {"\x83\x51\x81\x5b\x83\x80\x83\x66\x83\x42\x83\x58\x83\x4e\x82\x50",  // 8 Shift-JIS characters
         {0x83, 0x51, 0x81, 0x5b, 0x83, 0x80, 0x83, 0x66, 0x83, 0x42, 0x83, 0x58, 0x83, 0x4e, 0x82, 0x50, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fx::Sandbox box;
        box.write("G.2D", img);
        const auto r = box.run("imgconv", {"-d88", "G.2D", c.title});
        EXPECT_EQ(r.status, 0) << r.out;
        const Bytes d88 = box.read("G.D88");
        EXPECT_EQ(slice(d88, 0, 17), c.field);
        EXPECT_EQ(slice(d88, 17, d88.size() - 17), slice(fx::d88_of(img, c.title), 17, d88.size() - 17));
    }
}

TEST(ImgconvD88, ShortImageKeepsTheWholeSectorsAndEndsWithStatusZero) {
    const Bytes img = fx::patterned_disk();
    const Bytes full = fx::d88_of(img);
    struct Case {
        std::size_t size;
        std::size_t records;
    } cases[] = {{1000, 3}, {0, 0}, {255, 0}, {256, 1}, {327679, 1279}, {4096 * 3 + 10, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fx::Sandbox box;
        box.write("S.2D", slice(img, 0, c.size));
        box.write("S.D88", fx::text_bytes("an earlier D88"));  // replaced: a short image is no failure
        const auto r = box.run("imgconv", {"-d88", "S.2D"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, out_lines("イメージファイルが読めません\n"));
        EXPECT_EQ(box.list(), (std::vector<std::string>{"S.2D", "S.D88"}));
        const Bytes d88 = box.read("S.D88");
        EXPECT_EQ(d88.size(), 688 + 272 * c.records);
        // The full header (disk size 348848, all 80 entries) and the records of the whole sectors.
        EXPECT_EQ(d88, slice(full, 0, 688 + 272 * c.records));
    }
    EXPECT_EQ(688 + 272 * 3, 1504);
}

TEST(ImgconvD88, BytesAfterThe1280thSectorAreNotRead) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("L.2D", fx::concat({img, Bytes(1000, 0x11)}));
    const auto r = box.run("imgconv", {"-d88", "L.2D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.read("L.D88"), fx::d88_of(img));
}

// A D88 file of the output's name that holds what a D88 file made from one
// 2D image cannot is kept byte for byte, with the error line and status 1:
// the road `imgconv -2d TWO.D88; imgconv -d88 TWO.2D0` would lose disk 1.
TEST(ImgconvD88, ADumpTheNewFileCannotHoldIsNotReplaced) {
    const Bytes img = fx::patterned_disk();
    const Bytes d88 = fx::d88_of(img);
    const auto edited = [&](int track, const std::function<void(std::vector<D88Record>&)>& edit) {
        return fx::d88_edited(img, [&](int t, std::vector<D88Record>& recs) {
            if (t == track) edit(recs);
        });
    };
    struct Case {
        const char* what;
        Bytes old;
        const char* why;
    } cases[] = {
        {"two disk images", fx::d88_file({fx::d88_disk_of(img), fx::d88_disk_of(fx::blank_disk())}),
         "holds 2 disk images"},
        {"bytes behind the disk image", fx::concat({d88, Bytes(100, 0x00)}), "holds 100 bytes behind its disk image"},
        {"cut short", slice(d88, 0, d88.size() - 100),
         "is cut short: its header gives 348848 bytes, the file holds 348748"},
        {"a CRC error", edited(37, [](auto& r) { r[0].status = 0xB0; }),
         "has a record of status 0xB0: track 37 sector 1"},
        {"another status", edited(2, [](auto& r) { r[15].status = 0xA0; }),
         "has a record of status 0xA0: track 02 sector 16"},
        {"a deleted-data mark", edited(5, [](auto& r) { r[2].deleted = 0x10; }),
         "has a record with the deleted-data mark: track 05 sector 3"},
        {"R outside 1-16", edited(3, [](auto& r) { r[0].r = 17; }),
         "has a record with no place on a 2D disk: record 1 of track 03 reads C=1 H=1 R=17 N=1"},
        {"C outside 0-39", edited(79, [](auto& r) { r[4].c = 40; }),
         "has a record with no place on a 2D disk: record 5 of track 79 reads C=40 H=1 R=5 N=1"},
        {"N other than 1", edited(0, [](auto& r) { r[7] = fx::rec(0, 0, 8, 2); }),
         "has a record with no place on a 2D disk: record 8 of track 00 reads C=0 H=0 R=8 N=2"},
        {"a second record of one sector", edited(10, [](auto& r) { r.push_back(r[4]); }),
         "has two records of track 10 sector 5"},
        {"a sector missing", edited(20, [](auto& r) { r.pop_back(); }), "lacks track 20 sector 16"},
        {"bytes in no record", fx::d88_disk_of(img).raw(Bytes(256, 0xE5)).bytes(),
         "gives a disk size of 349104 bytes, where the records of a 2D disk take 348848"},
        {"another kind of disk", fx::d88_disk_of(img).media_type(0x20).bytes(),
         "is a D88 of another kind of disk: its media type is 0x20, not the 0x00 of a 2D disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("W.2D", img);
        box.write("W.D88", c.old);
        const auto r = box.run("imgconv", {"-d88", "W.2D", "NEW"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, cat("imgkit: Write-File cannot create: W.D88 ", c.why,
                             ", which a D88 file made from one 2D image cannot hold; it is left as it is\r\n"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("W.D88"), c.old);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"W.2D", "W.D88"}));
    }

    // The road itself, through the tool.
    fx::Sandbox box;
    const Bytes two = fx::d88_file({fx::d88_disk_of(img), fx::d88_disk_of(fx::blank_disk())});
    box.write("TWO.D88", two);
    ASSERT_EQ(box.run("imgconv", {"-2d", "TWO.D88"}).status, 0);
    const auto r = box.run("imgconv", {"-d88", "TWO.2D0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("TWO.D88"), two);
}

// One disk image of 1280 clean records is replaced whole, title and
// write-protect flag included, also when its sectors were changed since.
TEST(ImgconvD88, ACleanOneDiskD88IsReplacedWhole) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("W.2D", img);
    box.write("W.D88", fx::d88_disk_of(fx::blank_disk(), "OLD").write_protect(0x00).bytes());
    const auto r = box.run("imgconv", {"-d88", "W.2D", "NEW"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.read("W.D88"), fx::d88_of(img, "NEW"));
}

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
    for (int i = 0; i < 10; ++i) EXPECT_EQ(box.read(cat("MANY.2D", std::to_string(i))), imgs[static_cast<std::size_t>(i)]) << i;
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
        fx::rec(1, 1, 0, 3), fx::rec(1, 0, 6, 6), fx::rec(0xFF, 1, 6, 1), fx::rec(1, 1, 0x80, 1),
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
    EXPECT_EQ(w.out, out_lines(cat("Converting ->", std::string(368, 'W'), "\nimgkit: ファイルが途中で終わっています\n")));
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
        {"sector header inside track 6", slice(one, 0, d88::record_offset_2d(3, 0, 2) + 15),
         "Converting ->A\n" + fatal, false},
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

// ---- In-process, as the fuzzers call them ---------------------------------------

namespace {

// Runs the frame in-process in the sandbox's folder.
int run_in_process(const fx::Sandbox& box, std::vector<std::string> args, std::string* out) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    if (chdir(box.dir().c_str()) != 0) return -1;
    std::vector<char*> argv;
    std::string name = "imgconv";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    host::capture_console(out, nullptr);
    const int status = imgconv::run(static_cast<int>(argv.size() - 1), argv.data());
    host::capture_console(nullptr, nullptr);
    if (chdir(cwd) != 0) return -1;
    return status;
}

}  // namespace

TEST(ImgconvInProcess, FrameAndTo2DMatchTheToolRunAsAProgram) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("G.2D", img);
    std::string out;
    EXPECT_EQ(run_in_process(box, {"-d88", "G.2D", "IN"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(box.read("G.D88"), fx::d88_of(img, "IN"));
    box.write("H.D88", box.read("G.D88"));
    out.clear();
    EXPECT_EQ(run_in_process(box, {"-2d", "H.D88"}, &out), 0);
    EXPECT_EQ(out, "Converting ->IN\r\n");
    EXPECT_EQ(box.read("H.2D0"), img);
    out.clear();
    EXPECT_EQ(run_in_process(box, {"-2d"}, &out), 1);
    EXPECT_EQ(out, usage_out);
}

TEST(ImgconvInProcess, To2DStaysSafeOnDamagedFiles) {
    // A small valid file (four tracks of mixed records, two disk images),
    // then bytes changed at random: every run ends with status 0 or 1, makes
    // at most 37 outputs, each at most one 2D image long.
    const Bytes img = fx::patterned_disk();
    D88Disk d("F");
    for (int t = 0; t < 4; ++t) d.track(t, fx::track_of(img, t));
    const Bytes base = fx::d88_file({d, d});
    fx::Sandbox box;
    for (unsigned seed = 1; seed <= 120; ++seed) {
        Bytes file = base;
        const Bytes noise = fx::sample_bytes(64, seed);
        for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {
            // Mostly the header's table and the record headers.
            const std::size_t at = i % 8 == 0 ? (noise[i] * 7u + noise[i + 1]) % 700
                                              : 688 + (noise[i] * 272u + noise[i + 1] % 16) % (file.size() - 688);
            file[at] = noise[i + 1];
        }
        if (seed % 7 == 0) file.resize(file.size() / (seed % 5 + 2));
        box.write("Z.D88", file);
        std::string out;
        const int status = run_in_process(box, {"-2d", "Z.D88"}, &out);
        EXPECT_TRUE(status == 0 || status == 1) << seed;
        const auto names = box.list();
        EXPECT_LE(names.size(), 38u) << seed;
        for (const auto& n : names) {
            if (n == "Z.D88") continue;
            EXPECT_LE(box.read(n).size(), 327680u) << seed << " " << n;
            std::remove(box.path(n).c_str());
        }
    }
}

// ---- The host's side: standard options, inputs that are no files, outputs
// that appear only when whole, titles on a terminal --------------------------------

TEST(ImgconvHost, HelpAndVersionAsTheOnlyArgumentTouchNothing) {
    fx::Sandbox box;
    const auto help = box.run("imgconv", {"--help"});
    EXPECT_EQ(help.status, 0);
    // The usage text first, then --help and --version themselves.
    EXPECT_EQ(help.out, usage_out + "\r\n  --help     this text (as the only argument)\r\n  --version  the tool's name and version (as the only argument)\r\n");
    const auto version = box.run("imgconv", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, cat("imgconv ", DISKTOOLS_VERSION, "\r\n"));
    EXPECT_TRUE(box.list().empty());
    // Anywhere else they are the arguments they always were.
    const auto other = box.run("imgconv", {"-d88", "--help"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "imgkit: Read-file cannot open\r\n");
}

TEST(ImgconvHost, AnInputThatIsNoFileIsRefusedAtOnceAndNothingIsWritten) {
    fx::Sandbox box;
    ASSERT_EQ(mkfifo(box.path("FIFO.2D").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(box.path("DIR.2D").c_str(), 0777), 0);
    for (const std::string option : {"-d88", "-2d"}) {
        for (const std::string name : {"FIFO.2D", "DIR.2D"}) {
            SCOPED_TRACE(option + " " + name);
            // Read, a FIFO without a writer would hold the tool for ever.
            const auto r = box.run("imgconv", {option, name}, fx::Sandbox::Bounds{10, 0});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "imgkit: Read-file cannot open: " + name + " is not a regular file or a block device\r\n");
        }
    }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"DIR.2D", "FIFO.2D"}));
}

TEST(ImgconvHost, AReadThatFailsIsAnErrorAndLeavesTheOutputAsItWas) {
    if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem to fail a read";
    // A regular file whose first read fails with an I/O error.
    fx::Sandbox box;
    ASSERT_EQ(symlink("/proc/self/mem", box.path("M.2D").c_str()), 0);
    const Bytes old = fx::text_bytes("an earlier D88");
    box.write("M.D88", old);
    const auto r = box.run("imgconv", {"-d88", "M.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "imgkit: cannot read the image file: the host reported a read error\r\n");
    EXPECT_EQ(box.read("M.D88"), old);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"M.2D", "M.D88"}));
}

TEST(ImgconvHost, AWriteThatFailsPartWayLeavesTheFileOfThatNameByteForByte) {
    const Bytes img = fx::patterned_disk();
    const Bytes old = fx::sample_bytes(5000, 9);
    const struct {
        const char* option;
        const char* input;
        Bytes image;
        const char* output;
    } cases[] = {
        {"-d88", "G.2D", img, "G.D88"},
        {"-2d", "G.D88", fx::d88_of(img), "G.2D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        fx::Sandbox box;
        box.write(c.input, c.image);
        box.write(c.output, old);
        // Every file is held to 200000 bytes: the output breaks off part-way.
        const auto r = box.run("imgconv", {c.option, c.input}, fx::Sandbox::Bounds{10, 200000});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(cat("imgkit: cannot write ", c.output, "\r\n")), std::string::npos) << r.out;
        EXPECT_EQ(box.read(c.output), old);
        EXPECT_EQ(box.list().size(), 2u);  // no temporary file is left
        EXPECT_EQ(box.read(c.input), c.image);
    }
}

TEST(ImgconvHost, ASymlinkOrFifoUnderTheOutputsNameIsReplacedNotFollowed) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("G.2D", img);
    box.write("victim", fx::text_bytes("not to be touched"));
    ASSERT_EQ(symlink("victim", box.path("G.D88").c_str()), 0);
    ASSERT_EQ(mkfifo(box.path("G.2D0").c_str(), 0666), 0);
    const auto r = box.run("imgconv", {"-d88", "G.2D"}, fx::Sandbox::Bounds{10, 0});
    EXPECT_EQ(r.status, 0);
    const auto s = box.run("imgconv", {"-2d", "G.D88"}, fx::Sandbox::Bounds{10, 0});
    EXPECT_EQ(s.status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(box.path("G.D88").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(box.path("G.2D0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(box.read("G.D88"), fx::d88_of(img));
    EXPECT_EQ(box.read("G.2D0"), img);
    EXPECT_EQ(box.read("victim"), fx::text_bytes("not to be touched"));
}


TEST(ImgconvHost, ATitleWithControlBytesIsShownWithQuestionMarksOnATerminalOnly) {
    const std::string title = "A\x1b]0;pwned\x07Z";
    fx::Sandbox box;
    Bytes d88 = fx::d88_of(fx::blank_disk());
    std::copy(title.begin(), title.end(), d88.begin());
    box.write("T.D88", d88);
    EXPECT_EQ(fx::run_with_output_on_terminal(box, "imgconv", {"-2d", "T.D88"}).out, "Converting ->A?]0;pwned?Z\r\n");
    // Sent to a file, the bytes stay as the disk holds them.
    const auto r = box.run("imgconv", {"-2d", "T.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Converting ->" + title + "\r\n");
}

TEST(ImgconvForms, EachDirectionRefusesAFileOfTheOtherFormAndMakesNoOutput) {
    const Bytes img = fx::patterned_disk();
    Bytes cut = fx::d88_of(img);
    cut.resize(cut.size() - 100);
    struct Case {
        const char* what;
        const char* option;
        Bytes file;
        const char* out;
        const char* output;  // the name no run may create
    } cases[] = {
        {"-d88 of a D88 file", "-d88", fx::d88_of(img),
         "imgkit: the file is a D88 file, not a 2D image: imgconv -2d splits it\r\n", "I.D88"},
        {"-d88 of a D88 file cut short", "-d88", cut,
         "imgkit: the file is a D88 file, not a 2D image: imgconv -2d splits it\r\n", "I.D88"},
        {"-2d of a 2D image", "-2d", img, "imgkit: the file is a 2D image (327680 bytes), not a D88 file\r\n",
         "I.2D0"},
        {"-2d of a D88 of another kind of disk", "-2d", fx::d88_disk_of(img).media_type(0x20).bytes(),
         "imgkit: disk image 0 is a D88 of another kind of disk: its media type is 0x20, not the 0x00 of a 2D "
         "disk\r\n",
         "I.2D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("I.IMG", c.file);
        const auto r = box.run("imgconv", {c.option, "I.IMG"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(box.exists(c.output));
        EXPECT_EQ(box.read("I.IMG"), c.file);
    }
    // Only the disk image of another kind is refused; the one before it is split.
    fx::Sandbox box;
    box.write("I.D88", fx::concat({fx::d88_of(img), fx::d88_disk_of(img).media_type(0x10).bytes()}));
    const auto r = box.run("imgconv", {"-2d", "I.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Converting ->88Disk\r\nimgkit: disk image 1 is a D88 of another kind of disk: its media type is "
                     "0x10, not the 0x00 of a 2D disk\r\n");
    EXPECT_EQ(box.read("I.2D0"), img);
    EXPECT_FALSE(box.exists("I.2D1"));
}
