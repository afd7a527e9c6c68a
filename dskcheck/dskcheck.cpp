#include "dskcheck/dskcheck.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
#include <span>
#include <string_view>

#include "common/cli.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/host.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskcheck {

using namespace layout2d;

namespace {

constexpr int status_clean = 0;
constexpr int status_repaired = 1;
constexpr int status_left = 4;
constexpr int status_not_checked = 8;
constexpr int status_usage = 16;

constexpr cli::Option options[] = {
    {'r', nullptr, cli::Value::none, "repair what has one sound answer (in the FAT), saying each change"},
    {'q', nullptr, cli::Value::none, "only the summary line of each image"},
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the lines"},
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file; only read without -r"},
};
constexpr cli::Command command = {
    "dskcheck",
    "dskcheck checks the file system of 2D images and D88 files and maps a dump's\n"
    "damage onto its files",
    "[-r] [-q] [--json] [-n N] IMAGE...",
    options,
    operands,
    "Exit status: the highest of the images' 0 (clean), 1 (problems found, all\n"
    "repaired), 4 (problems left), 8 (not checked); 16 for a bad command line.",
    1,
    -1,
    status_usage,
};

// The directory track's sectors: 1 to 12 the directory, 13 unused, 14 to 16
// the three FAT copies.
constexpr int dir_sectors = 12;
constexpr int unused_sector = 13;
constexpr int first_fat_sector = 14;
constexpr disk::Place dir_track_sector(int r) { return {dir_track / heads, dir_track % heads, r}; }
constexpr int entries_per_sector = static_cast<int>(sector_size / dir_entry_size);

// A 2D image must reach the end of the first FAT copy to be checked at all.
constexpr std::uint64_t least_length = fat_offset + fat_size;

// How many differing bytes a line about two FAT copies lists.
constexpr int listed_bytes = 8;

using Fat = std::array<std::uint8_t, fat_size>;

// What the check reads of the directory track.
struct Tables {
    std::array<std::uint8_t, dir_size> dir{};
    std::array<Fat, fat_copies> fat{};
    std::array<disk::Sector, sectors_per_track> state{};  // by R - 1
    bool fat_known() const { return readable(first_fat_sector); }
    bool readable(int r) const {
        const disk::Sector s = state[static_cast<std::size_t>(r - 1)];
        return s == disk::Sector::ok || s == disk::Sector::crc_error;
    }
    bool sound(int r) const { return state[static_cast<std::size_t>(r - 1)] == disk::Sector::ok; }
};

// Who owns each cluster, as the walk of every chain found it.
struct Owners {
    std::array<int, cluster_count> entry{};    // the first file whose chain holds it, or -1
    std::array<int, cluster_count> index{};    // its place in that chain, from 0
    std::array<int, cluster_count> used{};     // sectors of the file it holds, 0 to 8
    std::bitset<cluster_count> reached;        // by a file's chain
    std::array<int, cluster_count> deleted{};  // the first deleted entry whose chain reaches it, or -1
    Owners() {
        entry.fill(-1);
        deleted.fill(-1);
    }
};

std::string hex2(long long v) {
    constexpr const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}
std::string num(long long v) { return std::to_string(v); }

std::string plural(long long n, const char* one, const char* many) { return num(n) + " " + (n == 1 ? one : many); }

const char* code_class(std::uint8_t code) {
    if (code == free_code) return "free";
    if (code == reserved_code) return "reserved";
    return "invalid";
}

bool is_fs_break(Kind k) {
    return k == Kind::start_outside || k == Kind::bad_code || k == Kind::loop || k == Kind::through_dir_track ||
           k == Kind::cross_link || k == Kind::fat_unreadable;
}

Tables read_tables(disk::Disk& d) {
    Tables t;
    for (int r = 1; r <= sectors_per_track; ++r) {
        if (r == unused_sector) {
            t.state[static_cast<std::size_t>(r - 1)] = disk::Sector::ok;
            continue;
        }
        std::array<std::uint8_t, sector_size> buf{};
        const disk::Sector s = d.read_sector(dir_track_sector(r), buf);
        t.state[static_cast<std::size_t>(r - 1)] = s;
        if (r <= dir_sectors) {
            std::copy(buf.begin(), buf.end(), t.dir.begin() + static_cast<std::ptrdiff_t>((r - 1) * sector_size));
        } else {
            t.fat[static_cast<std::size_t>(r - first_fat_sector)] = buf;
        }
    }
    return t;
}

Finding make(Kind k, Area area, long long a = 0, long long b = 0, long long c = 0, long long d = 0) {
    Finding f;
    f.kind = k;
    f.area = area;
    f.a = a;
    f.b = b;
    f.c = c;
    f.d = d;
    return f;
}

Finding file_finding(Kind k, int entry, int cluster, long long a = 0, long long b = 0, long long c = 0,
                     long long d = 0) {
    Finding f = make(k, Area::file, a, b, c, d);
    f.entry = entry;
    f.cluster = cluster;
    return f;
}

// For each file entry, the earlier entry whose host file it would be written
// over by an extraction, on the kind of host with the narrowest rules where
// that happens (exact, then case ignored, then Windows), or none. Every kind
// is asked wherever the check runs, so a disk gets the same report on every
// host.
struct SharedName {
    int other = -1;
    host::NameRules rules = host::NameRules::exact;
};
std::array<SharedName, dir_entries> shared_host_names(std::span<const std::uint8_t> dir) {
    std::array<SharedName, dir_entries> shared{};
    for (const auto rules : {host::NameRules::exact, host::NameRules::ignore_case, host::NameRules::windows})
        for (const std::vector<int>& group : names::colliding_names(dir, rules))
            for (std::size_t k = 1; k < group.size(); ++k) {
                SharedName& s = shared[static_cast<std::size_t>(group[k])];
                if (s.other < 0) s = {group.front(), rules};
            }
    return shared;
}

// Walks the chain of file entry i, records the clusters it owns and every
// fault of it; gives the bytes the chain holds when it ends in a last-cluster
// code (0xC0 included), else nothing.
std::optional<long> walk_file(Report& r, const Fat& fat, Owners& own, int i, int start) {
    if (start >= cluster_count) {
        r.findings.push_back(file_finding(Kind::start_outside, i, start));
        return std::nullopt;
    }
    std::bitset<cluster_count> seen;
    std::bitset<dir_entries> linked;  // the files a cross-link line named already
    int prev = -1;
    int cur = start;
    for (int index = 0;; ++index) {
        if (on_dir_track(cur)) {
            r.findings.push_back(file_finding(Kind::through_dir_track, i, cur, prev));
            return std::nullopt;
        }
        if (seen[static_cast<std::size_t>(cur)]) {
            r.findings.push_back(file_finding(Kind::loop, i, prev, cur));
            return std::nullopt;
        }
        seen.set(static_cast<std::size_t>(cur));
        own.reached.set(static_cast<std::size_t>(cur));
        const auto n = static_cast<std::size_t>(cur);
        const bool mine = own.entry[n] < 0;
        if (mine) {
            own.entry[n] = i;
            own.index[n] = index;
        } else {
            const auto other = static_cast<std::size_t>(own.entry[n]);
            if (!linked[other]) {
                linked.set(other);
                Finding f = file_finding(Kind::cross_link, i, cur);
                f.other = own.entry[n];
                r.findings.push_back(f);
            }
        }
        const std::uint8_t code = fat[n];
        if (is_last_cluster(code) || code == last_cluster_base) {
            if (mine) own.used[n] = last_cluster_sectors(code);
            if (code == last_cluster_base) r.findings.push_back(file_finding(Kind::last_code_c0, i, cur));
            return static_cast<long>(index) * cluster_size +
                   last_cluster_sectors(code) * static_cast<long>(sector_size);
        }
        if (is_next_cluster(code)) {
            if (mine) own.used[n] = sectors_per_cluster;
            prev = cur;
            cur = code;
            continue;
        }
        r.findings.push_back(file_finding(Kind::bad_code, i, cur, code));
        return std::nullopt;
    }
}

// A deleted entry owns nothing: deleting a file frees its chain, so clusters
// that only a deleted entry's chain reaches are lost (a delete cut short
// between the entry and the FAT leaves them). The walk only notes the entry,
// for the line about them.
void walk_deleted(const Fat& fat, Owners& own, int i, int start) {
    std::bitset<cluster_count> seen;
    int cur = start;
    while (cur < cluster_count && !on_dir_track(cur) && !seen[static_cast<std::size_t>(cur)]) {
        seen.set(static_cast<std::size_t>(cur));
        if (own.deleted[static_cast<std::size_t>(cur)] < 0) own.deleted[static_cast<std::size_t>(cur)] = i;
        const std::uint8_t code = fat[static_cast<std::size_t>(cur)];
        if (!is_next_cluster(code)) break;
        cur = code;
    }
}

std::string copy_difference(const Fat& base, const Fat& other, int copy) {
    std::string list;
    int count = 0;
    for (std::size_t b = 0; b < fat_size; ++b) {
        if (base[b] == other[b]) continue;
        if (count < listed_bytes) {
            if (count > 0) list += "; ";
            list += "byte " + num(static_cast<long long>(b)) + " is " + hex2(other[b]) + ", not " + hex2(base[b]);
        }
        ++count;
    }
    if (count > listed_bytes) list += "; and " + num(count - listed_bytes) + " more";
    return "copy " + num(copy + 1) + " differs from copy 1 in " + plural(count, "byte", "bytes") + ": " + list;
}

// The file-system checks over the tables read; reads a machine-language
// file's first sector for its load header. Fills own.
void check_tables(disk::Disk& d, const Tables& t, Report& r, Owners& own) {
    r.dir = t.dir;
    r.fat = t.fat;
    bool dir_complete = true;
    r.tables_sound = true;
    for (int s = 1; s <= sectors_per_track; ++s) {
        if (s == unused_sector) continue;
        if (!t.sound(s)) r.tables_sound = false;
        if (s <= dir_sectors && !t.readable(s)) dir_complete = false;
    }
    const Fat& fat = t.fat[0];
    const std::span<const std::uint8_t> dir(t.dir);

    // The FAT's own bytes.
    if (!t.fat_known()) {
        r.findings.push_back(make(Kind::fat_unreadable, Area::fat));
    } else {
        // Whether the copies can be made equal: from a sound copy, never by a vote.
        const bool has_source = r.tables_sound && fs::choose_source(fs::Dir(t.dir), t.fat).copy >= 0;
        for (int c = 1; c < fat_copies; ++c) {
            if (!t.readable(first_fat_sector + c) || t.fat[0] == t.fat[static_cast<std::size_t>(c)]) continue;
            Finding f = make(Kind::fat_copies_differ, Area::fat, c);
            f.hurts = false;
            f.repairable = has_source;
            r.findings.push_back(f);
        }
        for (const int n : dir_clusters) {
            if (fat[static_cast<std::size_t>(n)] == reserved_code) continue;
            Finding f = make(Kind::dir_track_not_reserved, Area::fat, fat[static_cast<std::size_t>(n)]);
            f.cluster = n;
            f.hurts = false;
            f.repairable = r.tables_sound;
            r.findings.push_back(f);
        }
        int tail = 0, first = -1;
        for (std::size_t b = cluster_count; b < fat_size; ++b) {
            if (fat[b] == 0) continue;
            if (first < 0) first = static_cast<int>(b);
            ++tail;
        }
        if (tail > 0) {
            Finding f = make(Kind::fat_tail_not_zero, Area::fat, tail, first, fat[static_cast<std::size_t>(first)]);
            f.hurts = false;
            f.repairable = r.tables_sound;
            r.findings.push_back(f);
        }
    }

    // The entries.
    const std::array<SharedName, dir_entries> shared = shared_host_names(dir);
    for (int i = 0; i < dir_entries; ++i) {
        const DirEnt e = DirEnt::decode(dir_entry(dir, i));
        if (e.is_free()) continue;
        if (e.is_deleted()) {
            if (t.fat_known()) walk_deleted(fat, own, i, e.start_cluster);
            continue;
        }
        ++r.files;
        bool same_name = false;
        for (int j = 0; j < i && !same_name; ++j) {
            const auto other = dir_entry(dir, j);
            if (other[0] != e.name[0] || !std::equal(e.name.begin(), e.name.end(), other.begin())) continue;
            Finding f = file_finding(Kind::same_name, i, -1);
            f.other = j;
            f.hurts = false;
            r.findings.push_back(f);
            same_name = true;
        }
        // A same name gives the same host file everywhere: that line says it.
        if (const SharedName& s = shared[static_cast<std::size_t>(i)]; !same_name && s.other >= 0) {
            Finding f = file_finding(Kind::shared_host_name, i, -1, static_cast<long long>(s.rules));
            f.other = s.other;
            f.hurts = false;
            r.findings.push_back(f);
        }
        const auto attr = static_cast<filekind::FileKind>(e.attr);
        if (attr != filekind::FileKind::ascii && attr != filekind::FileKind::basic &&
            attr != filekind::FileKind::machine) {
            Finding f = file_finding(Kind::bad_attribute, i, -1, e.attr);
            f.hurts = false;
            r.findings.push_back(f);
        }
        if (!t.fat_known()) continue;
        const std::optional<long> held = walk_file(r, fat, own, i, e.start_cluster);
        if (!held || attr != filekind::FileKind::machine) continue;
        // The load header opens the file's first sector.
        std::array<std::uint8_t, sector_size> first{};
        const disk::Sector s = d.read_sector(disk::cluster_sector(e.start_cluster, 0), first);
        if (s != disk::Sector::ok && s != disk::Sector::crc_error) continue;
        const auto h = filekind::LoadHeader::decode(first);
        const long promised = static_cast<long>(filekind::load_header_size) + h.data_length();
        if (promised > *held)
            r.findings.push_back(
                file_finding(Kind::load_header_long, i, e.start_cluster, h.start_addr, h.last_addr(), promised, *held));
    }
    r.chains_sound = r.tables_sound && std::none_of(r.findings.begin(), r.findings.end(),
                                                    [](const Finding& f) { return is_fs_break(f.kind); });

    // Clusters that the FAT calls used but no chain reaches. Entries in a
    // directory sector that cannot be read may own any of them: then none is
    // called lost.
    if (t.fat_known() && dir_complete) {
        const bool copies_equal = t.fat[0] == t.fat[1] && t.fat[0] == t.fat[2];
        for (int n = 0; n < cluster_count; ++n) {
            const std::uint8_t code = fat[static_cast<std::size_t>(n)];
            if (on_dir_track(n) || code == free_code || code == reserved_code ||
                own.reached[static_cast<std::size_t>(n)])
                continue;
            Finding f = make(Kind::lost_cluster, Area::fat, code, own.deleted[static_cast<std::size_t>(n)]);
            f.cluster = n;
            f.hurts = false;
            f.repairable = r.chains_sound && copies_equal;
            r.findings.push_back(f);
        }
    }
}

// Adds a finding about sector (track, sec) of the dump, placed where the
// sector lies in the file system.
void place_sector(Report& r, const Tables& t, const Owners& own, Finding f, int track, int sec) {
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
        } else if (sec == unused_sector) {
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
    const auto c = static_cast<std::size_t>(n);
    if (own.entry[c] >= 0) {
        f.area = Area::file;
        f.entry = own.entry[c];
        if (k < own.used[c]) {
            f.hurts = true;
            f.note = Note::file_bytes;
            f.offset = static_cast<long long>(own.index[c]) * cluster_size + static_cast<long long>(k) * sector_size;
        } else {
            f.note = Note::behind_end;
        }
    } else if (!t.fat_known()) {
        f.area = Area::unowned;
        f.note = Note::unknown_use;
    } else if (t.fat[0][c] == free_code) {
        f.area = Area::free_space;
    } else {
        f.area = Area::unowned;
        f.note = Note::no_file_uses;
    }
    r.findings.push_back(f);
}

std::string record_id(long long id) {
    return hex2(id >> 24) + " " + hex2(id >> 16) + " " + hex2(id >> 8) + " " + hex2(id);
}

void check_dump(disk::Disk& d, const Tables& t, Report& r, const Owners& own) {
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
            const auto c = static_cast<std::size_t>(disk::sector_cluster(p));
            const int e = track == dir_track ? -1 : own.entry[c];
            if (e < 0 || told[static_cast<std::size_t>(e)] || disk::sector_in_cluster(p) >= own.used[c]) continue;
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
            case disk::Verdict::wrong_cylinder:
                f = make(Kind::bad_record, Area::track, number, at, id, 0);
                break;
            case disk::Verdict::wrong_sector:
                f = make(Kind::bad_record, Area::track, number, at, id, has_r ? 1 : 2);
                break;
            case disk::Verdict::cut:
                f = make(Kind::cut_record, Area::track, number, at, id);
                break;
            case disk::Verdict::taken:
                // Only the record that holds the sector counts; a later one of
                // the same R took the place of this one.
                if (scan.taken[static_cast<std::size_t>(sec - 1)] != static_cast<int>(k)) break;
                if (rec.header.status == d88::status_crc_error)
                    place_sector(r, t, own, make(Kind::crc_error, Area::file), track, sec);
                if (rec.header.deleted != 0)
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

// ---- JSON -------------------------------------------------------------------

// Bytes from the disk as a JSON string, read as the machine's character set.
std::string json_disk(std::string_view bytes) {
    std::string out = "\"";
    json::append_jis(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return out + "\"";
}

// Text of this host (image names, messages) as a JSON string.
std::string json_host(std::string_view text) {
    std::string out = "\"";
    json::append_host(out, text);
    return out + "\"";
}

std::string json_hex(std::string_view bytes) {
    std::string out = "\"";
    json::append_hex(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return out + "\"";
}

std::string json_finding(const Report& r, const Finding& f) {
    std::string j = "{\"kind\":\"" + std::string(kind_name(f.kind)) + "\",\"area\":\"" + area_name(f.area) + "\"";
    if (f.entry >= 0)
        j += ",\"entry\":" + std::to_string(f.entry) + ",\"name\":" + json_disk(r.name(f.entry)) +
             ",\"name_hex\":" + json_hex(r.name(f.entry));
    if (f.other >= 0)
        j += ",\"other_entry\":" + std::to_string(f.other) + ",\"other_name\":" + json_disk(r.name(f.other)) +
             ",\"other_name_hex\":" + json_hex(r.name(f.other));
    if (f.cluster >= 0) j += ",\"cluster\":" + std::to_string(f.cluster);
    if (f.track >= 0) j += ",\"track\":" + std::to_string(f.track);
    if (f.sector >= 0) j += ",\"sector\":" + std::to_string(f.sector);
    if (f.offset >= 0) j += ",\"offset\":" + std::to_string(f.offset);
    j += std::string(",\"hurts\":") + (f.hurts ? "true" : "false");
    j += std::string(",\"repairable\":") + (f.repairable ? "true" : "false");
    j += ",\"text\":" + json_disk(text(r, f)) + ",\"line\":" + json_disk(line(r, f)) + "}";
    return j;
}

// ---- One image --------------------------------------------------------------

struct Options {
    bool repair = false;
    bool quiet = false;
    bool json = false;
    std::optional<int> image;
};

// Two findings are the same problem when they agree in kind and place.
bool same_problem(const Finding& a, const Finding& b) {
    return a.kind == b.kind && a.entry == b.entry && a.other == b.other && a.cluster == b.cluster &&
           a.track == b.track && a.sector == b.sector;
}

void out_line(const std::string& image, const std::string& text) {
    host::write_text(host::Stream::out, image + ": " + host::shown(text) + "\n");
}

// A D88 file read in large windows. Its check looks at the header of every
// sector record, and those lie all over the disk image: one host read for a
// whole 2D disk image costs far less than one per block of the file's own
// buffer. A 2D image is not read this way: its check needs the directory
// track and a few sectors only.
//
// Writes inside the window are held there and go out at flush() as one host
// write of the run of bytes they span: the three FAT sectors of a D88 lie
// records apart, and written one by one, a crash between them would leave
// copies that differ.
class ReadAhead final : public disk::Store {
public:
    static constexpr std::size_t window = 384 * 1024;  // a 2D disk image is 348848 bytes
    ReadAhead(host::File& file, std::vector<std::uint8_t>& buffer) : file_(file), buf_(buffer) { buf_.resize(window); }
    // The repairs never change the file's length: it is taken once.
    std::optional<std::uint64_t> length() override {
        if (!length_) length_ = file_.length();
        return length_;
    }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        if (into.size() > window) return file_.seek(at) ? file_.read(into.data(), into.size()) : 0;
        if (!held_ || at < pos_ || at + into.size() > pos_ + len_) {
            held_ = false;
            const std::uint64_t end = length().value_or(0);
            if (at >= end || !file_.seek(at)) return 0;
            len_ = file_.read(buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(window, end - at)));
            pos_ = at;
            held_ = true;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), pos_ + len_ - at));
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at - pos_), n, into.begin());
        return n;
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override {
        if (held_ && at >= pos_ && at + from.size() <= pos_ + len_) {
            const auto lo = static_cast<std::size_t>(at - pos_);
            std::copy(from.begin(), from.end(), buf_.begin() + static_cast<std::ptrdiff_t>(lo));
            dirty_lo_ = dirty_ ? std::min(dirty_lo_, lo) : lo;
            dirty_hi_ = dirty_ ? std::max(dirty_hi_, lo + from.size()) : lo + from.size();
            dirty_ = true;
            return true;
        }
        return write_out() && file_.seek(at) && file_.write(from.data(), from.size());
    }
    bool flush() override { return write_out() && file_.flush(); }
    bool failed() const override { return file_.failed(); }

private:
    bool write_out() {
        if (!dirty_) return true;
        dirty_ = false;
        return file_.seek(pos_ + dirty_lo_) && file_.write(buf_.data() + dirty_lo_, dirty_hi_ - dirty_lo_);
    }

    host::File& file_;
    std::vector<std::uint8_t>& buf_;
    std::optional<std::uint64_t> length_;
    bool dirty_ = false;
    std::size_t dirty_lo_ = 0, dirty_hi_ = 0;
    bool held_ = false;
    std::uint64_t pos_ = 0;
    std::size_t len_ = 0;
};

class Run {
public:
    explicit Run(const Options& o) : o_(o) {}

    int status() const { return status_; }

    void start() {
        if (o_.json) host::write_text(host::Stream::out, "{\"images\":[");
    }
    void finish() {
        if (o_.json) host::write_text(host::Stream::out, "],\"status\":" + std::to_string(status_) + "}\n");
    }

    void image(const std::string& path) {
        disk::ImageFile file;
        const disk::ImageFile::Opened opened = file.open(path, o_.repair, o_.image);
        if (!opened) {
            not_checked(path, opened.message);
            return;
        }
        ReadAhead ahead(file.file(), window_);
        disk::FileStore plain(file.file());
        disk::Disk d;
        if (const std::string why = d.open(file.disk().is_d88() ? static_cast<disk::Store&>(ahead) : plain, o_.image);
            !why.empty()) {
            not_checked(path, path + ": " + why);
            return;
        }
        if (!d.is_d88() && d.length() < least_length) {
            not_checked(path, "the image is too short to hold a directory and a FAT");
            return;
        }
        const Report first = check_disk(d);
        if (file.file().failed()) {
            not_checked(path, "a read of the image failed");
            return;
        }
        if (!first.checked) {
            not_checked(path, first.why);
            return;
        }
        if (!o_.quiet && !o_.json)
            for (const Finding& f : first.findings) out_line(path, line(first, f));

        std::optional<Report> after;
        std::vector<Change> changes;
        std::vector<std::string> refused;
        if (o_.repair && !is_clean(first)) {
            const Plan plan = plan_repairs(d, first);
            refused = plan.why;
            if (!plan.changes.empty()) {
                if (const auto why = disk::refuse_change(d, path)) {
                    refused.push_back(*why);
                } else {
                    const bool written = apply(d, plan) && d.flush() && file.close();
                    if (written) changes = plan.changes;
                    if (!written) {
                        refused.push_back("writing the repairs to " + path + " failed");
                    } else {
                        // The image is read again from the start, as the next run would read it.
                        disk::ImageFile again;
                        if (again.open(path, false, o_.image)) {
                            ReadAhead again_ahead(again.file(), window_);
                            disk::FileStore again_plain(again.file());
                            disk::Disk again_disk;
                            if (again_disk
                                    .open(again.disk().is_d88() ? static_cast<disk::Store&>(again_ahead) : again_plain,
                                          o_.image)
                                    .empty())
                                after = check_disk(again_disk);
                        }
                    }
                }
            }
            if (!o_.quiet && !o_.json) {
                for (const Change& c : changes) out_line(path, c.text);
                for (const std::string& why : refused) out_line(path, "not repaired: " + why);
            }
        }

        const Report& last = after ? *after : first;
        const int problems = static_cast<int>(first.findings.size());
        const int left = static_cast<int>(last.findings.size());
        int repaired = 0;
        for (const Finding& f : first.findings)
            if (std::none_of(last.findings.begin(), last.findings.end(),
                             [&](const Finding& g) { return same_problem(f, g); }))
                ++repaired;
        // Problems the repair brought to light are listed too.
        std::vector<const Finding*> fresh;
        if (after)
            for (const Finding& g : after->findings)
                if (std::none_of(first.findings.begin(), first.findings.end(),
                                 [&](const Finding& f) { return same_problem(f, g); }))
                    fresh.push_back(&g);
        if (!o_.quiet && !o_.json)
            for (const Finding* g : fresh) out_line(path, line(last, *g));

        const int status = problems == 0 ? status_clean : left == 0 ? status_repaired : status_left;
        status_ = std::max(status_, status);

        std::string summary;
        if (problems == 0) {
            summary = "clean, " + plural(first.files, "file", "files");
        } else {
            summary = plural(problems, "problem", "problems");
            if (o_.repair) summary += ", " + num(repaired) + " repaired, " + num(left) + " left";
            summary += ", " + num(last.files_hurt()) + " of " + plural(last.files, "file", "files") + " hurt";
        }
        if (!o_.json) {
            out_line(path, "summary: " + summary);
            return;
        }
        std::string j = separator() + "{\"image\":" + json_host(path) + ",\"checked\":true,\"form\":\"" +
                        (d.is_d88() ? "d88" : "2d") + "\"";
        if (d.is_d88()) j += ",\"disk\":" + std::to_string(d.image_index());
        j += ",\"files\":" + num(last.files) + ",\"files_hurt\":" + num(last.files_hurt()) +
             ",\"problems\":" + num(problems);
        if (o_.repair) j += ",\"repaired\":" + num(repaired);
        j += ",\"left\":" + num(left) + ",\"status\":" + num(status) + ",\"summary\":" + json_host(summary);
        if (!o_.quiet) {
            j += ",\"findings\":[";
            for (std::size_t k = 0; k < first.findings.size(); ++k)
                j += (k ? "," : "") + json_finding(first, first.findings[k]);
            j += "]";
            if (o_.repair) {
                j += ",\"repairs\":[";
                for (std::size_t k = 0; k < changes.size(); ++k) {
                    j += (k ? ",{" : "{");
                    if (changes[k].cluster >= 0) j += "\"cluster\":" + std::to_string(changes[k].cluster) + ",";
                    j += "\"text\":" + json_host(changes[k].text) + "}";
                }
                j += "]";
                std::string joined;
                for (const std::string& why : refused) joined += (joined.empty() ? "" : "; ") + why;
                if (!joined.empty()) j += ",\"not_repaired\":" + json_host(joined);
                j += ",\"remaining\":[";
                for (std::size_t k = 0; k < last.findings.size(); ++k)
                    j += (k ? "," : "") + json_finding(last, last.findings[k]);
                j += "]";
            }
        }
        host::write_text(host::Stream::out, j + "}");
    }

private:
    std::string separator() { return images_++ ? "," : ""; }

    void not_checked(const std::string& path, const std::string& why) {
        status_ = std::max(status_, status_not_checked);
        if (!o_.json) {
            out_line(path, "summary: not checked: " + why);
            return;
        }
        host::write_text(host::Stream::out,
                         separator() + "{\"image\":" + json_host(path) +
                             ",\"checked\":false,\"status\":8,\"summary\":" + json_host("not checked: " + why) + "}");
    }

    const Options& o_;
    std::vector<std::uint8_t> window_;  // the read-ahead window, one for the whole run
    int status_ = status_clean;
    int images_ = 0;
};

}  // namespace

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::fat_copies_differ:
        return "fat_copies_differ";
    case Kind::dir_track_not_reserved:
        return "dir_track_not_reserved";
    case Kind::fat_tail_not_zero:
        return "fat_tail_not_zero";
    case Kind::fat_unreadable:
        return "fat_unreadable";
    case Kind::lost_cluster:
        return "lost_cluster";
    case Kind::start_outside:
        return "start_outside";
    case Kind::bad_code:
        return "bad_code";
    case Kind::loop:
        return "loop";
    case Kind::through_dir_track:
        return "through_dir_track";
    case Kind::cross_link:
        return "cross_link";
    case Kind::last_code_c0:
        return "last_code_c0";
    case Kind::load_header_long:
        return "load_header_long";
    case Kind::bad_attribute:
        return "bad_attribute";
    case Kind::same_name:
        return "same_name";
    case Kind::shared_host_name:
        return "shared_host_name";
    case Kind::short_image:
        return "short_image";
    case Kind::missing_sector:
        return "missing_sector";
    case Kind::bad_record:
        return "bad_record";
    case Kind::cut_record:
        return "cut_record";
    case Kind::crc_error:
        return "crc_error";
    case Kind::deleted_mark:
        return "deleted_mark";
    case Kind::sector_count:
        return "sector_count";
    case Kind::no_track:
        return "no_track";
    case Kind::overlapping_records:
        return "overlapping_records";
    }
    return "unknown";
}

const char* area_name(Area a) {
    switch (a) {
    case Area::file:
        return "file";
    case Area::directory:
        return "directory";
    case Area::fat:
        return "fat";
    case Area::free_space:
        return "free";
    case Area::unowned:
        return "unowned";
    case Area::track:
        return "track";
    case Area::disk:
        return "disk";
    }
    return "unknown";
}

void error(const std::string& message) { throw tool::ToolError{message}; }

std::string Report::name(int entry) const {
    const auto e = dir_entry(std::span<const std::uint8_t>(dir), entry);
    return std::string(e.begin(), e.begin() + 9);
}

int Report::files_hurt() const {
    std::bitset<dir_entries> hurt;
    for (const Finding& f : findings) {
        if (!f.hurts) continue;
        if (f.entry >= 0) hurt.set(static_cast<std::size_t>(f.entry));
        if (f.other >= 0) hurt.set(static_cast<std::size_t>(f.other));
    }
    return static_cast<int>(hurt.count());
}

Report check_disk(disk::Disk& d) {
    Report r;
    r.d88 = d.is_d88();
    if (!d.is_d88() && d.length() < least_length) {
        r.why = "the image is too short to hold a directory and a FAT";
        return r;
    }
    const Tables t = read_tables(d);
    fs::FatCopies copies;
    copies.fat = t.fat;
    for (int k = 0; k < fat_copies; ++k) copies.read[static_cast<std::size_t>(k)] = t.readable(first_fat_sector + k);
    // Another machine's disk is not checked: its directory would be read as
    // 192 damaged files, and a repair would write this machine's FAT over it.
    if (!fs::holds_file_system(copies)) {
        r.why = fs::no_file_system;
        return r;
    }
    r.checked = true;
    r.findings.reserve(256);
    Owners own;
    check_tables(d, t, r, own);
    check_dump(d, t, r, own);
    return r;
}

bool is_clean(const Report& r) { return r.checked && r.findings.empty(); }

Plan plan_repairs(disk::Disk& d, const Report& r) {
    Plan p;
    if (!r.checked || !r.tables_sound) return p;
    Tables t = read_tables(d);
    const fs::Dir dir(t.dir);
    const std::array<Fat, fat_copies> as_read = t.fat;
    p.fat = t.fat;
    auto mark = [&](Change& c, int copy, int byte, std::uint8_t value) {
        auto& b = p.fat[static_cast<std::size_t>(copy)][static_cast<std::size_t>(byte)];
        if (b == value) return;
        b = value;
        c.fat_bytes.push_back(copy * static_cast<int>(fat_size) + byte);
    };

    // The directory track's clusters are reserved, and the bytes behind
    // cluster 159 zero, whatever the copies say of the files. When copy 1
    // says otherwise, all three copies get that answer: before the copies are
    // compared, and again after copy 1 was rewritten from another.
    const auto mark_fixed_bytes = [&] {
        for (const int n : dir_clusters) {
            if (p.fat[0][static_cast<std::size_t>(n)] == reserved_code) continue;
            Change c;
            c.kind = Kind::dir_track_not_reserved;
            c.cluster = n;
            for (int copy = 0; copy < fat_copies; ++copy) mark(c, copy, n, reserved_code);
            c.text = host::format("FAT: cluster %d: repaired: marked reserved", n);
            p.changes.push_back(c);
        }
        if (std::all_of(p.fat[0].begin() + cluster_count, p.fat[0].end(), [](std::uint8_t b) { return b == 0; }))
            return;
        Change c;
        c.kind = Kind::fat_tail_not_zero;
        for (int copy = 0; copy < fat_copies; ++copy)
            for (int byte = cluster_count; byte < static_cast<int>(fat_size); ++byte) mark(c, copy, byte, 0);
        c.text = "FAT: repaired: bytes 160 to 255 set to zero";
        p.changes.push_back(c);
    };
    mark_fixed_bytes();

    // Copies that still differ are rewritten from the copy the files can be
    // read by (copy 1 when it can); how many copies say the same decides nothing.
    if (p.fat[0] != p.fat[1] || p.fat[0] != p.fat[2]) {
        const fs::Source source = fs::choose_source(dir, p.fat);
        if (source.copy < 0) p.why.push_back("FAT: the copies are not rewritten: " + source.why);
        for (int copy = 0; source.copy >= 0 && copy < fat_copies; ++copy) {
            if (copy == source.copy) continue;
            Change c;
            c.kind = Kind::fat_copies_differ;
            const Fat from = p.fat[static_cast<std::size_t>(source.copy)];
            for (int byte = 0; byte < static_cast<int>(fat_size); ++byte)
                mark(c, copy, byte, from[static_cast<std::size_t>(byte)]);
            if (c.fat_bytes.empty()) continue;
            const std::string bytes = plural(static_cast<int>(c.fat_bytes.size()), "byte", "bytes");
            c.text = source.copy == 0
                         ? host::format("FAT: repaired: copy %d rewritten from copy 1, which is sound (%s)", copy + 1,
                                        bytes.c_str())
                         : host::format("FAT: repaired: copy %d rewritten from copy %d, which is sound and keeps "
                                        "every file that reads whole under copy 1 (%s)",
                                        copy + 1, source.copy + 1, bytes.c_str());
            p.changes.push_back(c);
        }
        mark_fixed_bytes();
    }

    // Lost clusters are freed only when every chain is sound under the copy
    // every tool will read, and all copies say the same.
    const Report* now = &r;
    Report again;
    if (p.fat[0] != as_read[0]) {
        t.fat = p.fat;
        again.checked = true;
        Owners own;
        check_tables(d, t, again, own);
        now = &again;
    }
    const bool copies_equal = p.fat[0] == p.fat[1] && p.fat[0] == p.fat[2];
    for (const Finding& x : now->findings) {
        if (x.kind != Kind::lost_cluster || !now->chains_sound || !copies_equal) continue;
        Change c;
        c.kind = x.kind;
        c.cluster = x.cluster;
        for (int copy = 0; copy < fat_copies; ++copy) mark(c, copy, x.cluster, free_code);
        c.text = host::format("FAT: cluster %d: repaired: freed", x.cluster);
        if (!c.fat_bytes.empty()) p.changes.push_back(c);
    }

    // The tables as they would be written are checked before anything is: a
    // repair never turns a file that reads whole into one that does not, nor
    // gives it another chain.
    if (const auto broken = fs::breaks_a_file(dir, as_read[0], p.fat[0])) {
        p.changes.clear();
        p.fat = as_read;
        p.why.push_back("nothing is repaired: the repairs would change how " + broken->text + " reads");
    }
    for (std::size_t copy = 0; copy < fat_copies; ++copy) p.rewrite[copy] = p.fat[copy] != as_read[copy];
    return p;
}

bool apply(disk::Disk& d, const Plan& p) {
    // The three copies go out together, the kept ones with their own bytes:
    // they are one run of bytes on a 2D image, and the tool holds a D88's
    // writes until they leave as one, so a crash leaves them all old or all
    // new.
    if (std::none_of(p.rewrite.begin(), p.rewrite.end(), [](bool b) { return b; })) return true;
    bool ok = true;
    for (int copy = 0; copy < fat_copies; ++copy) {
        ok &= d.write_sector(dir_track_sector(first_fat_sector + copy), p.fat[static_cast<std::size_t>(copy)]) ==
              disk::Sector::ok;
    }
    return ok;
}

std::string place(const Report& r, const Finding& f) {
    const std::string cluster = f.cluster >= 0 ? ": cluster " + num(f.cluster) : "";
    switch (f.area) {
    case Area::file:
        return "\"" + r.name(f.entry) + "\"" + cluster;
    case Area::directory:
        return "directory";
    case Area::fat:
        return "FAT" + cluster;
    case Area::free_space:
        return "free" + cluster;
    case Area::unowned:
        return "unowned" + cluster;
    case Area::track:
        return std::string("track ") + (f.track < 10 ? "0" : "") + num(f.track);
    case Area::disk:
        return "disk";
    }
    return "disk";
}

std::string line(const Report& r, const Finding& f) {
    std::string s = place(r, f) + ": ";
    // As disk::where() says it: "track 06 sector 3".
    if (f.sector >= 0)
        s += std::string("track ") + (f.track < 10 ? "0" : "") + num(f.track) + " sector " + num(f.sector) + ": ";
    return s + text(r, f);
}

// The texts are made only when a line is printed: a check of a collection
// finds many problems and prints only the summary of each image.
std::string text(const Report& r, const Finding& f) {
    std::string s;
    switch (f.kind) {
    case Kind::fat_copies_differ:
        s = copy_difference(r.fat[0], r.fat[static_cast<std::size_t>(f.a % fat_copies)], static_cast<int>(f.a));
        break;
    case Kind::dir_track_not_reserved:
        s = "the directory track's cluster is not marked reserved (code " + hex2(f.a) + ", not FE)";
        break;
    case Kind::fat_tail_not_zero:
        s = "bytes 160 to 255 belong to no cluster and are not all zero: " +
            plural(f.a, "byte is not", "bytes are not") + ", the first byte " + num(f.b) + " (" + hex2(f.c) + ")";
        break;
    case Kind::fat_unreadable:
        s = "the first FAT copy cannot be read; the chains are not followed";
        break;
    case Kind::lost_cluster:
        s = "lost: the FAT gives it code " + hex2(f.a) + ", but no file's chain reaches it";
        if (f.b >= 0) s += " (only the chain of deleted entry " + num(f.b) + ")";
        break;
    case Kind::start_outside:
        s = "the start cluster is " + num(f.cluster) + ", outside the disk's clusters 0 to 159";
        break;
    case Kind::bad_code:
        s = "FAT code " + hex2(f.a) + " belongs in no chain (" + code_class(static_cast<std::uint8_t>(f.a)) +
            "); the file ends here";
        break;
    case Kind::loop:
        s = "the chain loops back to cluster " + num(f.a);
        break;
    case Kind::through_dir_track:
        s = f.a < 0 ? "the chain starts in cluster " + num(f.cluster) + ", on the directory track"
                    : "the chain runs from cluster " + num(f.a) + " into cluster " + num(f.cluster) +
                          ", on the directory track";
        break;
    case Kind::cross_link:
        s = "the cluster also belongs to \"" + r.name(f.other) + "\"";
        break;
    case Kind::last_code_c0:
        s = "the last cluster's code is C0: it uses no sector";
        break;
    case Kind::load_header_long:
        s = host::format("the load header (%04X to %04X) promises ", static_cast<unsigned>(f.a),
                         static_cast<unsigned>(f.b)) +
            plural(f.c, "byte", "bytes") + " of data and header, but the chain holds " + plural(f.d, "byte", "bytes");
        break;
    case Kind::bad_attribute:
        s = "the attribute byte " + hex2(f.a) + " is none of 00 (ASCII), 80 (BASIC), 01 (machine language)";
        break;
    case Kind::same_name:
        s = "entry " + num(f.entry) + " has the same name as entry " + num(f.other);
        break;
    case Kind::shared_host_name: {
        const std::string mine = names::portable_host_name(dir_entry(std::span<const std::uint8_t>(r.dir), f.entry));
        const std::string theirs = names::portable_host_name(dir_entry(std::span<const std::uint8_t>(r.dir), f.other));
        const auto rules = static_cast<host::NameRules>(f.a);
        s = "entry " + num(f.entry) + " and entry " + num(f.other) + " extract to one host file" +
            (mine == theirs ? ", \"" + mine + "\"," : " (\"" + mine + "\" and \"" + theirs + "\")") +
            (rules == host::NameRules::exact         ? " on every host"
             : rules == host::NameRules::ignore_case ? " on hosts that ignore case (macOS, Windows)"
                                                     : " on Windows") +
            "; the later one's bytes replace the earlier one's";
        break;
    }
    case Kind::short_image:
        s = "the image is " + num(f.a) + " bytes, a disk 327680: it ends in track " +
            (f.b / sectors_per_track < 10 ? "0" : "") + num(f.b / sectors_per_track) + " sector " +
            num(f.b % sectors_per_track + 1);
        break;
    case Kind::missing_sector:
        s = f.a ? "past the end of the image" : "missing from the dump";
        break;
    case Kind::bad_record:
    case Kind::cut_record:
        s = "record " + num(f.a) + " at offset " + num(f.b) + ", ID " + record_id(f.c) +
            (f.kind == Kind::cut_record ? ": cut short by the end of the disk image"
             : f.d == 0                 ? ": rejected, its cylinder and head are not this track's"
             : f.d == 1                 ? ": rejected, its size code is not 01"
                                        : ": rejected, its R is not 1 to 16");
        break;
    case Kind::crc_error:
        s = "CRC error";
        break;
    case Kind::deleted_mark:
        s = "the deleted-data mark is set (" + hex2(f.a) + ")";
        break;
    case Kind::sector_count:
        s = "the track's first record says " + num(f.a) + " records, not 16";
        break;
    case Kind::no_track:
        s = "the track table has no entry for this track";
        break;
    case Kind::overlapping_records:
        s = f.a == f.b ? "the records of track " + num(f.a) + " overlap"
                       : "the records of tracks " + num(f.a) + " and " + num(f.b) + " overlap";
        s += ": a write to one would change the other, so no tool writes this disk image";
        break;
    }
    switch (f.note) {
    case Note::none:
        break;
    case Note::file_bytes:
        s += "; bytes " + num(f.offset) + " to " + num(f.offset + sector_size - 1) + " of the file";
        break;
    case Note::behind_end:
        s += "; behind the file's last used sector";
        break;
    case Note::entries:
        s += "; entries " + num((f.sector - 1) * entries_per_sector) + " to " + num(f.sector * entries_per_sector - 1);
        break;
    case Note::unused_sector:
        s += "; the unused sector of the directory track";
        break;
    case Note::fat_copy:
        s += "; FAT copy " + num(f.sector - first_fat_sector + 1);
        break;
    case Note::unknown_use:
        s += "; the FAT cannot be read, so what the cluster holds is unknown";
        break;
    case Note::no_file_uses:
        s += "; a cluster no file uses (FAT code " + hex2(r.fat[0][static_cast<std::size_t>(f.cluster)]) + ")";
        break;
    }
    return s;
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    Options o;
    o.repair = line.args.has('r');
    o.quiet = line.args.has('q');
    o.json = line.args.has("json");
    o.image = line.args.number('n');
    int status = status_clean;
    const int frame = tool::run_frame(host::Stream::err, "dskcheck: ", [&] {
        Run run(o);
        run.start();
        for (const std::string& path : line.args.operands()) run.image(path);
        run.finish();
        status = run.status();
        return 0;
    });
    // A run the frame ended (out of memory) checked nothing more.
    return frame == 0 ? status : status_not_checked;
}

}  // namespace dskcheck
