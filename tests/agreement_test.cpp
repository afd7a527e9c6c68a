// One reading of a disk: on damaged disks, the files dskls marks damaged are
// exactly the ones dskcheck counts as hurt, in the routines and in the JSON
// documents of the two tools, and on random damage as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "dskcheck/dskcheck.hpp"
#include "dskls/dskls.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

using Entries = std::set<int>;

// Four files: A in clusters 1 and 2 (three sectors of 2 used), B in 10 and
// 11, C a machine-language file in 20, D one sector of cluster 100.
Bytes four_files() {
    // The entry numbers given here, 0 to 3 for A to D, are the numbers the expected sets in
    // damages() use.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    fx::put_entry(img, 1, "B", 0x80, 10);
    // The last code 0xC8 puts all eight sectors of cluster 11 in use, so losing even its last
    // sector must hurt B.
    fx::chain(img, {10, 11}, 0xC8);
    fx::put_entry(img, 2, "C", 0x01, 20);
    fx::chain(img, {20}, 0xC2);
    // 0x1FC bytes of data and the 4 header bytes make 512, the two sectors that 0xC2 grants.
    // Raising byte 3 to 0xC3 makes it 1024, more than the chain holds.
    const Bytes header = {0x00, 0xC0, 0xFC, 0xC1};  // C000 to C1FC: exactly the two sectors
    std::copy(header.begin(), header.end(), fx::cluster(img, 20).begin());
    fx::put_entry(img, 3, "D", 0x00, 100);
    fx::chain(img, {100}, 0xC1);
    return img;
}

// The files dskls marks damaged, through its own routines.
Entries damaged_by_dskls(disk::Disk& d) {
    // The owners are worked out from the whole directory and FAT before any file is inspected, so
    // a cluster shared by two files can count against both.
    fs::Tables t;
    EXPECT_EQ(fs::read_tables(d, t, fs::Want::file_system), std::nullopt);
    const fs::Owners owners(fs::Dir(t.dir), t.fat);
    Entries e;
    for (const int i : fs::files(fs::Dir(t.dir)))
        if (dskls::inspect(d, t, owners, i).damaged()) e.insert(i);
    return e;
}

// The files dskcheck's findings say are hurt.
Entries hurt_by_dskcheck(disk::Disk& d) {
    // A finding can name two files, as when chains cross, and a negative number means none. The
    // set drops repeats, so its size must equal the report's own count of hurt files.
    const dskcheck::Report r = dskcheck::check_disk(d);
    EXPECT_TRUE(r.checked) << r.why;
    Entries e;
    for (const dskcheck::Finding& f : r.findings) {
        if (!f.hurts) continue;
        if (f.entry >= 0) e.insert(f.entry);
        if (f.other >= 0) e.insert(f.other);
    }
    EXPECT_EQ(static_cast<int>(e.size()), r.files_hurt());
    return e;
}

// Both readings of one image in memory; false when it is not a disk both read.
bool both(Bytes bytes, Entries& dskls_says, Entries& dskcheck_says) {
    // The results are meaningful only when this returns true. Only the dskls reading may throw and
    // have the disk skipped; an exception from dskcheck leaves this function and fails the test.
    disk::MemoryStore store(bytes);
    disk::Disk d;
    if (!d.open(store).empty()) return false;
    try {
        dskls_says = damaged_by_dskls(d);
    } catch (const std::exception&) {
        return false;  // tables dskls cannot read: no listing to compare
    }
    dskcheck_says = hurt_by_dskcheck(d);
    return true;
}

// One damaged disk: its label in failure messages, a function that builds a fresh image at each
// call, and the entry numbers both tools must report. An empty set means that no file is hurt, not
// that the disk is sound.
struct Damage {
    const char* what;
    std::function<Bytes()> disk;
    Entries hurt;
};

// The cases shared by the routine test and the JSON test.
std::vector<Damage> damages() {
    const Bytes base = four_files();
    const auto edited = [base](std::function<void(Bytes&)> edit) {
        // Both lambdas hold their own copies of the base image and the edit, since the returned
        // functions are called after damages() has ended.
        return [base, edit] {
            Bytes b = base;
            edit(b);
            return b;
        };
    };
    // For damage a plain 2D image cannot express, such as status bytes and absent records. Track t
    // holds clusters 2t and 2t+1: records 0 to 7 belong to the first, 8 to 15 to the second.
    const auto d88 = [base](std::function<void(int, std::vector<fx::D88Record>&)> edit) {
        return [base, edit] { return fx::d88_edited(base, edit); };
    };
    return {
        {"sound, 2D", [base] { return base; }, {}},
        {"sound, D88", [base] { return fx::d88_of(base); }, {}},
        {"A starts in a free cluster", edited([](Bytes& b) { fx::set_fat(b, 1, 0xFF); }), {0}},
        {"A's chain into a free cluster", edited([](Bytes& b) { fx::set_fat(b, 2, 0xFF); }), {0}},
        {"a loop in B", edited([](Bytes& b) { fx::set_fat(b, 11, 10); }), {1}},
        {"B runs into A's last cluster", edited([](Bytes& b) { fx::set_fat(b, 11, 2); }), {0, 1}},
        {"D into the directory track", edited([](Bytes& b) { fx::set_fat(b, 100, 74); }), {3}},
        {"D starts on the directory track", edited([](Bytes& b) { fx::entry(b, 3)[10] = 75; }), {3}},
        {"A ends in C0", edited([](Bytes& b) { fx::set_fat(b, 2, 0xC0); }), {0}},
        {"D starts past the disk", edited([](Bytes& b) { fx::entry(b, 3)[10] = 0xA0; }), {3}},
        {"C's load header promises more than its chain holds",
         edited([](Bytes& b) { fx::cluster(b, 20)[3] = 0xC3; }),
         {}},
        {"a wrong attribute and a same name",
         edited([](Bytes& b) {
             // Neither change touches D's data, and the second A has cluster 30 to itself, so no
             // file is hurt.
             fx::entry(b, 3)[9] = 0x42;
             fx::put_entry(b, 4, "A", 0x00, 30);
             fx::chain(b, {30}, 0xC1);
         }),
         {}},
        {"clusters only a deleted entry reaches",
         edited([](Bytes& b) {
             // The chain is laid while the entry is live; zeroing the first name byte then deletes
             // the entry and leaves clusters 40 and 41 allocated without a file.
             fx::put_entry(b, 5, "GONE", 0x00, 40);
             fx::chain(b, {40, 41}, 0xC1);
             fx::entry(b, 5)[0] = 0x00;
         }),
         {}},
        {"FAT copy 3 differs", edited([](Bytes& b) { b[0x25F00 + 50] = 0x12; }), {}},
        {"a 2D image that ends in D's sector", edited([](Bytes& b) { b.resize(100 * 2048); }), {3}},
        {"a 2D image that ends behind D's sector", edited([](Bytes& b) { b.resize(100 * 2048 + 256); }), {}},
        {"a CRC error in A's cluster 1",
         d88([](int t, auto& rs) {
             // Record 12 lies in cluster 1, which is not the last of A's chain, so all its sectors
             // are in use.
             if (t == 0) rs[12].status = 0xB0;
         }),
         {0}},
        {"a CRC error behind A's last used sector",
         d88([](int t, auto& rs) {
             // Record 6 is the seventh sector of cluster 2, of which A uses only three.
             if (t == 1) rs[6].status = 0xB0;
         }),
         {}},
        {"B's cluster 11 lacks its last sector",
         d88([](int t, auto& rs) {
             if (t == 5) rs.pop_back();
         }),
         {1}},
        {"a deleted-data mark in D",
         d88([](int t, auto& rs) {
             // Record 0 is D's only sector; the mark alone does not make its data count as
             // damaged.
             if (t == 50) rs[0].deleted = 0x10;
         }),
         {}},
        {"a rejected record beside the one taken",
         d88([](int t, auto& rs) {
             if (t != 0) return;
             // The copy goes in front of the good record, so a reader that took the first matching
             // R without checking the cylinder would meet the wrong one.
             fx::D88Record extra = rs[8];
             extra.c = 5;  // rejected: its cylinder is not this track's
             rs.insert(rs.begin() + 8, extra);
         }),
         {}},
        {"track 50, D's, not in the dump",
         d88([](int t, auto& rs) {
             if (t == 50) rs.clear();
         }),
         {3}},
        {"a CRC error in the directory",
         d88([](int t, auto& rs) {
             // Track 37 holds clusters 74 and 75, the directory track. The damage is the disk's
             // and is charged to no file.
             if (t == 37) rs[0].status = 0xB0;
         }),
         {}},
    };
}

}  // namespace

// Each tool is held to the expected set rather than only to the other, so a mistake common to both
// still fails. Every listed disk must also be readable by both.
TEST(Agreement, DsklsMarksDamagedExactlyTheFilesDskcheckCountsHurt) {
    for (const Damage& c : damages()) {
        SCOPED_TRACE(c.what);
        Entries dskls_says, dskcheck_says;
        ASSERT_TRUE(both(c.disk(), dskls_says, dskcheck_says));
        EXPECT_EQ(dskls_says, c.hurt);
        EXPECT_EQ(dskcheck_says, c.hurt);
    }
}

TEST(Agreement, TheJsonDocumentsOfBothToolsNameTheSameFiles) {
    // The entries dskls --json calls damaged, and those dskcheck --json names
    // in a finding that hurts.
    const std::regex file_object("\\{\"entry\": (\\d+),[^\\n]*\"damaged\": (true|false), \"problems\"");
    // Matches both fields that can name a file. A negative number does not match, so a field
    // without a file adds nothing.
    const std::regex entry_field("\"(?:other_)?entry\":(\\d+)");
    for (const Damage& c : damages()) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("x.img", c.disk());
        const fx::RunResult ls = box.run("dskls", {"--json", "x.img"});
        const fx::RunResult check = box.run("dskcheck", {"--json", "x.img"});
        // With a hurt file dskls must exit with 1. With none, the status is compared with itself
        // and any value passes.
        EXPECT_EQ(ls.status, c.hurt.empty() ? ls.status : 1);
        Entries damaged, hurts;
        for (auto it = std::sregex_iterator(ls.out.begin(), ls.out.end(), file_object); it != std::sregex_iterator();
             ++it)
            if ((*it)[2] == "true") damaged.insert(std::stoi((*it)[1]));
        // Each finding is one object that begins with its kind.
        const std::string& j = check.out;
        for (std::size_t at = j.find("{\"kind\":"); at != std::string::npos;) {
            // Cuts the document from one kind field to the next, so that a hurts flag is paired
            // only with the entries of its own finding. The last piece runs to the end of the
            // output, and npos then ends the loop.
            const std::size_t next = j.find("{\"kind\":", at + 1);
            const std::string finding = j.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (finding.find("\"hurts\":true") != std::string::npos)
                for (auto it = std::sregex_iterator(finding.begin(), finding.end(), entry_field);
                     it != std::sregex_iterator(); ++it)
                    hurts.insert(std::stoi((*it)[1]));
            at = next;
        }
        EXPECT_EQ(damaged, c.hurt) << ls.out;
        EXPECT_EQ(hurts, c.hurt) << check.out;
    }
}

// The fixed seed gives the same 300 disks on every run, and the round number in a failure message
// finds the disk again.
TEST(Agreement, RandomDamageNeverMakesTheToolsDisagree) {
    std::mt19937 rng(18);
    const Bytes base = four_files();
    // Gives 0 to n - 1. A plain remainder is used because the standard fixes the output of mt19937
    // but not that of its distributions, which may differ between libraries.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Codes that damage chains in every way: next clusters near the files,
    // the directory track, last codes, 0xC0, free, reserved, invalid.
    const std::uint8_t codes[] = {1, 2, 10, 11, 20, 21, 74, 75, 100, 0xC0, 0xC1, 0xC8, 0xFE, 0xFF, 0xA5};
    // These keep the test from passing on nothing: skipped rounds do not count as compared, and
    // two empty sets agree without proving much.
    int compared = 0, hurt_seen = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes img = base;
        // Makes one to four FAT edits, since k starts at 0 to 3 and the loop includes 0. A cluster
        // may be drawn twice; the later code then stands.
        for (int k = pick(4); k >= 0; --k) {
            const int n = std::vector<int>{1, 2, 10, 11, 20, 100, 101}[static_cast<std::size_t>(pick(7))];
            img[fx::fat_at + static_cast<std::size_t>(n)] = codes[pick(static_cast<int>(sizeof codes))];
        }
        // In about one round of four, a file's start cluster, byte 10 of its entry, is overwritten
        // too.
        if (pick(4) == 0) fx::entry(img, pick(4))[10] = codes[pick(static_cast<int>(sizeof codes))];
        Bytes bytes = img;
        if (pick(2) == 0) {
            // These tracks hold the files' clusters: 0 and 1 those of A, 5 those of B, 10 that of
            // C and 50 that of D.
            const int bad_track = std::vector<int>{0, 1, 5, 10, 50}[static_cast<std::size_t>(pick(5))];
            // An index into the track's 16 records, from 0 to 15, not the R of a sector.
            const int bad_r = pick(16);
            const bool drop = pick(2) == 0;
            bytes = fx::d88_edited(img, [&](int t, auto& rs) {
                if (t != bad_track) return;
                if (drop) {
                    rs.erase(rs.begin() + bad_r);
                } else {
                    rs[static_cast<std::size_t>(bad_r)].status = 0xB0;
                }
            });
        }
        Entries dskls_says, dskcheck_says;
        if (!both(bytes, dskls_says, dskcheck_says)) continue;
        ++compared;
        if (!dskls_says.empty()) ++hurt_seen;
        ASSERT_EQ(dskls_says, dskcheck_says) << "round " << round;
    }
    // The damage did reach files, and most disks were read by both.
    EXPECT_GT(compared, 250);
    // Counts compared rounds in which dskls, and so dskcheck as well, found at least one hurt
    // file.
    EXPECT_GT(hurt_seen, 100);
}
