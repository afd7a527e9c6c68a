// The map of a disk as plain data: who holds each sector (from the file
// system's owners) and how the dump gave it (from the disk's records), and
// the legend of the files with the phrases of how each is hurt.
#include <algorithm>

#include "common/host.hpp"
#include "common/tool.hpp"
#include "dskmap/parts.hpp"

namespace dskmap {

using namespace layout2d;
using namespace parts;

namespace {

// Phrases for the sectors of a file that cannot be read, a kind at a time:
// the first such sector, and how many there are.
void sector_problems(const std::vector<fs::SectorTrouble>& troubles, std::vector<std::string>& out) {
    // One kind of trouble and the words that go around the sector's place; the order of the table
    // is the order of the phrases.
    struct Kind {
        disk::Sector state;
        const char* before;
        const char* after;
    };
    static constexpr Kind kinds[] = {
        {disk::Sector::missing, "", " is missing"},
        {disk::Sector::crc_error, "CRC error in ", ""},
        {disk::Sector::past_end, "the image ends before ", ""},
    };
    for (const Kind& k : kinds) {
        int count = 0;
        disk::Place first;
        // count goes up for matching sectors alone, so the first match sets the place and count
        // ends as their number. Three missing sectors give one phrase: the first one's place, " is
        // missing" and " (3 sectors, the first named)".
        for (const fs::SectorTrouble& t : troubles)
            if (t.state == k.state && count++ == 0) first = t.place;
        if (count == 0) continue;
        std::string p = k.before + disk::where(first) + k.after;
        if (count > 1) p += host::format(" (%d sectors, the first named)", count);
        out.push_back(p);
    }
}

}  // namespace

// For k from 0: 25 gives 'Z', 26 'a', 51 'z', 52 '0' and 61 '9'. From 62 on the files share '+',
// so a mark alone does not identify a file; its directory entry does.
char mark(int k) {
    if (k < 26) return static_cast<char>('A' + k);
    if (k < 52) return static_cast<char>('a' + k - 26);
    if (k < 62) return static_cast<char>('0' + k - 52);
    return '+';
}

// Cross-linked clusters need no test of their own, as the files that share them count as hurt.
// Sectors with duplicate records are within damaged_sectors.
bool Map::damaged() const {
    return !file_system || !owners_known || damaged_sectors > 0 || hurt_files > 0 || lost_clusters > 0;
}

// Works in stages: sector states first, then the directory track, the files, and last the cluster
// owners. An early return leaves a usable map in which the later stages keep their defaults, such
// as Holder::unknown.
Map build(disk::Disk& d) {
    Map m;
    m.form = d.form();
    m.length = d.length();
    // Zero is a valid index into files, so entries without a file must be marked with -1.
    m.file_of.fill(-1);
    if (d.is_d88()) {
        m.image = d.image_index();
        const auto& t = d.image().header.title;
        // A title that fills its field has no zero byte; find() then gives the end and the whole
        // field is taken.
        m.title.assign(t.begin(), std::find(t.begin(), t.end(), std::uint8_t{0}));
        m.write_protected = d.write_protected();
    }

    // How every sector was read.
    for (int t = 0; t < tracks; ++t) {
        const disk::TrackScan& scan = d.scan_track(t);
        // A read the host cannot make ends the build, while a CRC error or a missing sector is
        // part of what the map shows.
        if (scan.failed) tool::fail("cannot read track " + std::to_string(t));
        for (int r = 1; r <= sectors_per_track; ++r) {
            const disk::Place p{t / heads, t % heads, r};
            // Sectors count from 1 and tracks from 0: track 1, sector 1 is cell 16, and track 79,
            // sector 16 is the last, 1279.
            Cell& c = m.cells[static_cast<std::size_t>(t * sectors_per_track + r - 1)];
            c.state = d.sector_state(p);
            if (c.state == disk::Sector::failed) tool::fail("cannot read " + disk::where(p));
            c.duplicate = scan.of_r[static_cast<std::size_t>(r - 1)] > 1;
            c.cluster = t == dir_track ? -1 : disk::sector_cluster(p);
            // A sector that is both badly read and duplicated counts once.
            if (c.damaged()) ++m.damaged_sectors;
        }
    }

    // The directory track and what holds each sector.
    const fs::DirTrack dt = fs::read_dir_track(d);
    for (int r = 1; r <= sectors_per_track; ++r)
        if (dt.state[static_cast<std::size_t>(r - 1)] == disk::Sector::failed)
            tool::fail("cannot read " + disk::where(fs::dir_sector(r)));
    // The states and damaged_sectors are filled by now, so a foreign disk still shows its damage,
    // with no files and no holders.
    if (const auto why = fs::foreign(d)) {
        m.file_system = false;
        m.owners_known = false;
        m.notes.push_back(*why);
        return m;
    }
    for (int r = 1; r <= sectors_per_track; ++r) {
        Cell& c = m.cells[static_cast<std::size_t>(dir_track * sectors_per_track + r - 1)];
        c.holder = r <= dir_sectors ? Holder::directory : r == unused_dir_sector ? Holder::unused : Holder::fat;
        if (r <= dir_sectors && !dt.readable(r))
            m.notes.push_back("the directory's " + disk::where(fs::dir_sector(r)) +
                              " cannot be read: the files it lists are not known");
    }
    // Ownership is worked out from the first FAT copy, dt.fat[0], so that one's sector decides
    // whether owners are known. The other copies appear in the map by their state.
    if (!dt.readable(first_fat_sector)) {
        m.owners_known = false;
        m.notes.push_back("the FAT (" + disk::where(fs::dir_sector(first_fat_sector)) +
                          ") cannot be read: which file holds each cluster is not known");
    }

    const fs::Dir dir(dt.dir);
    const fs::Fat& fat = dt.fat[0];
    // With an unreadable FAT the owners stay empty, so its bytes are not taken for chains.
    const fs::Owners owners = m.owners_known ? fs::Owners(dir, fat) : fs::Owners();
    for (const int i : fs::files(dir)) {
        File f;
        f.entry = i;
        f.colour = static_cast<int>(m.files.size());
        f.mark = mark(f.colour);
        f.dirent = fs::entry(dir, i);
        if (m.owners_known) {
            f.damage = fs::damage(d, fat, owners, i);
            if (const std::string why = fs::chain_break(f.damage.chain); !why.empty()) f.problems.push_back(why);
        } else {
            f.damage.chain = owners.chain(i);
            f.problems.push_back("its chain cannot be followed: the FAT cannot be read");
        }
        // Noted before the push_back, while size() is still the index this file is about to get.
        m.file_of[static_cast<std::size_t>(i)] = static_cast<int>(m.files.size());
        m.files.push_back(std::move(f));
    }
    // A second pass, because a cross-link can name a file later in the directory: file_of and
    // files must be complete before the other file's mark and name are looked up.
    for (File& f : m.files) {
        for (const fs::CrossLink& x : f.damage.cross_links) {
            const File& other = m.files[static_cast<std::size_t>(m.file_of[static_cast<std::size_t>(x.other)])];
            f.problems.push_back("shares cluster " + fs::cluster_hex(x.cluster) + " with " + other.mark + " " +
                                 quoted_name(other));
        }
        sector_problems(f.damage.sectors, f.problems);
        // Without the FAT no file can be shown to be whole, so each one counts as hurt.
        if (f.hurt() || !m.owners_known) ++m.hurt_files;
    }
    if (!m.owners_known) return m;

    for (int n = 0; n < cluster_count; ++n) {
        // The directory track's cells got their holders by sector number above; going on would
        // overwrite them.
        if (on_dir_track(n)) continue;
        Holder h = Holder::free;
        switch (owners.use(n)) {
            case fs::Use::free:
                h = Holder::free;
                ++m.free_clusters;
                break;
            case fs::Use::file: h = Holder::file; break;
            case fs::Use::cross_linked:
                h = Holder::cross_linked;
                ++m.cross_linked_clusters;
                break;
            case fs::Use::lost:
                h = Holder::lost;
                ++m.lost_clusters;
                break;
            case fs::Use::reserved: h = Holder::reserved; break;
            case fs::Use::dir_track: break;
        }
        // The cluster's 8 sectors take the same holder; their states, set earlier, stay as they
        // are.
        for (int k = 0; k < sectors_per_cluster; ++k) {
            const disk::Place p = disk::cluster_sector(n, k);
            Cell& c = m.cells[static_cast<std::size_t>(p.track() * sectors_per_track + p.r - 1)];
            c.holder = h;
            // For the other holders entry and other stay -1, so code that looks up a file must
            // test the holder first.
            if (h == Holder::file || h == Holder::cross_linked) {
                c.entry = owners[n].entry;
                c.other = owners[n].second;
            }
        }
    }
    return m;
}

}  // namespace dskmap
