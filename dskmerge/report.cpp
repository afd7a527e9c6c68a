// What the merge means for the files: the merged disk's file system read
// through common/fs, each file's sectors and the table sectors weighed by the
// class the vote gave them; then the report as text or JSON.
#include <algorithm>

#include "common/fs.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "dskmerge/dskmerge.hpp"

namespace dskmerge {

using namespace layout2d;

namespace {

// Record numbers count from 1. 13 is not in the list, so damage to that sector of the directory
// track is not charged to files through this table.
constexpr int table_sectors[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16};

// Turns a place into the flat index used for Merge::sectors and Read::copies. Places count r from
// 1 and the index counts from 0, so r = 1 on track 2 gives 2 * sectors_per_track.
int index_of(const disk::Place& p) { return p.track() * sectors_per_track + p.r - 1; }

// The sectors of the directory and the three FAT copies: every file relies on them.
std::vector<int> table_indices() {
    std::vector<int> v;
    for (const int r : table_sectors) v.push_back(dir_track * sectors_per_track + r - 1);
    return v;
}

// The sectors file entry i uses, as its chain gives them, and the table sectors.
std::vector<int> used_sectors(const fs::Fat& fat, const fs::Chain& chain) {
    std::vector<int> v = table_indices();
    // Only the chain's data clusters are walked. A broken chain still gives the sectors of the
    // part that could be followed.
    const std::size_t n = chain.data_clusters();
    for (std::size_t k = 0; k < n; ++k) {
        const int c = chain.clusters[k];
        // The cluster's own FAT entry says how many of its sectors to take, so damage in the rest
        // of that cluster is not charged to the file.
        const int used = fs::used_sectors(fat[static_cast<std::size_t>(c)]);
        for (int j = 0; j < used; ++j) v.push_back(index_of(disk::cluster_sector(c, j)));
    }
    // unique drops only neighbouring duplicates, so the sort has to come first. A chain that runs
    // into the table sectors would otherwise list them twice.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Judges the read's own copy, not the merged sector, which is how a file can be hurt in one read
// and still come out whole.
bool read_bad(const Read& r, int s) {
    const disk::SectorCopy& c = r.copies[static_cast<std::size_t>(s)];
    return c.state != disk::RecordState::good;
}

// All nine bytes are taken, padding included. The explicit length keeps a zero byte from ending
// the string early.
std::string trimmed_name(const std::array<std::uint8_t, 9>& name) {
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

// The order here is the order of a file's sector problems, of the text report's lines and of the
// keys under "sectors" in the JSON.
const Class unsound[] = {Class::contested, Class::from_2d, Class::reconstructed, Class::kept_bad, Class::missing};

// Keeps the order of among, so an ascending list gives an ascending result.
std::vector<int> of_class(const Merge& m, const std::vector<int>& among, Class c) {
    std::vector<int> v;
    for (const int s : among)
        if (m.sectors[static_cast<std::size_t>(s)].cls == c) v.push_back(s);
    return v;
}

// The sectors of a class as the report lists them: contested ones include
// the sectors from 2D reads whose copies differ.
std::vector<int> listed(const Merge& m, const std::vector<int>& among, Class c) {
    // The counts say when no sector is of the class: most merges have few.
    if (m.count(c) == 0 && (c != Class::contested || m.count(Class::from_2d) == 0)) return {};
    std::vector<int> v = of_class(m, among, c);
    if (c != Class::contested) return v;
    // Such a sector is listed under both contested and from_2d, so the contested list can be
    // longer than the contested count printed above it.
    for (const int s : of_class(m, among, Class::from_2d))
        if (m.sectors[static_cast<std::size_t>(s)].contested) v.push_back(s);
    // The 2D sectors were appended behind the others: contested 5 and 9 with 7 from 2D stand as 5,
    // 9, 7 until sorted.
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<int> all_sectors() {
    std::vector<int> v(sector_count);
    for (int s = 0; s < sector_count; ++s) v[static_cast<std::size_t>(s)] = s;
    return v;
}

const char* json_key(Class c) {
    switch (c) {
        case Class::confirmed: return "confirmed";
        case Class::single: return "single_read";
        case Class::contested: return "contested";
        case Class::from_2d: return "from_2d";
        case Class::reconstructed: return "reconstructed";
        case Class::kept_bad: return "kept_bad";
        case Class::missing: return "missing";
    }
    // Reached only by a value outside the seven classes.
    return "";
}

}  // namespace

// exit_one is only ever raised here, never lowered: by an unsound table sector, by any bad track
// when no file system can be read, or by a file that is not whole.
Report report(const Merge& m, const std::vector<Read>& reads, std::vector<std::uint8_t>& merged) {
    Report r;
    for (int t = 0; t < tracks; ++t)
        for (int k = 0; k < sectors_per_track; ++k)
            if (!sound(m.sectors[static_cast<std::size_t>(t * sectors_per_track + k)].cls)) {
                // One unsound sector is enough, so the track is listed once and the list stays
                // ascending.
                r.bad_tracks.push_back(t);
                break;
            }
    // Checked apart from the files, so that a damaged table counts even on a disk whose directory
    // lists no file.
    for (const int s : table_indices())
        if (!sound(m.sectors[static_cast<std::size_t>(s)].cls)) r.exit_one = true;

    disk::MemoryStore store(merged);
    disk::Disk d;
    if (const std::string why = d.open(store); !why.empty()) {
        r.no_file_system = why;
    } else if (const auto why = fs::foreign(d)) {
        r.no_file_system = *why;
    } else {
        r.file_system = true;
    }
    if (!r.file_system) {
        // Who uses what is unknown: every sector counts.
        if (!r.bad_tracks.empty()) r.exit_one = true;
        // files stays empty here, so a reader of the report must look at file_system to tell this
        // from a disk without files.
        return r;
    }
    const fs::DirTrack t = fs::read_dir_track(d);
    // Chains are followed through the first FAT copy alone, though the sectors of the other copies
    // still weigh on each file through table_indices.
    const fs::Fat& fat = t.fat[0];
    const fs::Owners owners(fs::Dir(t.dir), fat);
    for (const int i : fs::files(fs::Dir(t.dir))) {
        FileReport f;
        f.entry = i;
        f.name = fs::entry(fs::Dir(t.dir), i).name;
        const fs::Damage damage = fs::damage(d, fat, owners, i);
        const std::vector<int> used = used_sectors(fat, damage.chain);
        // Positions in reads are kept, not names. As used holds the table sectors too, a read with
        // one of them bad is listed for every file.
        for (std::size_t k = 0; k < reads.size(); ++k)
            if (std::any_of(used.begin(), used.end(), [&](int s) { return read_bad(reads[k], s); }))
                f.hurt_in.push_back(static_cast<int>(k));
        if (!damage.chain.whole()) f.problems.push_back(fs::chain_break(damage.chain));
        for (const fs::CrossLink& link : damage.cross_links)
            f.problems.push_back("cluster " + fs::cluster_hex(link.cluster) + " also belongs to entry " +
                                 std::to_string(link.other));
        for (const Class c : unsound) {
            const std::vector<int> v = listed(m, used, c);
            if (!v.empty()) f.problems.push_back(std::string(class_word(c)) + ": " + disk::sector_runs(v));
        }
        if (!f.whole()) r.exit_one = true;
        r.files.push_back(std::move(f));
    }
    return r;
}

// reads must be the list given to report, in the same order: hurt_in, m.unique and m.several are
// all indexed by it.
std::string text(const Merge& m, const Report& r, const std::vector<Read>& reads, const std::string& out_name) {
    std::string out = host::format("%s: merged from %d reads:", out_name.c_str(), static_cast<int>(reads.size()));
    for (std::size_t i = 0; i < reads.size(); ++i) out += (i ? ", " : " ") + reads[i].name;
    out += '\n';
    out += host::format("sectors: %d confirmed, %d single-read, %d contested, %d reconstructed, %d from 2D only, "
                        "%d kept bad, %d missing\n",
                        m.count(Class::confirmed), m.count(Class::single), m.count(Class::contested),
                        m.count(Class::reconstructed), m.count(Class::from_2d), m.count(Class::kept_bad),
                        m.count(Class::missing));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const int u = m.unique[i];
        out += host::format("%s: %d sector%s no other read gave", reads[i].name.c_str(), u, u == 1 ? "" : "s");
        if (m.several[i])
            out += host::format(", %d sector%s in several records", m.several[i], m.several[i] == 1 ? "" : "s");
        if (reads[i].image_count > 1)
            out += host::format(" (disk image %d of %d)", reads[i].image, reads[i].image_count);
        out += '\n';
    }
    const std::vector<int> every = all_sectors();
    for (const Class c : unsound) {
        const std::vector<int> v = listed(m, every, c);
        if (!v.empty()) out += std::string(class_word(c)) + ": " + disk::sector_runs(v) + "\n";
    }
    if (!r.bad_tracks.empty()) {
        out += r.bad_tracks.size() == 1 ? "re-read track" : "re-read tracks";
        // The comma goes before each number but the first: tracks 3 and 7 give "re-read tracks 3,
        // 7".
        for (std::size_t i = 0; i < r.bad_tracks.size(); ++i)
            out += host::format("%s %d", i ? "," : "", r.bad_tracks[i]);
        out += '\n';
    }
    if (!r.file_system) {
        out += "files: not known: " + r.no_file_system + "\n";
        return out;
    }
    // Each file raises exactly one of these, so together they add up to the number of files.
    int whole_now = 0, still = 0, always = 0;
    for (const FileReport& f : r.files) {
        const std::string name = host::shown(trimmed_name(f.name));
        std::string in;
        for (std::size_t k = 0; k < f.hurt_in.size(); ++k)
            in += (k ? ", " : "") + reads[static_cast<std::size_t>(f.hurt_in[k])].name;
        // Files that no read hurt are only counted, so the named lines are those the merge mended
        // or could not mend.
        if (f.whole() && f.hurt_in.empty()) {
            ++always;
        } else if (f.whole()) {
            ++whole_now;
            out += "whole now: " + name + " (hurt in " + in + ")\n";
        } else {
            ++still;
            out += "still hurt: " + name + ": ";
            for (std::size_t k = 0; k < f.problems.size(); ++k) out += (k ? "; " : "") + f.problems[k];
            // A file can be hurt with no read to blame, for instance when each read's copy is good
            // but the copies differ.
            if (!in.empty()) out += " (hurt in " + in + ")";
            out += '\n';
        }
    }
    out += host::format("files: %d, %d whole now, %d still hurt, %d whole in every read\n",
                        static_cast<int>(r.files.size()), whole_now, still, always);
    return out;
}

std::string json(const Merge& m, const Report& r, const std::vector<Read>& reads, const std::string& out_name) {
    json::Writer w(json::Writer::Layout::spaced);
    w.begin_object().key("schema").number(json::schema);
    w.key("output").host(out_name);
    w.key("reads").begin_array();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        w.begin_object().key("image").host(reads[i].name).key("form").host(reads[i].d88 ? "D88" : "2D");
        w.key("disk_image").number(reads[i].image).key("unique").number(m.unique[i]);
        w.key("several_records").number(m.several[i]).end_object();
    }
    w.end_array();
    w.key("counts").begin_object();
    // The bound must match the number of classes: a new Class value needs it raised, a case in
    // json_key and, if it is unsound, a place in that list.
    for (int c = 0; c < 7; ++c) w.key(json_key(static_cast<Class>(c))).number(m.counts[static_cast<std::size_t>(c)]);
    w.end_object();
    w.key("sectors").begin_object();
    const std::vector<int> every = all_sectors();
    for (const Class c : unsound) {
        // Unlike the text, a class without sectors still gets its key, with an empty array.
        w.key(json_key(c)).begin_array();
        for (const disk::SectorRun& run : disk::sector_run_list(listed(m, every, c))) {
            w.begin_object().key("track").number(run.track).key("first").number(run.first);
            w.key("last").number(run.last).end_object();
        }
        w.end_array();
    }
    w.end_object();
    w.key("bad_tracks").begin_array();
    for (const int t : r.bad_tracks) w.number(t);
    w.end_array();
    // When this is false, files is an empty array, and the reason is given only in the text
    // report.
    w.key("file_system").boolean(r.file_system);
    w.key("files").begin_array();
    for (const FileReport& f : r.files) {
        w.begin_object().key("entry").number(f.entry).key("name").disk(f.name).key("name_hex").hex(f.name);
        w.key("hurt_in").begin_array();
        // These numbers are positions, from 0, in the "reads" array written above.
        for (const int k : f.hurt_in) w.number(k);
        w.end_array();
        w.key("whole").boolean(f.whole());
        w.key("problems").begin_array();
        for (const std::string& p : f.problems) w.host(p);
        w.end_array().end_object();
    }
    w.end_array();
    // Follows exit_one, not bad_tracks: with a readable file system, a bad track whose unsound
    // sectors no file or table uses leaves this true.
    w.key("clean").boolean(!r.exit_one);
    w.end_object();
    return w.take() + "\n";
}

}  // namespace dskmerge
