// dskcheck -r's repairs of the FAT copies: the copy that is rewritten from
// the sound one, never by a vote, and no repair that would change a byte of a
// file that reads whole.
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

using fx::Bytes;
using namespace dskcheck_fixture;

namespace {

// FAT copy `copy` (0 to 2) of a 2D image.
std::span<std::uint8_t> fat_copy(Bytes& img, int copy) {
    return std::span<std::uint8_t>(img).subspan(fat1 + 256 * static_cast<std::size_t>(copy), 256);
}

// Links the clusters in the given order in one FAT copy only.
void chain_in(Bytes& img, int copy, std::initializer_list<int> clusters, std::uint8_t last_code) {
    const auto fat = fat_copy(img, copy);
    const int* c = clusters.begin();
    for (; c + 1 != clusters.end(); ++c) fat[static_cast<std::size_t>(*c)] = static_cast<std::uint8_t>(c[1]);
    fat[static_cast<std::size_t>(*c)] = last_code;
}

// A FAT copy replaced by the sector of a freshly formatted disk.
void blank_copy(Bytes& img, int copy) {
    const Bytes blank = fx::blank_disk();
    std::copy_n(blank.begin() + static_cast<std::ptrdiff_t>(fat1), 256, fat_copy(img, copy).begin());
}

}  // namespace

TEST(Dskcheck, FatCopiesAreRewrittenFromTheSoundCopyNeverByAVote) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        int status;
        std::string lines;  // the repair lines, or the reason, behind "IMAGE: "
    } cases[] = {
        {"copy 1 holds the chains, copies 2 and 3 came from a blank disk",
         [](Bytes& i) {
             blank_copy(i, 1);
             blank_copy(i, 2);
         },
         1,
         "FAT: repaired: copy 2 rewritten from copy 1, which is sound (3 bytes)\n"
         "IMAGE: FAT: repaired: copy 3 rewritten from copy 1, which is sound (3 bytes)"},
        {"copy 1 came from a blank disk, copies 2 and 3 hold the chains", [](Bytes& i) { blank_copy(i, 0); }, 1,
         "FAT: repaired: copy 1 rewritten from copy 2, which is sound and keeps every file that reads whole under "
         "copy 1 (3 bytes)"},
        {"copy 1 broken, copies 2 and 3 sound and apart only where no chain reaches",
         [](Bytes& i) {
             fat_copy(i, 0)[2] = 0xFF;
             fat_copy(i, 2)[60] = 0xC1;
         },
         1,
         "FAT: repaired: copy 1 rewritten from copy 2, which is sound and keeps every file that reads whole under "
         "copy 1 (1 byte)\n"
         "IMAGE: FAT: repaired: copy 3 rewritten from copy 2, which is sound and keeps every file that reads whole "
         "under copy 1 (1 byte)"},
        {"the one sound copy gives a file that reads whole another chain",
         [](Bytes& i) {
             fat_copy(i, 0)[2] = 0xFF;
             fat_copy(i, 2)[2] = 0xFF;
             chain_in(i, 1, {10, 11}, 0xC1);
         },
         4,
         "not repaired: FAT: the copies are not rewritten: copy 1 is not sound (\"ONE      \": its chain ends at "
         "cluster 02 on a code that belongs in no chain); copy 2 is sound, but \"TWO      \" reads whole under copy 1 "
         "by another chain"},
        {"copies 2 and 3 sound, but they give a file two chains",
         [](Bytes& i) {
             fat_copy(i, 0)[2] = 0xFF;
             chain_in(i, 2, {1, 3}, 0xC3);
         },
         4,
         "not repaired: FAT: the copies are not rewritten: copy 1 is not sound (\"ONE      \": its chain ends at "
         "cluster 02 on a code that belongs in no chain); copies 2 and 3 are sound, but they do not agree"},
        {"no copy sound",
         [](Bytes& i) {
             fat_copy(i, 0)[2] = 0xFF;
             fat_copy(i, 1)[10] = 2;
             fat_copy(i, 2)[10] = 10;
         },
         4,
         "not repaired: FAT: the copies are not rewritten: copy 1 is not sound (\"ONE      \": its chain ends at "
         "cluster 02 on a code that belongs in no chain), and neither is copy 2 or copy 3"},
    };
    const Bytes sound = two_files();
    const auto files = extracted(sound);
    for (const auto& c : cases) {
        Bytes img = sound;
        c.damage(img);
        for (const bool d88 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (d88 ? " (D88)" : " (2D)"));
            const std::string name = d88 ? "d.d88" : "d.2d";
            const Bytes before = d88 ? d88_with(img, [](int, auto&) {}) : img;
            fx::Sandbox box;
            box.write(name, before);
            const auto r = box.run("dskcheck", {"-r", name});
            EXPECT_EQ(r.status, c.status) << r.out;
            std::string lines = c.lines;
            for (std::size_t at; (at = lines.find("IMAGE")) != std::string::npos;) lines.replace(at, 5, name);
            EXPECT_NE(r.out.find(fx::native(name + ": " + lines + "\n")), std::string::npos) << r.out;
            const Bytes after = box.read(name);
            if (c.status != 1) {
                EXPECT_EQ(after, before);
                continue;
            }
            // Every file reads as it did on the sound disk, and the copies are one again.
            EXPECT_EQ(extracted(after), files);
            const auto again = box.run("dskcheck", {name});
            EXPECT_EQ(again.out, fx::native(name + ": summary: clean, 2 files\n"));
        }
    }
}

TEST(Dskcheck, ARepairThatWouldCutAFileThatReadsWholeIsNotMade) {
    // ONE runs through cluster 74 in every copy, and reads whole that way;
    // marking 74 reserved, the one answer for the directory track, would cut it.
    Bytes img = two_files();
    fx::chain(img, {1, 74, 2}, 0xC3);
    const auto files = extracted(img);
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto cat = box.run("dskcat", {"d.2d", "ONE"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    const auto r = box.run("dskcheck", {"-r", "d.2d"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(
        r.out,
        fx::native("d.2d: FAT: cluster 4a: the directory track's cluster is not marked reserved (code 02, not FE)\n"
                   "d.2d: \"ONE      \": cluster 4a: the chain runs from cluster 01 into cluster 4a, on the "
                   "directory track\n"
                   "d.2d: FAT: cluster 02: lost: the FAT gives it code C3, but no file's chain reaches it\n"
                   "d.2d: not repaired: nothing is repaired: the repairs would change how \"ONE      \" reads (it "
                   "would not read whole: its chain ends at cluster 4a on a code that belongs in no chain)\n"
                   "d.2d: summary: 3 problems, 0 repaired, 3 left, 1 of 2 files hurt\n"));
    EXPECT_EQ(box.read("d.2d"), img);
    EXPECT_EQ(extracted(box.read("d.2d")), files);
}

namespace {

// The clusters of the chain from `start` as dskcat follows it: code by code,
// at most 160 clusters; empty unless it ends in a last-cluster code.
std::vector<int> whole_chain(std::span<const std::uint8_t> fat, int start) {
    std::vector<int> chain;
    for (int n = start; n < 160 && chain.size() < 160;) {
        chain.push_back(n);
        const std::uint8_t code = fat[static_cast<std::size_t>(n)];
        if (code >= 0xC1 && code <= 0xC8) return chain;
        if (code >= 160) break;
        n = code;
    }
    return {};
}

// Copy 1 of the FAT of a disk in either form, read through the disk layer.
Bytes first_fat(Bytes& image) {
    disk::MemoryStore store(image);
    disk::Disk d;
    EXPECT_EQ(d.open(store), "");
    std::array<std::uint8_t, 256> fat{};
    EXPECT_EQ(d.read_sector({18, 1, 14}, fat), disk::Sector::ok);
    return Bytes(fat.begin(), fat.end());
}

}  // namespace

TEST(Dskcheck, AfterAnyRepairEveryFileThatReadWholeStillDoesByTheSameChain) {
    // Disks of up to six files whose FAT copies are damaged at random: bytes
    // overwritten, a copy replaced by a blank disk's, by another copy or by
    // 0xE5, chains cut or cross-linked, in one copy or in all.
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int repaired = 0, from_other_copy = 0, refused = 0;
    constexpr int trials = 600;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        Bytes img = fx::blank_disk();
        std::vector<int> free;
        for (int n = 0; n < 160; ++n)
            if (n != 74 && n != 75) free.push_back(n);
        const int files = 1 + static_cast<int>(next(6));
        for (int f = 0; f < files; ++f) {
            const int length = 1 + static_cast<int>(next(5));
            std::vector<int> clusters;
            for (int k = 0; k < length; ++k) {
                const std::size_t pick = next(static_cast<std::uint32_t>(free.size()));
                clusters.push_back(free[pick]);
                free.erase(free.begin() + static_cast<std::ptrdiff_t>(pick));
            }
            fx::put_entry(img, f, "F" + std::to_string(f), 0x00, static_cast<std::uint8_t>(clusters[0]));
            for (std::size_t k = 0; k + 1 < clusters.size(); ++k)
                fx::set_fat(img, clusters[k], static_cast<std::uint8_t>(clusters[k + 1]));
            fx::set_fat(img, clusters.back(), static_cast<std::uint8_t>(0xC1 + next(8)));
        }
        const int damages = 1 + static_cast<int>(next(4));
        for (int k = 0; k < damages; ++k) {
            const bool all = next(4) == 0;
            const int copy = static_cast<int>(next(3));
            for (int c = 0; c < 3; ++c) {
                if (!all && c != copy) continue;
                const auto fat = fat_copy(img, c);
                switch (next(6)) {
                    case 0: blank_copy(img, c); break;
                    case 1: std::fill(fat.begin(), fat.end(), std::uint8_t{0xE5}); break;
                    case 2: {
                        const int other = static_cast<int>(next(3));
                        const Bytes from(fat_copy(img, other).begin(), fat_copy(img, other).end());
                        std::copy(from.begin(), from.end(), fat.begin());
                        break;
                    }
                    case 3: fat[next(256)] = static_cast<std::uint8_t>(next(256)); break;
                    case 4: fat[next(160)] = static_cast<std::uint8_t>(next(160)); break;  // a cross-link or loop
                    default: fat[next(160)] = std::array<std::uint8_t, 4>{0xFF, 0xFE, 0xC0, 0xA5}[next(4)]; break;
                }
            }
        }
        Bytes image = trial % 5 == 0 ? fx::d88_of(img) : img;
        const Bytes before = image;
        const Bytes fat_before = first_fat(image);

        disk::MemoryStore store(image);
        disk::Disk d;
        ASSERT_EQ(d.open(store), "");
        const dskcheck::Report report = dskcheck::check_disk(d);
        if (!report.checked) continue;  // no file system of this machine left: nothing is written
        const dskcheck::Plan plan = dskcheck::plan_repairs(d, report);
        ASSERT_TRUE(fs::repair_tables(d, plan.fat, plan.rewrite, false));
        ASSERT_TRUE(d.flush());
        if (!plan.why.empty()) ++refused;
        if (image == before) continue;
        ++repaired;
        const Bytes fat_after = first_fat(image);
        if (std::any_of(plan.changes.begin(), plan.changes.end(), [](const dskcheck::Change& c) {
                return c.text.find("rewritten from copy 2") != std::string::npos ||
                       c.text.find("rewritten from copy 3") != std::string::npos;
            }))
            ++from_other_copy;
        for (int f = 0; f < files; ++f) {
            const int start = img[fx::dir_at + 16 * static_cast<std::size_t>(f) + 10];
            const std::vector<int> was = whole_chain(fat_before, start);
            if (was.empty()) continue;
            EXPECT_EQ(whole_chain(fat_after, start), was) << "file " << f;
        }
        // Only the FAT copies changed: the three sectors behind the directory's
        // (and, of a D88, a record's status byte with them).
        if (trial % 5 != 0) {
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + fat1, before.begin()));
            EXPECT_TRUE(std::equal(image.begin() + 0x26000, image.end(), before.begin() + 0x26000));
        }
    }
    // The damage was enough to make every kind of repair happen, and refusals too.
    EXPECT_GT(repaired, trials / 4);
    EXPECT_GT(from_other_copy, trials / 50);
    EXPECT_GT(refused, trials / 50);
}

// One damage is one line: a lost chain of 32 clusters, the sectors a cut dump
// lacks and the tracks it has no records for are each one run, in text and in
// JSON (with its first and last cluster and every member); runs that differ in
// what they say stay apart.
