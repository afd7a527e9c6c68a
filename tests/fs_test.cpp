// The file-system layer on disks in memory: which disks hold this machine's
// file system at all, the one walk of a chain under each policy, the sectors a
// chain uses and a read of a file's bytes, the owners of clusters and which
// files are hurt, free space, names, and when a FAT copy is sound and when two
// copies agree.
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"

using fx::Bytes;

namespace {

// Offsets into a flat 2D image. The directory track is track 37, which holds clusters 74 and 75:
// 16 sectors of 256 bytes, the directory in the first 12 (3072 bytes) and the three FAT copies in
// sectors 14, 15 and 16.
constexpr std::size_t dir_track = fx::dir_at, fat1 = fx::fat_at;

// The directory track of a CP/M disk: every byte 0xE5.
void cpm_track(Bytes& img) { std::fill_n(img.begin() + dir_track, 4096, std::uint8_t{0xE5}); }

// Copy 1 of a blank disk's FAT, as a base the cases write their codes over. A cluster that a case
// does not set reads free (0xFF), and 74 and 75 read reserved; several cases rely on that.
fs::Fat blank_fat() {
    const Bytes b = fx::blank_disk();
    fs::Fat f{};
    std::copy_n(b.begin() + fat1, 256, f.begin());
    return f;
}

// Copies the directory out of the image, so later edits to the image do not show in it. A test has
// to finish its entries before it calls this, or call it again after a change.
Bytes dir_of(const Bytes& img) { return Bytes(img.begin() + dir_track, img.begin() + dir_track + 3072); }
// A view built from a pointer and a length, 192 entries of 16 bytes. The tests keep the Bytes in a
// named variable and do not pass the result of dir_of straight in, because the bytes have to
// outlive the view.
fs::Dir dir_span(const Bytes& dir) { return fs::Dir(dir.data(), 3072); }

}  // namespace

// The rule behind the cases: one reserved mark, on cluster 74 or 75, in one readable FAT copy is
// enough to make the disk this machine's. Only when copies were read and none of them has a mark
// is the disk foreign. When no copy can be read there is no evidence, and the answer stays
// "holds".
TEST(Fs, OnlyADirectoryTrackWithNoReservedMarkAtAllIsAnotherMachinesDisk) {
    struct Case {
        const char* what;
        // A function and not a ready image, so that each case builds its own disk and the edits of
        // one cannot reach the next.
        std::function<Bytes()> disk;
        // What holds_file_system must say; foreign must say the opposite, and the text expected
        // from refuse_change follows from it.
        bool holds;
    } cases[] = {
        {"a freshly formatted disk", [] { return fx::blank_disk(); }, true},
        {"a CP/M disk",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return i;
         },
         false},
        {"a CP/M disk as a D88",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_of(i);
         },
         false},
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
        {"copy 1 overwritten",
         [] {
             Bytes i = fx::blank_disk();
             // 256 bytes are one copy. The marks in copies 2 and 3 still stand, so one lost copy
             // does not make the disk foreign.
             std::fill_n(i.begin() + fat1, 256, std::uint8_t{0xE5});
             return i;
         },
         true},
        {"copies 1 and 2 overwritten",
         [] {
             Bytes i = fx::blank_disk();
             // 512 bytes cover copies 1 and 2, so copy 3 alone has to carry the answer.
             std::fill_n(i.begin() + fat1, 512, std::uint8_t{0x00});
             return i;
         },
         true},
        {"cluster 74 free in every copy, 75 still reserved",
         [] {
             Bytes i = fx::blank_disk();
             // One of the two marks is gone from the copies and the other is left, which is
             // enough. The next case does the same the other way round, with a code for a cluster
             // in use in place of the free code.
             fx::set_fat(i, 74, 0xFF);
             return i;
         },
         true},
        {"cluster 75 taken in every copy, 74 still reserved",
         [] {
             Bytes i = fx::blank_disk();
             fx::set_fat(i, 75, 0xC1);
             return i;
         },
         true},
        // A copy that cannot be read tells nothing: the copies read decide.
        {"a CP/M D88 that lacks FAT copy 3",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_edited(i, [](int t, auto& rs) {
                 // The last record of track 37 is sector 16, FAT copy 3. Copies 1 and 2 are still
                 // read, and their 0xE5 bytes hold no mark.
                 if (t == 37) rs.pop_back();
             });
         },
         false},
        {"a D88 of this machine that lacks FAT copy 1",
         [] {
             return fx::d88_edited(fx::blank_disk(), [](int t, auto& rs) {
                 // Index 13 is sector 14, FAT copy 1. The marks in the other two copies decide.
                 if (t == 37) rs.erase(rs.begin() + 13);
             });
         },
         true},
        {"a CP/M 2D image that ends before FAT copy 3",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             // Track 37 starts at 37 * 4096 = 0x25000, and 0xF00 more is 15 sectors, so the image
             // ends right where sector 16, copy 3, would start.
             i.resize(0x25F00);
             return i;
         },
         false},
        {"a D88 that lacks every FAT copy: the readers report the damage",
         [] {
             Bytes i = fx::blank_disk();
             cpm_track(i);
             return fx::d88_edited(i, [](int t, auto& rs) {
                 // Keeps sectors 1 to 13 and drops the three copies. The directory bytes are still
                 // 0xE5, yet the disk is not called foreign: the decision rests on FAT copies that
                 // were read, and here there are none.
                 if (t == 37) rs.resize(13);
             });
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.disk();
        // Kept for the comparison at the end of the loop: asking about a disk and being refused
        // must leave the image's bytes as they were.
        const Bytes before = bytes;
        disk::MemoryStore store(bytes);
        disk::Disk d;
        // open returns an error text, empty on success. The ASSERT leaves the whole test, since
        // without an open disk the checks below would mean nothing.
        ASSERT_EQ(d.open(store), "");
        EXPECT_EQ(fs::holds_file_system(fs::read_fat_copies(d)), c.holds);
        EXPECT_EQ(fs::foreign(d).has_value(), !c.holds);
        // An optional text: no value means that the disk may be changed. The name passed in is
        // only there to show up at the front of the message.
        const auto refusal = fs::refuse_change(d, "X.D88");
        if (c.holds) {
            // A disk of this machine may still be refused for its damage
            // (a missing table sector), never as another machine's.
            EXPECT_EQ(refusal.value_or("").find("no file system"), std::string::npos);
        } else if (d.unwritable()) {
            // Two reasons to refuse can hold at once on a foreign D88. The test takes the expected
            // text from refuse_form itself, so it checks which reason wins and not its wording.
            EXPECT_EQ(refusal, disk::refuse_form(d, "X.D88"));  // the file itself comes first
        } else {
            EXPECT_EQ(refusal.value_or(""),
                      "X.D88: no file system of this machine on it (no FAT copy marks the directory track, clusters "
                      "74 and 75, reserved); it is not written");
        }
        EXPECT_EQ(bytes, before);
    }
}

// The walk without a policy argument. It goes on through the directory track and only notes that
// in a flag, and it stops where a loop closes.
TEST(Fs, TheWalkOfAChainSaysWhereAndWhyItEnds) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;  // cluster, code
        int start;
        std::vector<std::uint8_t> clusters;
        fs::End end;
        // The cluster the walk ended on. For a loop it is the last new cluster, whose code points
        // back: 1, 2, 3 and back to 1 gives 3. For a start outside the disk it is the number that
        // was refused.
        int at;
        // A flag beside the end and not an end of its own: 73, 74, 76 passes through the track and
        // still ends as a whole chain.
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
        // A fresh table for each case, so codes do not add up. The case "a free cluster" sets only
        // 9 to 3; cluster 3 keeps 0xFF from the blank disk, and the walk ends there on a bad code.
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
    // Starts at cluster 2, which belongs to ONE. If the deleted entry were counted, the untouched
    // FAT would already show a cross-link, so the sound case proves that it is passed over.
    fx::put_entry(img, 2, "GONE", 0x00, 2);
    // A first name byte of 0x00 marks an entry as deleted; the rest of it, with the start cluster,
    // stays in place.
    fx::entry(img, 2)[0] = 0x00;
    const Bytes dir = dir_of(img);
    fs::Fat sound{};
    std::copy_n(img.begin() + fat1, 256, sound.begin());

    struct Case {
        const char* what;
        // Written over the sound table. With 10 set to 2, TWO runs on into cluster 2, which ONE
        // reached first, so the fault names TWO and gives ONE as the other owner.
        std::vector<std::pair<int, int>> codes;
        // The text shows the name as stored, nine characters with the padding spaces, so "ONE" is
        // followed by six of them.
        std::string fault;  // empty: sound
    } cases[] = {
        {"as it stands", {}, ""},
        {"a bad code behind the file's last cluster does not matter", {{11, 0xA5}}, ""},
        {"a broken chain",
         {{2, 0xFF}},
         "\"ONE      \": its chain ends at cluster 02 on a code that belongs in no chain"},
        {"a cross-link", {{10, 2}}, "\"TWO      \": its cluster 02 also belongs to \"ONE      \""},
        {"a loop", {{2, 1}}, "\"ONE      \": its chain loops at cluster 02"},
        {"through the directory track", {{1, 74}, {74, 2}}, "\"ONE      \": its chain runs into the directory track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat fat = sound;
        for (const auto& [n, code] : c.codes) fat[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        const auto fault = fs::unsound(dir_span(dir), fat);
        // No fault is turned into an empty string, so sound and unsound cases share one
        // comparison.
        EXPECT_EQ(fault ? fault->text : "", c.fault);
    }

    // A start cluster past the disk.
    Bytes outside = img;
    // Byte 10 of an entry is its start cluster. 0xA0 is 160, the first number past the last
    // cluster, 159. The change goes into a copy of the image, and the directory has to be taken
    // from that copy again.
    fx::entry(outside, 1)[10] = 0xA0;
    const Bytes outside_dir = dir_of(outside);
    EXPECT_EQ(fs::unsound(dir_span(outside_dir), sound).value_or(fs::Fault{}).text,
              "\"TWO      \": its start cluster a0 is outside the disk");
}

// Only the codes along the files' chains count. ONE uses clusters 1 and 2, so differences at 30,
// 31 or behind 159 are ignored, while a new code at 2 changes the length or the path of a file.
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
        // Asked both ways round, because the answer must not depend on which copy comes first. In
        // the last case ONE ends at 2 under a but runs on to 40 under b.
        EXPECT_EQ(fs::agree(dir_span(dir), b, a), c.agree);
    }
}

// ---- The one walk, its policies, and what it says of each kind of chain ----

TEST(Fs, OneWalkUnderEachPolicySaysWhereAndWhyAChainEnds) {
    // The cases show how the policies differ: as_checked stops before it enters the directory
    // track, as_read goes through it and stops where a loop closes, and as_copied goes round a
    // loop. A code that belongs in no chain ends the walk under all three.
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;  // cluster, code
        int start;
        fs::Policy policy;
        std::vector<std::uint8_t> clusters;
        fs::End end;
        int at;
        // The last code the walk read, or 0 if it read none. On entering the directory track under
        // as_checked it is the link that led there: at is 74 and code is 74, read from cluster 73.
        // A start at 75 is refused before its code is read, so code is 0.
        int code;
        // Used sectors times 256: a cluster that links on counts 8 sectors, a last one as many as
        // its code says. 158 to 159 with 0xC3 gives 2048 + 3 * 256 = 2816. A cluster with a bad
        // code adds nothing.
        std::uint32_t bytes;
        // Clusters that bring in bytes, which can be fewer than the clusters walked: 9 then a free
        // 3 lists two clusters but counts one.
        std::size_t data_clusters;
    } cases[] = {
        {"whole in one cluster", {{5, 0xC1}}, 5, fs::as_checked, {5}, fs::End::last, 5, 0xC1, 256, 1},
        {"whole in two", {{9, 3}, {3, 0xC8}}, 9, fs::as_checked, {9, 3}, fs::End::last, 3, 0xC8, 4096, 2},
        {"into a free cluster", {{9, 3}}, 9, fs::as_checked, {9, 3}, fs::End::bad_code, 3, 0xFF, 2048, 1},
        {"into a reserved cluster",
         {{9, 50}, {50, 0xFE}},
         9,
         fs::as_read,
         {9, 50},
         fs::End::bad_code,
         50,
         0xFE,
         2048,
         1},
        {"code C0, a last cluster using no sector",
         {{9, 0xC0}},
         9,
         fs::as_checked,
         {9},
         fs::End::bad_code,
         9,
         0xC0,
         0,
         0},
        {"an invalid code", {{9, 0xA0}}, 9, fs::as_copied, {9}, fs::End::bad_code, 9, 0xA0, 0, 0},
        {"a start past the disk", {}, 160, fs::as_checked, {}, fs::End::outside, 160, 0, 0, 0},
        {"a loop ends where it closes",
         {{1, 2}, {2, 3}, {3, 1}},
         1,
         fs::as_checked,
         {1, 2, 3},
         fs::End::loop,
         3,
         1,
         3 * 2048,
         3},
        {"a cluster onto itself", {{4, 4}}, 4, fs::as_read, {4}, fs::End::loop, 4, 4, 2048, 1},
        {"through the directory track as read",
         {{73, 74}, {74, 76}, {76, 0xC2}},
         73,
         fs::as_read,
         {73, 74, 76},
         fs::End::last,
         76,
         0xC2,
         2048 * 2 + 512,
         3},
        {"into the directory track as checked",
         {{73, 74}, {74, 76}, {76, 0xC2}},
         73,
         fs::as_checked,
         {73},
         fs::End::dir_track,
         74,
         74,
         2048,
         1},
        {"starting on the directory track as checked", {}, 75, fs::as_checked, {}, fs::End::dir_track, 75, 0, 0, 0},
        {"the last cluster, 159",
         {{158, 159}, {159, 0xC3}},
         158,
         fs::as_checked,
         {158, 159},
         fs::End::last,
         159,
         0xC3,
         2048 + 768,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat fat = blank_fat();
        for (const auto& [n, code] : c.codes) fat[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        const fs::Chain chain = fs::walk(fat, c.start, c.policy);
        EXPECT_EQ(chain.clusters, c.clusters);
        EXPECT_EQ(chain.end, c.end);
        EXPECT_EQ(chain.at, c.at);
        EXPECT_EQ(chain.code, c.code);
        EXPECT_EQ(chain.bytes, c.bytes);
        EXPECT_EQ(chain.data_clusters(), c.data_clusters);
        EXPECT_EQ(chain.whole(), c.end == fs::End::last);
    }
}

// Under as_copied the limit on the length is what ends a closed loop, so the walk is finite even
// though no cluster is remembered as seen.
TEST(Fs, AReaderThatFollowsLoopsGoesRoundUpTo160Clusters) {
    fs::Fat fat = blank_fat();
    fat[1] = 2;
    fat[2] = 3;
    fat[3] = 1;
    const fs::Chain chain = fs::walk(fat, 1, fs::as_copied);
    // An ASSERT, since back() below needs a chain that is not empty.
    ASSERT_EQ(chain.clusters.size(), 160u);
    EXPECT_EQ(chain.end, fs::End::too_long);
    // 160 clusters round 1, 2, 3: the 160th is 1, and 2 would come next.
    EXPECT_EQ(chain.clusters.back(), 1);
    // Unlike the end at a loop, this names the cluster that was not taken any more, not the last
    // one taken.
    EXPECT_EQ(chain.at, 2);
    // A cluster counts again each time round, so the sum is far more than the three clusters can
    // hold.
    EXPECT_EQ(chain.bytes, 160u * 2048);
    EXPECT_FALSE(chain.whole());
}

// Codes 0x00 to 0x9F are numbers of a next cluster, 0 to 159, and mean that all 8 sectors are
// used. 0xC1 to 0xC8 end a chain with 1 to 8 sectors used. The values tested sit at the edges of
// these ranges, where a wrong comparison would show.
TEST(Fs, FatCodesAndEntries) {
    struct Case {
        std::uint8_t code;
        fs::Code kind;
        int used;
    } cases[] = {
        {0x00, fs::Code::next, 8},       {0x9F, fs::Code::next, 8},     {0xA0, fs::Code::invalid, 0},
        {0xC0, fs::Code::empty_last, 0}, {0xC1, fs::Code::last, 1},     {0xC8, fs::Code::last, 8},
        {0xC9, fs::Code::invalid, 0},    {0xFE, fs::Code::reserved, 0}, {0xFF, fs::Code::free, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fs::code_kind(c.code), c.kind);
        EXPECT_EQ(fs::used_sectors(c.code), c.used);
    }
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::put_entry(img, 1, "GONE", 0x00, 2);
    fx::entry(img, 1)[0] = 0x00;
    fx::put_entry(img, 5, "B", 0x01, 3);  // behind free entries 2 to 4
    const Bytes dir = dir_of(img);
    EXPECT_EQ(fs::entry_state(dir_span(dir), 0), fs::EntryState::file);
    EXPECT_EQ(fs::entry_state(dir_span(dir), 1), fs::EntryState::deleted);
    EXPECT_EQ(fs::entry_state(dir_span(dir), 2), fs::EntryState::free);
    // Entry 5 must turn up although 2 to 4 are free, so the search for files may not stop at the
    // first free entry.
    EXPECT_EQ(fs::files(dir_span(dir)), (std::vector<int>{0, 5}));
    EXPECT_EQ(fs::entry(dir_span(dir), 5).start_cluster, 3);
    // Two hex digits in lower case with a leading zero; the messages and the recorded events in
    // these tests use this form.
    EXPECT_EQ(fs::cluster_hex(12), "0c");
    EXPECT_EQ(fs::cluster_hex(159), "9f");
}

// ---- Owners of clusters, cross-links, lost clusters ----

TEST(Fs, OwnersSayWhatEachClusterIsAndWhichFilesShareOne) {
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    fx::put_entry(img, 1, "B", 0x00, 10);
    // Written as a bare link and not with chain, so that the code of cluster 2 stays A's 0xC3.
    fx::set_fat(img, 10, 2);  // B runs into A's last cluster
    fx::put_entry(img, 2, "C", 0x00, 20);
    fx::chain(img, {20}, 0xC1);
    fx::put_entry(img, 3, "D", 0x00, 30);  // deleted, its chain left in the FAT
    fx::chain(img, {30, 31}, 0xC1);
    fx::entry(img, 3)[0] = 0x00;
    fx::set_fat(img, 40, 0x05);  // used, reached by nothing
    fx::set_fat(img, 50, 0xFE);
    fx::put_entry(img, 4, "E", 0x00, 73);  // into the directory track: owns 73 only
    fx::set_fat(img, 73, 74);
    fx::put_entry(img, 5, "F", 0x00, 2);  // a third file on cluster 2
    const Bytes dir = dir_of(img);
    fs::Fat fat{};
    std::copy_n(img.begin() + fat1, 256, fat.begin());
    // Built last, when the directory and the FAT have been copied out of the finished image.
    const fs::Owners own(dir_span(dir), fat);

    struct Case {
        int cluster;
        fs::Use use;
        // entry is the first file in directory order that reaches the cluster, second the next
        // one, and files counts them all. index and used are the cluster's place in the first
        // file's chain and its used sectors, and deleted is a deleted entry whose old chain passes
        // through; -1 means none. Cluster 2 is reached by A, B and F: 0, 1, 3 files, place 1, 3
        // sectors.
        int entry, second, files, index, used, deleted;
    } cases[] = {
        {1, fs::Use::file, 0, -1, 1, 0, 8, -1},         {2, fs::Use::cross_linked, 0, 1, 3, 1, 3, -1},
        {10, fs::Use::file, 1, -1, 1, 0, 8, -1},        {20, fs::Use::file, 2, -1, 1, 0, 1, -1},
        {30, fs::Use::lost, -1, -1, 0, -1, 0, 3},       {31, fs::Use::lost, -1, -1, 0, -1, 0, 3},
        {40, fs::Use::lost, -1, -1, 0, -1, 0, -1},      {50, fs::Use::reserved, -1, -1, 0, -1, 0, -1},
        {60, fs::Use::free, -1, -1, 0, -1, 0, -1},      {73, fs::Use::file, 4, -1, 1, 0, 8, -1},
        {74, fs::Use::dir_track, -1, -1, 0, -1, 0, -1}, {75, fs::Use::dir_track, -1, -1, 0, -1, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cluster);
        EXPECT_EQ(own.use(c.cluster), c.use);
        EXPECT_EQ(own[c.cluster].entry, c.entry);
        EXPECT_EQ(own[c.cluster].second, c.second);
        EXPECT_EQ(own[c.cluster].files, c.files);
        EXPECT_EQ(own[c.cluster].index, c.index);
        EXPECT_EQ(own[c.cluster].used, c.used);
        EXPECT_EQ(own[c.cluster].deleted, c.deleted);
        // Only the chains of live files count as reaching: 30 and 31, left over from the deleted
        // D, are lost clusters and not reached.
        EXPECT_EQ(own.reached(c.cluster), c.files > 0);
    }
    const auto links = [&](int i) {
        std::vector<std::pair<int, int>> v;
        for (const fs::CrossLink& l : own.cross_links(i)) v.emplace_back(l.cluster, l.other);
        return v;
    };
    // With three files on cluster 2, the first owner is told of the second, and the later ones are
    // told of the first. So A sees B, while B and F both see A.
    EXPECT_EQ(links(0), (std::vector<std::pair<int, int>>{{2, 1}}));
    EXPECT_EQ(links(1), (std::vector<std::pair<int, int>>{{2, 0}}));
    EXPECT_EQ(links(5), (std::vector<std::pair<int, int>>{{2, 0}}));
    EXPECT_TRUE(links(2).empty());
    EXPECT_EQ(own.chain(4).end, fs::End::dir_track);
    EXPECT_EQ(own.chain(3).end, fs::End::outside);  // a deleted entry has no chain of its own

    // Which files are hurt: the three on cluster 2 and the one into the
    // directory track; C reads whole.
    disk::MemoryStore store(img);
    disk::Disk d;
    // damage also looks at the sectors on the disk, not just at the two tables, so it needs the
    // image opened.
    ASSERT_EQ(d.open(store), "");
    std::vector<int> hurt;
    for (const int i : fs::files(dir_span(dir)))
        if (fs::damage(d, fat, own, i).hurt()) hurt.push_back(i);
    // A is hurt as well as B and F: sharing a cluster counts against all its owners, not only
    // those that came later.
    EXPECT_EQ(hurt, (std::vector<int>{0, 1, 4, 5}));
}

// ---- Sectors of a chain: D88 records missing or with CRC errors, short 2D images ----

namespace {

// One file, A, in clusters 1 (track 0, R 9 to 16) and 2 (track 1, R 1 to 8),
// three sectors of cluster 2 used; patterned data so the bytes read show.
Bytes two_cluster_file() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    return img;
}

// Writes down the calls of a read in order, so a test can compare the whole sequence and not only
// the totals. Sector numbers in the CRC events count from 0 within the cluster.
struct Recorder final : fs::ReadEvents {
    std::vector<std::string> events;
    Bytes got;
    // What bytes returns. False tells the reader that the bytes were not taken, and the read has
    // to end there.
    bool take = true;
    void cluster(int n) override { events.push_back("cl " + fs::cluster_hex(n)); }
    void crc_error(int n, int k) override { events.push_back("crc " + fs::cluster_hex(n) + "/" + std::to_string(k)); }
    bool bytes(std::span<const std::uint8_t> b) override {
        events.push_back("bytes " + std::to_string(b.size()));
        got.insert(got.end(), b.begin(), b.end());
        return take;
    }
    void after(int n) override { events.push_back("after " + fs::cluster_hex(n)); }
};

}  // namespace

TEST(Fs, TheSectorsOfAChainAndHowAReadOfTheFileEnds) {
    const Bytes plain = two_cluster_file();
    struct Trouble {
        // k is the sector within the cluster, counted from 0, while the sector number R on the
        // track counts from 1.
        int cluster, k;
        disk::Sector state;
    };
    struct Case {
        const char* what;
        std::function<Bytes()> disk;
        std::vector<Trouble> troubles;
        fs::ReadEnd end;
        // Kept apart from the end, because a CRC error does not stop a read: the sector's bytes
        // are handed on with the rest and the file still ends as whole.
        bool crc;
        std::size_t bytes;  // read and handed on
        std::vector<std::string> events;
    } cases[] = {
        {"a 2D image",
         [&] { return plain; },
         {},
         fs::ReadEnd::whole,
         false,
         2048 + 768,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 768", "after 02"}},
        {"a D88 as the converter writes it",
         [&] { return fx::d88_of(plain); },
         {},
         fs::ReadEnd::whole,
         false,
         2048 + 768,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 768", "after 02"}},
        {"a CRC error in cluster 1's sector 2",
         [&] {
             return fx::d88_edited(plain, [](int t, auto& rs) {
                 // Index 10 on track 0 is R 11. Cluster 1 starts at R 9, so this is its sector 2.
                 if (t == 0) rs[10].status = 0xB0;
             });
         },
         {{1, 2, disk::Sector::crc_error}},
         fs::ReadEnd::whole,
         true,
         2048 + 768,
         {"cl 01", "crc 01/2", "bytes 2048", "after 01", "cl 02", "bytes 768", "after 02"}},
        {"cluster 2's sector 1 missing",
         [&] {
             return fx::d88_edited(plain, [](int t, auto& rs) {
                 // Index 1 on track 1 is R 2, sector 1 of cluster 2. Sector 0 in front of it is
                 // still handed on, which gives the 256 bytes.
                 if (t == 1) rs.erase(rs.begin() + 1);
             });
         },
         {{2, 1, disk::Sector::missing}},
         fs::ReadEnd::missing,
         false,
         2048 + 256,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 256"}},
        {"a sector missing behind the file's last used one hurts nothing",
         [&] {
             return fx::d88_edited(plain, [](int t, auto& rs) {
                 // Sector 5 of cluster 2. The code 0xC3 uses only sectors 0 to 2, so the file does
                 // not need it, and neither the check nor the read may complain.
                 if (t == 1) rs.erase(rs.begin() + 5);
             });
         },
         {},
         fs::ReadEnd::whole,
         false,
         2048 + 768,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 768", "after 02"}},
        {"track 1 not in the dump at all",
         [&] {
             return fx::d88_edited(plain, [](int t, auto& rs) {
                 // Three troubles are expected and not eight, as only the used sectors are looked
                 // at. The read still reports cluster 2 and hands on an empty piece before it
                 // ends.
                 if (t == 1) rs.clear();
             });
         },
         {{2, 0, disk::Sector::missing}, {2, 1, disk::Sector::missing}, {2, 2, disk::Sector::missing}},
         fs::ReadEnd::missing,
         false,
         2048,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 0"}},
        {"a 2D image that ends in cluster 2's sector 2",
         [&] {
             Bytes b = plain;
             // Cluster 2 starts at byte 4096. Two of its sectors are there in full and 100 bytes
             // of the third; a sector that is cut off counts as past the end, and none of its
             // bytes are handed on.
             b.resize(4096 + 512 + 100);
             return b;
         },
         {{2, 2, disk::Sector::past_end}},
         fs::ReadEnd::past_end,
         false,
         2048 + 512,
         {"cl 01", "bytes 2048", "after 01", "cl 02", "bytes 512"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.disk();
        disk::MemoryStore store(bytes);
        disk::Disk d;
        ASSERT_EQ(d.open(store), "");
        fs::Fat fat{};
        // Taken from the undamaged image and not from the case's own: the shortened 2D image ends
        // long before track 37 and has no FAT.
        std::copy_n(plain.begin() + fat1, 256, fat.begin());
        const fs::Chain chain = fs::walk(fat, 1, fs::as_checked);
        const auto troubles = fs::sector_troubles(d, fat, chain);
        ASSERT_EQ(troubles.size(), c.troubles.size());
        for (std::size_t k = 0; k < troubles.size(); ++k) {
            EXPECT_EQ(troubles[k].cluster, c.troubles[k].cluster);
            // Two clusters share a track: an odd one starts at R 9, an even one at R 1. Cluster 1,
            // sector 2 gives 8 + 2 + 1 = 11; cluster 2, sector 1 gives 0 + 1 + 1 = 2.
            EXPECT_EQ(troubles[k].place.r, (c.troubles[k].cluster % 2) * 8 + c.troubles[k].k + 1);
            EXPECT_EQ(troubles[k].state, c.troubles[k].state);
            // The cluster's place in the chain. The chain is 1, 2, so the place is the cluster
            // number less one.
            EXPECT_EQ(troubles[k].index, c.troubles[k].cluster - 1);
        }
        const Bytes dir = dir_of(plain);
        const fs::Owners own(dir_span(dir), fat);
        // Stricter than the end of the read: a file with a CRC error is hurt though all its bytes
        // came through.
        EXPECT_EQ(fs::damage(d, fat, own, 0).hurt(), !c.troubles.empty());

        Recorder rec;
        const fs::FileRead r = fs::read_file(d, fat, 1, rec);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.crc_error, c.crc);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.whole(), c.end == fs::ReadEnd::whole && !c.crc);
        EXPECT_EQ(rec.events, c.events);
        // The bytes are the file's own, in chain order.
        const Bytes expected = fx::concat({fx::cluster_bytes(plain, 1), fx::cluster_bytes(plain, 2, 768)});
        // Must hold before the comparison below, which runs over the bytes received and checks
        // them against the front of the full file.
        ASSERT_EQ(rec.got.size(), c.bytes);
        EXPECT_TRUE(std::equal(rec.got.begin(), rec.got.end(), expected.begin()));
        if (c.end == fs::ReadEnd::missing || c.end == fs::ReadEnd::past_end) {
            // The read stops at the first used sector it cannot get, so it has to agree with the
            // first entry in the list of troubles.
            EXPECT_EQ(r.cluster, c.troubles.front().cluster);
            EXPECT_EQ(r.sector, c.troubles.front().k);
            const std::string where = disk::where(disk::cluster_sector(r.cluster, r.sector));
            EXPECT_EQ(fs::cut_short(r).why, c.end == fs::ReadEnd::missing ? where + " is missing from the D88 image"
                                                                          : "the image ends before " + where);
        }
    }
}

TEST(Fs, AReadStopsWhereTheChainBreaksOrTheBytesAreNotTaken) {
    Bytes img = two_cluster_file();
    fx::set_fat(img, 2, 0xA5);  // cluster 2's code belongs in no chain
    disk::MemoryStore store(img);
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    fs::Fat fat{};
    std::copy_n(img.begin() + fat1, 256, fat.begin());

    Recorder broken;
    fs::FileRead r = fs::read_file(d, fat, 1, broken);
    EXPECT_EQ(r.end, fs::ReadEnd::chain);
    EXPECT_EQ(r.chain.end, fs::End::bad_code);
    EXPECT_EQ(r.chain.at, 2);
    // Cluster 2 is announced, but no bytes and no "after" follow, since its code does not say how
    // many sectors are used. Cluster 1 has been handed on by then.
    EXPECT_EQ(broken.events, (std::vector<std::string>{"cl 01", "bytes 2048", "after 01", "cl 02"}));
    EXPECT_EQ(fs::cut_short(r).cluster, 2);
    EXPECT_EQ(fs::cut_short(r).why, "FAT code A5 belongs in no chain");

    Recorder outside;
    r = fs::read_file(d, fat, 0xA0, outside);
    EXPECT_EQ(r.end, fs::ReadEnd::chain);
    EXPECT_EQ(r.chain.end, fs::End::outside);
    // A start outside the disk ends the read before the first event, so a receiver gets nothing to
    // clean up after.
    EXPECT_TRUE(outside.events.empty());
    EXPECT_EQ(fs::cut_short(r).cluster, 0xA0);
    EXPECT_EQ(fs::cut_short(r).why, "the disk has no such cluster");

    Recorder refusing;
    refusing.take = false;
    r = fs::read_file(d, fat, 1, refusing);
    EXPECT_EQ(r.end, fs::ReadEnd::not_taken);
    // Bytes that were offered but refused are not counted, and the cluster gets no "after" event.
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(refusing.events, (std::vector<std::string>{"cl 01", "bytes 2048"}));

    // Changes only the table in memory. The read takes its chain from this table and only the
    // sectors from the disk.
    fat[1] = 1;  // cluster 1 onto itself: copied round 160 times
    Recorder round;
    r = fs::read_file(d, fat, 1, round);
    EXPECT_EQ(r.end, fs::ReadEnd::chain);
    // read_file goes round loops as as_copied does, so a closed loop hands on the same cluster
    // until the limit of 160 and does not end as a loop.
    EXPECT_EQ(r.chain.end, fs::End::too_long);
    EXPECT_EQ(r.bytes, 160u * 2048);
    EXPECT_EQ(fs::cut_short(r).cluster, 1);
    EXPECT_EQ(fs::cut_short(r).why, "the chain runs past 160 clusters");
}

// ---- Free space and the cleaner's scan ----

TEST(Fs, FreeClustersAndTheSectorsNoFileUses) {
    const Bytes none(3072, 0xFF);  // a directory of free entries
    fs::Fat fat = blank_fat();
    const auto all = fs::free_clusters(dir_span(none), fat);
    // 160 clusters less the two of the directory track.
    ASSERT_EQ(all.size(), 158u);
    EXPECT_EQ(all.front(), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), 74) + std::count(all.begin(), all.end(), 75), 0);
    fat[74] = 0xFF;  // a damaged FAT that calls the directory track free
    // 74 is kept back by its number and not by its code. Otherwise a store could take the
    // directory's own cluster.
    EXPECT_EQ(fs::free_clusters(dir_span(none), fat).size(), 158u);

    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> codes;
        // from is the first unused sector, counted from 0. A last cluster with 0xC3 uses sectors 0
        // to 2, so its run is {1, 3}; a free cluster gives from 0. Full clusters, 0xC8 and
        // reserved ones give no run.
        std::vector<std::pair<int, int>> first_runs;  // cluster, from: the runs for clusters 0 to 9
        // The cluster whose code ended the scan, or -1 if it went through to the end. Nothing
        // behind that cluster is listed: with 0xA0 at 3, the runs end at cluster 2 and the code at
        // 6 is not reached.
        int stopped;
    } cases[] = {
        {"a blank disk: every cluster whole",
         {},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}},
         -1},
        {"files: full clusters and 0xC8 stepped over, a last cluster behind its sectors",
         {{0, 1}, {1, 0xC3}, {2, 0xC8}, {3, 0xFE}},
         {{1, 3}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}},
         -1},
        {"the scan stops at the first code that belongs in no chain",
         {{3, 0xA0}, {6, 0xC0}},
         {{0, 0}, {1, 0}, {2, 0}},
         3},
        {"code C0 stops it too", {{2, 0xC0}}, {{0, 0}, {1, 0}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::Fat f = blank_fat();
        for (const auto& [n, code] : c.codes) f[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(code);
        const fs::UnusedScan scan = fs::unused_sectors(dir_span(none), f);
        std::vector<std::pair<int, int>> runs;
        for (const fs::Unused& u : scan.runs)
            if (u.cluster < 10) runs.emplace_back(u.cluster, u.from);
        EXPECT_EQ(runs, c.first_runs);
        EXPECT_EQ(scan.stopped, c.stopped);
        if (c.stopped >= 0) {
            // Only looked at when the scan stopped, as -1 is no index into the table.
            EXPECT_EQ(scan.code, f[static_cast<std::size_t>(c.stopped)]);
        }
        for (const fs::Unused& u : scan.runs) EXPECT_FALSE(u.cluster == 74 || u.cluster == 75);
    }
    EXPECT_EQ(fs::unused_sectors(dir_span(none), blank_fat()).runs.size(), 158u);
}

// A free code that a file's chain reaches: FILE3 runs 05 -> 06 -> 07, and
// 07's own code reads free (its start cluster 09 likewise for FILE4). Such a
// cluster may hold the file's bytes: no store takes it, the cleaner leaves it.
TEST(Fs, AFreeClusterThatAChainReachesIsNotFree) {
    Bytes dir(3072, 0xFF);
    // Builds an entry by hand: nine name bytes, then byte 9, then the start cluster in byte 10.
    // The names passed in have to be nine characters long, since that many are copied.
    const auto put = [&](int i, const char* name, int start) {
        std::copy_n(name, 9, dir.begin() + i * 16);
        dir[static_cast<std::size_t>(i) * 16 + 9] = 0x00;
        dir[static_cast<std::size_t>(i) * 16 + 10] = static_cast<std::uint8_t>(start);
    };
    put(0, "FILE3 TXT", 5);
    put(1, "FILE4 TXT", 9);
    put(2, "GONE  TXT", 11);
    // Entry 2 starts at byte 2 * 16 = 32, the first byte of its name.
    dir[32] = 0x00;  // deleted: its entry owns no chain
    fs::Fat fat = blank_fat();
    fat[5] = 6;
    // The chain is linked up to 7, and 7 keeps the 0xFF of the blank table; so does 9, where FILE4
    // starts.
    fat[6] = 7;
    const auto free = fs::free_clusters(dir_span(dir), fat);
    for (const int n : {5, 6, 7, 9}) EXPECT_EQ(std::count(free.begin(), free.end(), n), 0) << n;
    // Only a deleted entry points at 11, so it can be given out again.
    EXPECT_EQ(std::count(free.begin(), free.end(), 11), 1);
    EXPECT_EQ(free.size(), 158u - 4);
    const fs::UnusedScan scan = fs::unused_sectors(dir_span(dir), fat);
    // Lists only clusters whose code reads free though a chain comes to them, each with its file's
    // entry. 5 and 6 are reached too, but their codes already say that they are in use.
    ASSERT_EQ(scan.reached.size(), 2u);
    EXPECT_EQ(scan.reached[0].cluster, 7);
    EXPECT_EQ(scan.reached[0].entry, 0);
    EXPECT_EQ(scan.reached[1].cluster, 9);
    EXPECT_EQ(scan.reached[1].entry, 1);
    for (const fs::Unused& u : scan.runs) EXPECT_TRUE(u.cluster != 7 && u.cluster != 9);
}

TEST(Fs, NamesFindFilesAndPatternsMatchThem) {
    Bytes img = fx::blank_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 1);
    fx::put_entry(img, 1, "GAME2 BAS", 0x80, 2);
    fx::entry(img, 1)[0] = 0x00;  // deleted: never found
    fx::put_entry(img, 2, "GAMEX BAS", 0x80, 3);
    fx::put_entry(img, 3, "GAME  BAS", 0x80, 4);  // the same name again
    const Bytes dir = dir_of(img);
    // Of two files with the same name, the first in the directory is found; matching_files below
    // returns both.
    EXPECT_EQ(fs::find_file(dir_span(dir), "GAME  BAS"), 0);
    // The typed form, with a dot before the extension and an underscore where the stored name has
    // a space, finds the same entry as the nine stored characters.
    EXPECT_EQ(fs::find_file(dir_span(dir), "GAMEX_.BAS"), 2);
    EXPECT_FALSE(fs::find_file(dir_span(dir), "NONE").has_value());
    EXPECT_EQ(fs::matching_files(dir_span(dir), "GAME*"), (std::vector<int>{0, 2, 3}));
    // Without a star the pattern has to match the whole name, so GAMEX is left out.
    EXPECT_EQ(fs::matching_files(dir_span(dir), "GAME  BAS"), (std::vector<int>{0, 3}));
    EXPECT_TRUE(fs::matching_files(dir_span(dir), "X*").empty());
}

TEST(Fs, TheDirectoryTrackIsReadWithTheStateOfEachSector) {
    Bytes img = fx::blank_disk();
    // Entry 17 is at byte 272, in sector 2, the very sector that gets the CRC error below. Reading
    // its start cluster at the end shows that the bytes of such a sector are kept.
    fx::put_entry(img, 17, "A", 0x00, 1);
    fx::set_fat(img, 1, 0xC1);
    Bytes bytes = fx::d88_edited(img, [](int t, auto& rs) {
        if (t != 37) return;
        rs[1].status = 0xB0;        // sector 2, directory
        // Done after the status change, and at the end of the list, so the indexes of the other
        // records do not move.
        rs.erase(rs.begin() + 15);  // sector 16, FAT copy 3
    });
    disk::MemoryStore store(bytes);
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    const fs::DirTrack t = fs::read_dir_track(d);
    EXPECT_EQ(t.state[0], disk::Sector::ok);
    EXPECT_EQ(t.state[1], disk::Sector::crc_error);
    // readable and sound take the sector number from 1, while state is indexed from 0: state[1] is
    // sector 2. A sector with a CRC error is readable but not sound; a missing one is not
    // readable.
    EXPECT_TRUE(t.readable(2));
    EXPECT_FALSE(t.sound(2));
    EXPECT_EQ(t.state[15], disk::Sector::missing);
    EXPECT_FALSE(t.readable(16));
    EXPECT_TRUE(t.sound(13));
    EXPECT_EQ(fs::entry(fs::Dir(t.dir), 17).start_cluster, 1);
    EXPECT_EQ(t.fat[0][1], 0xC1);
    EXPECT_EQ(t.fat[1][1], 0xC1);
    EXPECT_EQ(t.fat[2][1], 0xFF);  // a missing sector reads as 0xFF
}
