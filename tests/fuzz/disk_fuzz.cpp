// The disk layer over any file in memory, against a reading of the D88 format
// of its own (fuzz::map_d88):
//   byte 0      below 0x80: the disk opens as a tool opens it; from 0x80 on,
//               disk image byte 0 - 0x80 is chosen
//   byte 1      bits 0-6: how many sector writes follow (modulo 9); bit 7:
//               the rest is a disk in fuzz::image_from_input's layout (a
//               whole 2D image or D88 file from a few KB), else the file
//   bytes 2-33  8 writes of 4 bytes: track (modulo 80), R (1 + modulo 16),
//               bytes written (0: a whole sector), a seed for the data, which
//               comes from the file's own bytes
//   the rest    the file
// The form and the disk images are the ones the format gives; every track's
// walk takes the records the format says and stays inside the disk image;
// every sector reads back as the file holds it (a D88 record's status gives
// its state, a missing one reads 0xFF); a write changes the data of the
// sector's record and its status and no other byte of the file; every read
// and write stays inside the disk image, and their count is bounded.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "common/disk.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t control_size = 34;
constexpr int max_writes = 8;
constexpr std::uint64_t image_size = 327680;
// A walk reads at most 127 record headers a track; then sectors and clusters.
constexpr long max_reads = 80 * 128 + 4 * 1280;

// The bytes in memory, watched: after the disk is open every read and write
// must lie in [from, to), and the reads are counted.
class Watched final : public disk::Store {
public:
    explicit Watched(fuzz::Bytes& bytes) : mem_(bytes) {}
    void watch(std::uint64_t from, std::uint64_t to) {
        from_ = from;
        to_ = to;
        watching_ = true;
    }
    long reads() const { return reads_; }
    std::optional<std::uint64_t> length() override { return mem_.length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        if (watching_) {
            FUZZ_CHECK(at >= from_ && at + into.size() <= to_);
            ++reads_;
        }
        return mem_.read_at(at, into);
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override {
        if (watching_) FUZZ_CHECK(at >= from_ && at + from.size() <= to_);
        return mem_.write_at(at, from);
    }
    bool flush() override { return true; }
    bool failed() const override { return false; }

private:
    disk::MemoryStore mem_;
    std::uint64_t from_ = 0, to_ = 0;
    bool watching_ = false;
    long reads_ = 0;
};

int sector_index(int t, int r) { return t * 16 + r - 1; }

// Whether the disk layer opens the file's disk image `choice` (without one,
// as a tool opens it): a file with no D88 disk image is a 2D image, opened
// only without a choice; a D88 file's image must be there and of this
// machine's media.
bool should_open(const fuzz::Bytes& file, std::optional<int> choice) {
    // A file the classification takes for an archive (a short file with an
    // archiver's signature) is no disk: its members are opened elsewhere.
    fuzz::ReadOnlyStore bytes(file);
    disk::FileForm form;
    if (disk::classify(bytes, form).empty() && form.shape == disk::Shape::archive) return false;
    const std::vector<std::uint64_t> starts = fuzz::d88_starts(file);
    const std::size_t index = choice ? static_cast<std::size_t>(*choice) : 0;
    return starts.empty() ? !choice : index < starts.size() && !fuzz::other_media(file, starts[index]);
}

// What check_reads read: the sectors as a 2D image, and their states.
fuzz::Bytes view(image_size);
std::array<disk::Sector, 1280> states;
const fuzz::Bytes blank(256, 0xFF);

// Every sector of an open disk against the file's bytes: what a read gives,
// its state, and whether the disk says it is there.
void check_reads(disk::Disk& d, const fuzz::Bytes& file, const std::optional<fuzz::D88Map>& map) {
    for (int t = 0; t < 80; ++t)
        for (int r = 1; r <= 16; ++r) {
            const disk::Place p{t / 2, t % 2, r};
            const std::span<std::uint8_t, 256> got(view.data() + static_cast<std::size_t>(sector_index(t, r)) * 256,
                                                   256);
            const disk::Sector s = d.read_sector(p, got);
            states[static_cast<std::size_t>(sector_index(t, r))] = s;
            // What the sector holds in the file, or nothing: then it reads 0xFF.
            const std::uint8_t* want = nullptr;
            disk::Sector want_state = disk::Sector::missing;
            if (map) {
                if (const auto& place = map->sectors[static_cast<std::size_t>(sector_index(t, r))]) {
                    FUZZ_CHECK(place->data + 256 <= file.size());
                    want = file.data() + place->data;
                    // Any status but 0x00 is an error the dump kept.
                    want_state = place->status != 0x00 ? disk::Sector::crc_error : disk::Sector::ok;
                }
            } else {
                const auto at = static_cast<std::size_t>(sector_index(t, r)) * 256;
                want_state = disk::Sector::past_end;
                if (at + 256 <= d.length()) {
                    want = file.data() + at;
                    want_state = disk::Sector::ok;
                }
            }
            FUZZ_CHECK(s == want_state);
            FUZZ_CHECK(fuzz::sectors_equal(got.data(), want ? want : blank.data()));
            FUZZ_CHECK(d.has_sector(p) == (s == disk::Sector::ok || s == disk::Sector::crc_error));
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < control_size) return 0;
    const std::uint8_t* control = data;
    // Kept from run to run: large allocations would cost more than the layer's work.
    static fuzz::Bytes file, original, model;
    static fuzz::Image built;
    if (control[1] & 0x80) {
        fuzz::image_from_input(data + control_size, size - control_size, built);
        file.swap(built.bytes);
    } else {
        file.assign(data + control_size, data + size);
    }
    original = file;
    const std::vector<std::uint64_t> starts = fuzz::d88_starts(file);

    Watched store(file);
    disk::FileForm form;
    FUZZ_CHECK(disk::classify(store, form).empty());
    FUZZ_CHECK((form.form() == disk::Form::d88) == fuzz::is_d88(file));
    const std::vector<disk::ImageInfo>& images = form.images;
    FUZZ_CHECK(images.size() == starts.size());
    for (std::size_t k = 0; k < images.size(); ++k) FUZZ_CHECK(images[k].start == starts[k]);

    std::optional<int> choice;
    if (control[0] >= 0x80) choice = control[0] - 0x80;
    // Kept from run to run, as the buffers are: their 80 track walks keep their memory.
    static disk::Disk d;
    const std::string why = d.open(store, choice);
    const bool opens = should_open(file, choice);
    FUZZ_CHECK(why.empty() == opens);
    FUZZ_CHECK(file == original);
    if (!opens) return 0;

    std::optional<fuzz::D88Map> map;
    if (d.is_d88()) {
        const int index = choice.value_or(0);
        FUZZ_CHECK(d.image_index() == index);
        FUZZ_CHECK(d.image().start == starts[static_cast<std::size_t>(index)]);
        FUZZ_CHECK(d.length() == image_size);
        map = fuzz::map_d88(file, d.image().start);
        store.watch(map->start, map->end);
    } else {
        FUZZ_CHECK(d.length() == file.size());
        // Sectors lie in the first 327680 bytes; a write may lengthen the file up to there.
        store.watch(0, std::max<std::uint64_t>(file.size(), image_size));
    }

    // Every track's walk: the taken records are those the format gives, and
    // none leaves the disk image.
    for (int t = 0; t < 80; ++t) {
        const disk::TrackScan& scan = d.scan_track(t);
        FUZZ_CHECK(scan.records.size() <= 127);
        // A record cut short may be one whose header would begin past the
        // end, behind a record that claims more data than is left.
        for (const disk::Record& rec : scan.records) {
            FUZZ_CHECK(map && rec.offset >= map->start + 688);
            if (rec.verdict != disk::Verdict::cut) FUZZ_CHECK(rec.offset + 16 <= map->end);
        }
        for (int r = 1; r <= 16; ++r) {
            const int taken = scan.taken[static_cast<std::size_t>(r - 1)];
            const auto& place = map ? map->sectors[static_cast<std::size_t>(sector_index(t, r))] : std::nullopt;
            FUZZ_CHECK((taken >= 0) == place.has_value());
            if (taken < 0) continue;
            const disk::Record& rec = scan.records[static_cast<std::size_t>(taken)];
            FUZZ_CHECK(rec.verdict == disk::Verdict::taken);
            FUZZ_CHECK(rec.offset + 16 == place->data);
            FUZZ_CHECK(rec.header.r == r && rec.header.n == 1);
        }
    }
    check_reads(d, file, map);

    // Clusters are their eight sectors, as the reads above found them.
    std::array<std::uint8_t, 2048> cluster;
    std::array<std::uint8_t, 256> sector;
    for (int n = 0; n < 160; ++n) {
        const disk::ClusterIo io = d.read_cluster(n, cluster);
        FUZZ_CHECK(io.count == 8);
        bool all_there = true;
        for (int k = 0; k < 8; ++k) {
            const disk::Place p = disk::cluster_sector(n, k);
            FUZZ_CHECK(disk::sector_cluster(p) == n && disk::sector_in_cluster(p) == k);
            const auto index = static_cast<std::size_t>(sector_index(p.track(), p.r));
            FUZZ_CHECK(io.sectors[static_cast<std::size_t>(k)] == states[index]);
            FUZZ_CHECK(fuzz::sectors_equal(cluster.data() + 256 * k, view.data() + index * 256));
            all_there &= states[index] == disk::Sector::ok || states[index] == disk::Sector::crc_error;
        }
        FUZZ_CHECK(d.can_write_cluster(n, 2048) == (all_there || !d.is_d88()));
    }

    // Writes, against a model of the file: a D88 write puts the data over the
    // start of the record's data and sets a status that was not 0x00 to 0x00
    // (the layer knows each record's status from its walk, made above); a 2D
    // write lands at the sector's offset and may lengthen the file.
    model = original;
    std::map<std::uint64_t, std::uint8_t> status;  // what the walk took each record's status to be
    std::map<int, fuzz::Bytes> last;               // the last bytes written to each sector
    const int writes = (control[1] & 0x7F) % (max_writes + 1);
    for (int w = 0; w < writes; ++w) {
        const std::uint8_t* wr = control + 2 + 4 * w;
        const int t = wr[0] % 80, r = 1 + wr[1] % 16;
        const std::size_t length = wr[2] == 0 ? 256 : wr[2];
        fuzz::Bytes bytes(length);
        for (std::size_t j = 0; j < length; ++j)
            bytes[j] = static_cast<std::uint8_t>(
                (original.empty() ? 0 : original[(wr[3] * 1021u + j * 7) % original.size()]) ^ wr[3] ^ j);
        const disk::Sector s = d.write_sector({t / 2, t % 2, r}, bytes);
        if (map) {
            const auto& place = map->sectors[static_cast<std::size_t>(sector_index(t, r))];
            FUZZ_CHECK(s == (place ? disk::Sector::ok : disk::Sector::missing));
            if (!place) continue;
            std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(place->data));
            const std::uint64_t at = place->data - 16 + 8;
            const auto known = status.try_emplace(at, place->status).first;
            if (known->second != 0x00) model[static_cast<std::size_t>(at)] = known->second = 0x00;
        } else {
            FUZZ_CHECK(s == disk::Sector::ok);
            const auto at = static_cast<std::size_t>(sector_index(t, r)) * 256;
            if (at + length > model.size()) model.resize(at + length, 0x00);
            std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        last[sector_index(t, r)] = bytes;
    }
    FUZZ_CHECK(d.flush());
    FUZZ_CHECK(file == model);
    if (!map) FUZZ_CHECK(d.length() == file.size());
    if (map) fuzz::check_records_only(original, file, *map);

    // What was written reads back through the same disk, from where the walk
    // found its record, now with a good status; when no two records overlap,
    // the last bytes written to a sector are there. A 2D file reads as it now is.
    std::vector<std::uint64_t> places;
    if (map)
        for (const auto& place : map->sectors)
            if (place) places.push_back(place->data);
    std::sort(places.begin(), places.end());
    bool apart = true;
    for (std::size_t k = 1; k < places.size(); ++k) apart &= places[k] - places[k - 1] >= 272;
    for (const auto& [index, bytes] : last) {
        const disk::Place p{index / 32, index / 16 % 2, index % 16 + 1};
        const disk::Sector s = d.read_sector(p, sector);
        if (!map && (static_cast<std::uint64_t>(index) + 1) * 256 > file.size()) {
            FUZZ_CHECK(s == disk::Sector::past_end);
            continue;
        }
        FUZZ_CHECK(s == disk::Sector::ok);
        const std::uint64_t at =
            map ? map->sectors[static_cast<std::size_t>(index)]->data : static_cast<std::uint64_t>(index) * 256;
        FUZZ_CHECK(std::equal(sector.begin(), sector.end(), file.begin() + static_cast<std::ptrdiff_t>(at)));
        if (apart) FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), sector.begin()));
    }
    if (!map) check_reads(d, file, map);
    FUZZ_CHECK(store.reads() <= max_reads);

    // The file as it is now, opened afresh, reads as the format says.
    if (writes == 0) return 0;
    Watched again(file);
    static disk::Disk fresh;
    const bool fresh_opens = fresh.open(again, choice).empty();
    FUZZ_CHECK(fresh_opens == should_open(file, choice));
    if (!fresh_opens) return 0;
    std::optional<fuzz::D88Map> fresh_map;
    if (fresh.is_d88()) fresh_map = fuzz::map_d88(file, fresh.image().start);
    check_reads(fresh, file, fresh_map);
    return 0;
}

// Changes the writes, or a field of the disk or of the file read as a D88 file.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    if (size > control_size && (data[1] & 0x80)) return fuzz::mutate_layout(data, size, max_size, seed, control_size);
    return fuzz::mutate_file(data, size, max_size, seed, control_size);
}
