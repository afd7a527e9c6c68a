// dskcheck on any disk, in memory: a 2D image, the D88 of one with damaged
// record headers, or any bytes taken as they are. The check stays bounded and
// never writes; a repair changes only the FAT bytes it names, and a second
// check finds none of the problems it repaired.
//
// Byte 0 of the input: bit 0 cuts the 2D image (see disk_from_input), bit 1
// repairs, bit 2 wraps the 2D image into a D88 whose record headers the last
// input bytes damage, bit 3 takes the input bytes themselves as the file. The
// last bytes also change the second and third FAT copies of a 2D image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/fs_change.hpp"
#include "dskcheck/dskcheck.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using fuzz::Bytes;
using namespace layout2d;

constexpr std::size_t pokes = 6;

// The D88 of a 2D image as the converter writes it, with secn 16 and N 1,
// into out (kept from run to run, so no run allocates a disk's worth anew).
void d88_of(const Bytes& img, Bytes& out) {
    const auto head = d88::D88Header::for_2d().bytes();
    out.assign(head.begin(), head.end());
    out.resize(d88::disk_size_2d, 0xE5);
    std::size_t at = d88::header_size;
    for (int t = 0; t < tracks; ++t)
        for (int r = 1; r <= sectors_per_track; ++r) {
            d88::D88SectorHeader s;
            s.c = static_cast<std::uint8_t>(t / heads);
            s.h = static_cast<std::uint8_t>(t % heads);
            s.r = static_cast<std::uint8_t>(r);
            s.n = d88::size_code_2d;
            s.secn = sectors_per_track;
            s.data_size = sector_size;
            s.encode(std::span<std::uint8_t, d88::sector_header_size>(out.data() + at, d88::sector_header_size));
            at += d88::sector_header_size;
            const std::size_t from = sector_offset(t / heads, t % heads, r);
            if (from < img.size())
                std::memcpy(out.data() + at, img.data() + from, std::min<std::size_t>(sector_size, img.size() - from));
            at += sector_size;
        }
}

// The file offset of byte b of the FAT copy held in sector r of the directory track.
std::uint64_t fat_byte_offset(disk::Disk& d, int r, int b) {
    const disk::Place p = fs::dir_sector(r);
    if (!d.is_d88()) return sector_offset(p.c, p.h, p.r) + static_cast<std::uint64_t>(b);
    const disk::TrackScan& scan = d.scan_track(dir_track);
    const int i = scan.taken[static_cast<std::size_t>(r - 1)];
    FUZZ_CHECK(i >= 0);  // a repair writes only sectors it read
    return scan.records[static_cast<std::size_t>(i)].offset + d88::sector_header_size + static_cast<std::uint64_t>(b);
}

// Bytes in memory whose every write is checked as it comes: a byte may
// change only where `allowed` says, and then to what it says (any value, or
// 0x00 alone for a D88 record's status). Bytes written over with the value
// they hold already do not count as changed.
class Watched final : public disk::Store {
public:
    enum class May : std::uint8_t { any, zero };
    explicit Watched(Bytes& bytes) : bytes_(bytes), memory_(bytes) {}
    std::map<std::uint64_t, May> allowed;
    std::optional<std::uint64_t> length() override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override { return memory_.read_at(at, into); }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override {
        FUZZ_CHECK(at + from.size() <= bytes_.size());  // a repair never grows the image
        for (std::size_t k = 0; k < from.size(); ++k) {
            if (bytes_[at + k] == from[k]) continue;
            const auto it = allowed.find(at + k);
            FUZZ_CHECK(it != allowed.end());
            FUZZ_CHECK(it->second == May::any || from[k] == d88::status_normal);
        }
        ++writes;
        return memory_.write_at(at, from);
    }
    int writes = 0;
    bool flush() override { return true; }
    bool failed() const override { return false; }

private:
    Bytes& bytes_;
    disk::MemoryStore memory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t tail = std::min(size, pokes * 3);
    const std::uint8_t* poke = data + size - tail;

    // Kept from run to run: a fresh disk's worth of memory each run costs
    // more under the sanitizers than the check itself.
    static Bytes image, plain;
    if (mode & 8) {
        image.assign(data + 1, data + size);
    } else if (mode & 4) {
        fuzz::disk_from_input(data, size, plain);
        d88_of(plain, image);
        for (std::size_t k = 0; k + 3 <= tail; k += 3) {
            const std::size_t record = (poke[k] | poke[k + 1] << 8) % (tracks * sectors_per_track);
            const std::size_t field = poke[k + 1] >> 4;
            image[d88::header_size + record * d88::record_size_2d + field] = poke[k + 2];
        }
    } else {
        fuzz::disk_from_input(data, size, image);
        if (image.size() >= fat_offset + fat_copies * fat_size) {
            for (std::size_t k = 0; k + 3 <= tail; k += 3) {
                const std::size_t copy = 1 + poke[k + 1] % 2;
                image[fat_offset + copy * fat_size + poke[k]] = poke[k + 2];
            }
        }
    }

    if (image.empty()) return 0;
    // Without -r nothing may be written: nothing is allowed yet.
    Watched store(image);
    disk::Disk d;
    if (!d.open(store).empty()) return 0;
    const dskcheck::Report r = dskcheck::check_disk(d);
    FUZZ_CHECK(store.writes == 0);
    if (!r.checked) return 0;
    // At most a few lines per sector record and per cluster and entry.
    FUZZ_CHECK(r.findings.size() <= 4u * tracks * 128u + 4u * cluster_count + 3u * dir_entries + 16u);
    FUZZ_CHECK(r.files <= dir_entries && r.files_hurt() <= r.files);
    for (std::size_t k = 0; k < std::min<std::size_t>(r.findings.size(), 8); ++k)
        FUZZ_CHECK(!dskcheck::line(r, r.findings[k]).empty());
    if (dskcheck::is_clean(r) || !(mode & 2)) return 0;

    // The repair may change the FAT bytes its changes name and nothing else;
    // a D88 record that is rewritten says it now holds good data, so its
    // status byte may become 0x00.
    const dskcheck::Plan plan = dskcheck::plan_repairs(d, r);
    for (const auto& c : plan.changes)
        for (const int b : c.fat_bytes)
            store.allowed[fat_byte_offset(d, 14 + b / static_cast<int>(fat_size), b % static_cast<int>(fat_size))] =
                Watched::May::any;
    const bool writes = std::any_of(plan.rewrite.begin(), plan.rewrite.end(), [](bool b) { return b; });
    if (d.is_d88() && writes)
        for (int copy = 0; copy < fat_copies; ++copy)
            store.allowed[fat_byte_offset(d, 14 + copy, 0) - d88::sector_header_size + d88::status_offset] =
                Watched::May::zero;
    // A disk no writer changes (a 2D image cut short, a D88 disk image not
    // understood whole) and tables that cannot be believed (a table sector
    // marked or missing in the dump) are refused whole by dskcheck -r before
    // any repair is tried.
    if (d.unwritable() || fs::doubt(d, fs::Relies::tables, false, false)) return 0;
    FUZZ_CHECK(fs::repair_tables(d, plan.fat, plan.rewrite, false) && d.flush());

    disk::MemoryStore again_store(image);
    disk::Disk again;
    FUZZ_CHECK(again.open(again_store).empty());
    const dskcheck::Report second = dskcheck::check_disk(again);
    for (const auto& c : plan.changes)
        for (const auto& f : second.findings) {
            const bool same =
                f.kind == c.kind && (c.kind == dskcheck::Kind::fat_copies_differ ||
                                     c.kind == dskcheck::Kind::fat_tail_not_zero || f.cluster == c.cluster);
            FUZZ_CHECK(!same);
        }
    return 0;
}

// Changes the mode, a poke, or a field of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    // The last bytes poke the FAT copies or the D88 record headers.
    fuzz::Random rng(seed);
    if (size > pokes * 3 && rng.one_in(8)) {
        data[size - 1 - rng.below(pokes * 3)] = rng.byte();
        return size;
    }
    return fuzz::mutate_layout(data, size, max_size, rng.next());
}
