// dskformat run as a user runs it: the new image byte for byte, the usage and
// standard options, and that it never replaces anything and leaves nothing
// behind when it fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dskformat/dskformat.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// A freshly formatted disk, written out here byte by byte: everything 0xFF
// but the three FAT copies on the directory track, which mark clusters 74 and
// 75 reserved and hold zeros behind cluster 159.
Bytes formatted_disk() {
    // 327680 bytes are 160 clusters of 2048 bytes. The directory track starts at 74 * 2048 =
    // 0x25000 and spans clusters 74 and 75, so the three FAT copies, 256 bytes each, fill its last
    // three sectors up to 0x25FFF.
    Bytes image(327680, 0xFF);
    for (std::size_t fat : {0x25D00u, 0x25E00u, 0x25F00u}) {
        // A FAT copy is indexed by cluster number, one byte per cluster. Indexes 0 to 159 belong
        // to real clusters; the 96 bytes from 160 to 255 only fill up the sector.
        image[fat + 74] = 0xFE;
        image[fat + 75] = 0xFE;
        for (std::size_t i = 160; i < 256; ++i) image[fat + i] = 0x00;
    }
    return image;
}

const std::string usage = "usage: dskformat [--] IMAGE\n";

}  // namespace

TEST(Dskformat, MakesAFreshlyFormattedDiskWithTheModeOfANewFile) {
    fx::Sandbox box;
    const auto r = box.run("dskformat", {"NEW.2D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("NEW.2D"), formatted_disk());
    EXPECT_EQ(box.list(), std::vector<std::string>{"NEW.2D"});
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the image must come out as 0644, which shows that the tool asks for 0666 and
    // adds no restriction of its own.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(box.path("NEW.2D").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// The fixtures build their blank disk from bytes of their own; dskformat
// builds its own from the format's constants. Neither may drift from the other.
TEST(Dskformat, ItsBlankImageIsTheFixturesBlankDiskByteForByte) {
    const fx::Bytes made = dskformat::blank_image();
    const fx::Bytes blank = fx::blank_disk();
    ASSERT_EQ(made.size(), blank.size());
    // This form of mismatch takes no end for the second range and relies on it being at least as
    // long as the first. The size assertion above must therefore stay an ASSERT and stay in front.
    const auto [a, b] = std::mismatch(made.begin(), made.end(), blank.begin());
    EXPECT_TRUE(a == made.end()) << "first difference at byte " << (a - made.begin());
}

TEST(Dskformat, UsageForNoArgumentOrMoreThanOneOrAnOption) {
    // The order of operands and options does not matter: "-f" behind a valid name is still
    // reported as an unknown option, and A.2D is not created first.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "1 operand expected, 0 given"},
        {{"A.2D", "B.2D"}, "1 operand expected, 2 given"},
        {{"-h"}, "unknown option -h"},
        {{"A.2D", "-f"}, "unknown option -f"},
        {{"--force", "A.2D"}, "unknown option --force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case gets a sandbox of its own, so the empty listing at the end speaks for this one
        // run.
        fx::Sandbox box;
        const auto r = box.run("dskformat", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskformat: ") + c.reason + "\n" + usage));
        EXPECT_TRUE(box.list().empty());
    }
}

TEST(Dskformat, ANameThatBeginsWithADashIsMadeOnlyAfterTwoDashes) {
    fx::Sandbox box;
    const auto r = box.run("dskformat", {"--", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("-h"), formatted_disk());
    EXPECT_EQ(box.list(), std::vector<std::string>{"-h"});
}

TEST(Dskformat, HelpAndVersionCreateNothing) {
    fx::Sandbox box;
    const auto help = box.run("dskformat", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(fx::native(usage)), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    // Given with a name, --help still makes nothing.
    EXPECT_EQ(box.run("dskformat", {"--help", "A.2D"}).status, 0);
    const auto version = box.run("dskformat", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, fx::native(std::string("dskformat ") + DISKTOOLS_VERSION + "\n"));
    EXPECT_TRUE(box.list().empty());
}

TEST(Dskformat, NothingThatStandsUnderTheNameIsEverReplacedOrOpened) {
    // The lambdas capture nothing, which lets them convert to plain function pointers. An ASSERT
    // inside one returns only from the lambda, so the lstat after make() is what stops the test if
    // the obstacle could not be set up.
    const struct {
        const char* what;
        void (*make)(const fx::Sandbox&);
    } cases[] = {
        {"a file", [](const fx::Sandbox& b) { b.write("D.2D", fx::text_bytes("precious")); }},
        {"an empty file", [](const fx::Sandbox& b) { b.write("D.2D", {}); }},
        {"a symlink to a file",
         [](const fx::Sandbox& b) {
             b.write("victim", fx::text_bytes("precious"));
             ASSERT_EQ(symlink("victim", b.path("D.2D").c_str()), 0);
         }},
        {"a dangling symlink", [](const fx::Sandbox& b) { ASSERT_EQ(symlink("nowhere", b.path("D.2D").c_str()), 0); }},
        {"a FIFO", [](const fx::Sandbox& b) { ASSERT_EQ(mkfifo(b.path("D.2D").c_str(), 0666), 0); }},
        {"a folder", [](const fx::Sandbox& b) { ASSERT_EQ(mkdir(b.path("D.2D").c_str(), 0777), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        c.make(box);
        struct stat before {};
        // lstat looks at the name itself. stat would follow the symlinks, fail on the dangling one
        // and compare the wrong file for the other.
        ASSERT_EQ(lstat(box.path("D.2D").c_str(), &before), 0);
        const std::vector<std::string> names = box.list();
        // Opening a FIFO for writing blocks until a reader turns up, so a tool that opened the
        // name before refusing it could hang here instead of failing.
        const auto r = box.run("dskformat", {"D.2D"}, fx::Sandbox::Bounds{10, 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native("dskformat: D.2D exists already; it is not replaced\n"));
        struct stat after {};
        ASSERT_EQ(lstat(box.path("D.2D").c_str(), &after), 0);
        // The inode shows that the name still leads to the same object, the size that it was not
        // truncated. For the empty file the size proves nothing, since it is 0 either way.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(box.list(), names);
        // Only the symlink case creates a victim. Its content is checked separately because the
        // lstat values describe the link, not the file behind it.
        if (box.exists("victim")) {
            EXPECT_EQ(box.read("victim"), fx::text_bytes("precious"));
        }
    }
}

TEST(Dskformat, AFailedRunLeavesNoFileBehind) {
    fx::Sandbox box;
    // Every file is held to 100000 bytes: the image breaks off part-way.
    const auto r = box.run("dskformat", {"D.2D"}, fx::Sandbox::Bounds{10, 100000});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskformat: cannot write D.2D\n"));
    EXPECT_TRUE(box.list().empty());

    // Here the failure comes before a byte is written, and the message carries the system's
    // reason; the run above fails while writing and names only the file.
    const auto nowhere = box.run("dskformat", {"no/such/folder/D.2D"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, fx::native("dskformat: no/such/folder/D.2D: No such file or directory\n"));
    EXPECT_TRUE(box.list().empty());
}
