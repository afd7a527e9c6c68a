// dskrm on any disk and any name, in memory: no crash; an error leaves every
// byte as it was; a delete changes only byte 0 of the entries the name
// matches (to 0x00) and, in the three FAT copies, the codes of clusters on
// those entries' chains (to 0xFF), never those of clusters 74 and 75 nor of
// a cluster that the chain of a file that stays reaches. In a D88 file
// (records missing, moved, damaged or reporting CRC errors) only the data
// and status of the records it rewrites change, and its sectors as a 2D
// disk's would.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"
#include "dskcheck/dskcheck.hpp"
#include "dskrm/dskrm.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using fuzz::Bytes;

constexpr std::size_t dir_at = 0x25000;
constexpr std::size_t fat_at = 0x25D00;
constexpr std::size_t disk_size = 327680;

bool is_file(const Bytes& img, int e) {
    const std::uint8_t b = img[dir_at + 16 * static_cast<std::size_t>(e)];
    return b != 0x00 && b != 0xFF;
}

names::Entry entry(const Bytes& img, int e) {
    return names::Entry(img.data() + dir_at + 16 * static_cast<std::size_t>(e), 16);
}

// The clusters a chain holds, walked in the first FAT copy: from the start
// cluster while each code is a valid link, stopping before a cluster past the
// disk, one of the directory track, or one seen already.
// A file's chain as the FAT gives it. through_dir_track: it goes on through
// clusters 74 and 75 (the directory track), as the delete walks the chains of
// the files that stay, so that it never frees a cluster one of them reaches.
std::vector<int> chain_of(const Bytes& img, int start, bool through_dir_track = false) {
    std::vector<int> clusters;
    std::array<bool, 160> seen{};
    for (int n = start; n < 160 && (through_dir_track || (n != 74 && n != 75)) && !seen[static_cast<std::size_t>(n)];) {
        const std::uint8_t code = img[fat_at + static_cast<std::size_t>(n)];
        const bool last = code >= 0xC1 && code <= 0xC8;
        if (code >= 160 && !last) break;
        seen[static_cast<std::size_t>(n)] = true;
        clusters.push_back(n);
        if (last) break;
        n = code;
    }
    return clusters;
}

// The name to delete, from the input's last byte: an entry's host name, its
// name field, a prefix of it with '*', or the input's bytes before it.
std::string name_from(const std::uint8_t* data, std::size_t size, const Bytes& img) {
    if (size == 0 || img.size() < disk_size) return "*";
    const std::uint8_t t = data[size - 1];
    const int e = (t >> 2) * 3 % 192;
    switch (t & 3) {
        case 0: return names::host_name(entry(img, e));
        case 1: return names::field(entry(img, e));
        case 2: return names::field(entry(img, e)).substr(0, 2) + "*";
        default: {
            const std::size_t n = std::min<std::size_t>(size - 1, 9);
            return std::string(data + size - 1 - n, data + size - 1);
        }
    }
}

// True when no two records that the map takes overlap; else a write to one
// may change another's data, and the sectors of the disk are not apart.
bool records_apart(const fuzz::D88Map& map) {
    std::vector<std::uint64_t> starts;
    for (const auto& place : map.sectors)
        if (place) starts.push_back(place->data);
    std::sort(starts.begin(), starts.end());
    for (std::size_t k = 1; k < starts.size(); ++k)
        if (starts[k] - starts[k - 1] < 16 + 256) return false;
    return true;
}

// The D88 disk's sectors as the converter reads them (missing ones 0xFF),
// into a buffer that keeps its memory from run to run.
void road_into(const Bytes& file, const fuzz::D88Map& map, Bytes& out) {
    out.assign(disk_size, 0xFF);
    for (std::size_t k = 0; k < map.sectors.size(); ++k)
        if (map.sectors[k])
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(map.sectors[k]->data), 256,
                        out.begin() + static_cast<std::ptrdiff_t>(k * 256));
}

// The checker's word on the bytes as a disk: a clean disk that a tool
// changed must still be clean.
bool checks_clean(fuzz::Bytes& bytes) {
    disk::MemoryStore store(bytes);
    // Kept from call to call: its 80 track walks keep their memory.
    static disk::Disk d;
    return d.open(store).empty() && dskcheck::is_clean(dskcheck::check_disk(d));
}

// Runs the delete over bytes in memory; false when it ended in an error.
bool remove(Bytes& bytes, const std::string& name) {
    disk::MemoryStore store(bytes);
    static disk::Disk d;  // its track walks keep their memory from run to run
    if (!d.open(store).empty()) return false;
    fuzz::QuietConsole quiet;
    try {
        dskrm::remove_files(d, "IMAGE", std::vector<std::string>{name});
    } catch (const tool::ToolError&) {
        return false;
    }
    return true;
}

// The delete from a whole 2D disk (before) that gave after, judged byte by byte.
void check_delete(const Bytes& before, const Bytes& after, const std::string& name) {
    FUZZ_CHECK(after.size() == before.size() && before.size() >= disk_size);
    std::array<bool, 192> matched{};
    std::array<bool, 160> on_doomed_chain{}, on_kept_chain{};
    // The entries the name finds: a pattern any form of theirs matches, or
    // the first of a name's forms that finds any file.
    std::vector<int> files;
    for (int e = 0; e < 192; ++e)
        if (is_file(before, e)) files.push_back(e);
    for (const int e : names::lookup(std::span(before).subspan(dir_at, 3072), files, name, true))
        matched[static_cast<std::size_t>(e)] = true;
    for (int e = 0; e < 192; ++e) {
        if (!is_file(before, e)) continue;
        const auto raw = entry(before, e);
        const bool hit = matched[static_cast<std::size_t>(e)];
        for (const int n : chain_of(before, raw[10], !hit))
            (hit ? on_doomed_chain : on_kept_chain)[static_cast<std::size_t>(n)] = true;
    }
    FUZZ_CHECK(std::find(matched.begin(), matched.end(), true) != matched.end());

    // Outside the directory and the FAT copies nothing changes.
    FUZZ_CHECK(std::equal(before.begin(), before.begin() + dir_at, after.begin()));
    FUZZ_CHECK(std::equal(before.begin() + dir_at + 3072, before.begin() + fat_at, after.begin() + dir_at + 3072));
    FUZZ_CHECK(std::equal(before.begin() + fat_at + 768, before.end(), after.begin() + fat_at + 768));
    for (std::size_t i = dir_at; i < fat_at + 768; ++i) {
        if (after[i] == before[i]) continue;
        if (i < dir_at + 3072 && (i - dir_at) % 16 == 0) {
            FUZZ_CHECK(matched[(i - dir_at) / 16] && after[i] == 0x00);
        } else {
            FUZZ_CHECK(i >= fat_at);
            const std::size_t n = (i - fat_at) % 256;
            FUZZ_CHECK(n < 160 && n != 74 && n != 75);
            FUZZ_CHECK(after[i] == 0xFF && on_doomed_chain[n] && !on_kept_chain[n]);
        }
    }
    for (int e = 0; e < 192; ++e) {
        if (!matched[static_cast<std::size_t>(e)]) continue;
        FUZZ_CHECK(after[dir_at + 16 * static_cast<std::size_t>(e)] == 0x00);
        // Every cluster of its chain that no file that stays reaches is free now.
        for (const int n : chain_of(before, before[dir_at + 16 * static_cast<std::size_t>(e) + 10])) {
            const auto k = static_cast<std::size_t>(n);
            if (!on_kept_chain[k]) FUZZ_CHECK(after[fat_at + k] == 0xFF);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The buffers stay from run to run: a fresh 320 KB each time costs more
    // than the delete itself.
    static fuzz::Image input;
    static Bytes after, road, road_after;
    fuzz::image_from_input(data, size, input);
    const Bytes& before = input.bytes;
    std::optional<fuzz::D88Map> map;
    if (fuzz::is_d88(before)) {
        map = fuzz::map_d88(before, fuzz::d88_starts(before)[0]);
        road_into(before, *map, road);
    }
    const std::string name = name_from(data, size, map ? road : before);

    after.assign(before.begin(), before.end());
    const bool done = remove(after, name);
    FUZZ_CHECK(after.size() == before.size());
    if (!done) {
        FUZZ_CHECK(after == before);
        return 0;
    }
    // The disk before, asked only now: most deletes end in an error.
    FUZZ_CHECK(!checks_clean(input.bytes) || checks_clean(after));
    if (!map) {
        check_delete(before, after, name);
        return 0;
    }
    FUZZ_CHECK(before[static_cast<std::size_t>(map->start) + 26] == 0x00);  // a protected disk is refused
    fuzz::check_records_only(before, after, *map);
    if (records_apart(*map)) {
        road_into(after, *map, road_after);
        check_delete(road, road_after, name);
    }
    return 0;
}

// Changes the name to delete, or a field of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    // The last byte chooses the name.
    fuzz::Random rng(seed);
    if (size > 0 && rng.one_in(8)) {
        data[size - 1] = rng.byte();
        return size;
    }
    return fuzz::mutate_layout(data, size, max_size, rng.next());
}
