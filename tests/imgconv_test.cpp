// imgconv run as a user runs it: the frame and its check order, "-d88"
// writing exactly the D88 image of a 2D disk, the host's side of its inputs
// and outputs; and the frame called in-process on arbitrary files, as a
// fuzzer does. "-2d" is tested in imgconv_2d_test.cpp.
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

// Text written here in UTF-8, in the encoding the build prints, as lines.
using fx::jp;
const auto out_lines = fx::jp_lines;

// Expected console text is kept with CRLF line ends, because the tests compare a run's raw output
// byte for byte. The comparison below against literal Japanese text checks the message itself, so
// a changed message cannot pass merely because both sides take it from the same function.
const std::string usage_out = fx::crlf(std::string(msg::imgconv_usage()) + "\n");

using fx::slice;

struct Split {
    fx::RunResult run;
    std::vector<std::string> files;
};

}  // namespace

// ---- The frame ---------------------------------------------------------------

TEST(ImgconvFrame, UsageForWrongArgumentCountsAndOptions) {
    fx::Sandbox box;
    box.write("GAME.2D", fx::blank_disk());
    // The option has to match exactly: other case, a missing dash or a trailing blank gives the
    // usage text. One argument is too few and four are too many, so just two or three get past
    // this check. GAME.2D exists, so a wrong option is not hidden behind an image that cannot be
    // opened.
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
        // With no arguments there is no args[0] to read, so that case gets a label of its own.
        SCOPED_TRACE(args.empty() ? std::string("none") : args[0]);
        const auto r = box.run("imgconv", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_out);
        EXPECT_EQ(r.err, "");
        // A folder still holding nothing but the input shows that a usage error ends the run
        // before an output is created.
        EXPECT_EQ(box.list(), std::vector<std::string>{"GAME.2D"});
    }
    // The usage text, line by line.
    EXPECT_EQ(usage_out, out_lines("usage: imgconv <-2d/-d88> <image-file> [title]\n"
                                   "\t-2d : .D88形式から.2D形式にコンバートする\n"
                                   "\t-d88: .2D形式から.D88形式にコンバートする\n"
                                   "\ttitle: .D88ファイルにタイトルをつける\n"));
}

// Both arguments are wrong here: the image does not exist and the title has 17 bytes. The message
// says which check comes first, and it is the open of the image, for either option.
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
    const std::string want = fx::crlf(cat("imgkit: ", msg::imgconv_title_too_long(), "\n"));
    EXPECT_EQ(want, out_lines("imgkit: タイトルは最大16文字です\n"));
    for (const char* option : {"-d88", "-2d"}) {
        SCOPED_TRACE(option);
        // The second character of the option picks an input of the right form: 'd' in "-d88" takes
        // the 2D image, '2' in "-2d" takes the D88 file. With a good image the title is the one
        // thing left to refuse. It is refused for "-2d" too, although that direction writes no
        // title.
        const auto r = box.run("imgconv", {option, option[1] == 'd' ? "GAME.2D" : "GAME.D88", "ABCDEFGHIJKLMNOPQ"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"GAME.2D", "GAME.D88"}));
        // GAME.D88 is the name "-d88" would write and also the input of "-2d", so this one
        // comparison covers both rounds.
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
    // Outputs of "-2d" are numbered from 0, so a folder called DISK.2D0 blocks the very first disk
    // image. A folder in the way fails for root as well, which a file without write permission
    // would not.
    mkdir(box.path("DISK.2D0").c_str(), 0777);
    const auto s = box.run("imgconv", {"-2d", "DISK.D88"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "imgkit: Write-File cannot create.\r\n");
}

TEST(ImgconvFrame, BaseNameIsCutAtTheFirstDotOfTheLastComponent) {
    // The cut looks for a dot after the last separator only. "A.B.2D" loses everything from its
    // first dot and gives "A", while "../WORK" keeps its dots because they belong to the folder
    // part and WORK has none. Where the backslash is no separator, "OLD.DIR\GAME.2D" is one
    // component and is cut at index 3, giving "OLD".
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
    // The last character is '0' plus the number up to 9, then 'A' plus the number less 10. So 35
    // gives 'Z' (65 + 25 = 90) and 36 gives '['. The sum wraps as a byte: 201 gives 65 + 191 =
    // 256, a zero byte, and 248 gives 303, which is 47, the slash. Those characters would end or
    // split the path, so the function returns no name for them.
    EXPECT_EQ(imgconv::disk_name("G", 0), "G.2D0");
    EXPECT_EQ(imgconv::disk_name("G", 9), "G.2D9");
    EXPECT_EQ(imgconv::disk_name("G", 10), "G.2DA");
    EXPECT_EQ(imgconv::disk_name("G", 35), "G.2DZ");
    EXPECT_EQ(imgconv::disk_name("G", 36), "G.2D[");
    EXPECT_EQ(imgconv::disk_name("G", 37), std::nullopt);   // would be '\'
    EXPECT_EQ(imgconv::disk_name("G", 201), std::nullopt);  // would be a zero byte
    EXPECT_EQ(imgconv::disk_name("G", 248), std::nullopt);  // would be '/'
    // 38 has a name again, so the nullopt for 37 is about that one character and is not an upper
    // limit on the number.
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
    // Cut at the first dot of the whole path, "./GAME.2D" would leave an empty base and write
    // ".D88"; the check for that name below guards against it.
    EXPECT_EQ(box.run("imgconv", {"-d88", "./GAME.2D", "DOT"}).status, 0);
    EXPECT_EQ(box.read("GAME.D88"), fx::d88_of(img, "DOT"));
    EXPECT_FALSE(box.exists(".D88"));
    EXPECT_EQ(box.run("imgconv", {"-d88", "PLAIN"}).status, 0);
    EXPECT_EQ(box.read("PLAIN.D88"), fx::d88_of(img));

    // These runs read the D88 files written by the runs above, so the order matters. They also
    // show the round trip: the 2D image that comes back equals the one that went in.
    EXPECT_EQ(box.run("imgconv", {"-2d", "disks/GAME.D88"}).status, 0);
    EXPECT_EQ(box.read("disks/GAME.2D0"), img);
    EXPECT_EQ(box.run("imgconv", {"-2d", "OLD.DIR/GAME.D88"}).status, 0);
    EXPECT_EQ(box.read("OLD.DIR/GAME.2D0"), img);
    // The list holds top-level names only, sorted by byte value, which is why "disks" comes after
    // the capitals and the files inside the two folders do not appear.
    EXPECT_EQ(box.list(),
              (std::vector<std::string>{"GAME.2D", "GAME.D88", "OLD.D88", "OLD.DIR", "PLAIN", "PLAIN.D88", "disks"}));
}

TEST(ImgconvFrame, NamesHaveNoLengthLimit) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    // Each single name stays under the 255 bytes that common file systems allow, 204 with its
    // extension, so the host accepts the path. Only the total is long, enough to overrun a fixed
    // buffer of 256 or 260 bytes.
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
        // X.D88 holds a plain 2D image on purpose. With D88 contents the run could be refused for
        // the form of its input, and the clash of names would go untested. W.2D0 below holds a D88
        // file for the same reason.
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
        // A.D88 is the same inode as A.2D, and both B names lead to it through symbolic links.
        // Comparing path strings would find no clash in either round; only the identity of the
        // file shows it.
        ASSERT_EQ(link(box.path("A.2D").c_str(), box.path("A.D88").c_str()), 0);
        ASSERT_EQ(symlink("A.2D", box.path("B.D88").c_str()), 0);
        ASSERT_EQ(symlink("A.2D", box.path("B.2D").c_str()), 0);
        for (const char* input : {"A.2D", "B.2D"}) {
            SCOPED_TRACE(input);
            const auto r = box.run("imgconv", {"-d88", input});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, host::format("imgkit: Write-File cannot create: %c.D88 is the image file being read\r\n",
                                          input[0]));
            // Every name in this block leads to this one file, so reading A.2D shows whether a run
            // wrote through any of them.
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
        // The second disk image gets number 1, and its output name is that of the input. The
        // expected text has no line for TWO, so the clash is found before that title is announced,
        // while the finished output of ONE stays.
        const Bytes two = fx::concat({fx::d88_of(img, "ONE"), fx::d88_of(fx::blank_disk(), "TWO")});
        box.write("W.2D1", two);
        const auto r = box.run("imgconv", {"-2d", "W.2D1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "Converting ->ONE\r\nimgkit: Write-File cannot create: W.2D1 is the image file being read\r\n");
        EXPECT_EQ(box.read("W.2D1"), two);
        EXPECT_EQ(box.read("W.2D0"), img);
    }
}

// ---- "-d88" --------------------------------------------------------------------

TEST(ImgconvD88, WritesExactlyTheD88ImageOfA2DDisk) {
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("GAME.2D", img);
    // The old file is longer than the new one. Writing over it in place would leave a tail of 0x77
    // bytes, which the size check would catch.
    box.write("GAME.D88", Bytes(999999, 0x77));  // replaced, not patched
    const auto r = box.run("imgconv", {"-d88", "GAME.2D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Bytes d88 = box.read("GAME.D88");
    // 688 bytes of header and 1280 records of 272 bytes, 16 of record header and 256 of data: 688
    // + 348160 = 348848. In the header check below the size reads B0 52 05 00, low byte first. The
    // first track offsets are 688, 5040 and 9392, each 16 * 272 = 4352 after the one before.
    ASSERT_EQ(d88.size(), 348848u);
    EXPECT_EQ(d88, fx::d88_of(img, "88Disk"));
    EXPECT_EQ(d88, fx::d88_disk_of(img, "88Disk").bytes());
    EXPECT_EQ(box.read("GAME.2D"), img);

    // Offsets 0 to 43 of the header and the first record's header, byte for byte.
    EXPECT_EQ(slice(d88, 0, 44),
              Bytes({'8',  '8',  'D',  'i',  's',  'k',  0,    0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10, 0x00, 0xB0, 0x52,
                     0x05, 0x00, 0xB0, 0x02, 0x00, 0x00, 0xB0, 0x13, 0x00, 0x00, 0xB0, 0x24, 0x00, 0x00}));
    // The record header starts with C, H, R and N, here 0, 0, 1, 1, followed by the 16 sectors of
    // the track as a 16-bit number. Its last two bytes are the data length, 0x0100, low byte
    // first.
    EXPECT_EQ(slice(d88, 688, 16),
              Bytes({0x00, 0x00, 0x01, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(slice(d88, 704, 256), slice(img, 0, 256));
    // The last of the 1280 records starts at 688 + 1279 * 272 = 348576 and its data 16 bytes
    // later. In the 2D image the same sector starts at 1279 * 256 = 327424.
    EXPECT_EQ(slice(d88, 348576, 16), Bytes({39, 1, 16, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}));
    EXPECT_EQ(slice(d88, 348592, 256), slice(img, 327424, 256));
}

TEST(ImgconvD88, TitleFieldHoldsTheTitleAndZeros) {
    // The field is 17 bytes: at most 16 of title and a zero behind them. The limit counts bytes,
    // so the eight Shift-JIS characters fill it as fully as the sixteen letters do.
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
        // Everything behind the field is compared separately, so a title that ran over into the
        // rest of the header would fail here even if the field itself looked right.
        EXPECT_EQ(slice(d88, 17, d88.size() - 17), slice(fx::d88_of(img, c.title), 17, d88.size() - 17));
    }
}

TEST(ImgconvD88, ShortImageKeepsTheWholeSectorsAndEndsWithStatusZero) {
    const Bytes img = fx::patterned_disk();
    const Bytes full = fx::d88_of(img);
    // The number of records is the size divided by 256, rounded down. 1000 bytes give 3 sectors
    // and drop 232 bytes; 327679 is one byte short of a full disk and loses its whole last sector,
    // leaving 1279.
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
        // The message is printed and yet the status is 0: a short image counts as converted as far
        // as it goes. A read error, tested further down, is status 1 and leaves the old output
        // alone.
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
    // 1000 extra bytes would make three more whole sectors, so a loop that read until the end of
    // the file would add records. The run also prints nothing about them.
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
        // The helper calls back with a track number and that track's records. The inner test lets
        // just the chosen track through, so each case departs from a clean disk in one place.
        return fx::d88_edited(img, [&](int t, std::vector<D88Record>& recs) {
            if (t == track) edit(recs);
        });
    };
    // The field why is the middle of the expected error line, between the file's name and the
    // common ending. Track numbers count both sides, so track 3 is C=1 H=1 and track 79 is C=39
    // H=1. Records are counted from 1 in the message but indexed from 0 in the edits: r[15] is
    // sector 16.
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
        // W.2D is a sound image and the title is short enough, so the old W.D88 is the only ground
        // for a refusal.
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
    // This has to succeed for the next step to have an input. TWO.2D0 has the base name TWO, so
    // converting it back aims at TWO.D88, the file with both disks, while TWO.2D0 itself holds
    // only the first.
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
    // The old file differs from the new one in its sectors, its title and its flag, 0x00 against
    // the 0x10 of a fresh file. Comparing the whole result shows that none of the three is carried
    // over.
    box.write("W.D88", fx::d88_disk_of(fx::blank_disk(), "OLD").write_protect(0x00).bytes());
    const auto r = box.run("imgconv", {"-d88", "W.2D", "NEW"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.read("W.D88"), fx::d88_of(img, "NEW"));
}

// ---- In-process, as the fuzzers call them ---------------------------------------

namespace {

// Runs the frame in-process in the sandbox's folder.
int run_in_process(const fx::Sandbox& box, std::vector<std::string> args, std::string* out) {
    // A return of -1 means the folder could not be found or changed, a value the callers never
    // accept as a status. The working folder belongs to the whole process, so it is put back
    // before returning, and two such calls must not run at the same time.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    if (chdir(box.dir().c_str()) != 0) return -1;
    // The pointers lead into name and the strings of args, which must therefore stay alive and
    // unchanged in size until the run is over. args is taken by value because the frame wants
    // writable char pointers.
    std::vector<char*> argv;
    std::string name = "imgconv";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    host::capture_console(out, nullptr);
    // argv ends with a null pointer that is not counted, as for main. For three arguments the
    // vector has 5 entries and argc is 4.
    const int status = imgconv::run(static_cast<int>(argv.size() - 1), argv.data());
    // The capture is ended before returning, because the string belongs to the caller and may be
    // gone by the time something else is printed.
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
    // Under a second name the D88 file gives H.2D0. The title "IN" in the line expected below can
    // only come from the header the first run wrote.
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
    // Each disk image is 688 + 4 * 16 * 272 = 18096 bytes and the file 36192, small enough to
    // convert 120 times.
    D88Disk d("F");
    for (int t = 0; t < 4; ++t) d.track(t, fx::track_of(img, t));
    const Bytes base = fx::d88_file({d, d});
    fx::Sandbox box;
    for (unsigned seed = 1; seed <= 120; ++seed) {
        Bytes file = base;
        const Bytes noise = fx::sample_bytes(64, seed);
        // Each pair of noise bytes gives a place and the value written there. Every fourth pair
        // falls in the first 700 bytes; the others aim at the 16-byte header of a record. With 2
        // and 5 the place is 688 + 2 * 272 + 5 = 1237, byte 5 of the third record. Larger first
        // bytes reach the second disk image or wrap round into sector data.
        for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {
            // Mostly the header's table and the record headers.
            const std::size_t at = i % 8 == 0 ? (noise[i] * 7u + noise[i + 1]) % 700
                                              : 688 + (noise[i] * 272u + noise[i + 1] % 16) % (file.size() - 688);
            file[at] = noise[i + 1];
        }
        // Every seventh seed also cuts the file, to between a half and a sixth; seed 7 keeps a
        // quarter, 9048 bytes. The cut follows the edits because their places were worked out for
        // the full length.
        if (seed % 7 == 0) file.resize(file.size() / (seed % 5 + 2));
        box.write("Z.D88", file);
        std::string out;
        const int status = run_in_process(box, {"-2d", "Z.D88"}, &out);
        EXPECT_TRUE(status == 0 || status == 1) << seed;
        const auto names = box.list();
        // 37 outputs, the numbers 0 to 36 that have names in an unbroken row, and Z.D88 itself.
        EXPECT_LE(names.size(), 38u) << seed;
        for (const auto& n : names) {
            if (n == "Z.D88") continue;
            EXPECT_LE(box.read(n).size(), 327680u) << seed << " " << n;
            // Outputs are removed after each seed. Otherwise files of earlier seeds would be
            // counted again and could hide what this run wrote.
            std::remove(box.path(n).c_str());
        }
    }
}

// ---- The host's side: standard options, inputs that are no files, outputs
// that appear only when whole, titles on a terminal --------------------------------

TEST(ImgconvHost, HelpAndVersionAsTheOnlyArgumentTouchNothing) {
    fx::Sandbox box;
    // Asked for, the usage text is a success with status 0; the same text after wrong arguments
    // comes with status 1.
    const auto help = box.run("imgconv", {"--help"});
    EXPECT_EQ(help.status, 0);
    // The usage text first, then --help and --version themselves.
    EXPECT_EQ(help.out, usage_out + "\r\n  --help     this text (as the only argument)\r\n  --version  the tool's name "
                                    "and version (as the only argument)\r\n");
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
    // Even opening a FIFO for reading waits for a writer in the ordinary blocking mode, so the
    // kind of the file has to be found out without such an open.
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
    // Reading this file at offset 0 fails because nothing is mapped at address 0. The link is
    // resolved by the tool, so it is the tool's own memory that is meant.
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
        // Both outputs, 348848 and 327680 bytes, are longer than the 200000 allowed below, so each
        // run fails after part of the data has been written.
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
        // The line is searched for and not compared whole, because "-2d" may already have
        // announced the disk's title.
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
    // This run reads the G.D88 made just above, so it depends on the link having been replaced by
    // the real file. The time bound matters here: opening the FIFO for writing would wait for a
    // reader.
    const auto s = box.run("imgconv", {"-2d", "G.D88"}, fx::Sandbox::Bounds{10, 0});
    EXPECT_EQ(s.status, 0);
    struct stat st {};
    // lstat looks at the name itself, where stat would follow a link. Had the tool written through
    // the link, reading G.D88 would still give the right bytes; this check and the one on victim
    // tell the difference.
    ASSERT_EQ(lstat(box.path("G.D88").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(box.path("G.2D0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(box.read("G.D88"), fx::d88_of(img));
    EXPECT_EQ(box.read("G.2D0"), img);
    EXPECT_EQ(box.read("victim"), fx::text_bytes("not to be touched"));
}

TEST(ImgconvHost, ATitleWithControlBytesIsShownWithQuestionMarksOnATerminalOnly) {
    // ESC ] 0 ; up to BEL is the sequence that sets the window title on many terminals. On a
    // terminal each of the two control bytes becomes one question mark and the printable
    // characters between them stay.
    const std::string title = "A\x1b]0;pwned\x07Z";
    fx::Sandbox box;
    Bytes d88 = fx::d88_of(fx::blank_disk());
    // The 12 bytes fit the 16-byte title and cover the default one completely. The zeros already
    // behind it end the new title.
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
    // The header still gives the full size, so this file no longer agrees with it. It has to be
    // recognised as a D88 file all the same, and not taken for a 2D image of odd length.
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
        {"-2d of a 2D image", "-2d", img, "imgkit: the file is a 2D image (327680 bytes), not a D88 file\r\n", "I.2D0"},
        {"-2d of a D88 of another kind of disk", "-2d", fx::d88_disk_of(img).media_type(0x20).bytes(),
         "imgkit: disk image 0 is a D88 of another kind of disk: its media type is 0x20, not the 0x00 of a 2D "
         "disk\r\n",
         "I.2D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        // The neutral extension leaves only the contents to tell the two forms apart. It also
        // keeps the input's name different from I.D88 and I.2D0, so no refusal can come from a
        // clash of names.
        box.write("I.IMG", c.file);
        const auto r = box.run("imgconv", {c.option, "I.IMG"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(box.exists(c.output));
        EXPECT_EQ(box.read("I.IMG"), c.file);
    }
    // Only the disk image of another kind is refused; the one before it is split.
    fx::Sandbox box;
    // Disk images are handled one after the other: the first is written before the media type of
    // the second stops the run. The status is then 1, but I.2D0 stays and is complete.
    box.write("I.D88", fx::concat({fx::d88_of(img), fx::d88_disk_of(img).media_type(0x10).bytes()}));
    const auto r = box.run("imgconv", {"-2d", "I.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Converting ->88Disk\r\nimgkit: disk image 1 is a D88 of another kind of disk: its media type is "
                     "0x10, not the 0x00 of a 2D disk\r\n");
    EXPECT_EQ(box.read("I.2D0"), img);
    EXPECT_FALSE(box.exists("I.2D1"));
}
