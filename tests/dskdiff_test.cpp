// dskdiff run as a user runs it: each kind of sector difference, runs of
// sectors in one line, the D88 header fields, files added, removed and
// changed with their sectors, sectors of no file, --files across forms and
// clusters, -n per image, JSON, and the statuses of cmp and diff.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/d88.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Byte offset of sector r of a track in a 2D image, with 16 sectors of 256 bytes to a track.
// Tracks count from 0 but sectors from 1, hence the - 1: at(5, 3) is (80 + 2) * 256 = 20992, which
// is 512 bytes into cluster 10, as a cluster is 2048 bytes.
std::size_t at(int track, int r) { return static_cast<std::size_t>(track * 16 + r - 1) * 256; }

fx::RunResult diff(const fx::Sandbox& box, const std::vector<std::string>& args) { return box.run("dskdiff", args); }

}  // namespace

// Each case edits a copy of one disk and compares it with the unedited one in both orders. The
// edits stay on tracks 20 and 21, which neither file uses, so the file counts stay 0 and every
// differing sector is listed again as being in no file.
TEST(Dskdiff, EachKindOfSectorDifferenceWithItsLine) {
    const Bytes img = fx::two_files_disk();
    const struct {
        const char* what;
        // Receives a track number and that track's sector records, which it changes in place.
        // Records are indexed from 0, so recs[0] is sector 1.
        std::function<void(int, std::vector<fx::D88Record>&)> edit;
        const char* summary;
        // The expected "in no file" line is cut from this text at its first "track", so that word
        // must not occur before the sector list.
        const char* line;
    } cases[] = {
        {"data",
         [](int t, auto& recs) {
             if (t == 20) recs[0].data[7] ^= 1;
         },
         "1 sector (1 data, 0 status only, 0 in one only)", "data differs: track 20 sector 1\n"},
        {"status",
         [](int t, auto& recs) {
             if (t == 20) recs[0].status = 0xB0;
         },
         "1 sector (0 data, 1 status only, 0 in one only)", "status differs only: track 20 sector 1\n"},
        {"deleted mark",
         [](int t, auto& recs) {
             // A changed deleted mark counts as a status difference, because the sector's data
             // bytes stay equal.
             if (t == 20) recs[0].deleted = 0x10;
         },
         "1 sector (0 data, 1 status only, 0 in one only)", "status differs only: track 20 sector 1\n"},
        {"missing in B",
         [](int t, auto& recs) {
             if (t == 20) recs.erase(recs.begin());
         },
         "1 sector (0 data, 0 status only, 1 in one only)", "only in A.D88: track 20 sector 1\n"},
        {"runs",
         [](int t, auto& recs) {
             // Indices 0, 1, 2, 4 and 15 are sectors 1, 2, 3, 5 and 16: only the first three are
             // neighbours and join into "sectors 1-3".
             if (t == 20)
                 for (int r : {0, 1, 2, 4, 15}) recs[static_cast<std::size_t>(r)].data[0] ^= 1;
             // Sector 1 of track 21 directly follows sector 16 of track 20, yet is expected as an
             // item of its own: a run ends with its track.
             if (t == 21) recs[0].data[0] ^= 1;
         },
         "6 sectors (6 data, 0 status only, 0 in one only)",
         "data differs: track 20 sectors 1-3, track 20 sector 5, track 20 sector 16, track 21 sector 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("A.D88", fx::d88_of(img));
        box.write("B.D88", fx::d88_edited(img, c.edit));
        const auto r = diff(box, {"A.D88", "B.D88"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, fx::native(std::string("A.D88 and B.D88: differ: ") + c.summary +
                                    ", 0 header fields, 0 files (0 changed, 0 added, 0 removed)\n" + c.line +
                                    "in no file: " + std::string(c.line).substr(std::string(c.line).find("track"))));
        // The other way round, "only in" names the other side.
        const auto back = diff(box, {"B.D88", "A.D88"});
        EXPECT_EQ(back.status, 1);
        // The label goes by the image that has the sector, not by its place among the arguments,
        // so A.D88 is named here too although it is now second.
        if (std::string(c.what) == "missing in B") {
            EXPECT_NE(back.out.find(fx::native("only in A.D88: track 20 sector 1\n")), std::string::npos) << back.out;
        }
    }
    fx::Sandbox box;
    box.write("A.D88", fx::d88_of(img));
    box.write("B.D88", fx::d88_of(img));
    const auto same = diff(box, {"A.D88", "B.D88"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, fx::native("A.D88 and B.D88: the same\n"));
}

// With equal sectors, a header difference alone is enough for status 1.
TEST(Dskdiff, HeaderFieldsOfTwoD88FilesApartFromTheSectors) {
    const Bytes img = fx::two_files_disk();
    fx::Sandbox box;
    box.write("A.D88", fx::d88_of(img, "GAME"));
    Bytes b = fx::d88_of(img, "GAME DISK 2");
    // Byte 26 of a D88 header is the write-protect flag; the expected line shows that d88_of sets
    // it to 10 hex.
    b[26] = 0x00;
    box.write("B.D88", b);
    const auto r = diff(box, {"A.D88", "B.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fx::native("A.D88 and B.D88: differ: 0 sectors (0 data, 0 status only, 0 in one only), 2 header "
                                "fields, 0 files (0 changed, 0 added, 0 removed)\n"
                                "title: \"GAME\" / \"GAME DISK 2\"\n"
                                "write-protect flag: 10 / 00\n"));
    // A 2D image has no header: a D88 and its 2D conversion are the same disk.
    box.write("A.2D", img);
    // B.D88 still has the changed title and flag, so status 0 shows that header fields count only
    // when both sides have a header.
    const auto mixed = diff(box, {"A.2D", "B.D88"});
    EXPECT_EQ(mixed.status, 0) << mixed.out;
}

// The eight sectors are one of DATA, two of NEW, one in free space, the directory sector holding
// entries 0 and 2, and the three FAT copies in sectors 14 to 16.
TEST(Dskdiff, FilesAddedRemovedAndChangedWithTheirSectors) {
    const Bytes img = fx::two_files_disk();
    Bytes b = img;
    // Sector 3 of track 5 starts 512 bytes into DATA, so changing its byte 2 gives the expected
    // offset 514.
    b[at(5, 3) + 2] ^= 0xFF;                     // DATA's third sector
    // Only the entry's first byte changes. PROG's clusters keep their bytes, so the "removed" line
    // names no sectors.
    fx::entry(b, 0)[0] = 0x00;                   // PROG deleted
    fx::put_entry(b, 2, "NEW   BAS", 0x00, 30);  // in cluster 30, track 15 R 1-8
    // The last code 0xC2 means two sectors of the cluster are in use, which are the 512 bytes
    // filled next and the "sectors 1-2" of the added file.
    fx::chain(b, {30}, 0xC2);
    for (std::size_t i = 0; i < 512; ++i) b[at(15, 1) + i] = 0x41;
    b[at(20, 1)] ^= 1;  // free space
    fx::Sandbox box;
    box.write("A.2D", img);
    box.write("B.2D", b);
    const auto r = diff(box, {"A.2D", "B.2D"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, fx::native("A.2D and B.2D: differ: 8 sectors (8 data, 0 status only, 0 in one only), 0 header "
                                "fields, 3 files (1 changed, 1 added, 1 removed)\n"
                                "data differs: track 05 sector 3, track 15 sectors 1-2, track 20 sector 1, "
                                "track 37 sector 1, track 37 sectors 14-16\n"
                                "removed: PROG  BIN\n"
                                "changed: DATA  TXT: bytes differ from offset 514; sectors track 05 sector 3\n"
                                "added: NEW   BAS: sectors track 15 sectors 1-2\n"
                                "directory and FAT: track 37 sector 1, track 37 sectors 14-16\n"
                                "in no file: track 20 sector 1\n"));
    // With --files the sector lists, the directory line and the change in free space all drop out;
    // the offset stays because it comes from the file's contents.
    const auto files = diff(box, {"--files", "A.2D", "B.2D"});
    EXPECT_EQ(files.status, 1);
    EXPECT_EQ(files.out, fx::native("A.2D and B.2D: files differ: 3 files (1 changed, 1 added, 1 removed)\n"
                                    "removed: PROG  BIN\n"
                                    "changed: DATA  TXT: bytes differ from offset 514\n"
                                    "added: NEW   BAS\n"));
}

TEST(Dskdiff, FilesOnlyComparesWhatTheFilesReadAsWhateverHoldsThem) {
    const Bytes img = fx::two_files_disk();
    // The same two files, DATA moved to clusters 40-41.
    Bytes moved = img;
    fx::set_fat(moved, 10, 0xFF);
    fx::set_fat(moved, 11, 0xFF);
    // Byte 10 of a directory entry is the file's first cluster.
    fx::entry(moved, 1)[10] = 40;
    // Cluster 40 leads to 41, whose code 0xC4 uses four sectors: 8 + 4 = 12 sectors, the "track 20
    // sectors 1-12" expected below.
    fx::chain(moved, {40, 41}, 0xC4);
    // Both clusters are copied whole, and the old ones keep their bytes. Track 5 is therefore
    // equal on both disks and missing from the expected line.
    std::copy(img.begin() + 10 * 2048, img.begin() + 12 * 2048, moved.begin() + 40 * 2048);
    fx::Sandbox box;
    box.write("A.D88", fx::d88_of(img));
    box.write("A.2D", img);
    box.write("M.2D", moved);
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--files", "A.D88", "A.2D"}, 0},
        {{"--files", "A.D88", "M.2D"}, 0},
        {{"A.D88", "M.2D"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const auto r = diff(box, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // args[2] exists only in the cases that start with --files, so a new case with status 0
        // must have that form as well.
        if (c.status == 0) {
            EXPECT_EQ(r.out, fx::native(c.args[1] + " and " + c.args[2] + ": the same files\n"));
        }
    }
    // Moved: the file reads the same; its sectors differ on either side.
    const auto r = diff(box, {"A.D88", "M.2D"});
    EXPECT_NE(r.out.find(fx::native("changed: DATA  TXT: sectors track 20 sectors 1-12\n")), std::string::npos)
        << r.out;
}

TEST(Dskdiff, MinusNChoosesTheDiskImageOfTheImageBehindIt) {
    const Bytes img = fx::two_files_disk();
    Bytes other = img;
    other[at(20, 1)] ^= 1;
    fx::Sandbox box;
    Bytes two = fx::d88_of(img);
    const Bytes second = fx::d88_of(other);
    // Two disk images back to back in one file, numbered from 0; only the second differs from
    // A.2D.
    two.insert(two.end(), second.begin(), second.end());
    box.write("TWO.D88", two);
    box.write("A.2D", img);
    // Without -n the first disk image is the one compared, so the differing second one does not
    // matter.
    EXPECT_EQ(diff(box, {"A.2D", "TWO.D88"}).status, 0);
    EXPECT_EQ(diff(box, {"A.2D", "-n", "0", "TWO.D88"}).status, 0);
    // The number may be a separate argument or joined to -n, and each -n applies to the next image
    // only, so one file can be compared with itself.
    const auto r = diff(box, {"-n", "0", "TWO.D88", "-n1", "TWO.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find(':')), "TWO.D88 disk 0 and TWO.D88 disk 1");
    // A -n with no image behind it is an error and does not reach back to TWO.D88.
    const auto bad = diff(box, {"A.2D", "TWO.D88", "-n", "1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}

TEST(Dskdiff, TroubleIsStatusTwo) {
    const Bytes img = fx::two_files_disk();
    fx::Sandbox box;
    box.write("A.2D", img);
    // The size is that of a 2D image, so it opens and its sectors can be read; just the file
    // comparison is impossible.
    box.write("Z.2D", Bytes(327680, 0x00));  // no file system of this machine
    auto r = diff(box, {"A.2D", "NONE.2D"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fx::native("dskdiff: NONE.2D: No such file or directory\n"));
    r = diff(box, {"--files", "A.2D", "Z.2D"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("dskdiff: Z.2D: no file system of this machine"), std::string::npos) << r.err;
    // Without --files the sectors still compare, and the line says why the
    // files were not.
    r = diff(box, {"A.2D", "Z.2D"});
    // Status 1, not 2: the sector comparison was completed and found differences.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(fx::native("files not compared: Z.2D: no file system")), std::string::npos) << r.out;
    // Exactly two images are required; one or three are refused.
    EXPECT_EQ(diff(box, {"A.2D"}).status, 2);
    EXPECT_EQ(diff(box, {"A.2D", "A.2D", "A.2D"}).status, 2);
}

TEST(Dskdiff, JsonSaysTheSameForScripts) {
    const Bytes img = fx::two_files_disk();
    fx::Sandbox box;
    box.write("A.D88", fx::d88_of(img, "ONE"));
    // Record 2 of track 5 is sector 3, which belongs to DATA. Its bytes stay equal, so the file is
    // reported as changed by the detail "whole / damaged" instead of an offset, and "in_no_file"
    // stays empty.
    box.write("B.D88", fx::d88_edited(img, [](int t, std::vector<fx::D88Record>& recs) {
                  if (t == 5) recs[2].status = 0xB0;
              }));
    const auto r = diff(box, {"--json", "A.D88", "B.D88"});
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so key order and empty lists count too. Title values carry
    // their own quotes inside the JSON string, and name_hex gives the nine name bytes with
    // padding, 20 20 being the two spaces after DATA.
    EXPECT_EQ(
        r.out,
        fx::native(
            "{\"schema\": 2, \"a\": {\"image\": \"A.D88\", \"form\": \"D88\", \"disk_image\": 0}, \"b\": {\"image\": "
            "\"B.D88\", \"form\": "
            "\"D88\", \"disk_image\": 0}, \"same\": false, \"sectors\": {\"data\": [], \"status\": [{\"track\": 5, "
            "\"first\": 3, \"last\": 3}], \"only_a\": [], \"only_b\": []}, \"header\": [{\"field\": \"title\", \"a\": "
            "\"\\\"ONE\\\"\", \"b\": \"\\\"88Disk\\\"\"}], \"tables\": [], \"in_no_file\": [], \"files_compared\": "
            "true, "
            "\"files\": [{\"change\": \"changed\", \"name\": \"DATA  TXT\", \"name_hex\": \"444154412020545854\", "
            "\"details\": [\"whole / damaged\"], \"sectors\": [{\"track\": 5, \"first\": 3, \"last\": 3}]}]}\n"));
}
