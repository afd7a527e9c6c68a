// A disk image as the 327680 bytes of a 2D image, and what a D88 file holds
// that a 2D image cannot give back.
#include "common/disk.hpp"

#include <algorithm>
#include <cstring>

namespace disk {

using namespace layout2d;

// Gives the first thing found that a 2D image could not give back, worded to follow the file's
// name, or nullopt if there is none. The file's form is checked first, then the records track by
// track.
std::optional<std::string> beyond_2d(Store& store) {
    Disk d;
    FileForm form;
    if (std::string why = classify(store, form); !why.empty()) return "cannot be read: " + why;
    if (form.shape != Shape::d88) return std::nullopt;
    if (form.images.size() > 1) return host::format("holds %d disk images", static_cast<int>(form.images.size()));
    const ImageInfo& image = form.images.front();
    if (image.state == ImageState::cut_short)
        return host::format("is cut short: its header gives %lu bytes, the file holds %lu",
                            static_cast<unsigned long>(image.header.disk_size), static_cast<unsigned long>(image.held));
    // A file of 348858 bytes whose one disk image holds 348848 is reported with 10 bytes behind
    // it.
    if (form.length > image.held)
        return "holds " + std::to_string(form.length - image.held) + " bytes behind its disk image";
    if (std::string why = d.open(store); !why.empty()) return "is " + why;
    for (int t = 0; t < tracks; ++t) {
        const TrackScan& scan = d.scan_track(t);
        if (scan.failed) return host::format("cannot be read: the host reported a read error in track %d", t);
        for (std::size_t k = 0; k < scan.records.size(); ++k) {
            const d88::D88SectorHeader& h = scan.records[k].header;
            const Place p{t / heads, t % heads, h.r};
            // The verdict is tested before R is used, because h.r - 1 indexes scan.taken below.
            if (scan.records[k].verdict != Verdict::taken)
                return host::format("has a record with no place on a 2D disk: record %d of track %02d reads C=%d "
                                    "H=%d R=%d N=%d",
                                    static_cast<int>(k + 1), t, h.c, h.h, h.r, h.n);
            // taken[R - 1] is the index of the record that fills the sector. If records 3 and 7
            // both have R=5, taken[4] can name just one of them, so the other one's k differs.
            if (scan.taken[static_cast<std::size_t>(h.r - 1)] != static_cast<int>(k))
                return "has two records of " + where(p);
            if (h.status != 0x00) return host::format("has a record of status 0x%02X: ", h.status) + where(p);
            if (!clean_record(h)) return "has a record with the deleted-data mark: " + where(p);
        }
        for (int r = 1; r <= sectors_per_track; ++r)
            if (scan.taken[static_cast<std::size_t>(r - 1)] < 0) return "lacks " + where({t / heads, t % heads, r});
    }
    if (d.overlapping_tracks()) return std::string("has records that share bytes");
    if (image.header.disk_size != d88::disk_size_2d)
        return host::format("gives a disk size of %lu bytes, where the records of a 2D disk take %lu",
                            static_cast<unsigned long>(image.header.disk_size),
                            static_cast<unsigned long>(d88::disk_size_2d));
    return std::nullopt;
}

// ---- A disk image as a 2D image -------------------------------------------------

namespace {

// Reads one track of a disk image into `track`, placing each taken record by
// its R. Gives false when a record runs past the file's end.
bool track_to_2d(HeldStore& store, std::uint64_t length, std::uint64_t track_pos, int t, std::span<std::uint8_t> track,
                 To2dEvents& events, To2d& result) {
    // Both are indexed by R - 1. A second record of the same R overwrites the data and the bad
    // mark of the first, so the last one counts.
    std::array<bool, sectors_per_track> present{};
    std::array<bool, sectors_per_track> bad{};
    TrackWalk walk(store, track_pos, {Count::signed_byte, length});
    // secn comes from the track's first record, its low byte as a signed
    // value: 0 or less reads no record, so at most 127 are read.
    bool more = walk.next();
    if (!walk.count()) return false;
    if (*walk.count() != sectors_per_track) events.secn(t, *walk.count());
    for (; more; more = walk.next()) {
        const d88::D88SectorHeader& rec = walk.header();
        const int c = static_cast<std::int8_t>(rec.c);
        const int h = static_cast<std::int8_t>(rec.h);
        const int r = static_cast<std::int8_t>(rec.r);
        const int n = static_cast<std::int8_t>(rec.n);
        std::optional<Verdict> rejected;
        // Only the combined index is compared: C=2 H=1 gives 2 * 2 + 1 = 5 and belongs on track 5.
        // The fields are signed here, so 0xFF counts as -1.
        if (d88::track_index(c, h) != t) {
            rejected = Verdict::wrong_cylinder;
        } else if (r < 1 || r > sectors_per_track || n != d88::size_code_2d) {
            rejected = Verdict::wrong_sector;
        }
        if (rejected) {
            // Stepped over by its N, as the walk steps.
            events.rejected(*rejected, walk.offset(), t, walk.index(), rec);
            continue;
        }
        // R=3 goes to slot 2, bytes 512 to 767 of the track, wherever the record stands in the
        // file. N is 1 by now, so the data is 128 << 1 = 256 bytes.
        const auto s = static_cast<std::size_t>(r - 1);
        if (store.read_at(walk.offset() + d88::sector_header_size, track.subspan(s * sector_size, sector_size)) !=
            sector_size)
            return false;
        present[s] = true;
        bad[s] = rec.status != d88::status_normal || rec.deleted != 0;
    }
    // A walk that did not stop on its record count fails the track before any missing sector is
    // reported.
    if (walk.end() != TrackWalk::End::counted) return false;
    for (int s = 0; s < sectors_per_track; ++s) {
        if (!present[static_cast<std::size_t>(s)]) {
            events.missing(t, s);
            ++result.missing;
        } else if (bad[static_cast<std::size_t>(s)]) {
            ++result.bad;
        }
    }
    // Set only for a track read to its end, so after an early end it still points behind the last
    // track that was whole.
    result.end = walk.offset();
    return true;
}

}  // namespace

// buffer must hold at least one whole track, since group divides the track number. Tracks are
// gathered in it and passed to events.tracks a group at a time.
To2d image_to_2d(HeldStore& store, HoldBuffer& held, std::size_t window, std::uint64_t length, std::uint64_t start,
                 const d88::D88Header& header, std::span<std::uint8_t> buffer, To2dEvents& events) {
    To2d result;
    result.end = start;
    const int group = static_cast<int>(buffer.size() / track_size);
    for (int t = 0; t < d88::tracks_2d; ++t) {
        // A sector that no record fills keeps this 0xFF in the 2D image.
        if (t % group == 0) std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xFF});
        const std::span<std::uint8_t> track =
            buffer.subspan(static_cast<std::size_t>(t % group) * track_size, track_size);
        const std::uint32_t entry = header.track_table[static_cast<std::size_t>(t)];
        if (entry == 0) {
            // A track the disk image does not hold: all 16 sectors missing.
            for (int s = 0; s < sectors_per_track; ++s) events.missing(t, s);
            result.missing += sectors_per_track;
        } else {
            // 64-bit: the disk start plus an entry never wraps around.
            const std::uint64_t at = start + entry;
            // A track already held whole is not held anew. Testing at < length keeps length - at
            // from wrapping, and the minimum stops the window at the file's end.
            if (!store.holds(at, d88::track_size_2d) && at < length)
                store.hold(at, std::min<std::uint64_t>(window, length - at), held);
            if (!track_to_2d(store, length, at, t, track, events, result)) {
                // The group being gathered is not passed on, so events.tracks gets only groups
                // whose tracks all went through.
                result.ends_early = true;
                return result;
            }
        }
        // The last group may be short: with room for 32 tracks, t = 79 gives first = 79 - 15 = 64,
        // and 16 tracks go out.
        if (t % group == group - 1 || t == d88::tracks_2d - 1) {
            const int first = t - t % group;
            events.tracks(first, buffer.first(static_cast<std::size_t>(t - first + 1) * track_size));
        }
    }
    return result;
}

}  // namespace disk
