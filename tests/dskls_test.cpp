// dskls run as a user runs it: what a disk filled by dskput lists, on a 2D
// image and on the D88 file of it alike; damaged entries; several images in
// one run; -n; the JSON document; and the arguments it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "common/host.hpp"
#include "common/filekind.hpp"
#include "dskls/dskls.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Runs dskls on the image stored as a 2D file and as its D88 file, and
// checks both give the same result; gives the 2D one.
fx::RunResult list_both(const Bytes& img, const std::vector<std::string>& options = {}) {
    // The two results can be compared as they stand because a run on a single image prints no
    // heading with the file's name. A message on stderr would name d.2d or d.d88 and make the
    // outputs differ, so this helper suits images whose tables can be read.
    fx::Sandbox box;
    box.write("d.2d", img);
    box.write("d.d88", fx::d88_of(img));
    std::vector<std::string> a = options, b = options;
    a.push_back("d.2d");
    b.push_back("d.d88");
    const fx::RunResult r2d = box.run("dskls", a);
    const fx::RunResult rd88 = box.run("dskls", b);
    // These are EXPECT checks because ASSERT macros return without a value and so compile only in
    // functions returning void. The result is handed back even after a mismatch, and the caller's
    // own checks still run.
    EXPECT_EQ(rd88.out, r2d.out);
    EXPECT_EQ(rd88.err, r2d.err);
    EXPECT_EQ(rd88.status, r2d.status);
    // Listing must leave both images unchanged byte for byte. The D88 form is built a second time
    // here, so the check also relies on d88_of giving the same bytes for the same image.
    EXPECT_EQ(box.read("d.2d"), img);
    EXPECT_EQ(box.read("d.d88"), fx::d88_of(img));
    return r2d;
}

// system gives 0 only when the shell started and python3 ran the empty program. A missing
// interpreter makes the shell exit with a nonzero status, and the redirections keep its complaint
// out of the test's output.
bool have_python3() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// Output of a shell command.
std::string shell(const std::string& command) {
    // Stays empty when popen fails, so a caller comparing against expected text sees a mismatch
    // rather than a crash.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        // Holds the count of the last read. Appending exactly n bytes keeps zero bytes in the
        // output and leaves out stale bytes after a short read.
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // Waits for the command to end. Its exit status is dropped, so a caller must judge success
        // by the text, which is why the JSON check sends stderr into the same pipe.
        pclose(p);
    }
    return out;
}

}  // namespace

// Round trip through both tools: dskput fills a blank disk, then the plain and the -l listing must
// agree with the sizes, kinds and addresses given to it.
TEST(Dskls, ShowsExactlyWhatDskputStoredOnBothForms) {
    fx::Sandbox box;
    box.write("W.2D", fx::blank_disk());
    // Sizes are listed in whole sectors of 256 bytes, with 8 sectors to a cluster. 300 bytes take
    // 2 sectors, listed as 512; 2100 bytes take 9 sectors, listed as 2304, which is one sector
    // into a second cluster.
    box.write("notes.txt", fx::sample_bytes(300, 1));
    box.write("game.bas", fx::sample_bytes(2100, 2));
    // A machine file also stores a 4-byte load header, so 5000 bytes become 5004 and take 20
    // sectors, or 5120 bytes in 3 clusters.
    box.write("prog.bin", fx::sample_bytes(5000, 3));
    // With no data, the header alone still takes one sector and one cluster. The last address is
    // one below the start, so a start of 1000 is listed as 1000 - 0fff.
    box.write("empty.bin", {});
    // 0x3000 data bytes would fill exactly 48 sectors, or 6 clusters; the header pushes the file
    // to 49 sectors and a 7th cluster. Loaded at E000 it runs past FFFF, and the last address
    // wraps round to 0fff.
    box.write("wrap.bin", fx::sample_bytes(0x3000, 4));
    const std::vector<std::vector<std::string>> stores = {
        {"W.2D", "notes.txt", "NOTES TXT", "-a"},  {"W.2D", "game.bas", "GAME  BAS", "-b"},
        {"W.2D", "prog.bin", "PROG  BIN", "C000"}, {"W.2D", "empty.bin", "EMPTY", "1000"},
        {"W.2D", "wrap.bin", "WRAP  BIN", "E000"},
    };
    // The order of the stores fixes both the directory order and the clusters each file gets, so a
    // failed store ends the test here: the expected listings below would no longer apply.
    for (const auto& args : stores) ASSERT_EQ(box.run("dskput", args).status, 0) << args[2];
    const Bytes img = box.read("W.2D");

    const auto r = list_both(img);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The five files take 1 + 2 + 3 + 1 + 7 = 14 clusters. Of 160 clusters, two lie on the
    // directory track and are not counted as free, which leaves 158 - 14 = 144, or 144 * 2048 =
    // 294912 bytes.
    EXPECT_EQ(r.out, fx::native("Name       Kind     Bytes  Cl  Load\n"
                                "NOTES TXT  ASCII      512   1\n"
                                "GAME  BAS  BASIC     2304   2\n"
                                "PROG  BIN  machine   5120   3  c000 - d387\n"
                                "EMPTY      machine    256   1  1000 - 0fff\n"
                                "WRAP  BIN  machine  12544   7  e000 - 0fff\n"
                                "5 files, 144 free clusters, 294912 free bytes\n"));

    // The same files with the longer columns. Cluster numbers are in hex, and the chains run on
    // from one file to the next without a gap, from 00 to 0d.
    const auto l = list_both(img, {"-l"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out,
              fx::native("Name       Kind     Bytes  Cl  First  StartAddr  GoAddr  Load         Chain\n"
                         "NOTES TXT  ASCII      512   1     00       ffff    ffff               00\n"
                         "GAME  BAS  BASIC     2304   2     01       ffff    ffff               01 02\n"
                         "PROG  BIN  machine   5120   3     03       ffff    ffff  c000 - d387  03 04 05\n"
                         "EMPTY      machine    256   1     06       ffff    ffff  1000 - 0fff  06\n"
                         "WRAP  BIN  machine  12544   7     07       ffff    ffff  e000 - 0fff  07 08 09 0a 0b 0c 0d\n"
                         "5 files, 144 free clusters, 294912 free bytes\n"));
}

// Uses entries 3 and 7 with unused ones around them: the listing must skip gaps without stopping
// and keep directory order, not the order of names or clusters.
TEST(Dskls, ListsEntriesInDirectoryOrderWithTheirOwnFields) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 3, "ZED", 0x5A, 0x30, 0x1234, 0xABCD);
    // The chain goes down as well as up, so the listing has to follow the FAT rather than count on
    // from the start cluster. The end code C3 means 3 sectors of the last cluster: 2 * 2048 + 3 *
    // 256 = 4864 bytes.
    fx::chain(img, {0x30, 0x05, 0x40}, 0xC3);
    // An entry takes 16 bytes, so this is the first byte of entry 4. It lies between the two live
    // entries, and entry 7 must still be found after it.
    img[fx::dir_at + 16 * 4] = 0x00;  // a deleted entry that still looks like a file
    fx::put_entry(img, 7, "A B   X", 0x80, 0x9F, 0x0000, 0x0001);
    // C8 is the end code for a last cluster used in full, 8 sectors or 2048 bytes. 9F is the
    // highest of the 160 clusters, so it checks the upper end of the valid range.
    fx::chain(img, {0x9F}, 0xC8);
    fx::set_fat(img, 0x50, 0xFE);  // reserved: neither free nor a file's
    // Track 37 holds clusters 74 and 75. The free count must stay 158 - 3 - 1 - 1 = 153, for ZED,
    // the other file and the reserved cluster; trusting this code would make it 154.
    fx::set_fat(img, 74, 0xFF);    // a damaged FAT calling the directory track free

    const auto r = list_both(img, {"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fx::native("Name       Kind     Bytes  Cl  First  StartAddr  GoAddr  Load         Chain\n"
                                "ZED        0x5A      4864   3     30       1234    abcd               30 05 40\n"
                                "A B   X    BASIC     2048   1     9f       0000    0001               9f\n"
                                "2 files, 153 free clusters, 313344 free bytes\n"));
}

// Calls the function directly, without a disk. 0x81 has the bits of both BASIC and machine and
// must still come out in hex, so the kind is chosen by the whole byte, not by single bits.
TEST(Dskls, KindNamesTheThreeFileKindsAndShowsAnyOtherAttributeInHex) {
    const struct {
        std::uint8_t attr;
        const char* text;
    } cases[] = {{0x00, "ASCII"}, {0x80, "BASIC"}, {0x01, "machine"}, {0x02, "0x02"}, {0xFF, "0xFF"}, {0x81, "0x81"}};
    // The attribute is printed as an int because a uint8_t would go to the stream as a character.
    for (const auto& c : cases) EXPECT_EQ(filekind::kind_text(c.attr), c.text) << int(c.attr);
}

// Each case damages entry 0 in one way and expects its line, the free count and exit status 1,
// with nothing on stderr: damage inside a readable image belongs to the listing.
TEST(Dskls, DamagedEntriesAreListedMarkedAndMakeTheExitStatusOne) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* line;
        const char* summary;
    } cases[] = {
        {"invalid FAT code",
         [](Bytes& img) {
             // Cluster 20 links properly and counts for 2048 bytes; 21 holds the bad code and adds
             // nothing to the size. It still is not free, so with GOOD's cluster 158 - 3 = 155
             // remain.
             fx::put_entry(img, 0, "BAD", 0x00, 0x20);
             fx::set_fat(img, 0x20, 0x21);
             fx::set_fat(img, 0x21, 0xA5);
         },
         "BAD        ASCII     2048   1  damaged: cut short at cluster 21: FAT code A5 belongs in no chain",
         "155 free clusters, 317440 free bytes"},
        {"free cluster in the chain",
         [](Bytes& img) {
             // The start cluster itself reads as free, so the chain is cut before its first
             // cluster and the size is 0.
             fx::put_entry(img, 0, "BAD", 0x00, 0x20);
             fx::set_fat(img, 0x20, 0xFF);
         },
         "BAD        ASCII        0   0  damaged: cut short at cluster 20: FAT code FF belongs in no chain",
         "156 free clusters, 319488 free bytes"},  // cluster 20 is BAD's start: not free
        {"start cluster past the disk", [](Bytes& img) { fx::put_entry(img, 0, "BAD", 0x01, 0xA0); },
         "BAD        machine      0   0  damaged: the start cluster a0 is past the disk's 160 clusters",
         "157 free clusters, 321536 free bytes"},
        {"loop",
         [](Bytes& img) {
             // The chain goes 20, 21, 22 and back to 21. Following it must stop at the first
             // cluster seen before, which leaves three clusters counted once each: 3 * 2048 = 6144
             // bytes.
             fx::put_entry(img, 0, "BAD", 0x00, 0x20);
             fx::set_fat(img, 0x20, 0x21);
             fx::set_fat(img, 0x21, 0x22);
             fx::set_fat(img, 0x22, 0x21);
         },
         "BAD        ASCII     6144   3  damaged: cut short at cluster 22: its FAT code leads back to cluster 21",
         "154 free clusters, 315392 free bytes"},
        {"into the directory track",
         [](Bytes& img) {
             // Only cluster 20 belongs to the file: the walk stops before entering 74, which is 4a
             // in hex, so the size stays 2048 and one cluster is taken from the free count.
             fx::put_entry(img, 0, "BAD", 0x00, 0x20);
             fx::set_fat(img, 0x20, 74);
         },
         "BAD        ASCII     2048   1  damaged: cut short at cluster 20: its FAT code leads into the directory "
         "track, cluster 4a",
         "156 free clusters, 319488 free bytes"},
        {"starting on the directory track", [](Bytes& img) { fx::put_entry(img, 0, "BAD", 0x00, 75); },
         "BAD        ASCII        0   0  damaged: the start cluster 4b is on the directory track",
         "157 free clusters, 321536 free bytes"},
        {"code C0, a last cluster that uses no sector",
         [](Bytes& img) {
             // The end codes used for whole files here run from C1 to C8, for 1 to 8 sectors. C0
             // would mean a last cluster with none, so the chain is cut at 21 and only cluster 20
             // counts.
             fx::put_entry(img, 0, "BAD", 0x00, 0x20);
             fx::chain(img, {0x20, 0x21}, 0xC0);
         },
         "BAD        ASCII     2048   1  damaged: cut short at cluster 21: FAT code C0 belongs in no chain",
         "155 free clusters, 317440 free bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh disk, so the damage of one cannot change the free count of
        // the next.
        Bytes img = fx::patterned_disk();
        c.damage(img);
        // A sound file after the damaged one: it must be listed unmarked, which shows that damage
        // in one entry neither ends the listing nor spreads. Its single cluster is included in
        // each expected free count.
        fx::put_entry(img, 1, "GOOD", 0x00, 0x30);
        fx::chain(img, {0x30}, 0xC1);
        const auto r = list_both(img);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fx::native(std::string("Name       Kind     Bytes  Cl  Load\n") + c.line +
                                    "\nGOOD       ASCII      256   1\n"
                                    "2 files (1 damaged), " +
                                    c.summary + "\n"));
    }
}

// Neither file can be said to own the shared cluster, so each line names the other entry. Both
// keep their full size of 2048 + 2 * 256 = 2560 bytes, and the file with no shared cluster stays
// unmarked.
TEST(Dskls, FilesThatShareAClusterAreBothMarked) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 0x20);
    fx::chain(img, {0x20, 0x21}, 0xC2);
    fx::put_entry(img, 1, "TWO", 0x00, 0x30);
    // Cluster 21 shows up in two chains but is one cluster on the disk. The free count takes off
    // 20, 21, 30 and 40 once each: 158 - 4 = 154.
    fx::set_fat(img, 0x30, 0x21);  // runs into ONE's last cluster
    fx::put_entry(img, 2, "OK", 0x00, 0x40);
    fx::chain(img, {0x40}, 0xC1);
    const auto r = list_both(img, {"-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fx::native("Name       Kind     Bytes  Cl  First  StartAddr  GoAddr  Load         Chain\n"
                                "ONE        ASCII     2560   2     20       ffff    ffff               20 21  damaged: "
                                "cluster 21 also belongs to entry 1 (TWO)\n"
                                "TWO        ASCII     2560   2     30       ffff    ffff               30 21  damaged: "
                                "cluster 21 also belongs to entry 0 (ONE)\n"
                                "OK         ASCII      256   1     40       ffff    ffff               40\n"
                                "3 files (2 damaged), 154 free clusters, 315392 free bytes\n"));
}

TEST(Dskls, TheOtherNameOfACrossLinkCannotBreakALine) {
    // TWO's name holds a line feed: its own column keeps the disk's bytes, as
    // every name does, but inside ONE's damage text it is a '?'.
    Bytes img = fx::patterned_disk();
    // Runs on the 2D form only and looks for the damage texts alone, because the line feed in the
    // name's own column splits that line of the listing.
    fx::put_entry(img, 0, "ONE", 0x00, 0x20);
    fx::chain(img, {0x20, 0x21}, 0xC2);
    fx::put_entry(img, 1, "T\nO", 0x00, 0x30);
    fx::set_fat(img, 0x30, 0x21);
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskls", {"d.2d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cluster 21 also belongs to entry 1 (T?O)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cluster 21 also belongs to entry 0 (ONE)"), std::string::npos) << r.out;
}

// The directory and FAT are sound here, so names, sizes and cluster counts come out in full; what
// the cases change is the sector records of the D88 file. ONE uses 8 + 4 = 12 sectors, 3072 bytes,
// even when some of them are gone.
TEST(Dskls, SectorsTheImageLacksOrReadBadlyMarkTheirFile) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 0x10);
    fx::chain(img, {0x10, 0x11}, 0xC4);  // track 8, R 1 to 12
    fx::put_entry(img, 1, "TWO", 0x01, 0x40);
    // Cluster 0x40 is 64, and with two clusters to a track it starts at track 32 sector 1. That
    // sector also holds the load header.
    fx::chain(img, {0x40}, 0xC2);
    // Start and end are stored low byte first, and the end is one past the last byte, so c000 and
    // c100 are listed as c000 - c0ff.
    const Bytes header = {0x00, 0xC0, 0x00, 0xC1};  // c000 to c100
    std::copy(header.begin(), header.end(), fx::cluster(img, 0x40).begin());

    struct Case {
        const char* what;
        std::function<void(int, std::vector<fx::D88Record>&)> edit;
        const char* one;
        const char* two;
    } cases[] = {
        {"missing sectors",
         [](int t, std::vector<fx::D88Record>& recs) {
             // Records are in sector order from R 1, so indexes 2 and 3 are R 3 and 4; erase
             // leaves out its end iterator. The damage text names the first missing sector and
             // gives the count.
             if (t == 8) recs.erase(recs.begin() + 2, recs.begin() + 4);  // R 3 and 4
         },
         "ONE        ASCII     3072   2  damaged: track 08 sector 3 is missing (2 sectors, the first named)",
         "TWO        machine    512   1  c000 - c0ff"},
        {"CRC errors",
         [](int t, std::vector<fx::D88Record>& recs) {
             // Index 11 is the last sector the end code C4 covers and index 12 the first beyond
             // it. Only the former may appear in ONE's damage text, so the check stops at the
             // file's end and not at the cluster's.
             if (t == 8) recs[11].status = 0xB0;  // R 12, the last sector ONE uses
             if (t == 8) recs[12].status = 0xB0;  // R 13, which ONE does not use
             // The bytes are still there despite the CRC error, so the load range is read and
             // shown next to the damage.
             if (t == 32) recs[0].status = 0xB0;  // TWO's load header
         },
         "ONE        ASCII     3072   2  damaged: CRC error in track 08 sector 12",
         "TWO        machine    512   1  c000 - c0ff  damaged: CRC error in track 32 sector 1"},
        {"the load header's sector missing",
         [](int t, std::vector<fx::D88Record>& recs) {
             // Without the header there is no address to show, so the load column stays empty. ONE
             // is on another track and must be unmarked.
             if (t == 32) recs.erase(recs.begin());
         },
         "ONE        ASCII     3072   2", "TWO        machine    512   1  damaged: track 32 sector 1 is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        const Bytes d88 = fx::d88_edited(img, c.edit);
        box.write("d.d88", d88);
        const auto r = box.run("dskls", {"d.d88"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const auto lines =
            fx::native(std::string("Name       Kind     Bytes  Cl  Load\n") + c.one + "\n" + c.two + "\n");
        // Compares only the start of the output, the heading and the two file lines. The summary
        // is not checked here.
        EXPECT_EQ(r.out.substr(0, lines.size()), lines) << r.out;
        EXPECT_EQ(box.read("d.d88"), d88);
    }
}

TEST(Dskls, ShortTwoDImageMarksTheFilesThatRunPastItsEnd) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "NEAR", 0x00, 0x10);
    fx::chain(img, {0x10}, 0xC8);
    fx::put_entry(img, 1, "FAR", 0x00, 0x60);
    fx::chain(img, {0x60, 0x61}, 0xC1);
    // 0x60 clusters of 0x800 bytes make 0x30000, so FAR loses both its clusters while the
    // directory, the FAT and NEAR stay inside. FAR's size, 2048 + 256 = 2304, still comes from the
    // FAT alone.
    img.resize(0x30000);  // ends at the start of cluster 0x60
    fx::Sandbox box;
    box.write("s.2d", img);
    const auto r = box.run("dskls", {"s.2d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fx::native("Name       Kind     Bytes  Cl  Load\n"
                                "NEAR       ASCII     2048   1\n"
                                "FAR        ASCII     2304   2  damaged: the image ends before track 48 sector 1\n"
                                "2 files (1 damaged), 155 free clusters, 317440 free bytes\n"));
}

// Without a directory or FAT there is nothing to list, so unlike a damaged file this gives an
// error on stderr and an empty stdout.
TEST(Dskls, TablesThatCannotBeReadAreAnErrorNamingTheSector) {
    const Bytes img = fx::blank_disk();
    struct Case {
        const char* what;
        Bytes image;
        const char* err;
    } cases[] = {
        {"2D image ending inside the FAT", Bytes(img.begin(), img.begin() + 0x25DFF),
         "dskls: x: the image is too short to hold a directory and a FAT\n"},
        {"empty file", Bytes{}, "dskls: x: the image is too short to hold a directory and a FAT\n"},
        {"D88 without a directory sector",
         fx::d88_edited(img,
                        [](int t, std::vector<fx::D88Record>& recs) {
                            // Index 4 is sector 5. The other directory sectors stay, so one
                            // missing sector is enough to refuse the disk.
                            if (t == 37) recs.erase(recs.begin() + 4);
                        }),
         "dskls: x: the D88 image lacks track 37 sector 5, which holds the directory\n"},
        {"D88 without the FAT",
         fx::d88_edited(img,
                        [](int t, std::vector<fx::D88Record>& recs) {
                            if (t == 37) recs.erase(recs.begin() + 13);
                        }),
         "dskls: x: the D88 image lacks track 37 sector 14, which holds the FAT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("x", c.image);
        const auto r = box.run("dskls", {"x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(c.err));
        EXPECT_EQ(box.read("x"), c.image);
    }

    // A CRC error in the FAT's sector: listed as read, and said.
    fx::Sandbox box;
    // In contrast to a missing sector, a sector with a CRC error still has its bytes, so the
    // listing goes ahead. The status is 1 all the same, and the damage line goes to stdout after
    // the summary.
    box.write("x", fx::d88_edited(img, [](int t, std::vector<fx::D88Record>& recs) {
                  if (t == 37) recs[13].status = 0xB0;
              }));
    const auto r = box.run("dskls", {"x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        fx::native(
            "Name       Kind     Bytes  Cl  Load\n"
            "0 files, 158 free clusters, 323584 free bytes\n"
            "damaged: the FAT sector, track 37 sector 14, has a CRC error in the D88 image; it is read as it is\n"));
}

// Headings appear once more than one image is given, with a blank line between listings. The image
// that cannot be opened leaves no heading on stdout, only its line on stderr, and makes the status
// 1.
TEST(Dskls, SeveralImagesEachUnderItsNameAndOneThatFailsDoesNotStopTheRest) {
    Bytes a = fx::blank_disk();
    fx::put_entry(a, 0, "AFILE", 0x00, 0x00);
    fx::chain(a, {0x00}, 0xC1);
    Bytes b = fx::blank_disk();
    fx::put_entry(b, 0, "BFILE", 0x80, 0x01);
    fx::chain(b, {0x01}, 0xC2);
    fx::Sandbox box;
    box.write("A.2D", a);
    box.write("B.D88", fx::d88_of(b));
    const auto r = box.run("dskls", {"A.2D", "NONE.2D", "B.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskls: NONE.2D: No such file or directory\n"));
    EXPECT_EQ(r.out, fx::native("A.2D:\n"
                                "Name       Kind     Bytes  Cl  Load\n"
                                "AFILE      ASCII      256   1\n"
                                "1 file, 157 free clusters, 321536 free bytes\n"
                                "\n"
                                "B.D88:\n"
                                "Name       Kind     Bytes  Cl  Load\n"
                                "BFILE      BASIC      512   1\n"
                                "1 file, 157 free clusters, 321536 free bytes\n"));

    // Options may stand anywhere; after -- every argument is an image.
    box.write("-l", a);
    const auto dashes = box.run("dskls", {"A.2D", "-l", "--", "-l"});
    EXPECT_EQ(dashes.status, 0) << dashes.err;
    EXPECT_NE(dashes.out.find(fx::native("A.2D:\nName       Kind     Bytes  Cl  First")), std::string::npos);
    EXPECT_NE(dashes.out.find(fx::native("\n\n-l:\nName       Kind     Bytes  Cl  First")), std::string::npos);
}

// 1100 is above 1024, a common default limit for open files in a process.
TEST(Dskls, AThousandImagesInOneRunHoldOneFileAtATime) {
    // More images than a process may hold open files: one left open per image
    // would end the run early.
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "F", 0x00, 0x00);
    fx::chain(img, {0x00}, 0xC1);
    fx::Sandbox box;
    box.write("0.2D", img);
    std::vector<std::string> args;
    for (int i = 0; i < 1100; ++i) {
        const std::string name = std::to_string(i) + ".2D";
        if (i) {
            // Hard links give 1100 names to one stored image, so the test needs the disk space of
            // a single copy. Name 0 is the file itself and is not linked.
            ASSERT_EQ(link(box.path("0.2D").c_str(), box.path(name).c_str()), 0);
        }
        args.push_back(name);
    }
    const auto r = box.run("dskls", args);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.err, "");
    std::size_t summaries = 0;
    // Each search starts one past the last match, since starting at the match would find it again
    // without end. One summary is counted for each image.
    for (std::size_t at = 0; (at = r.out.find("1 file, 157 free clusters", at)) != std::string::npos; ++at) ++summaries;
    EXPECT_EQ(summaries, 1100u);
    // The last image's heading must be there too, so the run got to the end of its arguments in
    // order.
    EXPECT_NE(r.out.find(fx::native("\n\n1099.2D:\n")), std::string::npos);
}

// The two disks hold files with different names and sizes, 256 and 768 bytes, so the line found
// tells which disk was listed. Without -n the first disk must at least be among those shown.
TEST(Dskls, MinusNChoosesTheDiskImageOfAD88File) {
    Bytes first = fx::blank_disk();
    fx::put_entry(first, 0, "FIRST", 0x00, 0x00);
    fx::chain(first, {0x00}, 0xC1);
    Bytes second = fx::blank_disk();
    fx::put_entry(second, 0, "SECOND", 0x00, 0x00);
    fx::chain(second, {0x00}, 0xC3);
    fx::Sandbox box;
    box.write("two.d88", fx::d88_file({fx::d88_disk_of(first), fx::d88_disk_of(second)}));
    box.write("one.2d", first);

    const struct {
        std::vector<std::string> args;
        int status;
        const char* line;  // the file line, or the error
    } cases[] = {
        {{"two.d88"}, 0, "FIRST      ASCII      256   1\n"},
        {{"-n", "0", "two.d88"}, 0, "FIRST      ASCII      256   1\n"},
        {{"-n", "1", "two.d88"}, 0, "SECOND     ASCII      768   1\n"},
        {{"-n", "2", "two.d88"}, 1, "dskls: two.d88: the D88 file holds 2 disk images; there is no disk image 2\n"},
        {{"-n", "0", "one.2d"}, 1, "dskls: one.2d: -n chooses a disk image of a D88 file, and this is a 2D image\n"},
    };
    for (const auto& c : cases) {
        // Several cases use the same image, so the trace adds the number of arguments to its name.
        SCOPED_TRACE(c.args[c.args.size() - 1] + " " + std::to_string(c.args.size()));
        const auto r = box.run("dskls", c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            // Searches for the line instead of comparing the whole output, as headings may stand
            // around it when several disks are listed.
            EXPECT_NE(r.out.find(fx::native(c.line)), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err, fx::native(c.line));
            EXPECT_EQ(r.out, "");
        }
    }
}

// Checks the two escapers directly. Names from the disk are single bytes in the machine's set,
// while host paths are taken as UTF-8, so the same byte can give different text in each.
TEST(Dskls, JsonNamesMapTheMachinesCharacterSet) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* json;
    } cases[] = {
        {{'P', 'R', 'O', 'G', ' ', ' '}, "PROG  "},
        {{0x5C, 0x7E}, "\u00a5\u203e"},              // yen sign, overline
        {{0xA1, 0xB1, 0xDF}, "\uff61\uff71\uff9f"},  // half-width katakana
        {{0x80, 0xA0, 0xE0, 0xFF}, "\ufffd\ufffd\ufffd\ufffd"},
        {{'"', 0x01, 0x1F, 0x7F, 0x00}, "\\\"\\u0001\\u001f\\u007f\\u0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(dskls::jis_json(c.bytes), c.json) << c.json;

    EXPECT_EQ(dskls::host_json("a/\xc3\xa9.d88"), "a/\xc3\xa9.d88");
    // Each byte that forms no valid character gets its own replacement: FF cannot occur in UTF-8,
    // and C3 lacks its second byte. The result must stay valid UTF-8 for a JSON parser.
    EXPECT_EQ(dskls::host_json("bad\xff\xc3"), "bad\ufffd\ufffd");
    EXPECT_EQ(dskls::host_json("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // a surrogate is no character
    EXPECT_EQ(dskls::host_json("q\"\\\n"), "q\\\"\\\\\\u000a");
}

// Python's own parser reads the document, so wrong escaping or structure fails the test as surely
// as a wrong value would.
TEST(Dskls, JsonDocumentParsesBackWithEveryField) {
    if (!have_python3()) GTEST_SKIP() << "python3 is not installed";
    Bytes img = fx::blank_disk();
    // The name holds a half-width katakana, a yen sign and a quote, which all need care in JSON.
    // The length 9 is given because the name fills the whole field: 6 characters and a 3-character
    // extension.
    fx::put_entry(img, 0, std::string_view("\xb1\x5c\x22X  BIN", 9), 0x01, 0x02, 0x1234, 0x5678);
    fx::chain(img, {0x02, 0x03}, 0xC2);
    // The range c000 to c123 gives start 49152, end 49443, last 49442 and length 0x123 = 291. The
    // end is exclusive and last is end - 1.
    fx::cluster(img, 0x02)[0] = 0x00;  // load header c000 .. c123
    fx::cluster(img, 0x02)[1] = 0xC0;
    fx::cluster(img, 0x02)[2] = 0x23;
    fx::cluster(img, 0x02)[3] = 0xC1;
    // Entry 5 with an attribute of no known kind and a start past the disk: kind is "other", the
    // load null and the chain empty. The gap before it shows that the entry field is the directory
    // position, not a running count.
    fx::put_entry(img, 5, "BAD", 0x42, 0xA0);
    fx::Sandbox box;
    box.write("d.2d", img);
    box.write("d.d88", fx::d88_of(img, "TITLE"));
    const auto r = box.run("dskls", {"--json", "d.2d", "missing", "d.d88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskls: missing: No such file or directory\n"));
    // The document was written in full despite the missing image, which gets an object with its
    // error in the images array as well as the line on stderr.
    box.write("out.json", fx::text_bytes(r.out));

    // Prints the fields in a fixed order for one comparison. ascii() turns the name's non-ASCII
    // characters into escapes, so the result does not hang on the locale. The final comparison
    // requires both forms to give equal file lists.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "a,m,b=d['images']\n"
        "f,g=a['files']\n"
        "print(ascii(f['name']),f['name_hex'],f['kind'],f['attribute'],f['size'],f['clusters'],"
        "f['start_cluster'],f['start_addr'],f['go_addr'],f['load'],f['chain'],f['damaged'],f['problems'])\n"
        "print(g['entry'],g['kind'],g['attribute'],g['size'],g['load'],g['chain'],g['damaged'],g['problems'])\n"
        "print(d['schema'],a['image'],a['form'],a['disk_image'],a['file_count'],a['damaged_count'],a['free_clusters'],"
        "a['free_bytes'],a['damaged'],a['problems'])\n"
        "print(m)\n"
        "print(b['form'],b['disk_image'],b['title'],b['title_hex'],b['write_protected'],b['files']==a['files'])\n";
    box.write("check.py", fx::text_bytes(script));
    const std::string got = shell("cd '" + box.dir() + "' && python3 check.py out.json 2>&1");
    EXPECT_EQ(got, "'\\uff71\\xa5\"X  BIN' b15c2258202042494e machine 1 2560 2 2 4660 22136 "
                   "{'start': 49152, 'end': 49443, 'last': 49442, 'length': 291} [2, 3] False []\n"
                   "5 other 66 0 None [] True [\"the start cluster a0 is past the disk's 160 clusters\"]\n"
                   "2 d.2d 2D None 2 1 156 319488 True []\n"
                   "{'image': 'missing', 'error': 'missing: No such file or directory'}\n"
                   "D88 0 TITLE 5449544c45 True True\n");
}

// A bad command line gives status 2, not the 1 of a damaged disk, and no listing at all, even
// where a readable image is among the arguments.
TEST(Dskls, ArgumentsItCannotTakeShowTheUsage) {
    fx::Sandbox box;
    box.write("d.2d", fx::blank_disk());
    const std::string usage = "usage: dskls [-l] [--json] [-n N] [-v] IMAGE...\n";
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } bad[] = {
        {{}, "at least 1 operand expected, 0 given"},
        {{"-l"}, "at least 1 operand expected, 0 given"},
        {{"-x", "d.2d"}, "unknown option -x"},
        {{"d.2d", "-lx"}, "unknown option -x"},
        {{"--jsn", "d.2d"}, "unknown option --jsn"},
        {{"--json=1", "d.2d"}, "option --json takes no value"},
        {{"-n", "d.2d"}, "-n takes the number of a disk image, from 0, not d.2d"},
        {{"-n", "-1", "d.2d"}, "-n takes the number of a disk image, from 0, not -1"},
        {{"-n1x", "d.2d"}, "-n takes the number of a disk image, from 0, not 1x"},
        {{"d.2d", "-n"}, "option -n needs a value"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.reason);
        const auto r = box.run("dskls", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskls: ") + c.reason + "\n" + usage));
    }
    const auto help = box.run("dskls", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out,
              fx::native("dskls lists the files of 2D images and D88 files\n" + usage +
                         "  IMAGE      a 2D image, a D88 file, or an archive (every disk image in it, each\n"
                         "             headed \"ARCHIVE::MEMBER:\") or ARCHIVE::MEMBER; only read; several are\n"
                         "             listed in turn\n"
                         "  -l         also the start cluster, StartAddr, GoAddr and the cluster chain\n"
                         "  --json     one JSON document for scripts instead of the listing\n"
                         "  -n N       disk image N (from 0) of a D88 file; without it every one,\n"
                         "             each headed \"IMAGE disk N:\" when there are several\n"
                         "  -v         also a line for each member of an archive that is no disk image\n"
                         "  --help     this text\n"
                         "  --version  the tool's name and version\n"
                         "Options may stand before, between or after the operands; an argument after -- is\n"
                         "always an operand.\n"
                         "Exit status: 0 when every file was listed whole, 1 when a file is damaged or an\n"
                         "image could not be listed, 2 for a bad command line.\n"));
    const auto version = box.run("dskls", {"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match only at the start, so this checks the tool's name and leaves
    // the version free to change.
    EXPECT_EQ(version.out.rfind("dskls ", 0), 0u);
}

TEST(Dskls, WhatIsNotAFileIsRefusedAtOnce) {
    fx::Sandbox box;
    // Opening a fifo for reading normally blocks until a writer comes, and none does here. The
    // refusal has to come before such an open, or the test would hang.
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(box.path("dir").c_str(), 0700), 0);
    // Both are named in one run, so the second message also shows that the first refusal does not
    // end it.
    const auto r = box.run("dskls", {"fifo", "dir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fx::native("dskls: fifo is not a regular file or a block device\n"
                                "dskls: dir is not a regular file or a block device\n"));
}

// On /dev/full each write fails as if the disk were full. With buffered output the failure may
// show only at the flush, so the status must take that into account too.
TEST(Dskls, AListingThatCannotBeWrittenEndsWithStatusOne) {
    fx::Sandbox box;
    box.write("d.2d", fx::blank_disk());
    const std::string cmd =
        std::string("'") + fx::tool_path("dskls") + "' '" + box.path("d.2d") + "' >/dev/full 2>/dev/null";
    // system gives a wait status, not the exit code. WIFEXITED makes sure the shell ended normally
    // before WEXITSTATUS is read from it.
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
}
