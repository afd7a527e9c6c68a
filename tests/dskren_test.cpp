// dskren run as a user runs it, on 2D images and D88 files alike: the name
// field it writes, which entry an old name finds, the rules a new name must
// obey, and the refusals that leave every byte.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"
#include "dskren/dskren.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

using fx::dir_at;

// Entry numbers matter here. A directory sector is 256 bytes of 16-byte entries, so entry 40 falls
// in sector 3 (40 / 16 = 2, counted from 0) and entries 0 to 3 in sector 1. The tests name entries
// by these numbers, so moving one changes the expected images too.
Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x00, 0x10, 0x1234, 0x5678);
    fx::chain(img, {0x10}, 0xC3);
    fx::put_entry(img, 1, "OLD   TXT", 0x01, 0x20);
    img[dir_at + 16 * 1] = 0x00;  // deleted: its name is free for the taking
    fx::put_entry(img, 2, "PROG  BIN", 0x02, 0x05);
    fx::chain(img, {0x05}, 0xC1);
    fx::put_entry(img, 40, "PROG  BIN", 0x02, 0x06);  // a second PROG, in the directory's third sector
    fx::chain(img, {0x06}, 0xC1);
    // Offset 16 * 2 + 15 = 47 is the last byte of entry 2, the PROG that a rename finds first.
    // Comparing whole images then shows a rename that rebuilt the entry instead of writing 9 bytes
    // of it.
    img[dir_at + 16 * 2 + 15] = 0x5A;  // a spare byte that must stay
    fx::put_entry(img, 3, "DATA", 0x01, 0x07);
    fx::chain(img, {0x07}, 0xC1);
    return img;
}

// img with entry e's name field set to the 9 given bytes.
Bytes renamed(Bytes img, int e, std::string_view field) {
    // Iterator arithmetic takes a signed distance, hence the cast; entry 2 gives dir_at + 32. The
    // copy below writes as many bytes as field holds, so callers must pad it with blanks to 9, or
    // the tail of the old name stays.
    const auto at = static_cast<std::ptrdiff_t>(dir_at + 16 * static_cast<std::size_t>(e));
    std::copy(field.begin(), field.end(), img.begin() + at);
    return img;
}

// One expected 2D image serves both forms: a test edits the plain image and passes it through
// of(), as it did with the input. This needs writable_d88_of to give the same file for the same
// image, so that the edited bytes are the sole difference.
struct Form {
    const char* file;
    bool d88;
    Bytes of(const Bytes& img) const { return d88 ? fx::writable_d88_of(img) : img; }
};
const Form forms[] = {{"W.2D", false}, {"W.D88", true}};

}  // namespace

TEST(Dskren, WritesOnlyTheNameFieldOfTheFirstMatchOnBothForms) {
    const Bytes img = sample_disk();
    // The two names are read by different rules. GAME__.BAS as an old name is the host spelling of
    // GAME  BAS, while T.TXT as a new name is padded around its dot to T, five blanks, TXT. A
    // field literal must count exactly 9 bytes, trailing blanks included.
    struct Case {
        const char* old_name;
        std::string new_name;
        int entry;
        std::string_view field;  // 9 bytes
    } cases[] = {
        {"GAME  BAS", "NEWNAM", 0, "NEWNAM   "},
        {"GAME__.BAS", "AB", 0, "AB       "},
        {"GAME  BAS     ", "123456789", 0, "123456789"},
        {"GAME.BAS", "T.TXT", 0, "T     TXT"},     // the dot form, in and out
        {"GAME  BAS", "A_B.C", 0, "A B   C  "},    // '_' a blank in the dot form's name part
        {"GAME  BAS", "X     Y", 0, "X     Y  "},  // a blank: the field as typed
        {"GAME  BAS", "NEW_NM.", 0, "NEW NM   "},
        {"GAME  BAS", "OLD   TXT", 0, "OLD   TXT"},  // a deleted entry's name is no file's
        {"GAME  BAS", "GAME  BAS", 0, "GAME  BAS"},  // its own name
        {"GAME  BAS", "GAME", 0, "GAME     "},
        {"PROG  BIN", "FIRST BIN", 2, "FIRST BIN"},  // the first of two in directory order
        {"GAME  BAS", std::string("\x7F\xB1\xB2", 3), 0, "\x7F\xB1\xB2      "},
    };
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(c.new_name + " " + form.file);
            // A new sandbox for each run keeps renames from piling up: most rows look for GAME
            // BAS, which an earlier row would already have renamed.
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = box.run("dskren", {form.file, c.old_name, c.new_name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(box.read(form.file), form.of(renamed(img, c.entry, c.field)));
        }
    }
}

TEST(Dskren, NamesInTheirUtf8FormAreTakenBackAsTheMachinesBytes) {
    Bytes img = sample_disk();
    fx::put_entry(img, 3, "\xB1\xB2\x5C\xE0  BAS", 0x00, 0x07);
    fx::chain(img, {0x07}, 0xC1);
    // The expected field is given in raw bytes, so it does not lean on the conversion being
    // tested. Length counts after conversion: ｹﾞｰﾑ  BAS is 17 bytes of UTF-8 but fills the 9-byte
    // field exactly. A percent sign itself is typed %25.
    struct Case {
        const char* old_name;
        const char* new_name;
        int entry;
        std::string_view field;  // 9 bytes
    } cases[] = {
        {"\xB1\xB2\x5C\xE0  BAS", "ｶｷ", 3, "\xB6\xB7       "},
        {"\xB1\xB2_\xE0__.BAS", "ｶｷ.ﾀ", 3, "\xB6\xB7    \xC0  "},  // the host name outside UTF-8; the dot form
        {"ｱｲ¥%E0  BAS", "%E0%A0%25", 3, "\xE0\xA0%      "},
        {"ｱｲ¥%E0__.BAS", "GAME", 3, "GAME     "},  // the host name under UTF-8
        {"ｱｲ\\%E0__.BAS", "\xB6\xB7", 3, "\xB6\xB7       "},
        {"GAME__.BAS", "ｹﾞｰﾑ  BAS", 0, "\xB9\xDE\xB0\xD1  BAS"},
    };
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(c.old_name) + " " + form.file);
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = box.run("dskren", {form.file, c.old_name, c.new_name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(box.read(form.file), form.of(renamed(img, c.entry, c.field)));
        }
    }
    // A new name that the UTF-8 form makes another file's is refused.
    fx::Sandbox box;
    box.write("W.2D", img);
    // The operand converts to the very bytes of entry 3, so the clash has to be found on converted
    // bytes and not on typed text. The message echoes the operand as typed, then gives the other
    // file's host name.
    const auto r = box.run("dskren", {"W.2D", "GAME  BAS", "ｱｲ¥%E0  BAS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskren: W.2D: ｱｲ¥%E0  BAS already names another file, \xB1\xB2_\xE0__.BAS\n"));
    EXPECT_EQ(box.read("W.2D"), img);
}

TEST(Dskren, RefusesWithEveryByteKept) {
    const Bytes img = sample_disk();
    Bytes short_2d = img;
    // Track 37 begins at 37 * 16 * 256 = 0x25000, so this cut leaves twelve of its sectors. GAME's
    // entry is still present and the FAT is gone: the refusal has to come from the file's size,
    // not from a failed lookup.
    short_2d.resize(0x25C00);
    Bytes missing_dir_sector;  // a D88 whose track 37 lacks sector 3
    {
        // Protection is off, so that the refusal can come from the missing sector alone.
        fx::D88Disk d = fx::D88Disk("M").write_protect(0x00);
        for (int t = 0; t < 80; ++t) {
            std::vector<fx::D88Record> recs = fx::track_of(img, t);
            if (t == 37) {
                // Index 2 is sector 3. The records that remain each carry the track's sector
                // count, so it is lowered to 15 to agree with what is left; the track is then
                // consistent and merely lacks a sector.
                recs.erase(recs.begin() + 2);
                for (auto& r : recs) r.secn = 15;
            }
            d.track(t, recs);
        }
        missing_dir_sector = d.bytes();
    }
    // PROG to PROG is refused although GAME to GAME passes above, because entry 40 holds the same
    // field as entry 2 and is another file. In the FF row the literal is split in two, since \xFF
    // followed directly by AB would be read as one longer hex escape.
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> args;
        std::string err;
        int status = 1;  // a bad command line: 2
    } cases[] = {
        {"no such file", img, {"W", "NOPE", "X"}, "dskren: W: no file matches NOPE\n"},
        {"deleted entry", img, {"W", "OLD   TXT", "X"}, "dskren: W: no file matches OLD   TXT\n"},
        {"takes another's name",
         img,
         {"W", "GAME  BAS", "PROG  BIN"},
         "dskren: W: PROG  BIN already names another file, PROG__.BIN\n"},
        {"takes it with trailing blanks",
         img,
         {"W", "GAME  BAS", "DATA  "},
         "dskren: W: DATA   already names another file, DATA__.   \n"},
        {"one of two takes the other's",
         img,
         {"W", "PROG  BIN", "PROG  BIN"},
         "dskren: W: PROG  BIN already names another file, PROG__.BIN\n"},
        {"takes another's name in its dot form",
         img,
         {"W", "GAME  BAS", "PROG.BIN"},
         "dskren: W: PROG.BIN already names another file, PROG__.BIN\n"},
        {"takes another's name as its host name",
         img,
         {"W", "GAME  BAS", "DATA__."},
         "dskren: W: DATA__. already names another file, DATA__.   \n"},
        // Row by row the one rule for a new name stored on the disk.
        {"seven bytes without a dot",
         img,
         {"W", "GAME  BAS", "PROGRAM"},
         "dskren: the name \"PROGRAM\" does not fit a name field: without a '.' a name holds at most 6 bytes (or 9 as "
         "the field, with its blanks)\n"},
        {"a dot inside the field",
         img,
         {"W", "GAME  BAS", "ONE.TX.T"},
         "dskren: the name \"ONE.TX.T\" does not fit a name field: a second '.' would stand inside the field\n"},
        {"a name part of seven",
         img,
         {"W", "GAME  BAS", "SEVENXX.TXT"},
         "dskren: the name \"SEVENXX.TXT\" does not fit a name field: at most 6 bytes before the '.' and 3 after it\n"},
        {"empty", img, {"W", "GAME  BAS", ""}, "dskren: the name is empty\n"},
        {"all blanks",
         img,
         {"W", "GAME  BAS", "   "},
         "dskren: the name is all blanks, which no name typed could find again\n"},
        {"a dot form of blanks",
         img,
         {"W", "GAME  BAS", "__."},
         "dskren: the name is all blanks, which no name typed could find again\n"},
        {"too long",
         img,
         {"W", "GAME  BAS", "1234567890"},
         "dskren: the name \"1234567890\" does not fit a name field: without a '.' a name holds at most 6 bytes (or 9 "
         "as the field, with its blanks)\n"},
        {"begins with FF",
         img,
         {"W", "GAME  BAS",
          "\xFF"
          "AB"},
         "dskren: the internal name begins with byte FF, which marks a free or deleted entry\n"},
        {"write-protected D88",
         fx::d88_of(img),
         {"W", "GAME  BAS", "X"},
         "dskren: W is a write-protected D88 image; lift the protection with: dskprotect W off\n"},
        {"D88 lacking a directory sector",
         missing_dir_sector,
         {"W", "GAME  BAS", "X"},
         "dskren: W: the D88 image lacks track 37 sector 3 of the directory track, so no writer changes this disk "
         "image; merge another read of the disk into it with dskmerge, or work on a 2D copy made with imgconv -2d\n"},
        {"short 2D",
         short_2d,
         {"W", "GAME  BAS", "X"},
         "dskren: W: 154624 bytes: neither a 2D image (327680 bytes) nor a D88 file\n"},
        {"-n on a 2D image",
         img,
         {"-n", "0", "W", "GAME  BAS", "X"},
         "dskren: W: -n chooses a disk image of a D88 file, and this is a 2D image\n"},
        {"-n not a number",
         img,
         {"-n", "one", "W", "GAME  BAS", "X"},
         "dskren: -n takes the number of a disk image, from 0, not one\nusage: dskren [-n N] IMAGE OLD NEW\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        // The file is called W whether it is 2D or D88, so its form has to be told from its
        // contents.
        box.write("W", c.file);
        const auto r = box.run("dskren", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(c.err));
        EXPECT_EQ(box.read("W"), c.file);
    }
}

TEST(Dskren, ANameWithAZeroByteIsRefused) {
    // A zero byte cannot pass through argv; the routine gets it from callers in-process.
    Bytes img = sample_disk();
    const Bytes before = img;
    disk::MemoryStore store(img);
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    // This stays empty when nothing is thrown, so a missing refusal fails the comparison below.
    std::string message;
    try {
        // The explicit length keeps the zero byte in the view. Built from the literal alone, the
        // view would stop at that byte and be an empty name, which is a different refusal.
        dskren::rename_file(d, "M", "GAME  BAS", std::string_view("\0AB", 3));
    } catch (const tool::ToolError& e) {
        message = e.message;
    }
    EXPECT_EQ(message, "the name holds a zero byte, which would end the name field");
    EXPECT_EQ(img, before);
}

namespace {}  // namespace

TEST(Dskren, ARenameIsOneWriteOfOneSector) {
    Bytes img = sample_disk();
    fx::FaultyStore store(img);
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    dskren::rename_file(d, "M", "PROG  BIN", "P");
    // Sixteen-byte entries divide a 256-byte sector evenly, so a name field cannot straddle two
    // sectors and one write is enough. The store writes through to img, which is why the expected
    // image starts from a new sample_disk().
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(img, renamed(sample_disk(), 2, "P        "));
}

TEST(Dskren, AFailedWriteIsReported) {
    // Both failures must give the same message: the rename is a single sector write, and a failed
    // flush leaves that sector just as doubtful. Sector 1 is the one that holds entry 0, GAME.
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "the flush fails" : "the writes fail");
        Bytes img = fx::writable_d88_of(sample_disk());
        fx::FaultyStore store(img);
        (flush ? store.flush_fails : store.writes_fail) = true;
        disk::Disk d;
        ASSERT_EQ(d.open(store), "");
        std::string message;
        try {
            dskren::rename_file(d, "M", "GAME  BAS", "X");
        } catch (const tool::ToolError& e) {
            message = e.message;
        }
        EXPECT_EQ(message, "cannot write track 37 sector 1 of M");
    }
}

TEST(Dskren, MinusNChoosesTheDiskImage) {
    const Bytes img = sample_disk();
    const auto disk = [](const Bytes& b, const char* title) { return fx::d88_disk_of(b, title).write_protect(0); };
    fx::Sandbox box;
    // Numbers count from 0, so -n 1 means B. Both images hold the same files, so a rename in the
    // wrong one would still exit 0 and show only when the whole file is compared.
    box.write("T.D88", fx::d88_file({disk(img, "A"), disk(img, "B")}));
    // RENAME.D splits at its dot: the six-byte name part is full and D opens the extension, so the
    // field reads RENAMED and two blanks.
    const auto r = box.run("dskren", {"-n", "1", "T.D88", "GAME__.BAS", "RENAME.D"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("T.D88"), fx::d88_file({disk(img, "A"), disk(renamed(img, 0, "RENAMED  "), "B")}));
}

TEST(Dskren, UsageHelpAndVersion) {
    fx::Sandbox box;
    // The sandbox holds no W, yet the complaints are about arguments: the command line is checked
    // before the image is opened. An option and its value are no operands, so -n 0 W A counts 2.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } bad[] = {
        {{}, "3 operands expected, 0 given"},
        {{"W", "A"}, "3 operands expected, 2 given"},
        {{"W", "A", "B", "C"}, "3 operands expected, 4 given"},
        {{"-n", "0", "W", "A"}, "3 operands expected, 2 given"},
        {{"W", "A", "B", "-q"}, "unknown option -q"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.reason);
        const auto r = box.run("dskren", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskren: ") + c.reason + "\nusage: dskren [-n N] IMAGE OLD NEW\n"));
    }
    EXPECT_EQ(box.run("dskren", {"--help"}).status, 0);
    const auto version = box.run("dskren", {"--version"});
    EXPECT_EQ(version.status, 0);
    // With position 0, rfind can match only at the start, so this checks the prefix and leaves the
    // version number open.
    EXPECT_EQ(version.out.rfind("dskren ", 0), 0u);
}
