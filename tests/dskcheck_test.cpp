// dskcheck run as a user runs it: one line per defect naming the file and the
// cluster, D88 damage placed in files, the directory, the FAT or free space,
// repairs that leave every file as it was, and the statuses of a run over many
// images.
#include "dskcheck/dskcheck.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "common/disk.hpp"
#include "common/fs_change.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

#include "tests/dskcheck_fixture.hpp"

using namespace dskcheck_fixture;

// Runs dskcheck without -r on a fresh two-file image per case and compares the whole of stdout, so
// a second finding caused by the same damage fails the case just as a missing one does. This is
// why several cases tidy up after themselves, for example by freeing a cluster that would
// otherwise be reported as lost.
TEST(Dskcheck, EachFileSystemDefectIsOneLineNamingItsFileAndCluster) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        // Compared byte for byte, hex digits and blank padding of the name included. Clusters and
        // codes in it are hexadecimal, while entry numbers, byte positions and counts are decimal.
        std::string line;  // behind "d.2d: "
        // Differs from the number of problems: a defect of the FAT alone hurts no file, and a
        // cross-link is one problem that hurts both files.
        int hurt;          // files the summary counts as hurt
        // Cases that add a directory entry must set this to 3, since the summary counts the files
        // it finds in the directory.
        int files = 2;
    } cases[] = {
        {"copies differ",
         [](Bytes& i) {
             // Written straight into copy 2, because fx::set_fat changes the copies alike and
             // would leave no difference to report. Clusters 5 and 7 are free in copy 1, hence
             // "not FF" twice in the expected line.
             i[fat2 + 5] = 0x06;
             i[fat2 + 7] = 0xC1;
         },
         "FAT: copy 2 differs from copy 1 in 2 bytes: byte 5 is 06, not FF; byte 7 is C1, not FF", 0},
        {"74 free", [](Bytes& i) { fx::set_fat(i, 74, 0xFF); },
         "FAT: cluster 4a: the directory track's cluster is not marked reserved (code FF, not FE)", 0},
        {"75 in use", [](Bytes& i) { fx::set_fat(i, 75, 0xC1); },
         "FAT: cluster 4b: the directory track's cluster is not marked reserved (code C1, not FE)", 0},
        {"tail",
         [](Bytes& i) {
             // Clusters are numbered 0 to 159, so both bytes lie in the part of the sector that
             // stands for none. Byte 255 is the last of the sector and shows that the count runs
             // to its end; the line spells out byte 200 alone, the first one.
             fx::set_fat(i, 200, 0x11);
             fx::set_fat(i, 255, 0x01);
         },
         "FAT: bytes 160 to 255 belong to no cluster and are not all zero: 2 bytes are not, the first byte 200 (11)",
         0},
        {"start outside",
         [](Bytes& i) {
             // A0 is 160, one more than the last cluster 9F, so this is the smallest start value
             // that has to be refused. Byte 10 of a directory entry holds the start cluster.
             fx::entry(i, 1)[10] = 0xA0;
             // TWO no longer leads to cluster 10. Left in use, the cluster would be reported as
             // lost and add a second line to the output.
             fx::set_fat(i, 10, 0xFF);
         },
         "\"TWO      \": cluster a0: the start cluster is a0, outside the disk's clusters 00 to 9f", 1},
        {"invalid code", [](Bytes& i) { fx::set_fat(i, 2, 0xA5); },
         "\"ONE      \": cluster 02: FAT code A5 belongs in no chain (invalid); the file ends here", 1},
        {"free code", [](Bytes& i) { fx::set_fat(i, 2, 0xFF); },
         "\"ONE      \": cluster 02: FAT code FF belongs in no chain (free); the file ends here", 1},
        {"loop", [](Bytes& i) { fx::set_fat(i, 2, 1); },
         "\"ONE      \": cluster 02: the chain loops back to cluster 01", 1},
        {"through 74", [](Bytes& i) { fx::set_fat(i, 2, 74); },
         "\"ONE      \": cluster 4a: the chain runs from cluster 02 into cluster 4a, on the directory track", 1},
        {"cross-link", [](Bytes& i) { fx::set_fat(i, 10, 2); },
         "\"TWO      \": cluster 02: the cluster also belongs to \"ONE      \"", 2},
        {"last code C0", [](Bytes& i) { fx::set_fat(i, 2, 0xC0); },
         "\"ONE      \": cluster 02: the last cluster's code is C0: it uses no sector", 1},
        {"attribute", [](Bytes& i) { fx::entry(i, 1)[9] = 0x42; },
         "\"TWO      \": the attribute byte 42 is none of 00 (ASCII), 80 (BASIC), 01 (machine language)", 0},
        {"lost",
         [](Bytes& i) {
             fx::chain(i, {30, 31}, 0xC2);
         },
         // One chain no file reaches is one line, and one problem.
         "FAT: clusters 1e-1f: lost: one chain of 2 clusters no file reaches", 0},
        {"same name",
         [](Bytes& i) {
             // The new entry gets a chain of its own on cluster 20, so that the shared name is the
             // one defect and no cross-link or lost cluster joins it. Both files still read whole,
             // hence 0 hurt out of 3.
             fx::put_entry(i, 5, "ONE", 0x00, 20);
             fx::chain(i, {20}, 0xC1);
         },
         "\"ONE      \": entry 5 has the same name as entry 0", 0, 3},
        // Host names an extraction writes into one file, on the narrowest kind
        // of host where that happens; the same report wherever dskcheck runs.
        {"shared host name",
         [](Bytes& i) {
             // Blanks in the six-character part of a name become underscores on the host, so "ONE"
             // padded with blanks and "ONE_" both turn into "ONE___". In the directory the two
             // names differ, and the same-name finding does not apply.
             fx::put_entry(i, 5, "ONE_", 0x00, 20);
             fx::chain(i, {20}, 0xC1);
         },
         "\"ONE_     \": entry 5 and entry 0 extract to one host file, \"ONE___.   \", on every host; the later "
         "one's bytes replace the earlier one's",
         0, 3},
        {"host names equal but for case",
         [](Bytes& i) {
             // The host names differ in case alone, so whether they collide depends on the host.
             // The report names the hosts concerned and quotes both names, because neither one
             // alone shows the clash.
             fx::put_entry(i, 5, "one", 0x00, 20);
             fx::chain(i, {20}, 0xC1);
         },
         "\"one      \": entry 5 and entry 0 extract to one host file (\"one___.   \" and \"ONE___.   \") on hosts "
         "that ignore case (macOS, Windows); the later one's bytes replace the earlier one's",
         0, 3},
        {"host names equal after the Windows mapping",
         [](Bytes& i) {
             // The asterisk is not allowed in Windows file names and is replaced there, which
             // makes "TWO__*" equal to "TWO___". Elsewhere the two names stay apart, so the line
             // limits itself to Windows.
             fx::put_entry(i, 5, "TWO  *", 0x00, 20);
             fx::chain(i, {20}, 0xC1);
         },
         "\"TWO  *   \": entry 5 and entry 1 extract to one host file (\"TWO__*.   \" and \"TWO___.   \") on "
         "Windows; the later one's bytes replace the earlier one's",
         0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that no damage carries over into the next one.
        Bytes img = two_files();
        c.damage(img);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskcheck", {"d.2d"});
        // The summary must count as many problems as lines were printed. A case's text without a
        // line break gives 1 and the singular "1 problem"; each break in it adds one.
        const int lines = 1 + static_cast<int>(std::count(c.line.begin(), c.line.end(), '\n'));
        EXPECT_EQ(r.out, fx::native("d.2d: " + c.line + "\nd.2d: summary: " + std::to_string(lines) + " problem" +
                                    (lines == 1 ? "" : "s") + ", " + std::to_string(c.hurt) + " of " +
                                    std::to_string(c.files) + " files hurt\n"));
        EXPECT_EQ(r.err, "");
        // Status 4 means that problems are left on the disk, and it holds for the cases with no
        // file hurt as well.
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(box.read("d.2d"), img);  // only read
    }
}

// Checks the bound between a machine-language file's load header and the sectors its chain
// provides. The size needed is end minus start plus the 4 header bytes: C0FC - C000 is 252, and
// 252 + 4 is 256, exactly the one sector that code C1 grants.
TEST(Dskcheck, LoadHeaderThatPromisesMoreThanTheChainHolds) {
    struct Case {
        std::uint16_t end;  // the header's end address, start C000
        // The low digit counts the sectors used in the last cluster, 256 bytes each: C1 gives 256
        // bytes and C8 all 2048.
        std::uint8_t last;  // the one cluster's code
        bool reported;
    } cases[] = {
        {0xC0FC, 0xC1, false},  // 4 + 252 bytes: the one sector holds it exactly
        {0xC0FD, 0xC1, true},   // one byte more than the sector
        {0xC7FC, 0xC8, false},  // 2048 bytes in a full cluster
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        Bytes img = two_files();
        // Attribute 01 marks the file as machine language, the kind whose data begins with a load
        // header.
        fx::put_entry(img, 2, "PROG  BIN", 0x01, 20);
        fx::chain(img, {20}, c.last);
        // Start and end address, each with its low byte first; for end C0FD the bytes are 00 C0 FD
        // C0. They go to the very beginning of cluster 20, which is the beginning of the file.
        const Bytes header = {0x00, 0xC0, static_cast<std::uint8_t>(c.end), static_cast<std::uint8_t>(c.end >> 8)};
        std::copy(header.begin(), header.end(), fx::cluster(img, 20).begin());
        // Checked in-process rather than through the program, so that the kind of the finding and
        // its hurts flag can be tested directly.
        const dskcheck::Report rep = check_bytes(img);
        if (!c.reported) {
            EXPECT_TRUE(dskcheck::is_clean(rep));
            continue;
        }
        ASSERT_EQ(rep.findings.size(), 1u);
        EXPECT_EQ(rep.findings[0].kind, dskcheck::Kind::load_header_long);
        // Every byte of the chain still reads as it says: the file is not hurt.
        EXPECT_FALSE(rep.findings[0].hurts);
        EXPECT_EQ(rep.files_hurt(), 0);
        // The end address in the header is exclusive, while the line shows the last address
        // loaded: C0FD is printed as C0FC. C000 to C0FC are 253 bytes, and the 4 header bytes make
        // 257.
        EXPECT_EQ(dskcheck::line(rep, rep.findings[0]),
                  "\"PROG  BIN\": cluster 14: the load header (C000 to C0FC) promises 257 bytes of data and header, "
                  "but the chain holds 256 bytes");
    }
}

TEST(Dskcheck, ClustersOnlyADeletedEntryReachesAreLostAndFreed) {
    // A delete cut short between its entry and the FAT: the entry says
    // deleted, its chain is still used.
    Bytes img = two_files();
    // Taken before the deleted entry and its chain are added, so the comparison at the end is with
    // the two live files alone.
    const auto files = extracted(img);
    fx::put_entry(img, 3, "GONE", 0x00, 40);
    // A zero in the first byte of the name marks the entry as deleted. The start cluster 40 stays
    // in it, which lets dskcheck name entry 3 as the former owner of the chain.
    fx::entry(img, 3)[0] = 0x00;
    fx::chain(img, {40, 41}, 0xC1);
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskcheck", {"-r", "d.2d"});
    EXPECT_EQ(r.out, fx::native("d.2d: FAT: clusters 28-29: lost: one chain of 2 clusters no file reaches "
                                "(only the chain of deleted entry 3)\n"
                                "d.2d: FAT: clusters 28-29: repaired: freed\n"
                                "d.2d: summary: 1 problem, 1 repaired, 0 left, 0 of 2 files hurt\n"));
    // Status 1 stands for problems found and all of them repaired; with one left it would be 4.
    EXPECT_EQ(r.status, 1);
    Bytes after = box.read("d.2d");
    EXPECT_EQ(fx::fat(after, 40), 0xFF);
    EXPECT_EQ(fx::fat(after, 41), 0xFF);
    EXPECT_EQ(extracted(after), files);
    // Also covers what the two FAT bytes above do not show: a FAT copy that had missed the change
    // would appear here as a finding.
    EXPECT_TRUE(dskcheck::is_clean(check_bytes(after)));
}

// Guards against false alarms: whatever dskput writes must pass dskcheck without a finding, as a
// 2D image, as a D88 image and through the in-process check.
TEST(Dskcheck, DiskFilledByTheStorerIsCleanInBothForms) {
    fx::Sandbox box;
    box.write("full.2d", fx::blank_disk());
    // Files of many sizes and the three kinds until the disk is full.
    int stored = 0;
    for (int i = 0; i < 60; ++i) {
        // Sizes spread over 1 to 9000 bytes, from one cluster to five: i = 0 gives 1, i = 9 gives
        // 8794 and i = 10 wraps round to 771. The product is fixed by i, so every run stores the
        // same files.
        const std::size_t size = 1 + static_cast<std::size_t>(i * 977 % 9000);
        box.write("h" + std::to_string(i), fx::sample_bytes(size, static_cast<unsigned>(i + 1)));
        // Stores take turns as ASCII, BASIC and machine language; the last kind is asked for by
        // its load address.
        const char* kind = i % 3 == 0 ? "-a" : i % 3 == 1 ? "-b" : "C000";
        const auto put = box.run("dskput", {"full.2d", "h" + std::to_string(i), "F" + std::to_string(i), kind});
        // The first store that fails ends the loop and is not counted, so `stored` is the number
        // of files the summary must name. The check for more than 20 keeps the test from passing
        // when dskput fails early for some other reason.
        if (put.status != 0) break;
        ++stored;
    }
    ASSERT_GT(stored, 20);
    const Bytes img = box.read("full.2d");
    box.write("full.d88", fx::d88_of(img));
    const auto r = box.run("dskcheck", {"full.2d", "full.d88"});
    EXPECT_EQ(r.out, fx::native("full.2d: summary: clean, " + std::to_string(stored) +
                                " files\nfull.d88: summary: clean, " + std::to_string(stored) + " files\n"));
    EXPECT_EQ(r.status, 0);
    Bytes copy = img;
    EXPECT_TRUE(dskcheck::is_clean(check_bytes(copy)));
}

// Each case edits the records of one track before the D88 image is put together, then expects the
// damage to be traced from track and sector to a cluster and from there to a file, the directory,
// the FAT or free space. A track holds two clusters of 8 sectors, so track t carries clusters 2t
// and 2t + 1.
TEST(Dskcheck, DumpDamageIsPlacedWhereItLies) {
    struct Case {
        const char* what;
        // Called with the track number and that track's records; each edit picks its own track.
        // Records are indexed from 0 and sectors from 1, so rs[9] is sector 10.
        std::function<void(int, std::vector<fx::D88Record>&)> edit;
        std::string lines;  // behind "d.d88: ", before the summary
        int hurt;
        bool one_ends_in_9 = false;  // ONE's chain runs on into cluster 9
    } cases[] = {
        {"CRC error in a file",
         [](int t, auto& rs) {
             // Sectors 9 to 16 of track 0 are cluster 1, the first of ONE. Sector 10 is the second
             // of them, hence bytes 256 to 511 of the file.
             if (t == 0) rs[9].status = 0xB0;
         },
         "\"ONE      \": cluster 01: track 00 sector 10: CRC error; bytes 256 to 511 of the file", 1},
        {"another error status in a file, which hurts it as a CRC error does",
         [](int t, auto& rs) {
             if (t == 0) rs[9].status = 0x20;
         },
         "\"ONE      \": cluster 01: track 00 sector 10: error status 20; bytes 256 to 511 of the file", 1},
        {"CRC error behind a file's end",
         [](int t, auto& rs) {
             // Track 1 begins with cluster 2, the last of ONE, whose last-cluster code uses fewer
             // than 7 sectors. Sector 7 belongs to the cluster but not to the file's data, so the
             // finding is reported and nothing is hurt.
             if (t == 1) rs[6].status = 0xB0;
         },
         "\"ONE      \": cluster 02: track 01 sector 7: CRC error; behind the file's last used sector", 0},
        {"CRC error in free space",
         [](int t, auto& rs) {
             if (t == 20) rs[2].status = 0xB0;
         },
         "free: cluster 28: track 20 sector 3: CRC error", 0},
        {"deleted mark",
         [](int t, auto& rs) {
             if (t == 5) rs[0].deleted = 0x10;
         },
         // Its data still reads as it stands: the mark hurts no file.
         "\"TWO      \": cluster 0a: track 05 sector 1: the deleted-data mark is set (10); bytes 0 to 255 of the file",
         0},
        {"missing directory sector",
         [](int t, auto& rs) {
             if (t != 37) return;
             // One damage gives two lines here, the short record count and the sector that is
             // gone. A directory sector holds 16 entries of 16 bytes, so the third one carries
             // entries 32 to 47.
             rs.erase(rs.begin() + 2);
             // Every remaining record states the new count, as in a dump that was made with 15
             // records; the first record's value is the one quoted in the report.
             for (auto& r : rs) r.secn = 15;
         },
         "track 37: the track's first record says 15 records, not 16\n"
         "d.d88: directory: track 37 sector 3: missing from the dump; entries 32 to 47",
         0},
        {"missing FAT copy",
         [](int t, auto& rs) {
             // With an R out of range the record is rejected, and sector 16 is then missing as
             // well, so two lines are expected. The offset follows from the layout: 688 bytes of
             // disk header, 37 tracks of 16 records of 272 bytes, then 15 more records, which is
             // 688 + 161024 + 4080 = 165792.
             if (t == 37) rs[15].r = 17;
         },
         "track 37: record 16 at offset 165792, ID 12 01 11 01: rejected, its R is not 1 to 16\n"
         "d.d88: FAT: track 37 sector 16: missing from the dump; FAT copy 3",
         0},
        {"missing first FAT copy",
         [](int t, auto& rs) {
             // Copy 1 is the one whose chains are followed. Without it no cluster can be assigned
             // to a file, so no file is counted as hurt and the report says that the chains were
             // not followed.
             if (t == 37) rs[13].r = 0;
         },
         "FAT: the first FAT copy cannot be read; the chains are not followed\n"
         "d.d88: track 37: record 14 at offset 165248, ID 12 01 00 01: rejected, its R is not 1 to 16\n"
         "d.d88: FAT: track 37 sector 14: missing from the dump; FAT copy 1",
         0},
        {"record with N 2",
         [](int t, auto& rs) {
             // Size code 2 means 512 bytes, where this disk has 256-byte sectors. The record still
             // occupies its place in the track, so its offset is as usual, 688 + 4 * 4352 + 4080 =
             // 22176, but it cannot serve as sector 16.
             if (t == 4) rs[15] = fx::rec(2, 0, 16, 2);
         },
         "\"ONE      \": cluster 09: track 04 sector 16: record 16 at offset 22176, ID 02 00 10 02: rejected, its size "
         "code is not 01; behind the file's last used sector\n"
         "d.d88: \"ONE      \": cluster 09: track 04 sector 16: missing from the dump; behind the file's last used "
         "sector",
         0, true},
        {"record of another track",
         [](int t, auto& rs) {
             // The ID claims cylinder 3 in the records of cylinder 0. Such a record is not taken
             // for sector 2 of this track, nor for one of the track it names.
             if (t == 0) rs[1].c = 3;
         },
         "free: cluster 00: track 00 sector 2: record 2 at offset 960, ID 03 00 02 01: rejected, its "
         "cylinder and head are not this track's\n"
         "d.d88: free: cluster 00: track 00 sector 2: missing from the dump",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        Bytes img = two_files();
        // Makes cluster 9, the second half of track 4, the last one of ONE. Code C1 uses its first
        // sector only, track 4 sector 9, so the bad sector 16 lies behind the file's end.
        if (c.one_ends_in_9) fx::chain(img, {1, 2, 9}, 0xC1);
        box.write("d.d88", d88_with(img, c.edit));
        const auto r = box.run("dskcheck", {"d.d88"});
        const int lines = 1 + static_cast<int>(std::count(c.lines.begin(), c.lines.end(), '\n'));
        EXPECT_EQ(r.out, fx::native("d.d88: " + c.lines + "\nd.d88: summary: " + std::to_string(lines) + " problem" +
                                    (lines == 1 ? "" : "s") + ", " + std::to_string(c.hurt) + " of 2 files hurt\n"));
        EXPECT_EQ(r.status, 4);
    }
}

// Every case has to end with all problems repaired, both files reading as before and a second run
// that finds nothing. In the last case copies 2 and 3 agree against copy 1, yet copy 1 is sound
// and is the source: its stray C1 is first copied to the others, and cluster 32 (decimal 50) is
// then freed as lost.
TEST(Dskcheck, RepairsOnlyTheSoundOnesAndLeavesEveryFileAsItWas) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string changes;  // the repair lines behind "d.2d: "
    } cases[] = {
        {"lost clusters of a store cut short",
         [](Bytes& i) {
             fx::chain(i, {30, 31, 32}, 0xC5);
         },
         "FAT: clusters 1e-20: repaired: freed"},
        {"74 and 75 in the copy the tools read",
         [](Bytes& i) {
             // Copy 1 alone is changed, and with two different wrong codes. The repair is still
             // one line, because it does the same to both neighbouring clusters.
             i[fat1 + 74] = 0xFF;
             i[fat1 + 75] = 0x00;
         },
         "FAT: clusters 4a-4b: repaired: marked reserved"},
        {"tail", [](Bytes& i) { fx::set_fat(i, 180, 0xFF); }, "FAT: repaired: bytes 160 to 255 set to zero"},
        {"third copy",
         [](Bytes& i) {
             // Byte 2 lies in the chain of ONE and byte 99 in free space. Both are mended by
             // rewriting the copy as a whole, and the line counts the bytes that differed.
             i[fat3 + 2] = 0xFF;
             i[fat3 + 99] = 0x01;
         },
         "FAT: repaired: copy 3 rewritten from copy 1, which is sound (2 bytes)"},
        {"first copy, sound, outvoted by the other two", [](Bytes& i) { i[fat1 + 50] = 0xC1; },
         "FAT: repaired: copy 2 rewritten from copy 1, which is sound (1 byte)\n"
         "d.2d: FAT: repaired: copy 3 rewritten from copy 1, which is sound (1 byte)\n"
         "d.2d: FAT: cluster 32: repaired: freed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = two_files();
        // Must come before the damage, as it is the state the files are compared with after the
        // repair.
        const auto files = extracted(img);
        c.damage(img);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto first = box.run("dskcheck", {"-r", "d.2d"});
        EXPECT_EQ(first.status, 1) << first.out;
        // Searched for, not compared as a whole, since the findings are printed ahead of the
        // repairs.
        EXPECT_NE(first.out.find(fx::native("d.2d: " + c.changes + "\n")), std::string::npos) << first.out;
        EXPECT_NE(first.out.find(fx::native(" left, 0 of 2 files hurt\n")), std::string::npos) << first.out;
        // Run without -r, so a clean summary here shows that the first run wrote its repairs to
        // the image and did not merely report them.
        const auto second = box.run("dskcheck", {"d.2d"});
        EXPECT_EQ(second.out, fx::native("d.2d: summary: clean, 2 files\n"));
        EXPECT_EQ(second.status, 0);
        const Bytes after = box.read("d.2d");
        EXPECT_EQ(extracted(after), files);
        // Only the FAT sectors changed.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + fat1, img.begin()));
        // 0x26000 is the end of track 37 (38 tracks of 4096 bytes), and the three FAT copies are
        // the last three sectors before it. Together with the line above, this leaves them as the
        // one place where bytes may differ.
        EXPECT_TRUE(std::equal(after.begin() + 0x26000, after.end(), img.begin() + 0x26000));
    }
}

// Freeing is held back for the whole disk as long as one chain is broken, while a repair that does
// not depend on the chains goes ahead. Freed too early, cluster 30 could be given to a new file
// and the rest of ONE overwritten.
TEST(Dskcheck, LostClustersStayWhileAnyChainIsBroken) {
    Bytes img = two_files();
    fx::chain(img, {30}, 0xC1);  // lost
    fx::set_fat(img, 2, 0xFF);   // ONE broken: cluster 30 may be the rest of it
    fx::set_fat(img, 74, 0xFF);  // sound to repair all the same
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskcheck", {"-r", "d.2d"});
    // One of the three problems is repaired, but what is left decides the status.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(
        r.out,
        fx::native("d.2d: FAT: cluster 4a: the directory track's cluster is not marked reserved (code FF, not FE)\n"
                   "d.2d: \"ONE      \": cluster 02: FAT code FF belongs in no chain (free); the file ends here\n"
                   "d.2d: FAT: cluster 1e: lost: the FAT gives it code C1, but no file's chain reaches it\n"
                   "d.2d: FAT: cluster 4a: repaired: marked reserved\n"
                   // What -r left undone says why.
                   "d.2d: not repaired: \"ONE      \": cluster 02: -r mends the FAT's own defects alone; this "
                   "one asks which bytes a file holds\n"
                   "d.2d: not repaired: FAT: cluster 1e: lost clusters are freed only when every chain is sound, "
                   "and a file's chain is broken: they may hold the rest of that file\n"
                   "d.2d: summary: 3 problems, 1 repaired, 2 left, 1 of 2 files hurt\n"));
    // Starts from the damaged image, so the broken code of cluster 2 and the lost cluster 30 must
    // both still be there; the one expected change is cluster 74, in the FAT copies alike.
    Bytes want = img;
    fx::set_fat(want, 74, 0xFE);
    EXPECT_EQ(box.read("d.2d"), want);
}

// Runs the same repair on two images that differ in the header's write-protect byte: 00 lets it
// through, 10 makes dskcheck refuse it and name the command that lifts the protection.
TEST(Dskcheck, RepairOfAD88IsInPlaceAndRefusedWhenWriteProtected) {
    Bytes img = two_files();
    fx::chain(img, {50}, 0xC4);  // lost
    for (const std::uint8_t protect : {std::uint8_t{0x00}, std::uint8_t{0x10}}) {
        SCOPED_TRACE(protect);
        const Bytes d88 = d88_with(
            img, [](int, auto&) {}, protect);
        fx::Sandbox box;
        box.write("d.d88", d88);
        const auto r = box.run("dskcheck", {"-r", "d.d88"});
        // Shared by both runs: protection changes what may be written, not what is found.
        const std::string found =
            "d.d88: FAT: cluster 32: lost: the FAT gives it code C4, but no file's chain reaches it\n";
        if (protect) {
            EXPECT_EQ(r.out,
                      fx::native(found +
                                 "d.d88: not repaired: d.d88 is a write-protected D88 image; lift the protection "
                                 "with: dskprotect d.d88 off\n"
                                 "d.d88: summary: 1 problem, 0 repaired, 1 left, 0 of 2 files hurt\n"));
            EXPECT_EQ(r.status, 4);
            // The refusal must leave the file as it was, byte for byte.
            EXPECT_EQ(box.read("d.d88"), d88);
            continue;
        }
        EXPECT_EQ(r.out, fx::native(found + "d.d88: FAT: cluster 32: repaired: freed\n"
                                            "d.d88: summary: 1 problem, 1 repaired, 0 left, 0 of 2 files hurt\n"));
        EXPECT_EQ(r.status, 1);
        // Byte 50 of each FAT copy's record data, and nothing else.
        Bytes want = d88;
        // Cylinder 18, head 1 is track 37, and sectors 14 to 16 are the three FAT copies. Each
        // record has a 16-byte header before its data, so cluster 50 is at record offset + 16 +
        // 50. As the whole file is compared, a changed header or status byte would show as well.
        for (int r = 14; r <= 16; ++r) want[d88::record_offset_2d(18, 1, r) + 16 + 50] = 0xFF;
        EXPECT_EQ(box.read("d.d88"), want);
    }
}

// Copy 1 is readable and the lost cluster 50 would be freed on any other disk, but a repair writes
// all the copies. With the bytes of one of them unknown, -r writes nothing unless --accept-marks
// is given.
TEST(Dskcheck, NothingIsRepairedWhileAFatSectorIsDamaged) {
    Bytes img = two_files();
    fx::chain(img, {50}, 0xC4);  // lost
    const Bytes d88 = d88_with(img, [](int t, auto& rs) {
        // Record index 14 of track 37 is sector 15, the second FAT copy.
        if (t == 37) rs[14].status = 0xB0;
    });
    fx::Sandbox box;
    box.write("d.d88", d88);
    const auto r = box.run("dskcheck", {"-r", "d.d88"});
    EXPECT_EQ(r.out,
              fx::native("d.d88: FAT: cluster 32: lost: the FAT gives it code C4, but no file's chain reaches it\n"
                         "d.d88: FAT: track 37 sector 15: CRC error; FAT copy 2\n"
                         "d.d88: not repaired: track 37 sector 15 of the directory track is marked in the D88 "
                         "image (its status is B0), so its bytes are not known; nothing was written; dskcheck -r "
                         "--accept-marks takes such sectors as they read\n"
                         "d.d88: summary: 2 problems, 0 repaired, 2 left, 0 of 2 files hurt\n"));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(box.read("d.d88"), d88);
}

// A run over many images gives the worst result as its status: 0 nothing found, 1 all repaired, 4
// problems left, 8 an image that could not be checked, 16 wrong usage.
TEST(Dskcheck, StatusOfARunIsTheHighestOfItsImages) {
    Bytes lost = two_files();
    fx::chain(lost, {30}, 0xC1);
    fx::Sandbox box;
    box.write("clean.2d", two_files());
    box.write("lost.2d", lost);
    // The first FAT copy occupies 0x25D00 to 0x25DFF, so an image needs 0x25E00 bytes to hold it.
    // This one is a single byte short of that.
    box.write("short.2d", Bytes(0x25DFF, 0xFF));
    mkdir(box.path("folder").c_str(), 0777);

    // The order of the rows matters, since they share one sandbox: lost.2d has to give 4 before
    // the -r row repairs it in place. The missing image then sets the status 8 of the row behind
    // it by itself.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"clean.2d"}, 0},
        {{"clean.2d", "lost.2d"}, 4},
        {{"-r", "lost.2d", "clean.2d"}, 1},  // repaired now
        {{"lost.2d", "missing.2d", "clean.2d"}, 8},
        {{"short.2d"}, 8},
        {{"folder"}, 8},
        {{"-x", "clean.2d"}, 16},
        {{}, 16},
        {{"-n", "1", "clean.2d"}, 8},  // a 2D image holds no second disk image
    };
    for (const auto& c : cases) {
        // The row without arguments needs the test for empty, as back() on an empty vector is
        // undefined.
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(box.run("dskcheck", c.args).status, c.status);
    }

    // With -q an image that cannot be checked still gets its summary line with the reason, and it
    // does not stop the images after it.
    const auto q = box.run("dskcheck", {"-q", "clean.2d", "missing.2d", "short.2d", "folder"});
    EXPECT_EQ(q.out, fx::native("clean.2d: summary: clean, 2 files\n"
                                "missing.2d: summary: not checked: missing.2d: No such file or directory\n"
                                "short.2d: summary: not checked: the image is too short to hold a directory and a FAT\n"
                                "folder: summary: not checked: folder is not a regular file or a block device\n"));
    EXPECT_EQ(q.status, 8);
    const auto usage = box.run("dskcheck", {"-x"});
    EXPECT_EQ(usage.err, fx::native("dskcheck: unknown option -x\nusage: dskcheck [-r [-s DIR] [--accept-marks]] [-q] "
                                    "[-v] [--json] [-n N] IMAGE...\n"));
}

TEST(Dskcheck, QuietPrintsOnlySummariesAndJsonIsOneDocument) {
    Bytes img = two_files();
    // Cluster 10 now leads into cluster 2, the last of ONE. That is one problem, but it hurts both
    // files.
    fx::set_fat(img, 10, 2);  // TWO cross-linked into ONE
    // A second, independent defect. In the JSON it is marked as not repairable although copy 3
    // alone is off, because the cross-link keeps copy 1 from being sound.
    img[fat3 + 1] = 0x05;
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto q = box.run("dskcheck", {"-q", "d.2d"});
    EXPECT_EQ(q.out, fx::native("d.2d: summary: 2 problems, 2 of 2 files hurt\n"));

    // The image that does not exist gets an object of its own in the same document, with "checked"
    // false and no findings; the outer status is the higher of 4 and 8.
    const auto j = box.run("dskcheck", {"--json", "d.2d", "none"});
    EXPECT_EQ(j.status, 8);
    EXPECT_EQ(
        j.out,
        fx::native("{\"schema\":2,\"images\":[{\"image\":\"d.2d\",\"checked\":true,\"form\":\"2D\",\"files\":2,\"files_"
                   "hurt\":2,"
                   "\"problems\":2,\"left\":2,\"status\":4,\"summary\":\"2 problems, 2 of 2 files hurt\",\"findings\":["
                   "{\"kind\":\"fat_copies_differ\",\"area\":\"fat\",\"hurts\":false,\"repairable\":false,"
                   "\"text\":\"copy 3 differs from copy 1 in 1 byte: byte 1 is 05, not 02\","
                   "\"line\":\"FAT: copy 3 differs from copy 1 in 1 byte: byte 1 is 05, not 02\"},"
                   "{\"kind\":\"cross_link\",\"area\":\"file\",\"entry\":1,\"name\":\"TWO      \","
                   "\"name_hex\":\"54574f202020202020\",\"other_entry\":0,\"other_name\":\"ONE      \","
                   "\"other_name_hex\":\"4f4e45202020202020\",\"cluster\":2,\"first_cluster\":2,\"last_cluster\":2,"
                   "\"members\":[2],\"hurts\":true,\"repairable\":false,"
                   "\"text\":\"the cluster also belongs to \\\"ONE      \\\"\","
                   "\"line\":\"\\\"TWO      \\\": cluster 02: the cluster also belongs to \\\"ONE      \\\"\"}]},"
                   "{\"image\":\"none\",\"checked\":false,\"status\":8,\"summary\":\"not checked: none: No such file "
                   "or directory\"}"
                   "],\"status\":8}\n"));
}

TEST(Dskcheck, NamesInJsonAreTheMachinesCharacterSetAndTheirBytes) {
    Bytes img = two_files();
    // Covers the cases of the conversion: 5C and 7E are a yen sign and an overline in this
    // character set, not a backslash and a tilde, B1 is a half-width kana, and 80 has no character
    // and becomes U+FFFD. Because that replacement loses the byte, name_hex carries the original
    // bytes too.
    const std::uint8_t name[9] = {0xB1, 0x5C, 0x7E, 0x41, 0x80, 0x20, 0x20, 0x20, 0x20};
    std::copy(name, name + 9, fx::entry(img, 0).begin());
    // The attribute 07 is there to cause a finding; without one the name would not be printed at
    // all.
    fx::entry(img, 0)[9] = 0x07;
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto j = box.run("dskcheck", {"--json", "d.2d"});
    // The expected text is split before the "A" because a hex escape takes in every hex digit that
    // follows: \xBEA would be read as one number.
    EXPECT_NE(j.out.find("\"name\":\"\xEF\xBD\xB1\xC2\xA5\xE2\x80\xBE"
                         "A\xEF\xBF\xBD    \",\"name_hex\":\"b15c7e418020202020\""),
              std::string::npos)
        << j.out;
    // The plain line carries the raw bytes.
    const auto p = box.run("dskcheck", {"d.2d"});
    EXPECT_NE(p.out.find("d.2d: \"\xB1\x5C\x7E\x41\x80    \": the attribute byte 07"), std::string::npos);

    // An image name that is no UTF-8 still makes a document of UTF-8 text.
    box.write("\xFF.2d", img);
    const auto host = box.run("dskcheck", {"--json", "\xFF.2d"});
    // The byte FF cannot occur in UTF-8, so its presence anywhere would make the document
    // unreadable for a JSON parser. U+FFFD takes its place in the image name.
    EXPECT_EQ(host.out.find('\xFF'), std::string::npos);
    EXPECT_NE(host.out.find("{\"image\":\"\xEF\xBF\xBD.2d\""), std::string::npos) << host.out;
}

TEST(Dskcheck, ChoosesTheDiskImageOfAD88FileWithN) {
    Bytes damaged = two_files();
    fx::set_fat(damaged, 2, 1);
    // Two disk images in one D88 file, numbered from 0; the damaged one is disk 1.
    const Bytes file = fx::d88_file({fx::d88_disk_of(two_files()), fx::d88_disk_of(damaged)});
    fx::Sandbox box;
    box.write("two.d88", file);
    // Without -n both are checked, each under its own name.
    const auto both = box.run("dskcheck", {"two.d88"});
    EXPECT_EQ(both.status, 4);
    EXPECT_NE(both.out.find(fx::native("two.d88 disk 0: summary: clean, 2 files\n")), std::string::npos) << both.out;
    EXPECT_NE(
        both.out.find(fx::native("two.d88 disk 1: \"ONE      \": cluster 02: the chain loops back to cluster 01\n")),
        std::string::npos)
        << both.out;
    // The loop on disk 1 does not count here: with -n the status is that of the chosen disk image
    // alone.
    EXPECT_EQ(box.run("dskcheck", {"-n", "0", "two.d88"}).status, 0);
    const auto second = box.run("dskcheck", {"-n", "1", "two.d88"});
    EXPECT_EQ(second.status, 4);
    // With -n too the disk image is named, the summary included.
    EXPECT_NE(
        second.out.find(fx::native("two.d88 disk 1: \"ONE      \": cluster 02: the chain loops back to cluster 01\n")),
        std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find(fx::native("two.d88 disk 1: summary: ")), std::string::npos) << second.out;
    // One past the last disk image. The option itself is well formed, so this is an image that
    // cannot be checked (8), not wrong usage (16).
    EXPECT_EQ(box.run("dskcheck", {"-n", "2", "two.d88"}).status, 8);
}

TEST(Dskcheck, ShortImageNamesTheFilesThatRunPastItsEnd) {
    Bytes img = two_files();
    fx::put_entry(img, 2, "TAIL", 0x00, 150);
    // Code C2 gives the file two sectors of cluster 158, of which the cut below leaves the first.
    fx::chain(img, {150, 158}, 0xC2);
    // 158 * 2048 + 256 = 323840 bytes, which ends the image before track 79 sector 2. TAIL has
    // 2048 bytes in cluster 150 and 256 in the sector that remains, so its bytes 2304 to 2559 are
    // gone. The other absent sectors belong to no file's data and are covered by the one line
    // about the disk.
    img.resize(158 * 2048 + 256);  // the first sector of cluster 158 is still there
    fx::Sandbox box;
    box.write("s.2d", img);
    const auto r = box.run("dskcheck", {"s.2d"});
    EXPECT_EQ(r.out, fx::native("s.2d: disk: the image is 323840 bytes, a disk 327680: it ends in track 79 sector 2\n"
                                "s.2d: \"TAIL     \": cluster 9e: track 79 sector 2: past the end of the image; bytes "
                                "2304 to 2559 of the file\n"
                                "s.2d: summary: 2 problems, 1 of 3 files hurt\n"));
    EXPECT_EQ(r.status, 4);
}

TEST(Dskcheck, RunsOfClustersOrSectorsWithOneFindingAreOneLine) {
    Bytes img = two_files();
    for (int n = 0x20; n <= 0x3F; ++n) fx::set_fat(img, n, static_cast<std::uint8_t>(n + 1));
    // Ends the chain; the loop above had linked 3F on to the free cluster 40.
    fx::set_fat(img, 0x3F, 0xC4);
    fx::set_fat(img, 0x50, 0x52);  // two lost clusters that are no chain of their own
    // The links run 51, 50, 52, and 52 is free, so they reach no last-cluster code. The two are
    // still reported in one line, with a wording of their own.
    fx::set_fat(img, 0x51, 0x50);
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskcheck", {"d.2d"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, fx::native("d.2d: FAT: clusters 20-3f: lost: one chain of 32 clusters no file reaches\n"
                                "d.2d: FAT: clusters 50-51: lost: 2 clusters no file's chain reaches, not one chain of "
                                "their own\n"
                                "d.2d: summary: 2 problems, 0 of 2 files hurt\n"));
    const auto json = box.run("dskcheck", {"--json", "d.2d"});
    std::string members = "[";
    // The JSON lists the members in decimal, 32 to 63, where the text line has 20-3f in
    // hexadecimal.
    for (int n = 0x20; n <= 0x3F; ++n) members += (n > 0x20 ? "," : "") + std::to_string(n);
    members += "]";
    EXPECT_NE(json.out.find("\"cluster\":32,\"first_cluster\":32,\"last_cluster\":63,\"members\":" + members),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"line\":\"FAT: clusters 20-3f: lost: one chain of 32 clusters no file reaches\""),
              std::string::npos);
    // The 34 lost clusters count as two problems, one for each run.
    EXPECT_NE(json.out.find("\"problems\":2,"), std::string::npos);
    // -r frees each run in one line too.
    const auto fix = box.run("dskcheck", {"-r", "d.2d"});
    EXPECT_EQ(fix.status, 1) << fix.out;
    EXPECT_NE(fix.out.find(fx::native("d.2d: FAT: clusters 20-3f: repaired: freed\n")), std::string::npos) << fix.out;

    // A D88 dump cut inside track 45: the record cut short, every sector from
    // there on, and the tracks with no records, on 2D clusters free and used.
    Bytes d88 = fx::writable_d88_of(two_files());
    // Track 45 begins at 688 + 45 * 4352 = 196528 and its record 13 at 199792, so 208 of that
    // record's 272 bytes remain. Sector 13 is in the second cluster of the track, 91 or 5b. Both
    // files lie well before it, hence 0 hurt.
    d88.resize(200000);
    fx::Sandbox cut;
    cut.write("c.d88", d88);
    const auto c = cut.run("dskcheck", {"c.d88"});
    EXPECT_EQ(c.out, fx::native("c.d88: free: cluster 5b: track 45 sector 13: record 13 at offset 199792, ID 16 01 0D "
                                "01: cut short by the end of the disk image\n"
                                "c.d88: free: clusters 5b-9f: track 45 sector 13 to track 79 sector 16: missing from "
                                "the dump\n"
                                "c.d88: tracks 46-79: the track's first record says 0 records, not 16\n"
                                "c.d88: summary: 3 problems, 0 of 2 files hurt\n"));
}

// A track whose record 2 carries R=1: sector 1 is read from the later of its
// two records (a finding that hurts no file) and sector 2 is missing.
TEST(Dskcheck, ASectorReadFromTheLaterOfTwoRecordsIsAFinding) {
    const Bytes img = two_files();
    const Bytes d88 = d88_with(img, [](int t, std::vector<fx::D88Record>& rs) {
        // Records 1 and 2 now both claim sector 1, and none claims sector 2. The later record
        // wins, so the first 256 bytes of TWO come from record 2.
        if (t == 5) rs[1].r = 1;
    });
    fx::Sandbox box;
    box.write("d.d88", d88);
    const auto r = box.run("dskcheck", {"d.d88"});
    EXPECT_EQ(r.status, 4);
    // Track 5 is cluster 0a, the first of TWO: the missing sector alone hurts it.
    EXPECT_EQ(r.out, fx::native("d.d88: \"TWO      \": cluster 0a: track 05 sector 1: 2 records of the track hold the "
                                "sector; it is read from the later one, record 2; bytes 0 to 255 of the file\n"
                                "d.d88: \"TWO      \": cluster 0a: track 05 sector 2: missing from the dump; bytes 256 "
                                "to 511 of the file\n"
                                "d.d88: summary: 2 problems, 1 of 2 files hurt\n"))
        << r.out;
    const auto json = box.run("dskcheck", {"--json", "d.d88"});
    // In JSON the duplicate is placed in the file like any other sector finding, under a kind of
    // its own that tells it from the missing sector.
    EXPECT_NE(json.out.find("{\"kind\":\"duplicate_record\",\"area\":\"file\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"hurts\":false"), std::string::npos);
}
