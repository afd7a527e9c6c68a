// dskprotect run as a user runs it: the state of every disk image of a D88
// file, the one byte that on and off change, and 2D images, which have no
// flag.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"
#include "dskprotect/dskprotect.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

// Apart from one case that calls dskprotect::set in-process, the tests write image files into a
// sandbox, run the tool there and compare exit status, output and the bytes left in the files. A
// stray write therefore fails a test just as a wrong message does. Expected D88 files come from
// the same builders as the inputs, with only the flag argument changed. Status 0 means done, 1 an
// image that could not be served and 2 a wrong command line.
TEST(Dskprotect, ShowsTheStateOfEveryDiskImage) {
    const Bytes img = fx::blank_disk();
    // The titles try a short name, an empty one, one of 16 characters and one with an escape byte.
    // Disk 2 has flag 0x01, so a check for 0x10 alone would report it wrongly.
    const Bytes file =
        fx::d88_file({fx::d88_disk_of(img, "FIRST").write_protect(0x10), fx::d88_disk_of(img, "").write_protect(0x00),
                      fx::d88_disk_of(img, "SIXTEEN BYTES 16").write_protect(0x01),
                      fx::d88_disk_of(img, std::string("A\x1b[2J", 5)).write_protect(0x00)});
    fx::Sandbox box;
    box.write("S.D88", file);
    const auto r = box.run("dskprotect", {"S.D88"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Any flag byte other than zero protects; a title goes out as its bytes when
    // standard output is no terminal.
    EXPECT_EQ(r.out, fx::native("S.D88: disk 0 \"FIRST\" write-protected\n"
                                "S.D88: disk 1 \"\" not write-protected\n"
                                "S.D88: disk 2 \"SIXTEEN BYTES 16\" write-protected\n"
                                "S.D88: disk 3 \"A\x1b[2J\" not write-protected\n"));
    EXPECT_EQ(box.read("S.D88"), file);
}

TEST(Dskprotect, OnAndOffChangeOnlyTheFlagOfTheFirstDiskImage) {
    const Bytes img = fx::patterned_disk();
    // The rule behind the table: on writes 0x10 only over a zero byte, while off leaves zero
    // whatever was there. So 0x01 with on stays 0x01, and 0xFF with off becomes 0x00.
    struct Case {
        std::uint8_t before;
        const char* arg;
        std::uint8_t after;
        const char* state;
    } cases[] = {
        {0x10, "off", 0x00, "not write-protected"}, {0x00, "on", 0x10, "write-protected"},
        {0x10, "on", 0x10, "write-protected"},      {0x00, "off", 0x00, "not write-protected"},
        {0x01, "on", 0x01, "write-protected"},  // protected already: the byte stays
        {0xFF, "off", 0x00, "not write-protected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + c.arg);
        // Only disk 0 takes the argument; disk 1 keeps c.before in both the input and the expected
        // file. For 0x10 with off, the result must be 0x00 on disk 0 and still 0x10 on disk 1,
        // which catches a change made to both.
        const auto file = [&](std::uint8_t flag) {
            return fx::d88_file(
                {fx::d88_disk_of(img, "T").write_protect(flag), fx::d88_disk_of(img, "U").write_protect(c.before)});
        };
        fx::Sandbox box;
        box.write("P.D88", file(c.before));
        const auto r = box.run("dskprotect", {"P.D88", c.arg});
        EXPECT_EQ(r.status, 0) << r.err;
        // A change reports only the disk image it was aimed at, so there is one line here although
        // the file holds two disk images.
        EXPECT_EQ(r.out, fx::native(std::string("P.D88: disk 0 \"T\" ") + c.state + "\n"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("P.D88"), file(c.after));
    }
}

TEST(Dskprotect, MinusNShowsOrChangesOnlyTheFlagOfThatDiskImage) {
    const Bytes img = fx::patterned_disk();
    // The runs start from file(0x00, 0x10, 0x00), where only B is protected. A number that is off
    // by one then shows up in the title, in the state or in the wrong flag of the result.
    const auto file = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        return fx::d88_file({fx::d88_disk_of(img, "A").write_protect(a), fx::d88_disk_of(img, "B").write_protect(b),
                             fx::d88_disk_of(img, "C").write_protect(c)});
    };
    // The rows also vary the form of the option: before or after the image, and with its number
    // apart or attached, as in -n2. Numbers count from 0, so with three disk images 2 is the last
    // valid one and 3 is refused, for showing as well as for changing.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
        Bytes after;
    } cases[] = {
        {{"-n", "1", "P.D88"}, 0, "P.D88: disk 1 \"B\" write-protected\n", "", file(0x00, 0x10, 0x00)},
        {{"P.D88", "-n2"}, 0, "P.D88: disk 2 \"C\" not write-protected\n", "", file(0x00, 0x10, 0x00)},
        {{"-n1", "P.D88", "off"}, 0, "P.D88: disk 1 \"B\" not write-protected\n", "", file(0x00, 0x00, 0x00)},
        {{"P.D88", "on", "-n", "2"}, 0, "P.D88: disk 2 \"C\" write-protected\n", "", file(0x00, 0x10, 0x10)},
        {{"-n", "0", "P.D88", "on"}, 0, "P.D88: disk 0 \"A\" write-protected\n", "", file(0x10, 0x10, 0x00)},
        {{"-n", "3", "P.D88", "on"},
         1,
         "",
         "dskprotect: P.D88: the D88 file holds 3 disk images; there is no disk image 3\n",
         file(0x00, 0x10, 0x00)},
        {{"-n", "3", "P.D88"},
         1,
         "",
         "dskprotect: P.D88: the D88 file holds 3 disk images; there is no disk image 3\n",
         file(0x00, 0x10, 0x00)},
    };
    for (const auto& c : cases) {
        // The trace reads two arguments, so a new row needs at least that many.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A new sandbox for each row keeps one row's change from becoming the next row's input.
        fx::Sandbox box;
        box.write("P.D88", file(0x00, 0x10, 0x00));
        const auto r = box.run("dskprotect", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, fx::native(c.out));
        EXPECT_EQ(r.err, fx::native(c.err));
        EXPECT_EQ(box.read("P.D88"), c.after);
    }
    // A 2D image has no disk image to choose.
    fx::Sandbox box;
    box.write("W.2D", img);
    // Even -n 0 is refused, and the message is about -n, not about the missing flag: the option is
    // rejected before the question of a flag comes up.
    const auto flat = box.run("dskprotect", {"-n", "0", "W.2D", "off"});
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.err,
              fx::native("dskprotect: W.2D: -n chooses a disk image of a D88 file, and this is a 2D image\n"));
    EXPECT_EQ(box.read("W.2D"), img);
}

TEST(Dskprotect, A2DImageHasNoFlagToSet) {
    const Bytes img = fx::patterned_disk();
    Bytes odd(1000, 0xE5);  // too short for a D88 header: read as a 2D image, never written
    struct Case {
        // This is a reference, so the table copies no image; img and odd must outlive it.
        const Bytes& file;
        const char* refused;
    } cases[] = {
        {img, "dskprotect: W.2D: a 2D image, which has no write-protect flag\n"},
        {odd, "dskprotect: W.2D: 1000 bytes: neither a 2D image (327680 bytes) nor a D88 file\n"},
    };
    for (const auto& c : cases) {
        fx::Sandbox box;
        box.write("W.2D", c.file);
        const auto shown = box.run("dskprotect", {"W.2D"});
        EXPECT_EQ(shown.status, 0);
        // Showing does not check the length: the 1000 bytes of odd get the same line and status 0
        // as a full image. The length matters only once a change is asked for.
        EXPECT_EQ(shown.out, fx::native("W.2D: a 2D image, which has no write-protect flag\n"));
        // Both states can run on the same file because both must be refused; the single read after
        // the loop covers the two of them.
        for (const char* arg : {"on", "off"}) {
            const auto r = box.run("dskprotect", {"W.2D", arg});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fx::native(c.refused));
        }
        EXPECT_EQ(box.read("W.2D"), c.file);
    }
}

TEST(Dskprotect, ThenTheWritersTakeTheDisk) {
    // The way a user lifts the protection that the converter sets, stores, and
    // puts it back: only the flag and the rewritten sectors differ.
    Bytes img = fx::patterned_disk();
    // Directory entry 0 names a file that starts at cluster 0x10, and the code 0xC1 ends its chain
    // there with one sector in use. This gives dskrm and dskren a complete file to work on.
    fx::put_entry(img, 0, "GAME  BAS", 0x00, 0x10);
    fx::chain(img, {0x10}, 0xC1);
    fx::Sandbox box;
    box.write("G.D88", fx::d88_of(img));
    // The builder's disk is write-protected unless told otherwise, so the removal must fail and
    // leave the file as it was.
    EXPECT_EQ(box.run("dskrm", {"G.D88", "GAME  BAS"}).status, 1);
    EXPECT_EQ(box.read("G.D88"), fx::d88_of(img));
    EXPECT_EQ(box.run("dskprotect", {"G.D88", "off"}).status, 0);
    EXPECT_EQ(box.run("dskren", {"G.D88", "GAME  BAS", "PLAY  BAS"}).status, 0);
    EXPECT_EQ(box.run("dskprotect", {"G.D88", "on"}).status, 0);
    // GAME  BAS and PLAY  BAS differ only in their first four bytes, so this patch is the whole
    // effect of the rename.
    std::copy_n("PLAY", 4, img.begin() + fx::dir_at);
    // The rebuilt file carries the builder's own flag, so equality also shows that off followed by
    // on returns to the starting byte.
    EXPECT_EQ(box.read("G.D88"), fx::d88_of(img));
}

namespace {}  // namespace

TEST(Dskprotect, AFlagThatCannotBeWrittenIsAnError) {
    Bytes file = fx::d88_of(fx::blank_disk());
    const Bytes before = file;
    fx::FaultyStore store(file);
    // Writes fail from before the open, which must still succeed because it only has to read.
    store.writes_fail = true;
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    // It stays empty if set does not throw, and the comparison below then fails.
    std::string message;
    try {
        // The disk starts out protected, so turning protection off really needs a write; turning
        // it on would leave the byte as it is and might never reach the failing store.
        dskprotect::set(d, "P.D88", false);
    } catch (const tool::ToolError& e) {
        message = e.message;
    }
    EXPECT_EQ(message, "cannot write the header of P.D88");
    EXPECT_EQ(file, before);
}

// Several images, the state last: each is shown or set in turn; one that
// fails (missing, a 2D image) has its line and does not keep the others.
TEST(Dskprotect, SeveralImagesAreShownOrSetOneAfterAnother) {
    const Bytes img = fx::blank_disk();
    const Bytes a = fx::d88_disk_of(img, "A").write_protect(0x10).bytes();
    // C gets no explicit flag and relies on the builder's default, which is protected, as the
    // listing below shows.
    const Bytes b = fx::d88_file({fx::d88_disk_of(img, "B").write_protect(0x00), fx::d88_disk_of(img, "C")});
    fx::Sandbox box;
    box.write("A.D88", a);
    box.write("B.D88", b);
    box.write("W.2D", img);
    const auto shown = box.run("dskprotect", {"A.D88", "B.D88"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, fx::native("A.D88: disk 0 \"A\" write-protected\n"
                                    "B.D88: disk 0 \"B\" not write-protected\n"
                                    "B.D88: disk 1 \"C\" write-protected\n"));
    EXPECT_EQ(box.read("A.D88"), a);
    EXPECT_EQ(box.read("B.D88"), b);

    // The two failing images stand between two good ones, so B.D88 shows that work goes on after
    // an error. One failure is enough to make the final status 1.
    const auto off = box.run("dskprotect", {"A.D88", "NONE.D88", "W.2D", "B.D88", "off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, fx::native("A.D88: disk 0 \"A\" not write-protected\n"
                                  "B.D88: disk 0 \"B\" not write-protected\n"));
    EXPECT_EQ(off.err, fx::native("dskprotect: NONE.D88: No such file or directory\n"
                                  "dskprotect: W.2D: a 2D image, which has no write-protect flag\n"));
    EXPECT_EQ(box.read("A.D88"), fx::d88_disk_of(img, "A").write_protect(0x00).bytes());
    // Disk 0 of B.D88 was unprotected already and off does not reach disk 1, so the file stays as
    // built.
    EXPECT_EQ(box.read("B.D88"), b);
    EXPECT_EQ(box.read("W.2D"), img);

    // The number applies to each image in turn: A.D88 has no disk 1 and causes status 1, while
    // disk 1 of B.D88 is protected already and is only reported.
    const auto on = box.run("dskprotect", {"-n", "1", "A.D88", "B.D88", "on"});
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.out, fx::native("B.D88: disk 1 \"C\" write-protected\n"));
    EXPECT_EQ(box.read("B.D88"), b);
    // A file named like a state is an image all the same.
    box.write("on", a);
    // Only the last operand is the state here, so the first one names the file just written, whose
    // flag goes from 0x10 to zero.
    const auto named = box.run("dskprotect", {"on", "off"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, fx::native("on: disk 0 \"A\" not write-protected\n"));
}

TEST(Dskprotect, UsageErrorsHelpAndVersion) {
    fx::Sandbox box;
    box.write("P.D88", fx::d88_of(fx::blank_disk()));
    // In the NONE.D88 row the last operand is neither a state nor a file in the sandbox, and it is
    // reported as a wrong state; B.D88 in the test above exists and is shown. In the last row -n
    // takes the next argument whatever it is, so P.D88 is read as the number.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } bad[] = {
        {{}, "at least 1 operand expected, 0 given"},
        {{"P.D88", "ON"}, "the state is on or off, not ON"},
        {{"P.D88", "yes"}, "the state is on or off, not yes"},
        {{"P.D88", "NONE.D88"}, "the state is on or off, not NONE.D88"},
        {{"P.D88", "on", "off"}, "the state is given once, after the images, not on"},
        {{"-n", "P.D88", "on"}, "-n takes the number of a disk image, from 0, not P.D88"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.reason);
        const auto r = box.run("dskprotect", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskprotect: ") + c.reason +
                                    "\nusage: dskprotect [-n N] IMAGE... [on|off]\n"));
    }
    // All the wrong command lines ran on this one file, so a single comparison shows that none of
    // them changed it.
    EXPECT_EQ(box.read("P.D88"), fx::d88_of(fx::blank_disk()));
    // With a proper state given, a missing image is a failure of that image: status 1 and no usage
    // text.
    const auto missing = box.run("dskprotect", {"NONE.D88", "off"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, fx::native("dskprotect: NONE.D88: No such file or directory\n"));
    EXPECT_EQ(box.run("dskprotect", {"--help"}).status, 0);
    const auto version = box.run("dskprotect", {"--version"});
    EXPECT_EQ(version.status, 0);
    // Finding the text at position 0 means the output starts with it; the version that follows is
    // left open.
    EXPECT_EQ(version.out.rfind("dskprotect ", 0), 0u);
}

TEST(Dskprotect, ReadingWaitsOnlyForAWriter) {
    const Bytes file = fx::d88_of(fx::blank_disk());
    fx::Sandbox box;
    box.write("L.D88", file);
    // The holder lives until the end of the test, so its shared lock is in force during both runs.
    host::File holder(box.path("L.D88"), host::Mode::read);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(host::lock(holder, host::Lock::shared, 0));
    // Another reader shares the lock at once.
    const auto shown = box.run("dskprotect", {"L.D88"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, fx::native("L.D88: disk 0 \"88Disk\" write-protected\n"));
    // Changing the flag cannot share the lock with a reader, so the run must give up with an error
    // and leave the file alone.
    const auto changed = box.run("dskprotect", {"L.D88", "off"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, fx::native("dskprotect: L.D88: the image is in use by another program\n"));
    EXPECT_EQ(box.read("L.D88"), file);
}
