// store_file on any disk in memory, a 2D image or a D88 file (see
// fuzz::image_from_input), with a host file of any length and kind:
//   byte 0     kind: 0 ASCII, 1 BASIC, 2 machine language (modulo 3)
//   bytes 1-2  start address, little-endian
//   bytes 3-5  host file length, little-endian, modulo 330000
//   byte 6     below 0x80: write number (bits 0-5) fails, counting every
//              write, or with bit 6 only those into the directory track;
//              from 0x80 on no write fails
//   the rest   the disk
// The disk's sectors are compared as a 2D image before and after
// (fuzz::view_of). An error leaves the disk as it was, or, after a failed
// write, differs only in clusters that were free. A stored file takes the
// first free entry and only free clusters, the three FAT copies come out
// equal with bytes 160 to 255 zero, nothing else of the disk changes, and its
// chain gives back the header and the host file's bytes. Of a D88 file no
// byte changes but the data and status of the records rewritten.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/tool.hpp"
#include "dskget/dskget.hpp"
#include "dskcheck/dskcheck.hpp"
#include "dskput/dskput.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t dir_offset = 0x25000, fat = 0x25D00, dir_track_end = 0x26000;

class MemorySink final : public dskget::Sink {
public:
    explicit MemorySink(fuzz::Bytes& bytes) : bytes_(bytes) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    fuzz::Bytes& bytes_;
};

// Where the directory track's sectors lie in the file.
std::pair<std::uint64_t, std::uint64_t> dir_track_bytes(const std::optional<fuzz::D88Map>& map) {
    if (!map) return {dir_offset, dir_track_end};
    std::uint64_t from = UINT64_MAX, to = 0;
    for (int r = 0; r < 16; ++r)
        if (const auto& s = map->sectors[static_cast<std::size_t>(37 * 16 + r)]) {
            from = std::min(from, s->data - 16);
            to = std::max(to, s->data + 256);
        }
    return {from, to};
}

}  // namespace

namespace {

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
    if (size < 7) return 0;
    const int kind = data[0] % 3;
    const std::uint16_t start = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    const std::size_t length = (data[3] | data[4] << 8 | data[5] << 16) % 330000;
    // Kept from run to run: large allocations would cost more than the tool's work.
    static fuzz::Image disk;
    static fuzz::Bytes before, image, after, host, stored, back;
    fuzz::image_from_input(data + 7, size - 7, disk);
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

    // The host file's bytes, made once: the start of one pattern.
    static const fuzz::Bytes pattern = [] {
        fuzz::Bytes p(330000);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8) + 1);
        return p;
    }();
    host.assign(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(length));

    long fail_at = -1;
    std::pair<std::uint64_t, std::uint64_t> zone{0, UINT64_MAX};
    if (data[6] < 0x80) {
        fail_at = data[6] & 0x3F;
        if (data[6] & 0x40) zone = dir_track_bytes(map);
    }
    int status;
    bool failed;
    {
        fuzz::FlakyStore store(file, fail_at, zone.first, zone.second);
        disk::MemoryStore source(host);
        static disk::Disk d;  // its track walks keep their memory from run to run
        FUZZ_CHECK(d.open(store).empty());
        const filekind::FileKind kinds[] = {filekind::FileKind::ascii, filekind::FileKind::basic,
                                            filekind::FileKind::machine};
        fuzz::QuietConsole quiet;
        status = tool::run_frame(host::Stream::out, "dskput: ", [&] {
            dskput::store_file(source, d, "FUZZ", kinds[kind], start);
            return 0;
        });
        failed = store.has_failed();
    }
    // The host file is only read: still the start of the pattern.
    FUZZ_CHECK(host.size() == length && std::equal(host.begin(), host.end(), pattern.begin()));
    FUZZ_CHECK(file.size() == before.size());
    if (map)
        fuzz::check_records_only(before, file, *map, failed);
    else
        FUZZ_CHECK(std::equal(before.begin() + std::min<std::size_t>(before.size(), 327680), before.end(),
                              file.begin() + std::min<std::size_t>(before.size(), 327680)));
    fuzz::view_of(file, after);

    if (status != 0) {
        FUZZ_CHECK(status == 1);
        if (!failed) {
            FUZZ_CHECK(file == before);
            return 0;
        }
        // A failed write: the directory track is as it was, and so is every
        // cluster that was not free.
        FUZZ_CHECK(std::equal(image.begin() + dir_offset, image.begin() + dir_track_end, after.begin() + dir_offset));
        for (int n = 0; n < 160; ++n) {
            if (image[fat + static_cast<std::size_t>(n)] == 0xFF && n != 74 && n != 75) continue;
            const auto from = static_cast<std::ptrdiff_t>(n) * 2048;
            FUZZ_CHECK(std::equal(image.begin() + from, image.begin() + from + 2048, after.begin() + from));
        }
        return 0;
    }
    FUZZ_CHECK(!failed);

    FUZZ_CHECK(std::equal(after.begin() + fat, after.begin() + fat + 256, after.begin() + fat + 256));
    FUZZ_CHECK(std::equal(after.begin() + fat, after.begin() + fat + 256, after.begin() + fat + 512));
    FUZZ_CHECK(
        std::all_of(after.begin() + fat + 160, after.begin() + fat + 256, [](std::uint8_t b) { return b == 0; }));

    // The entry: the first free one, all others as they were.
    int index = 0;
    while (index < 192 && image[dir_offset + 16 * static_cast<std::size_t>(index)] != 0xFF) ++index;
    FUZZ_CHECK(index < 192);
    for (int e = 0; e < 192; ++e) {
        const std::size_t at = dir_offset + 16 * static_cast<std::size_t>(e);
        if (e != index) FUZZ_CHECK(std::equal(image.begin() + at, image.begin() + at + 16, after.begin() + at));
    }
    const std::size_t entry = dir_offset + 16 * static_cast<std::size_t>(index);
    FUZZ_CHECK(std::string(after.begin() + entry, after.begin() + entry + 9) == "FUZZ     ");
    FUZZ_CHECK(after[entry + 9] == (kind == 0 ? 0x00 : kind == 1 ? 0x80 : 0x01));
    FUZZ_CHECK(std::equal(image.begin() + entry + 11, image.begin() + entry + 16, after.begin() + entry + 11));

    // Only clusters that were free took data, never the directory track.
    std::set<int> claimed;
    for (int n = 0; n < 160; ++n) {
        if (after[fat + n] != image[fat + n]) {
            FUZZ_CHECK(image[fat + n] == 0xFF);
            FUZZ_CHECK(n != 74 && n != 75);
            claimed.insert(n);
        }
    }
    for (int n = 0; n < 160; ++n) {
        if (claimed.count(n) || n == 74 || n == 75) continue;
        const auto from = static_cast<std::ptrdiff_t>(n) * 2048;
        FUZZ_CHECK(std::equal(image.begin() + from, image.begin() + from + 2048, after.begin() + from));
    }
    FUZZ_CHECK(std::equal(image.begin() + 0x25C00, image.begin() + 0x25D00, after.begin() + 0x25C00));

    // The chain gives back what was stored, in whole sectors.
    stored.clear();
    if (kind == 2) {
        const unsigned end = (start + length) & 0xFFFF;
        stored = {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
                  static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    }
    stored.insert(stored.end(), host.begin(), host.end());
    FUZZ_CHECK(claimed.size() == (stored.size() + 2047) / 2048);
    back.clear();
    {
        disk::MemoryStore store(file);
        static disk::Disk d;  // its track walks keep their memory from run to run
        FUZZ_CHECK(d.open(store).empty());
        MemorySink sink(back);
        fuzz::QuietConsole quiet;
        const auto copied = dskget::extract_file(d, std::span<const std::uint8_t>(after).subspan(fat, 256), sink, "OUT",
                                                 after[entry + 10]);
        FUZZ_CHECK(copied == dskget::Copied::whole);
    }
    FUZZ_CHECK(back.size() == (stored.size() + 255) / 256 * 256);
    FUZZ_CHECK(std::equal(stored.begin(), stored.end(), back.begin()));
    // The disk before, asked only now: most runs end before this.
    FUZZ_CHECK(!checks_clean(before) || checks_clean(file));
    return 0;
}

// Changes the host file, the failing write or a field of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    return fuzz::mutate_layout(data, size, max_size, seed, 7);
}
