// The file-system layer on disks in memory: which disks hold this machine's
// file system at all, the walk of one chain, and when a FAT copy is sound and
// when two copies agree.
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"

using fx::Bytes;

namespace {

constexpr std::size_t dir_track = 0x25000, fat1 = 0x25D00;

// The directory track of a CP/M disk: every byte 0xE5.
void cpm_track(Bytes& img) { std::fill_n(img.begin() + dir_track, 4096, std::uint8_t{0xE5}); }

fs::Fat blank_fat() {
    const Bytes b = fx::blank_disk();
    fs::Fat f{};
    std::copy_n(b.begin() + fat1, 256, f.begin());
    return f;
}

Bytes dir_of(const Bytes& img) { return Bytes(img.begin() + dir_track, img.begin() + dir_track + 3072); }
fs::Dir dir_span(const Bytes& dir) { return fs::Dir(dir.data(), 3072); }

}  // namespace

TEST(Fs, OnlyADirectoryTrackWithNoReservedMarkAtAllIsAnotherMachinesDisk) {
    struct Case {
        const char* what;
        std::function<Bytes()> disk;
        bool holds;
    } cases[] = {
        {"a freshly formatted disk", [] { return fx::blank_disk(); }, true},
        {"a CP/M disk", [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return i;
         }, false},
        {"a CP/M disk as a D88", [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_of(i);
         }, false},
        {"an unformatted dump of zeros", [] { return Bytes(327680, 0x00); }, false},
        {"an unformatted dump of 0xFF as a D88", [] { return fx::d88_of(Bytes(327680, 0xFF)); }, false},
        {"a CP/M D88 whose FAT sector has a CRC error: read as it stands",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_edited(i, [](int t, auto& rs) {
                 if (t == 37) rs[13].status = 0xB0;
             });
         },
         false},
        // Damage to a disk of this machine, which is read and checked as before.
        {"copy 1 overwritten", [] {
             Bytes i = fx::blank_disk();
             std::fill_n(i.begin() + fat1, 256, std::uint8_t{0xE5});
             return i;
         }, true},
        {"copies 1 and 2 overwritten", [] {
             Bytes i = fx::blank_disk();
             std::fill_n(i.begin() + fat1, 512, std::uint8_t{0x00});
             return i;
         }, true},
        {"cluster 74 free in every copy, 75 still reserved", [] {
             Bytes i = fx::blank_disk();
             fx::set_fat(i, 74, 0xFF);
             return i;
         }, true},
        {"cluster 75 taken in every copy, 74 still reserved", [] {
             Bytes i = fx::blank_disk();
             fx::set_fat(i, 75, 0xC1);
             return i;
         }, true},
        {"a D88 that lacks FAT copy 3: what it held is unknown",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_edited(i, [](int t, auto& rs) {
                 if (t == 37) rs.pop_back();
             });
         },
         true},
        {"a 2D image that ends before FAT copy 3", [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             i.resize(0x25F00);
             return i;
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.disk();
        const Bytes before = bytes;
        disk::MemoryStore store(bytes);
        disk::Disk d;
        ASSERT_EQ(d.open(store), "");
        EXPECT_EQ(fs::holds_file_system(fs::read_fat_copies(d)), c.holds);
        EXPECT_EQ(fs::foreign(d).has_value(), !c.holds);
        const auto refusal = fs::refuse_change(d, "X.D88");
        if (c.holds) {
            EXPECT_FALSE(refusal.has_value());
        } else {
            EXPECT_EQ(refusal.value_or(""),
                      "X.D88: no file system of this machine on it (no FAT copy marks the directory track, clusters "
                      "74 and 75, reserved); it is not written");
        }
        EXPECT_EQ(bytes, before);
    }
}

TEST(Fs, TheWalkOfAChainSaysWhereAndWhyItEnds) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;  // cluster, code
        int start;
        std::vector<std::uint8_t> clusters;
        fs::End end;
        int at;
        bool dir_track;
    } cases[] = {
        {"one cluster", {{5, 0xC1}}, 5, {5}, fs::End::last, 5, false},
        {"down and up again", {{9, 3}, {3, 7}, {7, 0xC8}}, 9, {9, 3, 7}, fs::End::last, 7, false},
        {"a free cluster", {{9, 3}}, 9, {9, 3}, fs::End::bad_code, 3, false},
        {"code C0 ends no chain", {{9, 0xC0}}, 9, {9}, fs::End::bad_code, 9, false},
        {"an invalid code", {{9, 0xA0}}, 9, {9}, fs::End::bad_code, 9, false},
        {"a start past the disk", {}, 160, {}, fs::End::outside, 160, false},
        {"a loop", {{1, 2}, {2, 3}, {3, 1}}, 1, {1, 2, 3}, fs::End::loop, 3, false},
        {"a cluster onto itself", {{4, 4}}, 4, {4}, fs::End::loop, 4, false},
        {"through the directory track", {{73, 74}, {74, 76}, {76, 0xC2}}, 73, {73, 74, 76}, fs::End::last, 76, true},
        {"the last cluster, 159", {{158, 159}, {159, 0xC3}}, 158, {158, 159}, fs::End::last, 159, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat fat = blank_fat();
        for (const auto& [n, code] : c.codes) fat[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        const fs::Chain chain = fs::walk(fat, c.start);
        EXPECT_EQ(chain.clusters, c.clusters);
        EXPECT_EQ(chain.end, c.end);
        EXPECT_EQ(chain.at, c.at);
        EXPECT_EQ(chain.dir_track, c.dir_track);
        EXPECT_EQ(chain.whole(), c.end == fs::End::last);
    }
}

TEST(Fs, ACopyIsSoundWhenEveryChainIsWholeAndOwnsItsClustersAlone) {
    // ONE in clusters 1 and 2, TWO in cluster 10; a deleted entry's chain counts for nothing.
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    fx::put_entry(img, 1, "TWO", 0x00, 10);
    fx::chain(img, {10}, 0xC8);
    fx::put_entry(img, 2, "GONE", 0x00, 2);
    fx::entry(img, 2)[0] = 0x00;
    const Bytes dir = dir_of(img);
    fs::Fat sound{};
    std::copy_n(img.begin() + fat1, 256, sound.begin());

    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;
        std::string fault;  // empty: sound
    } cases[] = {
        {"as it stands", {}, ""},
        {"a bad code behind the file's last cluster does not matter", {{11, 0xA5}}, ""},
        {"a broken chain", {{2, 0xFF}},
         "\"ONE      \": its chain ends at cluster 2 on a code that belongs in no chain"},
        {"a cross-link", {{10, 2}}, "\"TWO      \": its cluster 2 also belongs to \"ONE      \""},
        {"a loop", {{2, 1}}, "\"ONE      \": its chain loops at cluster 2"},
        {"through the directory track", {{1, 74}, {74, 2}}, "\"ONE      \": its chain runs into the directory track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat fat = sound;
        for (const auto& [n, code] : c.codes) fat[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        const auto fault = fs::unsound(dir_span(dir), fat);
        EXPECT_EQ(fault ? fault->text : "", c.fault);
    }

    // A start cluster past the disk.
    Bytes outside = img;
    fx::entry(outside, 1)[10] = 0xA0;
    const Bytes outside_dir = dir_of(outside);
    EXPECT_EQ(fs::unsound(dir_span(outside_dir), sound).value_or(fs::Fault{}).text,
              "\"TWO      \": its start cluster 160 is outside the disk");
}

TEST(Fs, CopiesAgreeWhenTheyDifferOnlyWhereNoChainReaches) {
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    const Bytes dir = dir_of(img);
    fs::Fat a{};
    std::copy_n(img.begin() + fat1, 256, a.begin());
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;  // in copy b
        bool agree;
    } cases[] = {
        {"the same", {}, true},
        {"a store cut short: clusters no entry reaches yet", {{30, 31}, {31, 0xC4}}, true},
        {"bytes behind cluster 159", {{160, 0xFF}, {255, 0x12}}, true},
        {"the last code of a file", {{2, 0xC8}}, false},
        {"a chain that runs on under b", {{2, 40}, {40, 0xC1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat b = a;
        for (const auto& [n, code] : c.codes) b[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        EXPECT_EQ(fs::agree(dir_span(dir), a, b), c.agree);
        EXPECT_EQ(fs::agree(dir_span(dir), b, a), c.agree);
    }
}
