// dskmerge: the vote over each sector, case by case (good copies that agree
// or not, 2D reads, bad copies rebuilt byte by byte, several records of one
// sector in one read); random damage of one disk into 2 to 5 reads merged
// never worse than any read; and the tool run as a user runs it: the worked
// example of the README, the exit statuses, reads of two disks refused, -n
// per input, 2D and D88 reads mixed, the output written new or not at all.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "dskmerge/dskmerge.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using dskmerge::Class;
using fx::Bytes;

namespace {

constexpr int index_of(int track, int r) { return track * 16 + r - 1; }
std::size_t offset_of(int s) { return static_cast<std::size_t>(s) * 256; }

// What one read holds of a sector.
enum class Kind { good, other, other2, bad, deleted, missing, several };

// The data of a sector as a read of another kind gives it: the original, one
// of two other contents, or the original garbled at a byte of its own.
Bytes sector_data(const Bytes& img, int s, Kind k, int garble_at) {
    Bytes d(img.begin() + static_cast<long>(offset_of(s)), img.begin() + static_cast<long>(offset_of(s) + 256));
    if (k == Kind::other) d[0] ^= 0x11;
    if (k == Kind::other2) d[0] ^= 0x22;
    if (k == Kind::bad || k == Kind::deleted) d[static_cast<std::size_t>(garble_at)] ^= 0x5A;
    return d;
}

// A D88 read of img with the given sectors damaged as kinds say.
Bytes d88_read(const Bytes& img, const std::vector<std::pair<int, Kind>>& damage, int garble_at = 0) {
    return fx::d88_edited(img, [&](int t, std::vector<fx::D88Record>& recs) {
        std::vector<int> drop;
        std::vector<fx::D88Record> extra;
        for (const auto& [s, k] : damage) {
            if (s / 16 != t) continue;
            fx::D88Record& rec = recs[static_cast<std::size_t>(s % 16)];
            switch (k) {
                case Kind::good: break;
                case Kind::other:
                case Kind::other2: rec.data = sector_data(img, s, k, 0); break;
                case Kind::bad:
                    rec.status = 0xB0;
                    rec.data = sector_data(img, s, k, garble_at);
                    break;
                case Kind::deleted:
                    rec.deleted = 0x10;
                    rec.data = sector_data(img, s, k, garble_at);
                    break;
                case Kind::missing: drop.push_back(s % 16); break;
                case Kind::several: {
                    // The good record first, a bad one of the same R behind it:
                    // every tool takes the later, the merge the good one.
                    fx::D88Record later = rec;
                    later.status = 0xB0;
                    later.data = sector_data(img, s, Kind::bad, garble_at);
                    extra.push_back(later);
                    break;
                }
            }
        }
        std::sort(drop.rbegin(), drop.rend());
        for (const int i : drop) recs.erase(recs.begin() + i);
        recs.insert(recs.end(), extra.begin(), extra.end());
    });
}

// A 2D read of img whose sector s holds what kind says (a 2D image cannot say
// a sector is bad: other data is all it can hold).
Bytes raw_read(const Bytes& img, int s, Kind k) {
    Bytes out = img;
    const Bytes d = sector_data(img, s, k, 0);
    std::copy(d.begin(), d.end(), out.begin() + static_cast<long>(offset_of(s)));
    return out;
}

dskmerge::Read read_of(Bytes& bytes, const std::string& name) {
    disk::MemoryStore store(bytes);
    disk::Disk d;
    EXPECT_EQ(d.open(store), "");
    dskmerge::Read r;
    EXPECT_FALSE(dskmerge::read_disk(d, name, r).has_value());
    return r;
}

// Each read's copy of one sector, as letters: G good, g and h good with other
// data, B bad (garbled at a byte of its own), D deleted mark, M missing, S a
// good record and a bad one behind it; P and p a 2D read, with the original
// or other data.
std::vector<dskmerge::Read> reads_of(const Bytes& img, int s, const std::string& pattern) {
    std::vector<dskmerge::Read> reads;
    std::vector<Bytes> files;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const int garble = 10 + static_cast<int>(i) * 20;
        Bytes b;
        switch (c) {
            case 'P': b = raw_read(img, s, Kind::good); break;
            case 'p': b = raw_read(img, s, Kind::other); break;
            default: {
                const Kind k = c == 'G'   ? Kind::good
                               : c == 'g' ? Kind::other
                               : c == 'h' ? Kind::other2
                               : c == 'B' ? Kind::bad
                               : c == 'D' ? Kind::deleted
                               : c == 'M' ? Kind::missing
                                          : Kind::several;
                b = d88_read(img, {{s, k}}, garble);
            }
        }
        reads.push_back(read_of(b, std::string(1, c) + std::to_string(i)));
    }
    return reads;
}

}  // namespace

// ---- The vote, case by case ---------------------------------------------------------

TEST(MergeVote, EachClassOfSectorFromItsCopies) {
    const Bytes img = fx::two_files_disk();
    const int s = index_of(5, 3);  // in DATA TXT
    const Bytes original = sector_data(img, s, Kind::good, 0);
    const Bytes other = sector_data(img, s, Kind::other, 0);
    const Bytes first_bad = sector_data(img, s, Kind::bad, 10);
    enum Want { orig, oth, bad0, none };
    const struct {
        const char* pattern;
        Class cls;
        bool contested;
        Want data;
        std::uint8_t status;
        std::uint8_t deleted;
    } cases[] = {
        {"GG", Class::confirmed, false, orig, 0x00, 0},
        {"GGG", Class::confirmed, false, orig, 0x00, 0},
        {"GM", Class::single, false, orig, 0x00, 0},
        {"BG", Class::single, false, orig, 0x00, 0},
        {"gGG", Class::contested, true, orig, 0x00, 0},  // a strict majority
        {"gG", Class::contested, true, oth, 0x00, 0},    // no majority: the earliest good copy
        {"gGh", Class::contested, true, oth, 0x00, 0},
        {"pG", Class::single, false, orig, 0x00, 0},   // a 2D copy never outvotes a good one
        {"BP", Class::from_2d, false, orig, 0xB0, 0},  // a D88 read has it bad
        {"MP", Class::from_2d, false, orig, 0xB0, 0},  // or missing
        {"PP", Class::from_2d, false, orig, 0x00, 0},  // only 2D reads
        {"pPP", Class::from_2d, true, orig, 0x00, 0},
        {"pP", Class::from_2d, true, oth, 0x00, 0},
        {"BBB", Class::reconstructed, false, orig, 0xB0, 0},
        {"BDB", Class::reconstructed, false, orig, 0xB0, 0},
        {"BM", Class::kept_bad, false, bad0, 0xB0, 0},
        {"BB", Class::kept_bad, false, bad0, 0xB0, 0},
        {"DM", Class::kept_bad, false, bad0, 0x00, 0x10},
        {"MM", Class::missing, false, none, 0x00, 0},
        {"SM", Class::single, false, orig, 0x00, 0},  // the good record of two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto reads = reads_of(img, s, c.pattern);
        const dskmerge::Merge m = dskmerge::merge(reads);
        const dskmerge::Sector& got = m.sectors[static_cast<std::size_t>(s)];
        EXPECT_EQ(got.cls, c.cls);
        EXPECT_EQ(got.contested, c.contested);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.deleted, c.deleted);
        const Bytes data(got.data.begin(), got.data.end());
        const Bytes want = c.data == orig ? original : c.data == oth ? other : first_bad;
        if (c.data != none) {
            EXPECT_EQ(data, want);
        }
        // Every other sector is as the reads of their forms give it.
        const auto d88_reads = std::count_if(c.pattern, c.pattern + std::string(c.pattern).size(),
                                             [](char k) { return k != 'P' && k != 'p'; });
        const Class rest = d88_reads >= 2 ? Class::confirmed : d88_reads == 1 ? Class::single : Class::from_2d;
        EXPECT_EQ(m.count(c.cls), c.cls == rest ? 1280 : 1);
    }
}

TEST(MergeVote, ThreeBadCopiesAreVotedByteByByteATieGoingToTheEarliest) {
    const Bytes img = fx::two_files_disk();
    const int s = index_of(0, 5);
    // Each copy garbled at a byte of its own: every byte has a majority.
    Bytes a = d88_read(img, {{s, Kind::bad}}, 10), b = d88_read(img, {{s, Kind::bad}}, 20),
          c = d88_read(img, {{s, Kind::bad}}, 30);
    std::vector<dskmerge::Read> reads = {read_of(a, "A"), read_of(b, "B"), read_of(c, "C")};
    dskmerge::Merge m = dskmerge::merge(reads);
    const Bytes original = sector_data(img, s, Kind::good, 0);
    EXPECT_EQ(m.sectors[static_cast<std::size_t>(s)].cls, Class::reconstructed);
    EXPECT_EQ(
        Bytes(m.sectors[static_cast<std::size_t>(s)].data.begin(), m.sectors[static_cast<std::size_t>(s)].data.end()),
        original);

    // Four copies, two garbled at byte 10 and two not: a tie there, which the
    // earliest read's byte decides.
    Bytes d = d88_read(img, {{s, Kind::bad}}, 40);
    Bytes a2 = d88_read(img, {{s, Kind::bad}}, 10);
    reads = {read_of(a, "A"), read_of(a2, "A2"), read_of(c, "C"), read_of(d, "D")};
    m = dskmerge::merge(reads);
    const auto& got = m.sectors[static_cast<std::size_t>(s)].data;
    EXPECT_EQ(got[10], static_cast<std::uint8_t>(original[10] ^ 0x5A));
    EXPECT_EQ(got[30], original[30]);
    reads = {read_of(c, "C"), read_of(a, "A"), read_of(a2, "A2"), read_of(d, "D")};
    m = dskmerge::merge(reads);
    EXPECT_EQ(m.sectors[static_cast<std::size_t>(s)].data[10], original[10]);
}

TEST(MergeVote, SectorsOnlyOneReadGaveAndSeveralRecordsAreCountedPerRead) {
    const Bytes img = fx::two_files_disk();
    Bytes a = d88_read(img, {{index_of(3, 1), Kind::missing}, {index_of(4, 2), Kind::several}});
    Bytes b =
        d88_read(img, {{index_of(4, 2), Kind::bad}, {index_of(6, 6), Kind::bad}, {index_of(6, 7), Kind::missing}});
    const std::vector<dskmerge::Read> reads = {read_of(a, "A"), read_of(b, "B")};
    const dskmerge::Merge m = dskmerge::merge(reads);
    EXPECT_EQ(m.unique, (std::vector<int>{3, 1}));  // A: 4/2, 6/6, 6/7; B: 3/1
    EXPECT_EQ(m.several, (std::vector<int>{1, 0}));
    EXPECT_EQ(m.count(Class::single), 4);
    EXPECT_EQ(m.count(Class::confirmed), 1276);
}

// ---- Random damage: never worse than any read ------------------------------------------

TEST(MergeVote, RandomDamageIntoSeveralReadsMergesNeverWorseThanAnyRead) {
    const Bytes img = fx::two_files_disk();
    std::mt19937 rng(29);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const int n = 2 + round % 4;
        std::vector<Bytes> files;
        for (int i = 0; i < n; ++i) {
            std::vector<std::pair<int, Kind>> damage;
            for (int s = 0; s < 1280; ++s) {
                const unsigned roll = rng() % 1000;
                // Whole tracks are never lost, so a track keeps a record.
                if (roll < 25)
                    damage.push_back({s, Kind::bad});
                else if (roll < 32)
                    damage.push_back({s, Kind::deleted});
                else if (roll < 40 && s % 16 != 0)
                    damage.push_back({s, Kind::missing});
                else if (roll < 45)
                    damage.push_back({s, Kind::several});
            }
            files.push_back(d88_read(img, damage, static_cast<int>(rng() % 256)));
        }
        std::vector<dskmerge::Read> reads;
        for (int i = 0; i < n; ++i) reads.push_back(read_of(files[static_cast<std::size_t>(i)], std::to_string(i)));
        ASSERT_FALSE(dskmerge::not_one_disk(reads).has_value());
        const dskmerge::Merge m = dskmerge::merge(reads);
        std::array<std::uint8_t, 17> title{};
        Bytes out = dskmerge::build_d88(m, title, 0);
        const dskmerge::Read merged = read_of(out, "M");
        for (int s = 0; s < 1280; ++s) {
            const disk::SectorCopy& got = merged.copies[static_cast<std::size_t>(s)];
            bool some_good = false, some_present = false;
            for (const dskmerge::Read& r : reads) {
                const disk::SectorCopy& c = r.copies[static_cast<std::size_t>(s)];
                some_good = some_good || c.state == disk::RecordState::good;
                some_present = some_present || c.state != disk::RecordState::missing;
            }
            if (some_good) {
                ASSERT_EQ(got.state, disk::RecordState::good) << s;
                ASSERT_TRUE(std::equal(got.data.begin(), got.data.end(), img.begin() + static_cast<long>(offset_of(s))))
                    << s;
            } else if (some_present) {
                ASSERT_NE(got.state, disk::RecordState::missing) << s;
            } else {
                ASSERT_EQ(got.state, disk::RecordState::missing) << s;
            }
            ASSERT_LE(got.records, 1);
        }
    }
}

// ---- The tool ------------------------------------------------------------------------------

namespace {

struct Box : fx::Sandbox {
    fx::RunResult merge(const std::vector<std::string>& args) const { return run("dskmerge", args); }
};

}  // namespace

// The README's example: three reads of one disk, each with other sectors
// lost, merge into the disk itself, which dskcheck calls clean.
TEST(Dskmerge, ThreeDamagedReadsMergeIntoTheDiskItselfWithAReportByFile) {
    const Bytes img = fx::two_files_disk();
    Box box;
    // A loses PROG's first sector (a CRC error) and DATA's third (missing);
    // B loses the directory's first sector and PROG's first; C has several
    // records of PROG's second sector, the later one bad, and DATA's third bad.
    box.write("A.D88", d88_read(img, {{index_of(0, 1), Kind::bad}, {index_of(5, 3), Kind::missing}}));
    box.write("B.D88", d88_read(img, {{index_of(37, 1), Kind::bad}, {index_of(0, 1), Kind::deleted}}, 7));
    box.write("C.D88", d88_read(img, {{index_of(0, 2), Kind::several}, {index_of(5, 3), Kind::bad}}));
    const auto r = box.merge({"-o", "M.D88", "A.D88", "B.D88", "C.D88"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fx::native("M.D88: merged from 3 reads: A.D88, B.D88, C.D88\n"
                                "sectors: 1278 confirmed, 2 single-read, 0 contested, 0 reconstructed, 0 from 2D only, "
                                "0 kept bad, 0 missing\n"
                                "A.D88: 0 sectors no other read gave\n"
                                "B.D88: 1 sector no other read gave\n"
                                "C.D88: 1 sector no other read gave, 1 sector in several records\n"
                                "whole now: PROG  BIN (hurt in A.D88, B.D88)\n"
                                "whole now: DATA  TXT (hurt in A.D88, B.D88, C.D88)\n"
                                "files: 2, 2 whole now, 0 still hurt, 0 whole in every read\n"));
    // Every sector read well somewhere: the merge is the disk as the
    // converter writes it, title and flag of the first read included.
    EXPECT_EQ(box.read("M.D88"), fx::d88_of(img));
    const auto check = box.run("dskcheck", {"M.D88"});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(Dskmerge, ExitOneWhileASectorAFileUsesMayNotReadTrue) {
    const Bytes img = fx::two_files_disk();
    const struct {
        const char* what;
        int sector;
        std::vector<Kind> kinds;  // per read
        int status;
        const char* line;
    } cases[] = {
        {"free space lost", index_of(20, 1), {Kind::missing, Kind::missing}, 0, "missing: track 20 sector 1\n"},
        {"a file's sector contested",
         index_of(5, 3),
         {Kind::other, Kind::good},
         1,
         "still hurt: DATA  TXT: contested: track 05 sector 3\n"},
        {"a file's sector missing",
         index_of(5, 3),
         {Kind::missing, Kind::missing},
         1,
         "still hurt: DATA  TXT: missing: track 05 sector 3 (hurt in A.D88, B.D88)\n"},
        {"a file's sector kept bad",
         index_of(0, 4),
         {Kind::bad, Kind::missing},
         1,
         "still hurt: PROG  BIN: kept bad: track 00 sector 4 (hurt in A.D88, B.D88)\n"},
        {"behind a file's last used sector", index_of(5, 16), {Kind::missing, Kind::bad}, 0, "re-read track 5\n"},
        {"a FAT copy, which every file relies on",
         index_of(37, 15),
         {Kind::bad, Kind::bad},
         1,
         "still hurt: PROG  BIN: kept bad: track 37 sector 15 (hurt in A.D88, B.D88)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Box box;
        box.write("A.D88", d88_read(img, {{c.sector, c.kinds[0]}}));
        box.write("B.D88", d88_read(img, {{c.sector, c.kinds[1]}}));
        const auto r = box.merge({"A.D88", "B.D88", "-o", "M.D88"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(fx::native(c.line)), std::string::npos) << r.out;
        EXPECT_TRUE(box.exists("M.D88"));
    }
}

TEST(Dskmerge, TwoDReadsAloneNeverEndCleanAndBesideD88ReadsAreMarkedBad) {
    const Bytes img = fx::two_files_disk();
    Box box;
    box.write("A.2D", img);
    box.write("B.2D", img);
    auto r = box.merge({"-o", "M.D88", "A.2D", "B.2D"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find(fx::native("sectors: 0 confirmed, 0 single-read, 0 contested, 0 reconstructed, "
                                    "1280 from 2D only, 0 kept bad, 0 missing\n")),
              std::string::npos)
        << r.out;
    // Only 2D reads: the records are written good, with the default title.
    Bytes only2d = fx::d88_of(img);
    EXPECT_EQ(box.read("M.D88"), only2d);

    // Beside a D88 read that has a sector bad, the 2D copy is taken and its
    // record says it was never read well.
    const int s = index_of(5, 2);
    box.write("C.D88", d88_read(img, {{s, Kind::bad}}));
    r = box.merge({"-o", "N.D88", "C.D88", "A.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(fx::native("from 2D only: track 05 sector 2\n")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fx::native("still hurt: DATA  TXT: from 2D only: track 05 sector 2 (hurt in C.D88)\n")),
              std::string::npos)
        << r.out;
    Bytes want = fx::d88_of(img);
    want[d88::record_offset_2d(2, 1, 2) + 8] = 0xB0;
    EXPECT_EQ(box.read("N.D88"), want);

    // Two 2D reads that differ in a sector: the earliest's copy, contested.
    box.write("D.2D", raw_read(img, s, Kind::other));
    r = box.merge({"-o", "O.D88", "D.2D", "A.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(fx::native("contested: track 05 sector 2\n")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fx::native("still hurt: DATA  TXT: contested: track 05 sector 2; from 2D only: ")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(box.read("O.D88")[d88::record_offset_2d(2, 1, 2) + 16],
              static_cast<std::uint8_t>(img[offset_of(s)] ^ 0x11));
}

TEST(Dskmerge, ReadsOfAnotherDiskAreRefusedUnlessForced) {
    const Bytes img = fx::two_files_disk();
    Bytes other = img;
    for (std::size_t i = 0; i < 40 * 4096; ++i) other[i] ^= 0x01;  // half the disk
    Box box;
    box.write("A.D88", fx::d88_of(img));
    box.write("B.D88", fx::d88_of(other));
    auto r = box.merge({"-o", "M.D88", "A.D88", "B.D88"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fx::native("dskmerge: A.D88 and B.D88 differ in 640 of 1280 sectors both read well: not one "
                                "disk (--force merges them all the same)\n"));
    EXPECT_FALSE(box.exists("M.D88"));
    r = box.merge({"-o", "M.D88", "--force", "A.D88", "B.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(fx::native("contested: track 00 sectors 1-16")), std::string::npos) << r.out;

    // 64 of 1280 (5 %) is still one disk; 65 is not.
    Bytes near = img;
    for (int s = 0; s < 65; ++s) near[offset_of(index_of(40 + s / 16, s % 16 + 1))] ^= 0x01;
    box.write("C.D88", fx::d88_of(near));
    EXPECT_EQ(box.merge({"-o", "X.D88", "A.D88", "C.D88"}).status, 2);
    near[offset_of(index_of(44, 1))] ^= 0x01;
    box.write("C.D88", fx::d88_of(near));
    EXPECT_EQ(box.merge({"-o", "Y.D88", "A.D88", "C.D88"}).status, 0);
}

TEST(Dskmerge, MinusNChoosesTheDiskImageOfTheDumpBehindIt) {
    const Bytes img = fx::two_files_disk();
    Bytes other = fx::blank_disk();
    Box box;
    // Disk image 0 is another disk; disk image 1 a read of ours.
    const Bytes read1 = d88_read(img, {{index_of(5, 3), Kind::bad}});
    Bytes two = fx::d88_of(other);
    two.insert(two.end(), read1.begin(), read1.end());
    box.write("TWO.D88", two);
    box.write("A.D88", d88_read(img, {{index_of(0, 1), Kind::bad}}));
    auto r = box.merge({"-o", "M.D88", "A.D88", "TWO.D88"});
    EXPECT_EQ(r.status, 2) << r.out;
    r = box.merge({"-o", "M.D88", "A.D88", "-n", "1", "TWO.D88"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fx::native("TWO.D88 disk 1: 1 sector no other read gave (disk image 1 of 2)\n")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(box.read("M.D88"), fx::d88_of(img));
    // -n binds to the dump behind it only: here A.D88, which has one disk image.
    r = box.merge({"-o", "N.D88", "-n1", "A.D88", "TWO.D88"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("A.D88: the D88 file holds 1 disk image; there is no disk image 1"), std::string::npos)
        << r.err;
}

TEST(Dskmerge, TheOutputIsNewAndWholeOrNotThere) {
    const Bytes img = fx::two_files_disk();
    Box box;
    box.write("A.D88", fx::d88_of(img));
    box.write("B.D88", fx::d88_of(img));
    box.write("M.D88", fx::text_bytes("keep me"));
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-o", "M.D88", "A.D88", "B.D88"}, "dskmerge: M.D88: exists already; dskmerge writes a new file only\n"},
        {{"-o", "A.D88", "A.D88", "B.D88"}, "dskmerge: A.D88: exists already; dskmerge writes a new file only\n"},
        {{"A.D88", "B.D88"}, "dskmerge: -o OUT.D88 is required\n"},
        {{"-o", "N.D88", "A.D88"}, "dskmerge: at least 2 operands expected, 1 given\n"},
        {{"-o", "N.D88", "A.D88", "B.D88", "-n", "0"},
         "dskmerge: -n chooses a disk image of the DUMP after it, and none follows\n"},
        {{"-o", "N.D88", "--title", "ABCDEFGHIJKLMNOPQ", "A.D88", "B.D88"},
         "dskmerge: --title takes at most 16 bytes\n"},
        {{"-o", "N.D88", "A.D88", "NONE.D88"}, "dskmerge: NONE.D88: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto r = box.merge(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), fx::native(c.err));
    }
    EXPECT_EQ(box.read("M.D88"), fx::text_bytes("keep me"));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"A.D88", "B.D88", "M.D88"}));
}

TEST(Dskmerge, TitleAndFlagOfTheFirstD88ReadOrTheTitleGiven) {
    const Bytes img = fx::two_files_disk();
    Box box;
    Bytes a = fx::d88_of(img, "FIRST");
    a[26] = 0x00;
    box.write("A.2D", img);
    box.write("B.D88", a);
    box.write("C.D88", fx::d88_of(img, "SECOND"));
    ASSERT_EQ(box.merge({"-o", "M.D88", "A.2D", "B.D88", "C.D88"}).status, 0);
    Bytes want = a;
    EXPECT_EQ(box.read("M.D88"), want);
    ASSERT_EQ(box.merge({"-o", "N.D88", "--title", "MERGED", "B.D88", "C.D88"}).status, 0);
    want = fx::d88_of(img, "MERGED");
    want[26] = 0x00;
    EXPECT_EQ(box.read("N.D88"), want);
}

TEST(Dskmerge, JsonSaysTheSameForScripts) {
    const Bytes img = fx::two_files_disk();
    Box box;
    box.write("A.D88", d88_read(img, {{index_of(5, 3), Kind::missing}, {index_of(9, 9), Kind::bad}}));
    box.write("B.D88", d88_read(img, {{index_of(5, 3), Kind::missing}}));
    const auto r = box.merge({"--json", "-o", "M.D88", "A.D88", "B.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        fx::native(
            "{\"schema\": 2, \"output\": \"M.D88\", \"reads\": [{\"image\": \"A.D88\", \"form\": \"D88\", "
            "\"disk_image\": 0, \"unique\": 0, "
            "\"several_records\": 0}, {\"image\": \"B.D88\", \"form\": \"D88\", \"disk_image\": 0, \"unique\": 1, "
            "\"several_records\": 0}], \"counts\": {\"confirmed\": 1278, \"single_read\": 1, \"contested\": 0, "
            "\"from_2d\": 0, \"reconstructed\": 0, \"kept_bad\": 0, \"missing\": 1}, \"sectors\": {\"contested\": [], "
            "\"from_2d\": [], \"reconstructed\": [], \"kept_bad\": [], \"missing\": [{\"track\": 5, \"first\": 3, "
            "\"last\": 3}]}, \"bad_tracks\": [5], \"file_system\": true, \"files\": [{\"entry\": 0, \"name\": "
            "\"PROG  BIN\", \"name_hex\": \"50524f47202042494e\", \"hurt_in\": [], \"whole\": true, \"problems\": []}, "
            "{\"entry\": 1, \"name\": \"DATA  TXT\", \"name_hex\": \"444154412020545854\", \"hurt_in\": [0, 1], "
            "\"whole\": false, \"problems\": [\"missing: track 05 sector 3\"]}], \"clean\": false}\n"));
}
