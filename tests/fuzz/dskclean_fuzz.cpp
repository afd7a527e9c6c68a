// dskclean's two passes on any disk in memory, a 2D image or a D88 file (see
// fuzz::image_from_input):
//   byte 0     below 0x80: a second cleaning of the same disk runs with write
//              number (bits 0-6) failing; from 0x80 on, or when the clean
//              run made no more writes than that, it does not run (it would
//              be the clean run again)
//   the rest   the disk
// No crash; an error leaves the disk as it was; a clean run changes only
// deleted entries, free clusters and the unused sectors of last clusters,
// never the FAT or the length; a second run over its result changes nothing.
// The disk's sectors are compared as a 2D image before and after
// (fuzz::view_of); of a D88 file no byte changes but the data and status of
// the records rewritten. A run whose write fails leaves each byte either as
// it was or as the clean run made it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/tool.hpp"
#include "dskcheck/dskcheck.hpp"
#include "dskclean/dskclean.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

int clean(disk::Store& store) {
    static std::array<std::uint8_t, 2048> buffer;
    // One cleaning at a time: the disk's track walks keep their memory.
    static disk::Disk d;
    FUZZ_CHECK(d.open(store).empty());
    fuzz::QuietConsole quiet;
    return tool::run_frame(host::Stream::out, "dskclean: ", [&] {
        const dskclean::Fat fat = dskclean::clean_directory(buffer, d);
        dskclean::clean_clusters(buffer, d, fat);
        if (!d.flush()) tool::fail("cannot write the image");
        return 0;
    });
}

int clean(fuzz::Bytes& file) {
    disk::MemoryStore store(file);
    return clean(store);
}

bool same(const fuzz::Bytes& a, const fuzz::Bytes& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The checker's word on the bytes as a disk: a clean disk that a tool
// changed must still be clean.
bool checks_clean(fuzz::Bytes& bytes) {
    disk::MemoryStore store(bytes);
    // Kept from call to call: its 80 track walks keep their memory.
    static disk::Disk d;
    return d.open(store).empty() && dskcheck::is_clean(dskcheck::check_disk(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Kept from run to run: large allocations would cost more than the tool's work.
    static fuzz::Image disk;
    static fuzz::Bytes before, image, after, again, flaky;
    fuzz::image_from_input(data + 1, size - 1, disk);
    fuzz::Bytes& file = disk.bytes;
    if (fuzz::taken_for_archive(file)) return 0;
    before = file;
    std::optional<fuzz::D88Map> map;
    if (fuzz::is_d88(file)) map = fuzz::map_d88(file, 0);
    // The view of the disk before, from the map just made.
    if (map)
        fuzz::road_2d(file, *map, image);
    else
        fuzz::view_of(file, image);

    // Its writes are counted: a run whose failing write comes later than
    // the last is this run again.
    fuzz::FlakyStore counted(file, -1);
    const int status = clean(counted);
    FUZZ_CHECK(status == 0 || status == 1);
    if (status != 0) {
        FUZZ_CHECK(file == before);
        return 0;
    }
    FUZZ_CHECK(file.size() == before.size());
    if (map)
        fuzz::check_records_only(before, file, *map);
    else
        FUZZ_CHECK(std::equal(before.begin() + 327680, before.end(), file.begin() + 327680));
    fuzz::view_of(file, after);

    // Sector 13 and the three FAT copies of the directory track never change.
    FUZZ_CHECK(std::equal(image.begin() + 0x25C00, image.begin() + 0x26000, after.begin() + 0x25C00));
    for (std::size_t e = 0; e < 192; ++e) {
        const auto at = static_cast<std::ptrdiff_t>(0x25000 + 16 * e);
        if (image[static_cast<std::size_t>(at)] == 0x00) {
            FUZZ_CHECK(
                std::all_of(after.begin() + at, after.begin() + at + 16, [](std::uint8_t b) { return b == 0xFF; }));
        } else {
            FUZZ_CHECK(std::equal(image.begin() + at, image.begin() + at + 16, after.begin() + at));
        }
    }
    static const std::array<std::uint8_t, 2048> cleared = [] {
        std::array<std::uint8_t, 2048> c;
        c.fill(0xFF);
        return c;
    }();
    for (int n = 0; n < 160; ++n) {
        if (n == 74 || n == 75) continue;  // the directory track, checked above
        const std::uint8_t code = image[0x25D00 + static_cast<std::size_t>(n)];
        const auto from = static_cast<std::ptrdiff_t>(n) * 2048;
        std::ptrdiff_t kept = 2048;  // bytes of the cluster that must stay
        if (code == 0xFF) kept = 0;
        if (code >= 0xC1 && code <= 0xC7) kept = (code - 0xC0) * 256;
        FUZZ_CHECK(std::equal(image.begin() + from, image.begin() + from + kept, after.begin() + from));
        FUZZ_CHECK(std::memcmp(after.data() + from + kept, cleared.data(), static_cast<std::size_t>(2048 - kept)) ==
                       0 ||
                   std::equal(image.begin() + from + kept, image.begin() + from + 2048, after.begin() + from + kept));
    }

    // A cleaning that changed nothing would run on the same bytes again, and
    // leaves the checker's word as it was.
    if (!same(file, before)) {
        again = file;
        FUZZ_CHECK(clean(again) == 0);
        FUZZ_CHECK(again == file);
        // The disk before, asked only now: most runs end before this.
        FUZZ_CHECK(!checks_clean(before) || checks_clean(file));
    }

    // The same cleaning with one write failing: it ends with an error, and
    // every byte is either as it was or as the clean run left it.
    if (data[0] >= 0x80 || data[0] >= counted.writes()) return 0;
    flaky = before;
    fuzz::FlakyStore store(flaky, data[0]);
    const int flaky_status = clean(store);
    FUZZ_CHECK((flaky_status == 1) == store.has_failed());
    FUZZ_CHECK(flaky.size() == before.size());
    for (std::size_t at = 0; at < flaky.size(); at += 256) {
        // Whole sectors first: a byte by byte look only where one is mixed.
        const std::size_t n = std::min<std::size_t>(256, flaky.size() - at);
        if (std::memcmp(flaky.data() + at, before.data() + at, n) == 0 ||
            std::memcmp(flaky.data() + at, file.data() + at, n) == 0)
            continue;
        for (std::size_t i = at; i < at + n; ++i) FUZZ_CHECK(flaky[i] == before[i] || flaky[i] == file[i]);
    }
    return 0;
}

// Changes the failing write or a field of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    return fuzz::mutate_layout(data, size, max_size, seed, 1);
}
