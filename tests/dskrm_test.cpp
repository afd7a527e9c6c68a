// dskrm run as a user runs it, on 2D images and D88 files alike: which
// entries a name deletes, what becomes free, broken and shared chains, the
// refusals that leave every byte, the order of its writes, and a round trip
// with the real storer and cleaner.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"
#include "dskrm/dskrm.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

using fx::dir_at;
using fx::fat_at;

// img after the machine's delete: byte 0 of each entry 0x00, each cluster
// free in all three FAT copies.
Bytes after_delete(Bytes img, std::initializer_list<int> entries, std::initializer_list<int> clusters) {
    // Just the first byte changes; the other 15 bytes of the entry keep their old values, so a
    // delete that wiped the whole entry would fail the comparisons.
    for (const int e : entries) img[dir_at + 16 * static_cast<std::size_t>(e)] = 0x00;
    for (const int n : clusters) fx::set_fat(img, n, 0xFF);
    return img;
}

// Five entries on a patterned disk: two files of the same name, a deleted
// entry whose chain the FAT still holds, and a text file.
Bytes sample_disk() {
    // A chain's FAT bytes each hold the next cluster and the last holds an end code: GAME reads
    // 0x10 to 0x11 to 0x12, which holds C3. The tests list these cluster numbers as what a delete
    // frees, so a change here must be carried into their tables.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x00, 0x10);
    fx::chain(img, {0x10, 0x11, 0x12}, 0xC3);
    fx::put_entry(img, 1, "PROG  BIN", 0x02, 0x05, 0xC000, 0xC000);
    fx::chain(img, {0x05}, 0xC1);
    fx::put_entry(img, 2, "PROG  BIN", 0x02, 0x06);
    fx::chain(img, {0x06, 0x07}, 0xC8);
    fx::put_entry(img, 3, "OLD   TXT", 0x01, 0x20);
    fx::chain(img, {0x20}, 0xC1);
    // Cluster 0x20 keeps its end code although no live entry leads to it. Deletes must leave it
    // so, even a delete of *, while dskcheck -r is expected to free it in the marked-sector test.
    img[dir_at + 16 * 3] = 0x00;
    fx::put_entry(img, 20, "DATA  TXT", 0x01, 0x30);  // in the directory's second sector
    fx::chain(img, {0x30, 0x31}, 0xC2);
    return img;
}

// Expected images are worked out in 2D and converted by of() just like the input. For the D88 form
// the comparison thus covers the headers and records around the sectors as well.
struct Form {
    const char* file;
    bool d88;
    Bytes of(const Bytes& img) const { return d88 ? fx::writable_d88_of(img) : img; }
};
const Form forms[] = {{"W.2D", false}, {"W.D88", true}};

// The image goes first and the names follow in the given order, with no options, as the command
// line IMAGE NAME... wants.
fx::RunResult rm(const fx::Sandbox& box, const Form& form, const std::vector<std::string>& names) {
    std::vector<std::string> args{form.file};
    args.insert(args.end(), names.begin(), names.end());
    return box.run("dskrm", args);
}

}  // namespace

TEST(Dskrm, DeletesEveryMatchAsTheMachineDoesOnBothForms) {
    const Bytes img = sample_disk();
    // An initializer_list does not own its numbers; they live as long as the cases array that was
    // initialised with them. Read the rows in place: a Case copied out of the array and kept
    // longer would point at dead storage.
    struct Case {
        std::vector<std::string> names;
        std::initializer_list<int> entries;
        std::initializer_list<int> clusters;
    } cases[] = {
        {{"GAME  BAS"}, {0}, {0x10, 0x11, 0x12}},
        {{"GAME  BAS    "}, {0}, {0x10, 0x11, 0x12}},
        {{"GAME__.BAS"}, {0}, {0x10, 0x11, 0x12}},
        {{"PROG  BIN"}, {1, 2}, {0x05, 0x06, 0x07}},
        {{"*.BIN"}, {1, 2}, {0x05, 0x06, 0x07}},
        {{"????  BIN"}, {1, 2}, {0x05, 0x06, 0x07}},
        {{"G*"}, {0}, {0x10, 0x11, 0x12}},
        {{"DATA  TXT", "GAME__.BAS"}, {0, 20}, {0x10, 0x11, 0x12, 0x30, 0x31}},
        {{"GAME  BAS", "G*", "GAME__.BAS"}, {0}, {0x10, 0x11, 0x12}},
        {{"*"}, {0, 1, 2, 20}, {0x05, 0x06, 0x07, 0x10, 0x11, 0x12, 0x30, 0x31}},
    };
    // Two properties sit in the rows. Names that overlap, such as GAME  BAS with G*, delete the
    // entry once and are no error, and * passes over entry 3, which is already deleted, so cluster
    // 0x20 is missing from its list.
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(c.names[0] + " " + form.file);
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = rm(box, form, c.names);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            // The whole file: every other byte, D88 header and records included, stays.
            EXPECT_EQ(box.read(form.file), form.of(after_delete(img, c.entries, c.clusters)));
        }
    }
}

TEST(Dskrm, ANameThatMatchesNothingDeletesNothingAtAll) {
    const Bytes img = sample_disk();
    // All names are looked up before anything is written: GAME  BAS with NOPE deletes nothing
    // although GAME exists. Each name without a match gets its own line, in the order given. GAME
    // alone finds nothing because the extension BAS is part of the name.
    struct Case {
        std::vector<std::string> names;
        std::string err;
    } cases[] = {
        {{"NOPE"}, "dskrm: W: no file matches NOPE\n"},
        {{"GAME  BAS", "NOPE"}, "dskrm: W: no file matches NOPE\n"},
        {{"GAME"}, "dskrm: W: no file matches GAME\n"},
        {{"OLD   TXT"}, "dskrm: W: no file matches OLD   TXT\n"},  // a deleted entry is no file
        {{"X*", "GAME__.BAS", "??"}, "dskrm: W: no file matches X*\ndskrm: W: no file matches ??\n"},
    };
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(c.err + form.file);
            fx::Sandbox box;
            const Bytes before = form.of(img);
            // Both forms are stored as W, since the expected messages name the image; the trace
            // still tells which form ran.
            box.write("W", before);
            std::vector<std::string> args{"W"};
            args.insert(args.end(), c.names.begin(), c.names.end());
            const auto r = box.run("dskrm", args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fx::native(c.err));
            EXPECT_EQ(box.read("W"), before);
        }
    }
}

TEST(Dskrm, ABrokenChainIsFreedUpToTheBreakAndTheDirectoryTrackNever) {
    // Codes below 0xA0 = 160 link to the next cluster. In the first row 0x20 leads to 0x21, which
    // holds A5: 0x20 is freed, and 0x21 keeps its odd code. Clusters are 2048 bytes, two to a
    // track, so track 37 is clusters 74 and 75 (4a and 4b); a chain that enters it stops there,
    // and 0x22 behind it stays taken.
    struct Case {
        const char* what;
        int start;
        std::vector<std::pair<int, int>> fat;  // cluster, code
        std::initializer_list<int> freed;
        std::string line;
    } cases[] = {
        {"invalid code",
         0x20,
         {{0x20, 0x21}, {0x21, 0xA5}},
         {0x20},
         "BAD___.   : cl=21 holds FAT code A5, which belongs in no chain; freed the clusters before it\n"},
        {"free code",
         0x20,
         {{0x20, 0x21}, {0x21, 0xFF}},
         {0x20},
         "BAD___.   : cl=21 holds FAT code FF, which belongs in no chain; freed the clusters before it\n"},
        {"reserved code",
         0x20,
         {{0x20, 0x21}, {0x21, 0xFE}},
         {0x20},
         "BAD___.   : cl=21 holds FAT code FE, which belongs in no chain; freed the clusters before it\n"},
        {"code C0",
         0x20,
         {{0x20, 0xC0}},
         {},
         "BAD___.   : cl=20 holds FAT code C0, which belongs in no chain; freed the clusters before it\n"},
        {"loop",
         0x20,
         {{0x20, 0x21}, {0x21, 0x22}, {0x22, 0x20}},
         {0x20, 0x21, 0x22},
         "BAD___.   : the chain loops back to cl=20; freed the clusters up to the loop\n"},
        {"loop onto itself",
         0x20,
         {{0x20, 0x20}},
         {0x20},
         "BAD___.   : the chain loops back to cl=20; freed the clusters up to the loop\n"},
        {"start past the disk",
         0xA0,
         {},
         {},
         "BAD___.   : start cluster a0 is past the disk's 160 clusters; no cluster was freed\n"},
        {"into the directory track",
         0x20,
         {{0x20, 74}, {74, 0x22}, {0x22, 0xC1}},
         {0x20},
         "BAD___.   : the chain runs into the directory track at cl=4a; freed the clusters before it\n"},
        {"starts on the directory track",
         75,
         {{75, 0xC1}},
         {},
         "BAD___.   : the chain runs into the directory track at cl=4b; freed the clusters before it\n"},
    };
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(c.what) + " " + form.file);
            // Each run starts from a new disk, because the rows write clashing codes to the same
            // clusters and a code left by one row would change the next row's chain.
            Bytes img = fx::patterned_disk();
            fx::put_entry(img, 0, "BAD", 0x00, static_cast<std::uint8_t>(c.start));
            for (const auto& [n, code] : c.fat) fx::set_fat(img, n, static_cast<std::uint8_t>(code));
            // GOOD is a bystander: its entry and cluster 0x30 belong to no row, so a delete that
            // frees too much shows up in the comparison.
            fx::put_entry(img, 1, "GOOD", 0x00, 0x30);
            fx::chain(img, {0x30}, 0xC1);
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = rm(box, form, {"BAD"});
            // The entry is deleted even when its chain is broken. Status 1 and the line on
            // standard output tell that some clusters may remain, and standard error stays empty.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, fx::native(c.line));
            EXPECT_EQ(r.err, "");
            const Bytes want = after_delete(img, {0}, c.freed);
            EXPECT_EQ(box.read(form.file), form.of(want));
        }
    }
}

TEST(Dskrm, ClustersSharedWithAFileThatStaysAreKept) {
    // The chains run A: 1, 2, 5, 6; B: 3, 5, 6; D: 10, 2, 5, 6; C: 9 alone. Freeing 5 or 6 while
    // any of A, B and D stays would cut off the end of a live file.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::chain(img, {1, 2, 5, 6}, 0xC1);
    fx::put_entry(img, 1, "B", 0x00, 3);
    fx::set_fat(img, 3, 5);  // B's chain joins A's at cluster 5
    fx::put_entry(img, 2, "C", 0x00, 9);
    fx::chain(img, {9}, 0xC4);
    fx::put_entry(img, 3, "D", 0x00, 10);
    fx::set_fat(img, 10, 2);  // and D's at cluster 2
    // Deleting A alone frees cluster 1: D still needs 2, 5 and 6, so the message counts 3 from
    // cl=02 and names D, not B, which joins later. With D gone too, cluster 2 is free and B holds
    // the last two. When A, B and D go together nothing is shared with a file that stays, so the
    // status is 0.
    struct Case {
        std::vector<std::string> names;
        std::initializer_list<int> entries;
        std::initializer_list<int> freed;
        int status;
        std::string out;
    } cases[] = {
        {{"A"},
         {0},
         {1},
         1,
         "A_____.   : shares 3 clusters from cl=02 on with D_____.   , which stays; they were kept\n"},
        {{"A", "D"},
         {0, 3},
         {1, 2, 10},
         1,
         "A_____.   : shares 2 clusters from cl=05 on with B_____.   , which stays; they were kept\n"
         "D_____.   : shares 2 clusters from cl=05 on with B_____.   , which stays; they were kept\n"},
        {{"B"},
         {1},
         {3},
         1,
         "B_____.   : shares 2 clusters from cl=05 on with A_____.   , which stays; they were kept\n"},
        {{"A", "B", "D"}, {0, 1, 3}, {1, 2, 3, 5, 6, 10}, 0, ""},
    };
    for (const auto& c : cases) {
        for (const Form& form : forms) {
            SCOPED_TRACE(c.out + form.file);
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = rm(box, form, c.names);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, fx::native(c.out));
            EXPECT_EQ(box.read(form.file), form.of(after_delete(img, c.entries, c.freed)));
        }
    }
}

TEST(Dskrm, OnlyTheFreedClustersChangeInEachFatCopy) {
    // Copies 2 and 3 may differ from copy 1 where no chain reaches and past
    // the 160 clusters: what they hold beyond the freed codes stays.
    Bytes img = sample_disk();
    // The copies lie 256 bytes apart with one byte for each cluster, so this is cluster 0x40 in
    // copy 2. Writing a changed copy 1 over the other two would wipe the bytes set here, so the
    // delete has to edit each copy on its own.
    img[fat_at + 256 + 0x40] = 0x41;
    img[fat_at + 512 + 0x50] = 0xC1;  // a lost cluster in copy 3 alone
    img[fat_at + 512 + 0xB0] = 0x77;  // past the 160 clusters
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        fx::Sandbox box;
        box.write(form.file, form.of(img));
        const auto r = rm(box, form, {"GAME  BAS"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read(form.file), form.of(after_delete(img, {0}, {0x10, 0x11, 0x12})));
    }
}

TEST(Dskrm, RefusesADiskItMayNotChangeWithEveryByteKept) {
    const Bytes img = sample_disk();
    Bytes missing_fat_copy;  // a D88 whose track 37 lacks sector 15
    {
        // Protection is off, so the refusal below has to come from the missing sector.
        fx::D88Disk d = fx::D88Disk("M").write_protect(0x00);
        for (int t = 0; t < 80; ++t) {
            std::vector<fx::D88Record> recs = fx::track_of(img, t);
            if (t == 37) {
                // Index 14 is sector 15, the second FAT copy. GAME could still be found and its
                // chain followed in copy 1, but the delete could not update all three copies. The
                // count of 15 keeps the remaining records consistent.
                recs.erase(recs.begin() + 14);
                for (auto& r : recs) r.secn = 15;
            }
            d.track(t, recs);
        }
        missing_fat_copy = d.bytes();
    }
    Bytes short_2d = img;
    // A 2D image is exactly 80 * 16 * 256 = 327680 bytes, so one byte less must already be
    // refused.
    short_2d.resize(327679);
    const Bytes one_image = fx::writable_d88_of(img);
    // The two malformed -n rows exit with 2 and print the usage, while a well-formed number past
    // the last image exits with 1, as that needs the file to be read. In the last row -1 is taken
    // as the value of -n, not as an option.
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> args;
        std::string err;
        int status = 1;  // a bad command line: 2
    } cases[] = {
        {"write-protected",
         fx::d88_of(img),
         {"W", "GAME  BAS"},
         "dskrm: W is a write-protected D88 image; lift the protection with: dskprotect W off\n"},
        {"lacks a FAT copy",
         missing_fat_copy,
         {"W", "GAME  BAS"},
         "dskrm: W: the D88 image lacks track 37 sector 15 of the directory track, so no writer changes this "
         "disk image; merge another read of the disk into it with dskmerge, or work on a 2D copy made with "
         "imgconv -2d\n"},
        {"short 2D",
         short_2d,
         {"W", "GAME  BAS"},
         "dskrm: W: 327679 bytes: neither a 2D image (327680 bytes) nor a D88 file\n"},
        {"tiny 2D",
         Bytes(100, 0xFF),
         {"W", "*"},
         "dskrm: W: 100 bytes: neither a 2D image (327680 bytes) nor a D88 file\n"},
        {"-n on a 2D image",
         img,
         {"-n", "0", "W", "GAME  BAS"},
         "dskrm: W: -n chooses a disk image of a D88 file, and this is a 2D image\n"},
        {"-n past the last image",
         one_image,
         {"-n", "1", "W", "GAME  BAS"},
         "dskrm: W: the D88 file holds 1 disk image; there is no disk image 1\n"},
        {"-n not a number",
         one_image,
         {"-n", "x1", "W", "GAME  BAS"},
         "dskrm: -n takes the number of a disk image, from 0, not x1\nusage: dskrm [-f] [-v] [-n N] IMAGE NAME...\n",
         2},
        {"-n negative",
         one_image,
         {"-n", "-1", "W", "GAME  BAS"},
         "dskrm: -n takes the number of a disk image, from 0, not -1\nusage: dskrm [-f] [-v] [-n N] IMAGE NAME...\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("W", c.file);
        const auto r = box.run("dskrm", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(c.err));
        EXPECT_EQ(box.read("W"), c.file);
    }
    // A file that does not exist needs its own run, because the loop above writes W before each
    // run and reads it back afterwards.
    fx::Sandbox box;
    const auto r = box.run("dskrm", {"NONE", "X"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskrm: NONE: No such file or directory\n"));
}

TEST(Dskrm, MinusNChoosesTheDiskImageToChange) {
    const Bytes img = sample_disk();
    const Bytes done = after_delete(img, {0}, {0x10, 0x11, 0x12});
    const auto disk = [](const Bytes& b, const char* title) { return fx::d88_disk_of(b, title).write_protect(0); };
    // The three images are alike apart from their titles, so GAME exists in each and a delete in A
    // or C would also succeed. Comparing the whole file proves that the change landed in B alone.
    const Bytes before = fx::d88_file({disk(img, "A"), disk(img, "B"), disk(img, "C")});
    fx::Sandbox box;
    box.write("T.D88", before);
    const auto r = box.run("dskrm", {"-n", "1", "T.D88", "GAME__.BAS"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("T.D88"), fx::d88_file({disk(img, "A"), disk(done, "B"), disk(img, "C")}));
}

// A FAT sector the dump marks bad is not believed: the delete is refused and
// the mark stays, until dskcheck -r --accept-marks takes the sector as it reads.
TEST(Dskrm, AMarkedFatSectorIsRefusedUntilTheCheckerAcceptsIt) {
    const Bytes img = sample_disk();
    // Every image of this test comes from here, so two of them differ just in the sector bytes and
    // in the status of sector 14. The first FAT copy is recs[13].
    const auto build = [](const Bytes& image, std::uint8_t fat_status) {
        fx::D88Disk d = fx::D88Disk("C").write_protect(0x00);
        for (int t = 0; t < 80; ++t) {
            std::vector<fx::D88Record> recs = fx::track_of(image, t);
            if (t == 37) recs[13].status = fat_status;
            // Cluster 0x10 = 16 begins on track 16 / 2 = 8, so the mark sits on GAME's own data.
            // It stays in all the expected files: the checker does not clear it, and it does not
            // stop the delete.
            if (t == 8) recs[0].status = 0xB0;  // cluster 0x10, sector 1: a data sector's mark is no table's
            d.track(t, recs);
        }
        return d.bytes();
    };
    fx::Sandbox box;
    const Bytes before = build(img, 0xB0);
    box.write("C.D88", before);
    const auto r = box.run("dskrm", {"C.D88", "GAME  BAS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskrm: C.D88: track 37 sector 14 of the directory track is marked in the D88 image "
                                "(its status is B0), so its bytes are not known; nothing was written; dskcheck -r "
                                "--accept-marks takes such sectors as they read\n"));
    EXPECT_EQ(box.read("C.D88"), before);
    const auto accepted = box.run("dskcheck", {"-r", "--accept-marks", "C.D88"});
    // The output is searched, not compared whole, because the checker also repairs the lost
    // cluster in the same run and may report that too.
    EXPECT_NE(accepted.out.find("C.D88: track 37 sector 14: repaired: taken as it reads, its marks cleared"),
              std::string::npos)
        << accepted.out;
    // The mark is cleared and the checker's own repair made: the sample's
    // lost cluster 20 freed.
    Bytes fixed = img;
    fx::set_fat(fixed, 0x20, 0xFF);
    EXPECT_TRUE(box.read("C.D88") == build(fixed, 0x00)) << accepted.out;
    const auto again = box.run("dskrm", {"C.D88", "GAME  BAS"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(box.read("C.D88") == build(after_delete(fixed, {0}, {0x10, 0x11, 0x12}), 0x00));
}

namespace {

// Runs the delete in-process; gives the error message, or "" when it passed.
std::string remove_in_memory(fx::FaultyStore& store, const std::vector<std::string>& names) {
    disk::Disk d;
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // string; EXPECT records the failure instead.
    EXPECT_EQ(d.open(store), "");
    std::string out, err;
    // remove_files may report to the console, so its text is caught in these two locals. The
    // capture is taken off again before the return, because the pointers would otherwise outlive
    // the strings they point to.
    host::capture_console(&out, &err);
    std::string message;
    try {
        dskrm::remove_files(d, "M", names);
    } catch (const tool::ToolError& e) {
        message = e.message;
    }
    host::capture_console(nullptr, nullptr);
    return message;
}

}  // namespace

TEST(Dskrm, WritesTheEntriesAndFlushesThemBeforeItFreesTheFat) {
    Bytes img = sample_disk();
    fx::FaultyStore store(img);
    EXPECT_EQ(remove_in_memory(store, {"GAME  BAS", "DATA  TXT"}), "");
    // Entries 0 and 20 lie in sectors 1 and 2, and the FAT copies in sectors 14 to 16. The flush
    // between them matters: a run cut short there leaves clusters taken with no owner, whereas the
    // reverse order could leave a live entry whose clusters are free for another file. Both files
    // share one write for each copy.
    EXPECT_EQ(store.log, (std::vector<std::string>{"37:1", "37:2", "flush", "37:14", "37:15", "37:16", "flush"}));
    EXPECT_EQ(img, after_delete(sample_disk(), {0, 20}, {0x10, 0x11, 0x12, 0x30, 0x31}));
}

TEST(Dskrm, EveryWriteFailureIsReported) {
    // The numbers count writes and flushes from 1, and 0 means that none fails. Deleting GAME
    // writes sectors 1, 14, 15 and 16, so the third write is sector 15. Flush 1 follows the
    // directory and flush 2 the FAT, which is why only the latter may say that the files are
    // deleted.
    struct Case {
        int fail_write_at;
        int fail_flush_at;
        std::string message;
    } cases[] = {
        {1, 0, "cannot write track 37 sector 1 of M"},
        {3, 0, "cannot write track 37 sector 15 of M"},
        {0, 1, "cannot write the directory of M"},
        // The entries went out, the FAT's flush failed.
        {0, 2, "cannot write the FAT of M; the files are deleted, their clusters not yet freed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Bytes img = sample_disk();
        fx::FaultyStore store(img);
        store.fail_write = c.fail_write_at;
        store.fail_flush = c.fail_flush_at;
        EXPECT_EQ(remove_in_memory(store, {"GAME  BAS"}), c.message);
    }
}

TEST(Dskrm, WaitsForAnotherProgramsLockThenGivesUpChangingNothing) {
    const Bytes img = sample_disk();
    fx::Sandbox box;
    box.write("W.2D", img);
    // The holder stays in scope until the test ends, so its lock is still held while the tool
    // runs. A shared lock is enough to keep the delete out, since other readers must not see the
    // image change under them.
    host::File holder(box.path("W.2D"), host::Mode::read);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(host::lock(holder, host::Lock::shared, 0));
    const auto r = box.run("dskrm", {"W.2D", "GAME  BAS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskrm: W.2D: the image is in use by another program\n"));
    EXPECT_EQ(box.read("W.2D"), img);
}

TEST(Dskrm, UsageHelpAndVersion) {
    fx::Sandbox box;
    // Options are also recognised after an operand, as the last row shows, and a lone -n is
    // reported for its missing value before operands are counted.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } bad[] = {
        {{}, "at least 2 operands expected, 0 given"},
        {{"W.2D"}, "at least 2 operands expected, 1 given"},
        {{"-n", "0", "W.2D"}, "at least 2 operands expected, 1 given"},
        {{"-n"}, "option -n needs a value"},
        {{"W.2D", "-n", "x", "A"}, "-n takes the number of a disk image, from 0, not x"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.reason);
        const auto r = box.run("dskrm", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  fx::native(std::string("dskrm: ") + c.reason + "\nusage: dskrm [-f] [-v] [-n N] IMAGE NAME...\n"));
    }
    const auto help = box.run("dskrm", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(fx::native("usage: dskrm [-f] [-v] [-n N] IMAGE NAME...\n")), std::string::npos);
    const auto version = box.run("dskrm", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("dskrm ", 0), 0u);
    // None of the runs may create a file: W.2D was named several times but never existed, so the
    // listing has to be empty.
    EXPECT_EQ(box.list(), std::vector<std::string>{});
}

namespace {

// The checker's word on a disk: clean (exit 0) after every change the tools make.
void expect_clean(const fx::Sandbox& box, const std::string& image) {
    // The output goes into the failure message, so that a complaint from the checker can be read
    // next to the trace of the round.
    const auto r = box.run("dskcheck", {"-q", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

TEST(RoundTrip, FilesStoredListedCopiedOutThenDeletedOneByOneLeaveAFreshDiskAfterCleaning) {
    // The fixed seed gives the same kinds, lengths and bytes on each run. The raw draws are set by
    // the standard, but the order that std::shuffle makes of them is left to the library.
    std::mt19937 rng(1220);
    for (int round = 0; round < 4; ++round) {
        // Odd rounds delete from the D88 file the converter makes of the disk.
        const bool d88 = round % 2 == 1;
        const std::string image = d88 ? "W.D88" : "W.2D";
        SCOPED_TRACE(image + " " + std::to_string(round));
        fx::Sandbox box;
        ASSERT_EQ(box.run("dskformat", {"FRESH.2D"}).status, 0);
        const Bytes fresh = box.read("FRESH.2D");
        // FRESH.2D is kept as the reference. Files are stored in W.2D even in the D88 rounds,
        // which convert it once it is filled.
        box.write("W.2D", fresh);

        std::vector<int> stored;
        std::vector<Bytes> contents(20);
        std::vector<int> kinds(20);
        std::size_t clusters = 0;
        for (int i = 0; i < 20; ++i) {
            const int kind = static_cast<int>(rng() % 3);
            const std::size_t length = 1 + rng() % 24000;
            // Rounds up to whole 2048-byte clusters, with 4 extra bytes for kind 2. A length of
            // 2045 takes one cluster as kind 0, but 2049 bytes and so two clusters as kind 2. The
            // limit of 158 is the disk's 160 clusters less the two of the directory track.
            const std::size_t need = (length + (kind == 2 ? 4 : 0) + 2047) / 2048;
            if (clusters + need > 158) break;
            clusters += need;
            Bytes bytes(length);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            char name[8], internal[16];
            std::snprintf(name, sizeof name, "F%02d", i);
            // For i = 7 this gives F07, three blanks and X07, which is exactly the 9 bytes of a
            // name field.
            std::snprintf(internal, sizeof internal, "F%02d   X%02d", i, i);
            box.write(name, bytes);
            const std::string kind_arg = kind == 0 ? "-a" : kind == 1 ? "-b" : "c000";
            ASSERT_EQ(box.run("dskput", {"W.2D", name, internal, kind_arg}).status, 0);
            expect_clean(box, "W.2D");
            stored.push_back(i);
            contents[static_cast<std::size_t>(i)] = bytes;
            kinds[static_cast<std::size_t>(i)] = kind;
        }
        // The longest file, 24004 bytes with its extra 4, takes 12 clusters, so at least 13 files
        // fit (13 * 12 = 156) and this holds for any draw.
        ASSERT_GE(stored.size(), 4u);
        if (d88) {
            ASSERT_EQ(box.run("imgconv", {"-d88", "W.2D", "RT"}).status, 0);
            // dskrm refuses a write-protected D88 image, so the protection is lifted before the
            // deletes.
            ASSERT_EQ(box.run("dskprotect", {"W.D88", "off"}).status, 0);
        }
        // The listing counts what was stored.
        const auto listed = box.run("dskls", {image});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(std::to_string(stored.size()) + " files, "), std::string::npos) << listed.out;

        // Deleting in another order than storing opens gaps between live files, and the later
        // files must still read back whole.
        std::shuffle(stored.begin(), stored.end(), rng);
        for (std::size_t k = 0; k < stored.size(); ++k) {
            // The two digits make each number unique, so the pattern F07* finds one file, as the
            // other two spellings do.
            char spelled[3][16];
            const int i = stored[k];
            std::snprintf(spelled[0], sizeof spelled[0], "F%02d   X%02d", i, i);   // the internal name
            std::snprintf(spelled[1], sizeof spelled[1], "F%02d___.X%02d", i, i);  // the host name
            std::snprintf(spelled[2], sizeof spelled[2], "F%02d*", i);             // a pattern
            // Each file comes back out as it went in before it goes.
            const Bytes& want = contents[static_cast<std::size_t>(i)];
            const bool machine = kinds[static_cast<std::size_t>(i)] == 2;
            const auto cat =
                machine ? box.run("dskcat", {"-x", image, spelled[0]}) : box.run("dskcat", {image, spelled[0]});
            ASSERT_EQ(cat.status, 0) << cat.err;
            Bytes got(cat.out.begin(), cat.out.end());
            if (!machine) {
                // A file of 1000 bytes comes back as (1000 + 255) / 256 * 256 = 1024, so the tail
                // is cut before the contents are compared. The min keeps a short output short;
                // growing it would pad it with zeros. Kind 2 is compared at its exact length.
                EXPECT_EQ(got.size(), (want.size() + 255) / 256 * 256);  // whole sectors, as dskget writes them
                got.resize(std::min(got.size(), want.size()));
            }
            EXPECT_EQ(got, want) << spelled[0];

            // Taking k modulo 3 cycles through the three spellings, so with at least four files
            // each one is used. The same spelling is then tried again and must find nothing.
            const auto r = box.run("dskrm", {image, spelled[k % 3]});
            ASSERT_EQ(r.status, 0) << spelled[k % 3] << r.out << r.err;
            expect_clean(box, image);
            EXPECT_EQ(box.run("dskrm", {image, spelled[k % 3]}).status, 1);  // it is gone
        }
        if (d88) {
            ASSERT_EQ(box.run("imgconv", {"-2d", "W.D88"}).status, 0);
            // W.2D still holds the files from before the conversion to D88. The converted W.2D0
            // replaces it, so that the checks below read the emptied disk under one name in both
            // kinds of round.
            box.write("W.2D", box.read("W.2D0"));
        }
        // Every cluster is free again in all three copies before the cleaner runs.
        const Bytes emptied = box.read("W.2D");
        // The 768 bytes are the three copies of 256. The FAT alone is compared here, because a
        // delete leaves the rest of each entry and the files' data in place; equality with the
        // whole fresh disk is expected after dskclean.
        EXPECT_TRUE(std::equal(fresh.begin() + fat_at, fresh.begin() + fat_at + 768, emptied.begin() + fat_at));
        ASSERT_EQ(box.run("dskclean", {"W.2D"}).status, 0);
        expect_clean(box, "W.2D");
        EXPECT_EQ(box.read("W.2D"), fresh);
    }
}
