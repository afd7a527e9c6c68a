// dskcheck's map of a dump's damage onto the file system: a 2D image that
// ends early, and every sector record of a D88 disk image, each bad or
// missing sector placed in the file (and where in it), the directory, the FAT
// or space no file uses.
#include <array>
#include <bitset>
#include <optional>

#include "common/d88.hpp"
#include "dskcheck/parts.hpp"

namespace dskcheck::parts {

namespace {

// Adds a finding about sector (track, sec) of the dump, placed where the
// sector lies in the file system.
void place_sector(Report& r, const fs::DirTrack& t, const fs::Owners& own, Finding f, int track, int sec) {
    f.track = track;
    f.sector = sec;
    const disk::Place p{track / heads, track % heads, sec};
    const int n = disk::sector_cluster(p);
    const int k = disk::sector_in_cluster(p);
    if (track == dir_track) {
        f.hurts = false;
        if (sec <= dir_sectors) {
            f.area = Area::directory;
            f.note = Note::entries;
        } else if (sec == unused_dir_sector) {
            f.area = Area::directory;
            f.note = Note::unused_sector;
        } else {
            f.area = Area::fat;
            f.note = Note::fat_copy;
        }
        r.findings.push_back(f);
        return;
    }
    f.cluster = n;
    f.hurts = false;
    if (own[n].entry >= 0) {
        f.area = Area::file;
        f.entry = own[n].entry;
        if (k < own[n].used) {
            // Only a sector whose data cannot be read as it stands hurts the
            // file (fs::Damage): one missing or with a CRC error. A deleted
            // mark, or a rejected record beside the one taken, does not.
            f.hurts = f.kind == Kind::missing_sector || f.kind == Kind::crc_error;
            f.note = Note::file_bytes;
            f.offset = static_cast<long long>(own[n].index) * cluster_size + static_cast<long long>(k) * sector_size;
        } else {
            f.note = Note::behind_end;
        }
    } else if (!fat_known(t)) {
        f.area = Area::unowned;
        f.note = Note::unknown_use;
    } else if (own.use(n) == fs::Use::free) {
        f.area = Area::free_space;
    } else {
        f.area = Area::unowned;
        f.note = Note::no_file_uses;
    }
    r.findings.push_back(f);
}
}  // namespace

void check_dump(disk::Disk& d, const fs::DirTrack& t, Report& r, const fs::Owners& own) {
    if (!d.is_d88()) {
        if (d.whole()) return;
        const auto length = static_cast<long long>(d.length());
        const int first = static_cast<int>(length / sector_size);
        r.findings.push_back(make(Kind::short_image, Area::disk, length, first));
        // Each file whose used sectors run past the end, at its first sector there.
        std::bitset<dir_entries> told;
        for (int s = first; s < tracks * sectors_per_track; ++s) {
            const int track = s / sectors_per_track;
            const int sec = s % sectors_per_track + 1;
            const disk::Place p{track / heads, track % heads, sec};
            const int c = disk::sector_cluster(p);
            const int e = track == dir_track ? -1 : own[c].entry;
            if (e < 0 || told[static_cast<std::size_t>(e)] || disk::sector_in_cluster(p) >= own[c].used) continue;
            told.set(static_cast<std::size_t>(e));
            place_sector(r, t, own, make(Kind::missing_sector, Area::file, 1), track, sec);
        }
        return;
    }
    for (int track = 0; track < tracks; ++track) {
        const disk::TrackScan& scan = d.scan_track(track);
        if (scan.no_entry) {
            Finding f = make(Kind::no_track, Area::track);
            f.track = track;
            r.findings.push_back(f);
        } else if (scan.secn != sectors_per_track) {
            Finding f = make(Kind::sector_count, Area::track, scan.secn);
            f.track = track;
            r.findings.push_back(f);
        }
        for (std::size_t k = 0; k < scan.records.size(); ++k) {
            const disk::Record& rec = scan.records[k];
            const int sec = static_cast<std::int8_t>(rec.header.r);
            const bool has_r = sec >= 1 && sec <= sectors_per_track;
            const long long id =
                static_cast<long long>(rec.header.c) << 24 | rec.header.h << 16 | rec.header.r << 8 | rec.header.n;
            const auto number = static_cast<long long>(k + 1);
            const auto at = static_cast<long long>(rec.offset);
            std::optional<Finding> f;
            switch (rec.verdict) {
                case disk::Verdict::wrong_cylinder: f = make(Kind::bad_record, Area::track, number, at, id, 0); break;
                case disk::Verdict::wrong_sector:
                    f = make(Kind::bad_record, Area::track, number, at, id, has_r ? 1 : 2);
                    break;
                case disk::Verdict::cut: f = make(Kind::cut_record, Area::track, number, at, id); break;
                case disk::Verdict::taken:
                    // Only the record that holds the sector counts; a later one of
                    // the same R took the place of this one.
                    if (scan.taken[static_cast<std::size_t>(sec - 1)] != static_cast<int>(k)) break;
                    if (disk::error_status(rec.header))
                        place_sector(r, t, own, make(Kind::crc_error, Area::file, rec.header.status), track, sec);
                    if (disk::deleted_mark(rec.header))
                        place_sector(r, t, own, make(Kind::deleted_mark, Area::file, rec.header.deleted), track, sec);
                    break;
            }
            if (!f) continue;
            if (has_r) {
                place_sector(r, t, own, *f, track, sec);
            } else {
                f->track = track;
                r.findings.push_back(*f);
            }
        }
        // A sector that several records hold is read from the later one, as
        // every tool reads it: said, though it hurts no file.
        std::array<int, sectors_per_track> holders{};
        for (const disk::Record& rec : scan.records) {
            const int sec = static_cast<std::int8_t>(rec.header.r);
            if (rec.verdict == disk::Verdict::taken && sec >= 1 && sec <= sectors_per_track)
                ++holders[static_cast<std::size_t>(sec - 1)];
        }
        for (int sec = 1; sec <= sectors_per_track; ++sec)
            if (holders[static_cast<std::size_t>(sec - 1)] > 1) {
                const int taken = scan.taken[static_cast<std::size_t>(sec - 1)];
                Finding f =
                    make(Kind::duplicate_record, Area::file, holders[static_cast<std::size_t>(sec - 1)], taken + 1);
                place_sector(r, t, own, f, track, sec);
            }
        for (int sec = 1; sec <= sectors_per_track; ++sec)
            if (scan.taken[static_cast<std::size_t>(sec - 1)] < 0)
                place_sector(r, t, own, make(Kind::missing_sector, Area::file, 0), track, sec);
    }
    if (const auto both = d.overlapping_tracks()) {
        Finding f = make(Kind::overlapping_records, Area::disk, both->first, both->second);
        f.hurts = false;
        r.findings.push_back(f);
    }
}
}  // namespace dskcheck::parts
