// Every tool that changes a disk (dskput, dskclean, dskrm, dskren, dskcheck
// -r, dskprotect on and off), run as its main would on a file of any bytes:
// the file is unchanged, or it was a 327680-byte 2D image, or it was a D88
// file whose first disk image this target's own walk understands whole (the
// 2D media byte, the disk size inside the file, every record inside it with a
// data-size field that agrees with N, no two records sharing a byte) and
// every changed byte lies in the data or the status of a record of one of
// its sectors (for dskprotect, in the write-protect byte). Beside the
// container, the file system: no store, rename or fill writes a cluster a
// file's chain holds under any FAT copy, a delete changes only the deleted
// entries and the codes of what they alone hold, and every file that read
// whole before and was not named reads the same bytes after
// (tests/support/fs_invariant.hpp). The files start
// from D88 files cut short, of other media, with moved track runs and wrong
// data sizes, as well as the disks image_from_input builds.
//
// Input: byte 0 the writer (modulo 7); byte 1 a mutation of the file (bit 7
// set keeps the write-protect flag as built); bytes 2 to 5 its value; the
// rest the disk, as image_from_input takes it (mutation 6: the file is those
// bytes as they stand).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/names.hpp"
#include "dskcheck/dskcheck.hpp"
#include "dskclean/dskclean.hpp"
#include "dskprotect/dskprotect.hpp"
#include "dskput/dskput.hpp"
#include "dskren/dskren.hpp"
#include "dskrm/dskrm.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/fs_invariant.hpp"

namespace {

using fuzz::Bytes;

constexpr std::size_t disk_size = 327680;
constexpr std::size_t header = 688;
constexpr std::size_t protect_at = 26, media_at = 27, size_at = 28, table_at = 32;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// A D88 header at offset 0: a disk size of a header at least and at most
// 4 MiB (no disk image of a floppy is larger, and random bytes seldom pass
// for one), every table entry 0 or inside it, one entry at least not 0.
constexpr std::uint32_t most_disk_size = 4u * 1024 * 1024;
bool begins_with_header(const Bytes& f) {
    if (f.size() < header) return false;
    const std::uint32_t size = le32(f, size_at);
    if (size < header || size > most_disk_size) return false;
    bool any = false;
    for (std::size_t k = 0; k < 164; ++k) {
        const std::uint32_t e = le32(f, table_at + 4 * k);
        if (e != 0 && (e < header || e >= size)) return false;
        any |= e != 0;
    }
    return any;
}

// The bytes a writer may change in the first disk image of a D88 file: the
// data and status of every record with a 2D sector's ID; nothing when the
// disk image is not understood whole.
std::optional<std::vector<bool>> writable_bytes(const Bytes& f) {
    if (f.size() == disk_size || !begins_with_header(f) || f[media_at] != 0x00) return std::nullopt;
    const std::uint64_t end = le32(f, size_at);
    if (end > f.size()) return std::nullopt;
    std::vector<bool> may(f.size(), false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (int t = 0; t < 80; ++t) {
        std::uint64_t at = le32(f, table_at + 4 * static_cast<std::size_t>(t));
        if (at == 0 || at + 16 > end) continue;
        const int secn = static_cast<std::int8_t>(f[static_cast<std::size_t>(at) + 4]);
        for (int k = 0; k < secn; ++k) {
            if (at + 16 > end) return std::nullopt;
            const auto i = static_cast<std::size_t>(at);
            const std::uint8_t n = f[i + 3];
            const std::uint64_t len = n >= 1 && n <= 6 ? 128u << n : 0;
            if (at + 16 + len > end) return std::nullopt;
            if ((f[i + 14] | f[i + 15] << 8) != static_cast<int>(len)) return std::nullopt;
            spans.emplace_back(at, at + 16 + len);
            const int c = static_cast<std::int8_t>(f[i]), h = static_cast<std::int8_t>(f[i + 1]);
            const int r = static_cast<std::int8_t>(f[i + 2]);
            if (c * 2 + h == t && r >= 1 && r <= 16 && n == 1) {
                may[i + 8] = true;
                std::fill(may.begin() + static_cast<std::ptrdiff_t>(i + 16),
                          may.begin() + static_cast<std::ptrdiff_t>(i + 16 + 256), true);
            }
            at += 16 + len;
        }
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first < spans[k - 1].second) return std::nullopt;
    return may;
}

// The file from the input: the disk image_from_input builds, then one change,
// into f (kept from run to run: a disk's worth of memory each run costs more
// than a writer's run).
void file_from(const std::uint8_t* data, std::size_t size, Bytes& f) {
    const std::uint8_t op = size > 1 ? data[1] : 0;
    const std::uint32_t value = size > 5 ? static_cast<std::uint32_t>(data[2]) | data[3] << 8 | data[4] << 16 |
                                               static_cast<std::uint32_t>(data[5]) << 24
                                         : 0;
    const std::uint8_t* rest = data + std::min<std::size_t>(size, 6);
    const std::size_t rest_size = size - std::min<std::size_t>(size, 6);
    if ((op & 0x7F) % 8 == 6) {
        f.assign(rest, rest + rest_size);
        return;
    }
    static fuzz::Image built;
    fuzz::image_from_input(rest, rest_size, built);
    f.swap(built.bytes);
    const bool d88 = f.size() >= header;
    switch ((op & 0x7F) % 8) {
        case 1:  // cut short
            f.resize(f.size() - std::min<std::size_t>(f.size(), value % 4096 + 1));
            break;
        case 2:  // another kind of disk
            if (d88) f[media_at] = static_cast<std::uint8_t>(value);
            break;
        case 3:  // runs that overlap
            if (d88 && (value & 0x80000000u)) {
                // Track t and all behind it moved k bytes back, into the last
                // record of the track before: its data now holds their headers.
                const std::size_t t = 1 + (value >> 16) % 79, k = (value & 0xFF) + 1;
                const std::uint32_t at = le32(f, table_at + 4 * t);
                if (at < header + k || at > f.size()) break;
                f.erase(f.begin() + static_cast<std::ptrdiff_t>(at - k), f.begin() + static_cast<std::ptrdiff_t>(at));
                for (std::size_t e = 0; e < 164; ++e)
                    if (const std::uint32_t v = le32(f, table_at + 4 * e); v >= at)
                        put_le32(f, table_at + 4 * e, v - k);
                put_le32(f, size_at, le32(f, size_at) - static_cast<std::uint32_t>(k));
            } else if (d88) {
                // A track's run at another's place plus some bytes.
                const std::size_t t = (value >> 16) % 80, other = (value >> 24) % 80;
                put_le32(f, table_at + 4 * t, le32(f, table_at + 4 * other) + (value & 0xFFF));
            }
            break;
        case 4:  // a disk size a little off
            if (d88) put_le32(f, size_at, le32(f, size_at) + static_cast<std::int8_t>(value));
            break;
        case 5:  // bytes behind
            f.insert(f.end(), value % 64 + 1, static_cast<std::uint8_t>(value >> 8));
            break;
        case 7:  // a record's data-size field
            if (d88) {
                const std::size_t at = le32(f, table_at + 4 * ((value >> 16) % 80)) + 272 * ((value >> 24) % 16) + 14;
                if (at + 2 <= f.size()) {
                    f[at] = static_cast<std::uint8_t>(value);
                    f[at + 1] = static_cast<std::uint8_t>(value >> 8);
                }
            }
            break;
        default: break;
    }
    if (!(op & 0x80) && f.size() > protect_at && begins_with_header(f)) f[protect_at] = 0x00;
}

// The name field of the disk's first file entry, as a 2D view of it gives it.
std::string first_name(const Bytes& f) {
    static Bytes view;
    fuzz::view_of(f, view);
    for (int e = 0; e < 192; ++e) {
        const std::size_t at = 0x25000 + 16 * static_cast<std::size_t>(e);
        if (view[at] != 0x00 && view[at] != 0xFF) return names::field(names::Entry(view.data() + at, 16));
    }
    return "NONE";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int writer = size > 0 ? data[0] % 7 : 0;
    static Bytes before, after;
    file_from(data, size, before);
    fuzz::WorkDir& dir = fuzz::WorkDir::get();
    dir.clear();
    dir.write("W", before);
    dir.write("F.TXT", Bytes(300, 0x41));
    switch (writer) {
        case 0: fuzz::run_tool(dskput::run, {"dskput", "W", "F.TXT", "NEW   TXT", "-a"}); break;
        case 1: fuzz::run_tool(dskclean::run, {"dskclean", "W"}); break;
        case 2: fuzz::run_tool(dskrm::run, {"dskrm", "W", "*"}); break;
        case 3: fuzz::run_tool(dskren::run, {"dskren", "W", first_name(before), "RENAMED"}); break;
        case 4: fuzz::run_tool(dskcheck::run, {"dskcheck", "-r", "W"}); break;
        case 5: fuzz::run_tool(dskprotect::run, {"dskprotect", "W", "on"}); break;
        default: fuzz::run_tool(dskprotect::run, {"dskprotect", "W", "off"}); break;
    }
    dir.read("W", after);
    if (after == before) return 0;
    FUZZ_CHECK(after.size() == before.size());
    if (before.size() == disk_size) FUZZ_CHECK(!begins_with_header(before));
    if (before.size() != disk_size) {
        const auto may = writable_bytes(before);
        FUZZ_CHECK(may.has_value());
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i] != after[i]) FUZZ_CHECK((*may)[i] || (writer >= 5 && i == protect_at));
    }
    if (writer >= 5) return 0;
    static Bytes view_before, view_after;
    fuzz::view_of(before, view_before);
    fuzz::view_of(after, view_after);
    std::vector<int> named;
    for (int i = 0; i < 192; ++i)
        if (fsinv::is_file(view_before, i) && (writer == 2 || named.empty())) named.push_back(i);
    if (writer != 2 && writer != 3) named.clear();
    static constexpr fsinv::Change changes[] = {fsinv::Change::store, fsinv::Change::fill, fsinv::Change::remove,
                                                fsinv::Change::rename, fsinv::Change::repair};
    FUZZ_CHECK(!fsinv::invariant(view_before, view_after, changes[writer], named));
    FUZZ_CHECK(!fsinv::files_kept(before, after, named));
    return 0;
}

// Changes the writer, the change, or a field of the disk or of the file read
// as a D88 file.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    if (size > 6 && (data[1] & 0x7F) % 8 == 6) return fuzz::mutate_file(data, size, max_size, seed, 6);
    return fuzz::mutate_layout(data, size, max_size, seed, 6);
}
