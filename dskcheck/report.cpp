// dskcheck's report: the words of every finding, its place, its line, and
// its JSON object.
#include <algorithm>
#include <span>
#include <string_view>

#include "common/host.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "dskcheck/parts.hpp"

namespace dskcheck {

namespace parts {

// Only the low 8 bits count, so a caller may pass a wider value shifted into place, as record_id()
// does: 0x1FE gives "FE".
std::string hex2(long long v) {
    constexpr const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}
std::string num(long long v) { return std::to_string(v); }

// Only exactly 1 takes the singular, so none reads "0 bytes".
std::string plural(long long n, const char* one, const char* many) { return num(n) + " " + (n == 1 ? one : many); }

namespace {

// How many differing bytes a line about two FAT copies lists.
constexpr int listed_bytes = 8;

// Fits only a code already found to belong in no chain: a valid link or last code would come out
// as "invalid" too.
const char* code_class(std::uint8_t code) {
    if (code == free_code) return "free";
    if (code == reserved_code) return "reserved";
    return "invalid";
}
// base is copy 1, and copy is the index of other counted from 0, so index 2 is named "copy 3". The
// list is capped, the count is not: with 11 differing bytes the line says 11, spells out 8 and
// ends in "and 3 more".
std::string copy_difference(const Fat& base, const Fat& other, int copy) {
    std::string list;
    int count = 0;
    for (std::size_t b = 0; b < fat_size; ++b) {
        if (base[b] == other[b]) continue;
        if (count < listed_bytes) {
            if (count > 0) list += "; ";
            list += "byte " + num(static_cast<long long>(b)) + " is " + hex2(other[b]) + ", not " + hex2(base[b]);
        }
        // Counts on past the listed bytes, since both the total and the "more" figure come from
        // it.
        ++count;
    }
    if (count > listed_bytes) list += "; and " + num(count - listed_bytes) + " more";
    return "copy " + num(copy + 1) + " differs from copy 1 in " + plural(count, "byte", "bytes") + ": " + list;
}
// Takes apart the ID that check_dump() packs into one number, C in the top byte, then H, R and N.
// Each shift leaves the higher bytes in place and hex2() cuts them off: 0x05010301 gives "05 01 03
// 01".
std::string record_id(long long id) {
    return hex2(id >> 24) + " " + hex2(id >> 16) + " " + hex2(id >> 8) + " " + hex2(id);
}
}  // namespace

// ---- JSON -------------------------------------------------------------------

void json_run(json::Writer& w, const Report& r, const FindingRun& run) {
    const Finding& f = run.first();
    w.begin_object();
    w.key("kind").host(kind_name(f.kind));
    w.key("area").host(area_name(f.area));
    if (f.entry >= 0) {
        w.key("entry").number(f.entry);
        w.key("name").disk(r.name(f.entry));
        w.key("name_hex").hex(r.name(f.entry));
    }
    if (f.other >= 0) {
        w.key("other_entry").number(f.other);
        w.key("other_name").disk(r.name(f.other));
        w.key("other_name_hex").hex(r.name(f.other));
    }
    if (f.cluster >= 0) w.key("cluster").number(f.cluster);
    if (f.track >= 0) w.key("track").number(f.track);
    if (f.sector >= 0) w.key("sector").number(f.sector);
    if (f.offset >= 0) w.key("offset").number(f.offset);
    // A run of clusters or sectors is one object: its first and last cluster
    // and every member.
    if (f.cluster >= 0) {
        w.key("first_cluster").number(f.cluster);
        w.key("last_cluster").number(run.last().cluster);
    }
    if (f.cluster >= 0 || f.sector >= 0) {
        w.key("members").begin_array();
        for (const Finding* m : run.members) {
            if (f.sector < 0) {
                w.number(m->cluster);
                continue;
            }
            w.begin_object().key("track").number(m->track).key("sector").number(m->sector);
            if (m->cluster >= 0) w.key("cluster").number(m->cluster);
            w.end_object();
        }
        w.end_array();
    }
    w.key("hurts").boolean(f.hurts);
    w.key("repairable").boolean(f.repairable);
    const std::string said = run_line(r, run);
    const std::string where = place(r, f);
    w.key("text").disk(run.members.size() == 1 ? text(r, f) : said.substr(said.find(": ", where.size()) + 2));
    w.key("line").disk(said);
    w.end_object();
}
}  // namespace parts

using namespace parts;

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::fat_copies_differ: return "fat_copies_differ";
        case Kind::dir_track_not_reserved: return "dir_track_not_reserved";
        case Kind::fat_tail_not_zero: return "fat_tail_not_zero";
        case Kind::fat_unreadable: return "fat_unreadable";
        case Kind::lost_cluster: return "lost_cluster";
        case Kind::start_outside: return "start_outside";
        case Kind::bad_code: return "bad_code";
        case Kind::loop: return "loop";
        case Kind::through_dir_track: return "through_dir_track";
        case Kind::cross_link: return "cross_link";
        case Kind::last_code_c0: return "last_code_c0";
        case Kind::load_header_long: return "load_header_long";
        case Kind::bad_attribute: return "bad_attribute";
        case Kind::same_name: return "same_name";
        case Kind::shared_host_name: return "shared_host_name";
        case Kind::short_image: return "short_image";
        case Kind::missing_sector: return "missing_sector";
        case Kind::bad_record: return "bad_record";
        case Kind::cut_record: return "cut_record";
        case Kind::crc_error: return "crc_error";
        case Kind::deleted_mark: return "deleted_mark";
        case Kind::sector_count: return "sector_count";
        case Kind::no_track: return "no_track";
        case Kind::overlapping_records: return "overlapping_records";
        case Kind::duplicate_record: return "duplicate_record";
    }
    return "unknown";
}

const char* area_name(Area a) {
    switch (a) {
        case Area::file: return "file";
        case Area::directory: return "directory";
        case Area::fat: return "fat";
        case Area::free_space: return "free";
        case Area::unowned: return "unowned";
        case Area::track: return "track";
        case Area::disk: return "disk";
    }
    return "unknown";
}
std::string place(const Report& r, const Finding& f) {
    const std::string cluster = f.cluster >= 0 ? ": cluster " + fs::cluster_hex(f.cluster) : "";
    switch (f.area) {
        case Area::file: return "\"" + r.name(f.entry) + "\"" + cluster;
        case Area::directory: return "directory";
        case Area::fat: return "FAT" + cluster;
        case Area::free_space: return "free" + cluster;
        case Area::unowned: return "unowned" + cluster;
        case Area::track: return std::string("track ") + (f.track < 10 ? "0" : "") + num(f.track);
        case Area::disk: return "disk";
    }
    return "disk";
}

// A finding about a sector names its track here, behind the place. One about a whole track, or a
// record with no usable R, has a track but no sector; place() has named that track already, so the
// test is on the sector.
std::string line(const Report& r, const Finding& f) {
    std::string s = place(r, f) + ": ";
    // As disk::where() says it: "track 06 sector 3".
    if (f.sector >= 0)
        s += std::string("track ") + (f.track < 10 ? "0" : "") + num(f.track) + " sector " + num(f.sector) + ": ";
    return s + text(r, f);
}

namespace {

// What a finding says, without its note on where the sector lies.
std::string body(const Report& r, const Finding& f) {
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
        case Kind::fat_unreadable: s = "the first FAT copy cannot be read; the chains are not followed"; break;
        case Kind::lost_cluster:
            s = "lost: the FAT gives it code " + hex2(f.a) + ", but no file's chain reaches it";
            if (f.b >= 0) s += " (only the chain of deleted entry " + num(f.b) + ")";
            break;
        case Kind::start_outside:
            s = "the start cluster is " + fs::cluster_hex(f.cluster) + ", outside the disk's clusters 00 to 9f";
            break;
        case Kind::bad_code:
            s = "FAT code " + hex2(f.a) + " belongs in no chain (" + code_class(static_cast<std::uint8_t>(f.a)) +
                "); the file ends here";
            break;
        case Kind::loop: s = "the chain loops back to cluster " + fs::cluster_hex(static_cast<int>(f.a)); break;
        case Kind::through_dir_track:
            s = f.a < 0 ? "the chain starts in cluster " + fs::cluster_hex(f.cluster) + ", on the directory track"
                        : "the chain runs from cluster " + fs::cluster_hex(static_cast<int>(f.a)) + " into cluster " +
                              fs::cluster_hex(f.cluster) + ", on the directory track";
            break;
        case Kind::cross_link: s = "the cluster also belongs to \"" + r.name(f.other) + "\""; break;
        case Kind::last_code_c0: s = "the last cluster's code is C0: it uses no sector"; break;
        case Kind::load_header_long:
            s = host::format("the load header (%04X to %04X) promises ", static_cast<unsigned>(f.a),
                             static_cast<unsigned>(f.b)) +
                plural(f.c, "byte", "bytes") + " of data and header, but the chain holds " +
                plural(f.d, "byte", "bytes");
            break;
        case Kind::bad_attribute:
            s = "the attribute byte " + hex2(f.a) + " is none of 00 (ASCII), 80 (BASIC), 01 (machine language)";
            break;
        case Kind::same_name: s = "entry " + num(f.entry) + " has the same name as entry " + num(f.other); break;
        case Kind::shared_host_name: {
            const std::string mine =
                names::portable_host_name(dir_entry(std::span<const std::uint8_t>(r.dir), f.entry));
            const std::string theirs =
                names::portable_host_name(dir_entry(std::span<const std::uint8_t>(r.dir), f.other));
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
        case Kind::missing_sector: s = f.a ? "past the end of the image" : "missing from the dump"; break;
        case Kind::bad_record:
        case Kind::cut_record:
            s = "record " + num(f.a) + " at offset " + num(f.b) + ", ID " + record_id(f.c) +
                (f.kind == Kind::cut_record ? ": cut short by the end of the disk image"
                 : f.d == 0                 ? ": rejected, its cylinder and head are not this track's"
                 : f.d == 1                 ? ": rejected, its size code is not 01"
                                            : ": rejected, its R is not 1 to 16");
            break;
        case Kind::crc_error:
            // 0xB0 is the CRC error a drive reports; a reader may record others.
            s = f.a == 0 || f.a == d88::status_crc_error ? std::string("CRC error") : "error status " + hex2(f.a);
            break;
        case Kind::deleted_mark: s = "the deleted-data mark is set (" + hex2(f.a) + ")"; break;
        case Kind::sector_count: s = "the track's first record says " + num(f.a) + " records, not 16"; break;
        case Kind::no_track: s = "the track table has no entry for this track"; break;
        case Kind::duplicate_record:
            s = num(f.a) + " records of the track hold the sector; it is read from the later one, record " + num(f.b);
            break;
        case Kind::overlapping_records:
            s = f.a == f.b ? "the records of track " + num(f.a) + " overlap"
                           : "the records of tracks " + num(f.a) + " and " + num(f.b) + " overlap";
            s += ": a write to one would change the other, so no tool writes this disk image";
            break;
    }
    return s;
}

// Where the sectors from f to last lie (f itself when alone).
std::string note(const Report& r, const Finding& f, const Finding& last) {
    std::string s;
    switch (f.note) {
        case Note::none: break;
        case Note::file_bytes:
            s += "; bytes " + num(f.offset) + " to " + num(last.offset + sector_size - 1) + " of the file";
            break;
        case Note::behind_end: s += "; behind the file's last used sector"; break;
        case Note::entries:
            s += "; entries " + num((f.sector - 1) * entries_per_sector) + " to " +
                 num(last.sector * entries_per_sector - 1);
            break;
        case Note::unused_sector: s += "; the unused sector of the directory track"; break;
        case Note::fat_copy:
            s += f.sector == last.sector ? "; FAT copy " + num(f.sector - first_fat_sector + 1)
                                         : "; FAT copies " + num(f.sector - first_fat_sector + 1) + " to " +
                                               num(last.sector - first_fat_sector + 1);
            break;
        case Note::unknown_use: s += "; the FAT cannot be read, so what the cluster holds is unknown"; break;
        case Note::no_file_uses:
            s += std::string(f.cluster == last.cluster ? "; a cluster" : "; clusters") + " no file uses (FAT code " +
                 hex2(r.fat[0][static_cast<std::size_t>(f.cluster)]) + ")";
            break;
    }
    return s;
}

// The index of a dump finding's sector on the disk, track after track.
int sector_index(const Finding& f) { return f.track * sectors_per_track + f.sector - 1; }

// True when g says of the cluster or sector after f's what f says.
bool follows(const Report& r, const Finding& f, const Finding& g) {
    if (f.kind != g.kind || f.area != g.area || f.note != g.note || f.entry != g.entry || f.other != g.other ||
        f.hurts != g.hurts || f.repairable != g.repairable)
        return false;
    // Along a lost chain every cluster's code differs; the rest say the same
    // numbers of each member.
    if (f.kind == Kind::lost_cluster) {
        if (f.b != g.b) return false;
    } else if (f.a != g.a || f.b != g.b || f.c != g.c || f.d != g.d) {
        return false;
    }
    if (f.note == Note::no_file_uses &&
        (f.cluster < 0 || g.cluster < 0 ||
         r.fat[0][static_cast<std::size_t>(f.cluster)] != r.fat[0][static_cast<std::size_t>(g.cluster)]))
        return false;
    if (f.track < 0 && g.track < 0) return f.sector < 0 && g.sector < 0 && f.cluster >= 0 && g.cluster == f.cluster + 1;
    // A finding of a whole track, such as its record count.
    if (f.sector < 0 && g.sector < 0) return f.track >= 0 && g.track == f.track + 1 && f.cluster < 0 && g.cluster < 0;
    if (f.track < 0 || g.track < 0 || f.sector < 0 || g.sector < 0) return false;
    if (sector_index(g) != sector_index(f) + 1) return false;
    if (f.note == Note::file_bytes && g.offset != f.offset + static_cast<long long>(sector_size)) return false;
    return g.cluster == f.cluster || (f.cluster >= 0 && g.cluster == f.cluster + 1);
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + num(n); }

// A lost run is one chain when each cluster's code names the next and the
// last one's is a last-cluster code.
bool one_chain(const FindingRun& run) {
    for (std::size_t k = 0; k + 1 < run.members.size(); ++k)
        if (run.members[k]->a != run.members[k + 1]->cluster) return false;
    return run.last().a >= 0xC1 && run.last().a <= 0xC8;
}

}  // namespace

// The texts are made only when a line is printed: a check of a collection
// finds many problems and prints only the summary of each image.
std::string text(const Report& r, const Finding& f) { return body(r, f) + note(r, f, f); }

std::vector<FindingRun> runs(const Report& r, const std::vector<Finding>& findings) {
    // A dump's findings come track by track, a track's own finding before
    // its sectors': a finding joins any run it follows, not only the last one.
    std::vector<FindingRun> out;
    for (const Finding& f : findings) {
        const auto run =
            std::find_if(out.rbegin(), out.rend(), [&](const FindingRun& x) { return follows(r, x.last(), f); });
        if (run != out.rend()) {
            run->members.push_back(&f);
        } else {
            out.push_back(FindingRun{{&f}});
        }
    }
    return out;
}

std::string run_place(const Report& r, const FindingRun& run) {
    const Finding& f = run.first();
    const Finding& last = run.last();
    std::string s = place(r, f);
    if (f.area == Area::track && f.sector < 0 && last.track != f.track)
        s = "tracks " + two_digits(f.track) + "-" + two_digits(last.track);
    if (f.cluster >= 0 && last.cluster != f.cluster) {
        const std::string one = ": cluster " + fs::cluster_hex(f.cluster);
        s = s.substr(0, s.size() - one.size()) + ": clusters " + fs::cluster_hex(f.cluster) + "-" +
            fs::cluster_hex(last.cluster);
    }
    if (f.sector >= 0) {
        s += ": track " + two_digits(f.track);
        s += &f == &last ? " sector " + num(f.sector)
             : f.track == last.track
                 ? " sectors " + num(f.sector) + "-" + num(last.sector)
                 : " sector " + num(f.sector) + " to track " + two_digits(last.track) + " sector " + num(last.sector);
    }
    return s;
}

std::string run_line(const Report& r, const FindingRun& run) {
    const Finding& f = run.first();
    const Finding& last = run.last();
    if (run.members.size() == 1) return line(r, f);
    const std::string s = run_place(r, run) + ": ";
    const long long n = static_cast<long long>(run.members.size());
    std::string said;
    if (f.kind == Kind::lost_cluster) {
        said = one_chain(run) ? "lost: one chain of " + num(n) + " clusters no file reaches"
                              : "lost: " + num(n) + " clusters no file's chain reaches, not one chain of their own";
        if (f.b >= 0) said += " (only the chain of deleted entry " + num(f.b) + ")";
    } else {
        said = body(r, f);
    }
    return s + said + note(r, f, last);
}
}  // namespace dskcheck
