// dskget, dskput and dskclean on D88 files in place: each gives what the road
// through a 2D image gives (imgconv -2d, the tool, imgconv -d88), sector for
// sector, and keeps every byte of the D88 that road would throw away.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// A disk with three files, one of them a machine-language file, and a
// deleted entry, as a 2D image.
Bytes disk_with_files() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10, 0x1000, 0x2000);
    fx::chain(img, {0x10, 0x11, 0x12}, 0xC3);
    fx::put_entry(img, 1, "OLD", 0x00, 0x20);
    fx::chain(img, {0x20}, 0xC2);
    fx::entry(img, 1)[0] = 0x00;
    fx::put_entry(img, 2, "PROG  BIN", 0x01, 0x30);
    fx::chain(img, {0x30, 0x40}, 0xC8);
    return img;
}

// The 2D image imgconv -2d makes of a D88 file (its first disk image).
Bytes split(const Bytes& d88) {
    fx::Sandbox box;
    box.write("S.D88", d88);
    const auto r = box.run("imgconv", {"-2d", "S.D88"});
    EXPECT_EQ(r.status, 0) << r.out;
    return box.read("S.2D0");
}

// True when the two D88 files differ only in the data and status bytes of
// records (in the converter's layout).
::testing::AssertionResult only_data_and_status_differ(const Bytes& before, const Bytes& after) {
    if (before.size() != after.size()) return ::testing::AssertionFailure() << "the length changed";
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        if (i >= 688) {
            const std::size_t in_record = (i - 688) % 272;
            if (in_record >= 16 || in_record == 8) continue;
        }
        return ::testing::AssertionFailure() << "byte " << i << " changed outside a record's data and status";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(D88Tools, DskgetOnAD88PrintsAndWritesWhatTheSplit2DImageGives) {
    const Bytes img = disk_with_files();
    fx::Sandbox via2d, direct;
    via2d.write("D.2D", img);
    direct.write("D.D88", fx::d88_of(img));
    const auto a = via2d.run("dskget", {"D.2D"});
    const auto b = direct.run("dskget", {"D.D88"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, "");
    for (const char* name : {"GAME__.BAS", "PROG__.BIN"}) EXPECT_EQ(direct.read(name), via2d.read(name)) << name;
    EXPECT_EQ(direct.read("D.D88"), fx::d88_of(img));
}

TEST(D88Tools, DskgetCutsAFileAtAMissingSectorAndFlagsACrcError) {
    const Bytes img = disk_with_files();
    const Bytes damaged = fx::d88_edited(img, [](int t, std::vector<fx::D88Record>& recs) {
        if (t == 8) recs.erase(recs.begin() + 10);  // cluster 0x11's sector 2 (R 11)
        if (t == 0x18) recs[3].status = 0xB0;       // cluster 0x30's sector 3 (R 4)
    });
    fx::Sandbox box;
    box.write("D.D88", damaged);
    const auto r = box.run("dskget", {"D.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(fx::crlf("cl=11 offs=00008800\n"
                                  "GAME__.BAS: cut short at cl=11, track 08 sector 11 is missing from the D88 image\n"
                                  "Creating PROG__.BIN\n")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(fx::crlf("cl=30 offs=00018000\nPROG__.BIN: cl=30, track 24 sector 4 has a CRC error in the "
                                  "D88 image; copied as it was read\ncl=40")),
              std::string::npos)
        << r.out;
    // The file keeps its whole first cluster and the sectors before the gap.
    EXPECT_EQ(box.read("GAME__.BAS"), fx::concat({fx::cluster_bytes(img, 0x10), fx::cluster_bytes(img, 0x11, 512)}));
    EXPECT_EQ(box.read("PROG__.BIN"), fx::concat({fx::cluster_bytes(img, 0x30), fx::cluster_bytes(img, 0x40)}));
}

TEST(D88Tools, DskputRefusesAWriteProtectedD88AndStoresIntoAWritableOneInPlace) {
    const Bytes img = disk_with_files();
    const Bytes host = fx::sample_bytes(5000, 4);
    fx::Sandbox box;
    box.write("F.BIN", host);

    const Bytes prot = fx::d88_of(img);
    box.write("P.D88", prot);
    const auto refused = box.run("dskput", {"P.D88", "F.BIN", "NEW   BIN", "C000"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, fx::crlf("dskput: P.D88 is a write-protected D88 image; lift the protection with: "
                                    "dskprotect P.D88 off\n"));
    EXPECT_EQ(box.read("P.D88"), prot);

    // The same store into the 2D image and into the D88 give the same sectors.
    box.write("W.2D", img);
    ASSERT_EQ(box.run("dskput", {"W.2D", "F.BIN", "NEW   BIN", "C000"}).status, 0);
    const Bytes before = fx::writable_d88_of(img);
    box.write("W.D88", before);
    const auto stored = box.run("dskput", {"W.D88", "F.BIN", "NEW   BIN", "C000"});
    ASSERT_EQ(stored.status, 0) << stored.out;
    const Bytes after = box.read("W.D88");
    EXPECT_EQ(split(after), box.read("W.2D"));
    EXPECT_TRUE(only_data_and_status_differ(before, after));

    // And dskget takes it back out of the D88.
    fx::Sandbox out;
    out.write("W.D88", after);
    ASSERT_EQ(out.run("dskget", {"W.D88"}).status, 0);
    const Bytes want = fx::concat({Bytes{0x00, 0xC0, 0x88, 0xD3}, host});
    Bytes got = out.read("NEW___.BIN");
    EXPECT_EQ(got.size(), 5120u);  // whole sectors
    got.resize(want.size());
    EXPECT_EQ(got, want);
}

TEST(D88Tools, RecordsOfOtherStatusKeepTheirBytesAndRewrittenOnesBecomeGood) {
    const Bytes img = disk_with_files();
    Bytes before = fx::writable_d88_of(img);
    // A CRC error in a free cluster that dskclean rewrites, and one in a
    // file's sector that it leaves alone.
    before[fx::d88_record_at(0, 1) + 8] = 0xB0;  // cluster 0, free
    before[fx::d88_record_at(8, 1) + 8] = 0xB0;  // cluster 0x10, GAME's
    before[fx::d88_record_at(8, 2) + 7] = 0x10;  // a deleted-data mark there too
    fx::Sandbox box;
    box.write("C.D88", before);
    box.write("C.2D", split(before));
    ASSERT_EQ(box.run("dskclean", {"C.2D"}).status, 0);
    const auto r = box.run("dskclean", {"C.D88"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes after = box.read("C.D88");
    EXPECT_EQ(split(after), box.read("C.2D"));
    EXPECT_TRUE(only_data_and_status_differ(before, after));
    EXPECT_EQ(after[fx::d88_record_at(0, 1) + 8], 0x00);
    EXPECT_EQ(after[fx::d88_record_at(8, 1) + 8], 0xB0);
    EXPECT_EQ(after[fx::d88_record_at(8, 2) + 7], 0x10);
}

TEST(D88Tools, AD88ThatLacksASectorTheChangeWouldWriteIsRefusedWithEveryByteKept) {
    const Bytes img = fx::blank_disk();
    struct Case {
        const char* what;
        int track, r;  // the record left out
        const char* tool;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"a directory sector",
         37,
         3,
         "dskput",
         {"X.D88", "F.BIN", "F", "-a"},
         "dskput: X.D88: the D88 image lacks track 37 sector 3 of the directory track, so no writer "
         "changes this disk image; merge another read of the disk into it with dskmerge, or work on a 2D copy "
         "made with imgconv -2d\n"},
        {"a FAT copy",
         37,
         16,
         "dskput",
         {"X.D88", "F.BIN", "F", "-a"},
         "dskput: X.D88: the D88 image lacks track 37 sector 16 of the directory track, so no writer "
         "changes this disk image; merge another read of the disk into it with dskmerge, or work on a 2D copy "
         "made with imgconv -2d\n"},
        {"a cluster the file would take",
         0,
         10,
         "dskput",
         {"X.D88", "F.BIN", "F", "-a"},
         "dskput: the D88 image lacks track 00 sector 10, which the file would take as cluster 01; nothing was "
         "written\n"},
        {"a free cluster",
         50,
         2,
         "dskclean",
         {"X.D88"},
         "dskclean: the D88 image lacks track 50 sector 2 of cluster 64, which the cleaning would write; nothing "
         "was written\n"},
        {"a directory sector",
         37,
         11,
         "dskclean",
         {"X.D88"},
         "dskclean: X.D88: the D88 image lacks track 37 sector 11 of the directory track, so no writer "
         "changes this disk image; merge another read of the disk into it with dskmerge, or work on a 2D copy "
         "made with imgconv -2d\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ": " + c.what);
        Bytes before = fx::d88_edited(img, [&c](int t, std::vector<fx::D88Record>& recs) {
            if (t == c.track) recs.erase(recs.begin() + (c.r - 1));
        });
        before[26] = 0x00;  // writable: only the missing sector stands in the way
        fx::Sandbox box;
        box.write("X.D88", before);
        box.write("F.BIN", fx::sample_bytes(3000));
        const auto r = box.run(c.tool, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, fx::crlf(c.line));
        EXPECT_EQ(box.read("X.D88"), before);
    }
}

TEST(D88Tools, TheFirstRoadOfANewUserRefusesThenStoresAfterTheProtectionIsLifted) {
    fx::Sandbox box;
    ASSERT_EQ(box.run("dskformat", {"W.2D"}).status, 0);
    ASSERT_EQ(box.run("imgconv", {"-d88", "W.2D", "T"}).status, 0);
    box.write("prog.txt", fx::text_bytes("10 PRINT\r\n"));
    const Bytes made = box.read("W.D88");
    const auto refused = box.run("dskput", {"W.D88", "prog.txt", "X", "-a"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(box.read("W.D88"), made);

    Bytes lifted = made;
    lifted[26] = 0x00;
    box.write("W.D88", lifted);
    ASSERT_EQ(box.run("dskput", {"W.D88", "prog.txt", "X", "-a"}).status, 0);
    const Bytes after = box.read("W.D88");
    EXPECT_TRUE(only_data_and_status_differ(lifted, after));
    const auto listing = box.run("trkdump", {"W.D88"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out.find("CRC"), std::string::npos);
    const auto got = box.run("dskget", {"W.D88"});
    EXPECT_EQ(got.status, 0);
    Bytes want = fx::text_bytes("10 PRINT\r\n");
    want.resize(256, 0xFF);  // a whole sector, as the blank disk held it behind the text
    EXPECT_EQ(box.read("X_____.   "), want);
}

TEST(D88Tools, ReadersOfAD88FileCutShortNameExactlyTheFilesTheCutHurts) {
    // WHOLE lies on track 8, LAST in cluster 159, the second half of track 79,
    // whose records the cut takes away with the last 100 bytes of the file.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "WHOLE TXT", 0x00, 0x10);
    fx::chain(img, {0x10}, 0xC2);
    fx::put_entry(img, 1, "LAST  TXT", 0x00, 159);
    fx::chain(img, {159}, 0xC8);
    Bytes cut = fx::writable_d88_of(img);
    cut.resize(cut.size() - 100);
    fx::Sandbox box;
    box.write("C.D88", cut);

    const auto ls = box.run("dskls", {"C.D88"});
    EXPECT_EQ(ls.status, 1);
    const auto line_of = [&](const std::string& name) {
        const auto at = ls.out.find(name);
        return at == std::string::npos ? std::string() : ls.out.substr(at, ls.out.find('\n', at) - at);
    };
    EXPECT_EQ(line_of("WHOLE TXT").find("damaged"), std::string::npos) << ls.out;
    EXPECT_NE(line_of("LAST  TXT").find("damaged"), std::string::npos) << ls.out;

    const auto whole = box.run("dskcat", {"C.D88", "WHOLE TXT"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, std::string(img.begin() + 0x10 * 2048, img.begin() + 0x10 * 2048 + 512));
    const auto last = box.run("dskcat", {"C.D88", "LAST  TXT"});
    EXPECT_EQ(last.status, 1);
    EXPECT_NE(last.err.find("track 79"), std::string::npos) << last.err;

    const auto check = box.run("dskcheck", {"C.D88"});
    EXPECT_EQ(check.status, 4);
    EXPECT_NE(check.out.find("1 of 2 files hurt"), std::string::npos) << check.out;
    EXPECT_EQ(box.read("C.D88"), cut);
}
