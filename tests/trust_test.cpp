// The writers change a disk only where its tables can be believed: FAT
// copies that disagree on a code a chain reaches, directory track sectors a
// D88 marks or lacks, and free clusters a chain runs into. Each case is
// refused with the file byte-identical (or, for the cleaner, the reached
// cluster kept), on a 2D image and on a D88.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fs_invariant.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

namespace {

using fx::Bytes;

using fx::fat_at;  // FAT copy 1: track 37 sector 14

struct Form {
    const char* file;
    std::function<Bytes(const Bytes&)> of;
};
const Form forms[] = {
    {"G.2D", [](const Bytes& b) { return b; }},
    {"G.D88", [](const Bytes& b) { return fx::writable_d88_of(b); }},
};

// BIG (clusters 01 to 07) and OTHER (0a), as dskput writes them.
Bytes two_files() {
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "BIG   TXT", 0x00, 0x01);
    fx::chain(img, {1, 2, 3, 4, 5, 6, 7}, 0xC4);
    fx::put_entry(img, 1, "OTHER TXT", 0x00, 0x0A);
    fx::chain(img, {0x0A}, 0xC1);
    for (int n = 0; n < 160; ++n)
        if (n != 74 && n != 75) {
            const Bytes b = fx::sample_bytes(2048, static_cast<unsigned>(n + 1));
            std::copy(b.begin(), b.end(), fx::cluster(img, n).begin());
        }
    return img;
}

struct Writer {
    const char* tool;
    std::vector<std::string> args;
    bool to_out;  // the seed tools print their errors on standard output, with CR LF
};
const Writer writers[] = {
    {"dskput", {"IMG", "Z.TXT", "ZZZ", "-a"}, true},
    {"dskput", {"-a", "IMG", "Z.TXT"}, true},
    {"dskrm", {"IMG", "OTHER TXT"}, false},
    {"dskclean", {"IMG"}, true},
};

Bytes as_2d(const Bytes& file) { return fsinv::image_2d(file); }

std::string image_arg(const std::string& a, const Form& form) { return a == "IMG" ? form.file : a; }

fx::RunResult run(fx::Sandbox& box, const Writer& w, const Form& form) {
    std::vector<std::string> args;
    for (const std::string& a : w.args) args.push_back(image_arg(a, form));
    return box.run(w.tool, args);
}

}  // namespace

// One byte of FAT copy 1 is damaged: cluster 05 of BIG's chain reads free,
// copies 2 and 3 are right. No writer that relies on the FAT decides which
// copy is right; the rename, which relies on the directory alone, still
// works; dskcheck -r restores copy 1 and BIG reads as before.
TEST(Trust, FatCopiesThatDisagreeOnAChainAreRefusedUntilTheCheckerRepairsThem) {
    Bytes img = two_files();
    img[fat_at + 5] = 0xFF;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        const Bytes before = form.of(img);
        const std::string line =
            std::string(form.file) +
            ": the FAT copies disagree on cluster 05, which a file's chain reaches (copy 1: FF, "
            "copy 2: 06, copy 3: 06); nothing was written; dskcheck -r decides which copy is right";
        for (const Writer& w : writers) {
            SCOPED_TRACE(w.tool);
            fx::Sandbox box;
            box.write(form.file, before);
            box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
            const auto r = run(box, w, form);
            EXPECT_EQ(r.status, 1);
            const std::string want = std::string(w.tool) + ": " + line + "\n";
            EXPECT_EQ(w.to_out ? r.out : r.err, w.to_out ? fx::crlf(want) : fx::native(want));
            EXPECT_TRUE(box.read(form.file) == before);
        }
        fx::Sandbox box;
        box.write(form.file, before);
        const auto ren = box.run("dskren", {form.file, "OTHER TXT", "NEW.TXT"});
        EXPECT_EQ(ren.status, 0) << ren.err;
        const auto fixed = box.run("dskcheck", {"-r", form.file});
        EXPECT_EQ(fixed.status, 1) << fixed.out;
        EXPECT_TRUE(box.run("dskcat", {form.file, "BIG   TXT"}).out == [&] {
            std::string s;
            for (int n = 1; n <= 7; ++n) {
                const Bytes b = fx::cluster_bytes(img, n, n == 7 ? 1024 : 2048);
                s.append(b.begin(), b.end());
            }
            return s;
        }());
        box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
        EXPECT_EQ(box.run("dskput", {"-a", form.file, "Z.TXT"}).status, 0);
    }
}

// A D88 whose directory track holds a marked record: its bytes are not known,
// so no writer rewrites any sector of that track from them; the checker stops
// every repair (status 4) until --accept-marks takes the sector as it reads.
TEST(Trust, MarkedTableSectorsAreRefusedAndTheCheckerTakesThemOnlyWhenTold) {
    const Bytes img = [] {
        Bytes i = two_files();
        fx::chain(i, {50}, 0xC4);  // a lost cluster: something for -r to repair
        return i;
    }();
    struct Case {
        const char* what;
        int r;  // the sector marked
        std::function<void(std::vector<fx::D88Record>&)> mark;
        const char* why;
        bool rename_refused;  // a rename relies on sectors 1 to 12 alone
        bool acceptable;
    } cases[] = {
        {"CRC status on the directory", 1, [](auto& rs) { rs[0].status = 0xB0; }, "its status is B0", true, true},
        {"another error status on a FAT copy", 15, [](auto& rs) { rs[14].status = 0xA0; }, "its status is A0", false,
         true},
        {"the deleted-data mark on FAT copy 1", 14, [](auto& rs) { rs[13].deleted = 0x10; },
         "it carries the deleted-data mark", false, true},
        {"a second record of directory sector 2", 2,
         [](auto& rs) {
             fx::D88Record extra = rs[1];
             rs.push_back(extra);
             for (auto& x : rs) x.secn = 17;
         },
         "its track holds more than one record of it, or one whose ID names another place", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = [&] {
            Bytes d = fx::d88_edited(img, [&](int t, std::vector<fx::D88Record>& rs) {
                if (t == 37) c.mark(rs);
            });
            d[26] = 0x00;
            return d;
        }();
        const std::string way = c.acceptable ? "dskcheck -r --accept-marks takes such sectors as they read"
                                             : "merge another read of the disk into it with dskmerge, or work on a 2D "
                                               "copy made with imgconv -2d";
        const std::string line = "track 37 sector " + std::to_string(c.r) +
                                 " of the directory track is marked in the D88 image (" + c.why +
                                 "), so its bytes are not known; nothing was written; " + way;
        const Form d88{"G.D88", nullptr};
        for (const Writer& w : writers) {
            SCOPED_TRACE(w.tool);
            fx::Sandbox box;
            box.write("G.D88", before);
            box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
            const auto r = run(box, w, d88);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(w.to_out ? r.out : r.err,
                      (w.to_out ? fx::crlf : fx::native)(std::string(w.tool) + ": G.D88: " + line + "\n"));
            EXPECT_TRUE(box.read("G.D88") == before);
        }
        fx::Sandbox box;
        box.write("G.D88", before);
        const auto ren = box.run("dskren", {"G.D88", "OTHER TXT", "NEW.TXT"});
        EXPECT_EQ(ren.status, c.rename_refused ? 1 : 0) << ren.err;
        if (c.rename_refused) {
            EXPECT_TRUE(box.read("G.D88") == before);
        }
        box.write("G.D88", before);
        const auto check = box.run("dskcheck", {"-r", "G.D88"});
        EXPECT_EQ(check.status, 4);
        EXPECT_NE(check.out.find("G.D88: not repaired: " + line), std::string::npos) << check.out;
        EXPECT_TRUE(box.read("G.D88") == before);
        const auto accept = box.run("dskcheck", {"-r", "--accept-marks", "G.D88"});
        if (!c.acceptable) {
            EXPECT_EQ(accept.status, 4) << accept.out;
            EXPECT_TRUE(box.read("G.D88") == before);
            continue;
        }
        EXPECT_EQ(accept.status, 1) << accept.out;
        EXPECT_NE(accept.out.find("track 37 sector " + std::to_string(c.r) + ": repaired: taken as it reads"),
                  std::string::npos)
            << accept.out;
        box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
        EXPECT_EQ(box.run("dskput", {"-a", "G.D88", "Z.TXT"}).status, 0);
    }
}

// A mark that is the disk's only fault still stops the writers, so the
// checker's -r names it and --accept-marks clears it.
TEST(Trust, TheCheckerTakesAMarkThatIsTheDisksOnlyFault) {
    Bytes before = fx::d88_edited(two_files(), [](int t, std::vector<fx::D88Record>& rs) {
        if (t == 37) rs[14].status = 0xA0;
    });
    before[26] = 0x00;
    fx::Sandbox box;
    box.write("G.D88", before);
    const auto r = box.run("dskcheck", {"-r", "G.D88"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("G.D88: not repaired: track 37 sector 15 of the directory track is marked"), std::string::npos)
        << r.out;
    EXPECT_TRUE(box.read("G.D88") == before);
    const auto accept = box.run("dskcheck", {"-r", "--accept-marks", "G.D88"});
    EXPECT_EQ(accept.status, 1) << accept.out;
    EXPECT_EQ(box.run("dskcheck", {"-r", "G.D88"}).status, 0);
    box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
    EXPECT_EQ(box.run("dskput", {"-a", "G.D88", "Z.TXT"}).status, 0);
}

// A D88 that lacks a sector of the directory track has no bytes to accept:
// no writer changes it, dskcheck -r --accept-marks included.
TEST(Trust, AMissingTableSectorStopsEveryWriterAndTheChecker) {
    Bytes img = two_files();
    fx::chain(img, {50}, 0xC4);
    for (const int r : {3, 14}) {
        SCOPED_TRACE(r);
        Bytes before = fx::d88_edited(img, [&](int t, std::vector<fx::D88Record>& rs) {
            if (t == 37) {
                rs.erase(rs.begin() + (r - 1));
                for (auto& x : rs) x.secn = 15;
            }
        });
        before[26] = 0x00;
        fx::Sandbox box;
        box.write("G.D88", before);
        const std::string line = "the D88 image lacks track 37 sector " + std::to_string(r) +
                                 " of the directory track, so no writer changes this disk image; merge another read "
                                 "of the disk into it with dskmerge, or work on a 2D copy made with imgconv -2d";
        // A rename relies on the directory alone, and is refused all the same.
        const auto ren = box.run("dskren", {"G.D88", "OTHER TXT", "NEW.TXT"});
        EXPECT_EQ(ren.status, 1);
        EXPECT_EQ(ren.err, fx::native("dskren: G.D88: " + line + "\n"));
        EXPECT_TRUE(box.read("G.D88") == before);
        const auto check = box.run("dskcheck", {"-r", "--accept-marks", "G.D88"});
        EXPECT_EQ(check.status, 4);
        EXPECT_NE(check.out.find("not repaired: " + line), std::string::npos) << check.out;
        EXPECT_TRUE(box.read("G.D88") == before);
    }
}

// FILE3's chain runs 05 -> 06 -> 07, and 07's own code reads free. The
// cleaner leaves 07 with a line and exit 1; a store takes the next free
// cluster; the hurt file can still be deleted, freeing what it owns alone.
TEST(Trust, AFreeClusterThatAChainReachesIsNeitherTakenNorFilled) {
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "A     TXT", 0x00, 0x00);
    fx::chain(img, {0, 1, 2, 3, 4}, 0xC8);
    fx::put_entry(img, 1, "FILE3 TXT", 0x00, 0x05);
    fx::chain(img, {5, 6}, 0x07);
    fx::set_fat(img, 6, 0x07);  // 07 keeps the free code
    for (int n = 0; n < 10; ++n) {
        const Bytes b = fx::sample_bytes(2048, static_cast<unsigned>(n + 7));
        std::copy(b.begin(), b.end(), fx::cluster(img, n).begin());
    }
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        const Bytes before = form.of(img);
        {
            fx::Sandbox box;
            box.write(form.file, before);
            const auto r = box.run("dskclean", {form.file});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, fx::crlf("cluster 07 is free in the FAT, but the chain of FILE3_.TXT reaches it; it was "
                                      "left as it is\n"));
            // 07 keeps its bytes; 08, free and reached by no chain, is filled.
            const Bytes after = as_2d(box.read(form.file));
            EXPECT_TRUE(fx::cluster_bytes(after, 7) == fx::cluster_bytes(img, 7));
            EXPECT_TRUE(fx::cluster_bytes(after, 8) == Bytes(2048, 0xFF));
        }
        {
            fx::Sandbox box;
            box.write(form.file, before);
            box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
            ASSERT_EQ(box.run("dskput", {"-a", form.file, "Z.TXT"}).status, 0);
            // Z took cluster 08: FILE3's 07 is as it was.
            const Bytes after = as_2d(box.read(form.file));
            EXPECT_EQ(fx::entry(const_cast<Bytes&>(after), 2)[10], 0x08);
            EXPECT_TRUE(fx::cluster_bytes(after, 7) == fx::cluster_bytes(img, 7));
        }
        {
            fx::Sandbox box;
            box.write(form.file, before);
            const auto r = box.run("dskrm", {form.file, "FILE3 TXT"});
            EXPECT_EQ(r.status, 1) << r.err;  // a chain freed only in part
            EXPECT_EQ(r.out, fx::native("FILE3_.TXT: cl=07 holds FAT code FF, which belongs in no chain; freed the "
                                        "clusters before it\n"));
        }
    }
}

// Copy 1 breaks OTHER's chain, so it is not sound; copies 2 and 3 are sound
// and agree, but give BIG's last cluster 1 sector where copy 1 gives 4. A
// rewrite from copy 2 would cut BIG from 13312 to 12544 bytes: nothing is
// rewritten, and the report says which file and how.
TEST(Trust, TheCheckerKeepsTheLastClusterSectorCountOfAFileThatReadsWhole) {
    Bytes img = two_files();
    for (int copy = 1; copy < 3; ++copy) img[fat_at + 256 * static_cast<std::size_t>(copy) + 7] = 0xC1;
    img[fat_at + 0x0A] = 0xFF;  // OTHER: cut short in copy 1 only
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        const Bytes before = form.of(img);
        fx::Sandbox box;
        box.write(form.file, before);
        const auto r = box.run("dskcheck", {"-r", form.file});
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(r.out.find("\"BIG   TXT\" reads whole under copy 1, and under copy 2 it would read 12544 bytes, "
                             "not 13312: its last cluster 07 would use 1 sectors, not 4"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(box.read(form.file) == before);
    }
}

// After any write that succeeds (every writer, dskcheck -r included), every
// file that dskcat read whole before and that the change did not name reads
// the same bytes, and no store, rename or fill wrote a cluster a file's chain
// holds under any FAT copy; a delete changed only what the deleted files
// alone held. Run over damaged disks as well as sound ones.
TEST(Trust, EveryWriteThatSucceedsKeepsTheFilesItDidNotName) {
    const auto damaged = [](std::function<void(Bytes&)> edit) {
        Bytes img = two_files();
        fx::put_entry(img, 2, "GONE  TXT", 0x00, 0x30);
        fx::chain(img, {0x30}, 0xC2);
        fx::entry(img, 2)[0] = 0x00;  // deleted: what it held is lost
        edit(img);
        return img;
    };
    struct Disk {
        const char* what;
        Bytes img;
    } disks[] = {
        {"sound", damaged([](Bytes&) {})},
        {"copy 1 cut short", damaged([](Bytes& i) { i[fat_at + 5] = 0xFF; })},
        {"copies 2 and 3 cut short", damaged([](Bytes& i) {
             i[fat_at + 256 + 5] = 0xFF;
             i[fat_at + 512 + 5] = 0xFF;
         })},
        {"a chain into a free cluster", damaged([](Bytes& i) { fx::set_fat(i, 7, 0xFF); })},
        {"two files cross-linked", damaged([](Bytes& i) { fx::put_entry(i, 3, "TWIN  TXT", 0x00, 0x06); })},
        {"a chain through the directory track", damaged([](Bytes& i) {
             fx::put_entry(i, 3, "ODD   TXT", 0x00, 0x20);
             fx::set_fat(i, 0x20, 74);
             fx::set_fat(i, 74, 0x21);
             fx::set_fat(i, 0x21, 0xC1);
         })},
        {"the last cluster's count differs in copy 1", damaged([](Bytes& i) {
             i[fat_at + 7] = 0xC8;
             i[fat_at + 0x0A] = 0xFF;
         })},
    };
    struct Step {
        const char* tool;
        std::vector<std::string> args;
        fsinv::Change change;
        std::vector<int> named;
        int ok;  // the status of a change made
    } steps[] = {
        {"dskput", {"IMG", "Z.TXT", "ZZZ", "-a"}, fsinv::Change::store, {}, 0},
        {"dskput", {"-a", "IMG", "Z.TXT"}, fsinv::Change::store, {}, 0},
        {"dskren", {"IMG", "OTHER TXT", "NEW.TXT"}, fsinv::Change::rename, {1}, 0},
        {"dskrm", {"IMG", "OTHER TXT"}, fsinv::Change::remove, {1}, 0},
        {"dskrm", {"IMG", "BIG   TXT"}, fsinv::Change::remove, {0}, 1},
        {"dskclean", {"IMG"}, fsinv::Change::fill, {}, 1},  // 1: a free cluster a chain reaches was left
        {"dskcheck", {"-r", "IMG"}, fsinv::Change::repair, {}, 1},
    };
    int changed = 0;
    for (const Disk& disk : disks)
        for (const Form& form : forms)
            for (const Step& step : steps) {
                SCOPED_TRACE(std::string(disk.what) + ", " + form.file + ": " + step.tool + " " + step.args.back());
                const Bytes before = form.of(disk.img);
                fx::Sandbox box;
                box.write(form.file, before);
                box.write("Z.TXT", fx::text_bytes("ZZZ\r\n"));
                std::vector<std::string> args;
                for (const std::string& a : step.args) args.push_back(image_arg(a, form));
                const auto r = box.run(step.tool, args);
                const Bytes after = box.read(form.file);
                if (after == before) continue;
                ++changed;
                EXPECT_LE(r.status, step.ok) << r.out << r.err;
                EXPECT_EQ(fsinv::invariant(as_2d(before), as_2d(after), step.change, step.named).value_or(""), "");
                EXPECT_EQ(fsinv::files_kept(before, after, step.named).value_or(""), "");
            }
    EXPECT_GT(changed, 20);  // the writers reach their writes, not only their refusals
}
