// dskmerge and dskdiff on two disks made from one input (each a 2D image or a
// D88 file with damaged records, as image_from_input makes them): the merge
// of the two, and of three reads with the first twice, is never worse than
// either read, is a D88 file the disk layer understands whole, and its report
// stays bounded; dskdiff's counts add up, and a disk compared with itself is
// the same.
//
// The input: 2 bytes (little-endian) that say how long the first disk's part
// is, then the two parts, each in image_from_input's layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "dskdiff/dskdiff.hpp"
#include "dskmerge/dskmerge.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

#if defined(__clang__)
#define NOT_COVERED __attribute__((no_sanitize("coverage")))
#else
#define NOT_COVERED
#endif

std::size_t split_of(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    return std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0] | data[1] << 8));
}

// Each sector of the merge against the reads: good in one read, good in the
// merge with the bytes of a good copy; present in one, present; in none, missing.
NOT_COVERED void check_never_worse(const std::vector<dskmerge::Read>& reads, const dskmerge::Read& merged) {
    for (int s = 0; s < dskmerge::sector_count; ++s) {
        const disk::SectorCopy& got = merged.copies[static_cast<std::size_t>(s)];
        bool good = false, present = false, equal_to_good = false;
        for (const dskmerge::Read& r : reads) {
            const disk::SectorCopy& c = r.copies[static_cast<std::size_t>(s)];
            present = present || c.state != disk::RecordState::missing;
            if (c.state == disk::RecordState::good && !c.stateless) {
                good = true;
                equal_to_good = equal_to_good || fuzz::sectors_equal(c.data.data(), got.data.data());
            }
        }
        if (good) FUZZ_CHECK(got.state == disk::RecordState::good && equal_to_good);
        FUZZ_CHECK((got.state != disk::RecordState::missing) == present);
        FUZZ_CHECK(got.records <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Image a, b;
    const std::size_t split = split_of(data, size);
    const std::uint8_t* rest = data + std::min<std::size_t>(size, 2);
    const std::size_t rest_size = size < 2 ? 0 : size - 2;
    fuzz::image_from_input(rest, split, a);
    fuzz::image_from_input(rest + split, rest_size - split, b);
    fuzz::QuietConsole quiet;

    fuzz::ReadOnlyStore sa(a.bytes), sb(b.bytes);
    // The disks, the reads, the merge and its D88 file keep their storage
    // from run to run: each is some 1280 sectors.
    static disk::Disk da, db;
    if (!da.open(sa).empty() || !db.open(sb).empty()) return 0;
    static std::vector<dskmerge::Read> two(2), three(3);
    static dskmerge::Merge m;
    static std::vector<std::uint8_t> out;
    static disk::Disk dm;
    static dskmerge::Read merged;
    FUZZ_CHECK(!dskmerge::read_disk(da, "A", two[0]).has_value());
    FUZZ_CHECK(!dskmerge::read_disk(db, "B", two[1]).has_value());

    for (const std::vector<dskmerge::Read>* each : {&two, &three}) {
        if (each == &three) {
            // Three reads, the first twice: the two reads move over, and only
            // the third is a copy.
            std::swap(three[0], two[0]);
            std::swap(three[1], two[1]);
            three[2] = three[0];
        }
        const std::vector<dskmerge::Read>& reads = *each;
        (void)dskmerge::not_one_disk(reads);
        dskmerge::merge(reads, m);
        int total = 0;
        for (const int c : m.counts) total += c;
        FUZZ_CHECK(total == dskmerge::sector_count);
        std::array<std::uint8_t, d88::title_size> title{};
        dskmerge::build_d88(m, title, 0, out);
        FUZZ_CHECK(out.size() <= d88::disk_size_2d);
        {
            disk::MemoryStore store(out);
            FUZZ_CHECK(dm.open(store).empty() || m.count(dskmerge::Class::missing) == dskmerge::sector_count);
            if (m.count(dskmerge::Class::missing) < dskmerge::sector_count) {
                FUZZ_CHECK(!dm.unwritable().has_value());
                FUZZ_CHECK(!dskmerge::read_disk(dm, "M", merged).has_value());
                check_never_worse(reads, merged);
            }
        }
        const dskmerge::Report r = dskmerge::report(m, reads, out);
        FUZZ_CHECK(r.files.size() <= 192);
        FUZZ_CHECK(dskmerge::text(m, r, reads, "M.D88").size() <= 512 * 1024);
        const std::string j = dskmerge::json(m, r, reads, "M.D88");
        FUZZ_CHECK(j.size() <= 512 * 1024 && j.front() == '{' && j.back() == '\n');
    }

    dskdiff::Side sa_side{"A", &da}, sb_side{"B", &db};
    for (const bool files_only : {false, true}) {
        dskdiff::Result r;
        FUZZ_CHECK(!dskdiff::compare(sa_side, sb_side, files_only, r).has_value());
        int total = 0;
        for (const dskdiff::Diff d : {dskdiff::Diff::same, dskdiff::Diff::data, dskdiff::Diff::status,
                                      dskdiff::Diff::only_a, dskdiff::Diff::only_b})
            total += r.count(d);
        FUZZ_CHECK(total == (files_only ? 0 : dskdiff::sector_count));
        FUZZ_CHECK(r.files.size() <= 2 * 192);
        FUZZ_CHECK(dskdiff::text(r, sa_side, sb_side, files_only).size() <= 512 * 1024);
        FUZZ_CHECK(dskdiff::json(r, sa_side, sb_side, files_only).size() <= 512 * 1024);
        // A disk against itself: nothing differs.
        dskdiff::Result self;
        FUZZ_CHECK(!dskdiff::compare(sa_side, sa_side, files_only, self).has_value() && self.same());
    }
    FUZZ_CHECK(quiet.out.empty() && quiet.err.empty());
    return 0;
}

// Changes the fields of one of the two disks the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    if (size < 2 || max_size < 2) return fuzz::mutate_layout(data, size, max_size, seed);
    const std::size_t split = split_of(data, size);
    std::vector<std::uint8_t> first(data + 2, data + 2 + split), second(data + 2 + split, data + size);
    std::vector<std::uint8_t>& part = seed % 2 ? second : first;
    const std::size_t room = max_size - 2 - (seed % 2 ? first.size() : second.size());
    part.resize(std::max(part.size(), room));
    const std::size_t n = fuzz::mutate_layout(part.data(), seed % 2 ? size - 2 - split : split, room, seed / 2);
    part.resize(n);
    data[0] = static_cast<std::uint8_t>(first.size());
    data[1] = static_cast<std::uint8_t>(first.size() >> 8);
    // An empty half has no storage to copy from (memcpy of a null pointer).
    if (!first.empty()) std::memcpy(data + 2, first.data(), first.size());
    if (!second.empty()) std::memcpy(data + 2 + first.size(), second.data(), second.size());
    return 2 + first.size() + second.size();
}
