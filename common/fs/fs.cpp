/*
 * Finds files, follows their chains through a FAT, reads their bytes, maps clusters to owners, and
 * weighs the FAT copies against each other. walk is the centre: a Policy sets how it treats loops
 * and the directory track, and the Chain it returns serves the file reader, the owner map and the
 * soundness checks alike. read_dir_track and read_tables fetch the directory and FAT, which the
 * chain and cluster functions then take as plain bytes. refuse_change and doubt collect the
 * reasons against writing to a disk, and the first reason found is the one given.
 */
#include "common/fs.hpp"

#include <algorithm>
#include <bitset>

#include "common/host.hpp"
#include "common/names.hpp"

namespace fs {

using namespace layout2d;

namespace {

using Reached = std::bitset<cluster_count>;

// The quoted 9-byte name field of entry i, as dskcheck's lines name a file.
std::string quoted_name(Dir dir, int i) {
    const auto e = dir_entry(std::span<const std::uint8_t>(dir), i);
    return "\"" + std::string(e.begin(), e.begin() + 9) + "\"";
}

// Calls f(index, start cluster) for every file entry, in directory order.
template <class F>
void each_file(Dir dir, F&& f) {
    for (int i = 0; i < dir_entries; ++i) {
        const DirEnt e = DirEnt::decode(dir_entry(std::span<const std::uint8_t>(dir), i));
        if (e.is_file()) f(i, e.start_cluster);
    }
}

std::string chain_fault(const Chain& c) {
    switch (c.end) {
        // A chain that ends well is still a fault for unsound when it passes cluster 74 or 75, so
        // this case shares the closing text with End::dir_track.
        case End::last: break;
        case End::outside: return "its start cluster " + cluster_hex(c.at) + " is outside the disk";
        case End::loop: return "its chain loops at cluster " + cluster_hex(c.at);
        case End::bad_code:
            return "its chain ends at cluster " + cluster_hex(c.at) + " on a code that belongs in no chain";
        case End::dir_track: break;
        case End::too_long: return "its chain runs past " + std::to_string(cluster_count) + " clusters";
    }
    return "its chain runs into the directory track";
}

// Every cluster a file's chain reaches under fat, broken chains up to where
// they break.
void mark_reached(Dir dir, const Fat& fat, Reached& reached) {
    each_file(dir, [&](int, int start) {
        for (const std::uint8_t n : walk(fat, start).clusters) reached.set(n);
    });
}

}  // namespace

FatCopies read_fat_copies(disk::Disk& d) {
    FatCopies c;
    for (int k = 0; k < fat_copies; ++k) {
        const disk::Place p = dir_sector(first_fat_sector + k);
        const disk::Sector s = d.read_sector(p, c.fat[static_cast<std::size_t>(k)]);
        c.read[static_cast<std::size_t>(k)] = s == disk::Sector::ok || s == disk::Sector::crc_error;
    }
    return c;
}

// Copies that could not be read are left out of the judgement. One readable copy without a mark is
// enough to fail the disk when no other readable copy has one; a disk with no readable copy
// passes, since nothing speaks against it.
bool holds_file_system(const FatCopies& c) {
    bool any_read = false;
    for (int k = 0; k < fat_copies; ++k) {
        if (!c.read[static_cast<std::size_t>(k)]) continue;
        any_read = true;
        const auto& fat = c.fat[static_cast<std::size_t>(k)];
        for (const int n : dir_clusters)
            if (fat[static_cast<std::size_t>(n)] == reserved_code) return true;
    }
    return !any_read;
}

std::optional<std::string> foreign(disk::Disk& d) {
    if (holds_file_system(read_fat_copies(d))) return std::nullopt;
    return std::string(no_file_system);
}

// Three questions in order: does a D88 lack a sector of the track, does one of the sectors relied
// on carry a mark, and do the FAT copies disagree. The first is asked whatever the caller relies
// on; accept_marks bears on the second alone, and copies on the third.
std::optional<Doubt> doubt(disk::Disk& d, Relies relies, bool accept_marks, bool copies) {
    // The sectors whose marks count: 1 to 12 for the directory, and 14 to 16 as well when the
    // caller relies on the tables. Sector 13 is in neither group.
    std::vector<int> sectors;
    for (int r = 1; r <= dir_sectors; ++r) sectors.push_back(r);
    if (relies == Relies::tables)
        for (int k = 0; k < fat_copies; ++k) sectors.push_back(first_fat_sector + k);
    const auto place = dir_sector;
    // A sector the dump lacks has no bytes to take: nothing can make it
    // believable, and no record is added to a D88 in place. No writer
    // changes such a disk image, whatever it relies on.
    for (int r = 1; r <= sectors_per_track; ++r)
        if (r != unused_dir_sector && d.is_d88() && d.sector_state(place(r)) == disk::Sector::missing)
            return Doubt{Doubt::Kind::missing, place(r),
                         "the D88 image lacks " + disk::where(place(r)) +
                             " of the directory track, so no writer changes this disk image; merge another read "
                             "of the disk into it with dskmerge, or work on a 2D copy made with imgconv -2d"};
    // Accepting marks does not cover one whose text begins with second_record; rfind from position
    // 0 tests just that prefix. Such a mark also gets other advice in the message, because
    // --accept-marks would not get past it.
    for (const int r : sectors)
        if (const auto mark = d.record_mark(place(r));
            mark && (!accept_marks || mark->rfind(disk::Disk::second_record, 0) == 0))
            return Doubt{Doubt::Kind::marked, place(r),
                         disk::where(place(r)) + " of the directory track is marked in the D88 image (" + *mark +
                             "), so its bytes are not known; nothing was written; " +
                             (mark->rfind(disk::Disk::second_record, 0) == 0
                                  ? "merge another read of the disk into it with dskmerge, or work on a 2D copy "
                                    "made with imgconv -2d"
                                  : "dskcheck -r --accept-marks takes such sectors as they read")};
    // A caller that relies on the entries alone is not held up by a FAT quarrel, so the comparison
    // is left out for it.
    if (relies == Relies::entries || !copies) return std::nullopt;
    const DirTrack t = read_dir_track(d);
    const int n = disagreement(Dir(t.dir), t.fat);
    if (n < 0) return std::nullopt;
    // Lists what each copy says of the cluster, for instance: copy 1: C3, copy 2: C3, copy 3: FF.
    std::string codes;
    for (int k = 0; k < fat_copies; ++k)
        codes += host::format("%scopy %d: %02X", k == 0 ? "" : ", ", k + 1,
                              t.fat[static_cast<std::size_t>(k)][static_cast<std::size_t>(n)]);
    return Doubt{Doubt::Kind::copies_disagree,
                 {},
                 "the FAT copies disagree on cluster " + cluster_hex(n) + ", which a file's chain reaches (" + codes +
                     "); nothing was written; dskcheck -r decides which copy is right"};
}

// The tests run from the disk image as a whole down to its tables: its form, its file system, its
// write protection, and then the doubts about its directory track. The order matters for the
// message, as a foreign disk is called foreign before its bytes are judged as a directory and FAT.
std::optional<std::string> refuse_change(disk::Disk& d, const std::string& image_name, Relies relies, bool tables) {
    if (auto why = disk::refuse_form(d, image_name)) return why;
    if (const auto why = foreign(d)) return image_name + ": " + *why + "; it is not written";
    if (d.write_protected()) {
        // Disk image 0 is what dskprotect changes when no disk image is chosen.
        const std::string choice = d.image_index() == 0 ? "" : "-n " + std::to_string(d.image_index()) + " ";
        return image_name + " is a write-protected D88 image; lift the protection with: dskprotect " + choice +
               image_name + " off";
    }
    // With tables false the caller gets the first three tests without the doubts about the
    // directory track.
    if (!tables) return std::nullopt;
    if (const auto why = doubt(d, relies)) return image_name + ": " + why->text;
    return std::nullopt;
}

// The ranges do not overlap: below 0xA0 is next, 0xC1 to 0xC8 is last, and 0xC0, 0xFE and 0xFF
// stand alone. What remains, such as 0xA0 or 0xC9, is invalid.
Code code_kind(std::uint8_t code) {
    if (is_next_cluster(code)) return Code::next;
    if (is_last_cluster(code)) return Code::last;
    if (code == last_cluster_base) return Code::empty_last;
    if (code == free_code) return Code::free;
    if (code == reserved_code) return Code::reserved;
    return Code::invalid;
}

// A code that names a next cluster means the file fills this one, so it counts 8 sectors; 0xC3
// counts 3. A code that belongs in no chain counts 0, which read_file takes as its sign to stop.
int used_sectors(std::uint8_t code) {
    if (is_next_cluster(code)) return sectors_per_cluster;
    if (is_last_cluster(code)) return last_cluster_sectors(code);
    return 0;
}

EntryState entry_state(Dir dir, int i) {
    const std::uint8_t first = dir[static_cast<std::size_t>(i) * dir_entry_size];
    if (first == entry_free) return EntryState::free;
    if (first == entry_deleted) return EntryState::deleted;
    return EntryState::file;
}

DirEnt entry(Dir dir, int i) { return DirEnt::decode(dir_entry(std::span<const std::uint8_t>(dir), i)); }

std::vector<int> files(Dir dir) {
    std::vector<int> list;
    for (int i = 0; i < dir_entries; ++i)
        if (entry_state(dir, i) == EntryState::file) list.push_back(i);
    return list;
}

// Gives two digits from the low 8 bits: cluster 74 becomes 4a.
std::string cluster_hex(int n) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[(n >> 4) & 0x0F], digits[n & 0x0F]};
}

// A walk that ends on a bad code has listed the cluster holding that code, but no sector of it is
// known to be the file's. For clusters 5 and 6 with 0xFF at 6, the answer is 1. The empty test
// keeps the subtraction from wrapping.
std::size_t Chain::data_clusters() const {
    return end == End::bad_code && !clusters.empty() ? clusters.size() - 1 : clusters.size();
}

Chain walk(const Fat& fat, int start) { return walk(fat, start, as_read); }

// With follow_loops at 0 the walk ends when a code leads to a cluster already passed. With a
// positive value loops are followed and the number of clusters is limited instead, so the walk
// ends under either setting; a list made that way can hold a cluster more than once.
Chain walk(const Fat& fat, int start, const Policy& policy) {
    Chain c;
    c.at = start;
    if (start >= cluster_count) {
        c.end = End::outside;
        return c;
    }
    Reached seen;
    for (int cur = start;;) {
        // Tested before the next cluster is taken, so a chain that ends properly on exactly the
        // last cluster allowed is whole, and one that wants another is too long.
        if (policy.follow_loops > 0 && static_cast<int>(c.clusters.size()) == policy.follow_loops) {
            c.end = End::too_long;
            c.at = cur;
            return c;
        }
        // This comes before the cluster is listed. Under dir_track_ends the directory cluster
        // therefore stays out of clusters and bytes, and a caller going through the list does not
        // meet it; otherwise it is listed like the rest and the flag alone tells of it.
        if (on_dir_track(cur)) {
            c.dir_track = true;
            if (policy.dir_track_ends) {
                c.end = End::dir_track;
                c.at = cur;
                return c;
            }
        }
        seen.set(static_cast<std::size_t>(cur));
        c.clusters.push_back(static_cast<std::uint8_t>(cur));
        c.at = cur;
        const std::uint8_t code = fat[static_cast<std::size_t>(cur)];
        // Kept for the messages: after a loop it is the cluster led back to, after a bad code the
        // code itself.
        c.code = code;
        // Linked clusters add 2048 bytes each and the last one its used sectors: the codes 0x06
        // and then 0xC3 give 2048 + 768 = 2816. A bad code adds nothing.
        c.bytes += static_cast<std::uint32_t>(used_sectors(code)) * sector_size;
        if (is_last_cluster(code)) {
            c.end = End::last;
            return c;
        }
        if (!is_next_cluster(code)) {
            c.end = End::bad_code;
            return c;
        }
        if (policy.follow_loops == 0 && seen.test(code)) {
            c.end = End::loop;
            return c;
        }
        cur = code;
    }
}

// Gives an empty text for a whole chain. For a loop, c.code is printed as a cluster number, since
// the last code read is the cluster the chain returns to.
std::string chain_break(const Chain& c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const std::string code = {digits[c.code >> 4], digits[c.code & 0x0F]};
    switch (c.end) {
        case End::last: return {};
        case End::bad_code:
            return "cut short at cluster " + cluster_hex(c.at) + ": FAT code " + code + " belongs in no chain";
        case End::outside:
            return "the start cluster " + cluster_hex(c.at) + " is past the disk's " + std::to_string(cluster_count) +
                   " clusters";
        case End::loop:
            return "cut short at cluster " + cluster_hex(c.at) + ": its FAT code leads back to cluster " +
                   cluster_hex(c.code);
        case End::dir_track: return "its chain runs into the directory track at cluster " + cluster_hex(c.at);
        case End::too_long: return "its chain runs past " + std::to_string(cluster_count) + " clusters";
    }
    return {};
}

std::vector<SectorTrouble> sector_troubles(disk::Disk& d, const Fat& fat, const Chain& chain) {
    std::vector<SectorTrouble> list;
    Reached judged;
    for (std::size_t i = 0; i < chain.data_clusters(); ++i) {
        const int n = chain.clusters[i];
        // A chain walked with loops followed can name a cluster again; its sectors are reported
        // once, with the position where the chain first met it.
        if (judged.test(static_cast<std::size_t>(n))) continue;
        judged.set(static_cast<std::size_t>(n));
        // Sectors past the used part of a last cluster hold none of the file, so their state is
        // not looked at.
        const int used = used_sectors(fat[static_cast<std::size_t>(n)]);
        for (int k = 0; k < used; ++k) {
            const disk::Place p = disk::cluster_sector(n, k);
            const disk::Sector s = d.sector_state(p);
            if (s != disk::Sector::ok) list.push_back({p, s, n, static_cast<int>(i)});
        }
    }
    return list;
}

// The chain is walked to its end before the first read. For each cluster the events come in a
// fixed order: cluster, crc_error for its bad sectors, bytes, then after, which is left out when
// the read stops in that cluster. r.bytes counts what events.bytes accepted, and r.end tells why
// the reading stopped.
FileRead read_file(disk::Disk& d, const Fat& fat, int start, ReadEvents& events, const Policy& policy) {
    FileRead r;
    r.chain = walk(fat, start, policy);
    std::array<std::uint8_t, cluster_size> buffer;
    for (const std::uint8_t n : r.chain.clusters) {
        // Sent before the code is examined, so the cluster that breaks a chain is announced too,
        // though nothing is read from it.
        events.cluster(n);
        const int used = used_sectors(fat[n]);
        if (used == 0) break;  // the code that ends a broken chain
        const std::size_t length = static_cast<std::size_t>(used) * sector_size;
        const disk::ClusterIo io = d.read_cluster(n, std::span(buffer).first(length));
        // A failed sector ends the file before any byte of its cluster is passed on. That differs
        // from a missing sector, where the sectors ahead of it are still delivered.
        if (const int k = io.first(disk::Sector::failed); k >= 0) {
            r.end = ReadEnd::failed;
            r.cluster = n;
            r.sector = k;
            return r;
        }
        // A sector the image lacks is never passed off as data: the file keeps
        // the sectors before it and ends there.
        int stop = -1;
        for (int k = 0; k < io.count && stop < 0; ++k) {
            const disk::Sector s = io.sectors[static_cast<std::size_t>(k)];
            if (s == disk::Sector::missing || s == disk::Sector::past_end) stop = k;
        }
        // Just the sectors that will be delivered are reported; a CRC error behind the stop
        // concerns bytes nobody gets.
        for (int k = 0; k < (stop < 0 ? io.count : stop); ++k) {
            if (io.sectors[static_cast<std::size_t>(k)] != disk::Sector::crc_error) continue;
            events.crc_error(n, k);
            r.crc_error = true;
        }
        // With stop at 3, the first three sectors, 768 bytes, are handed on. With stop at 0 the
        // piece is empty, and events.bytes is still called with it.
        const std::size_t take = stop < 0 ? length : static_cast<std::size_t>(stop) * sector_size;
        if (!events.bytes(std::span<const std::uint8_t>(buffer).first(take))) {
            r.end = ReadEnd::not_taken;
            r.cluster = n;
            return r;
        }
        r.bytes += take;
        if (stop >= 0) {
            r.end = io.sectors[static_cast<std::size_t>(stop)] == disk::Sector::missing ? ReadEnd::missing
                                                                                        : ReadEnd::past_end;
            r.cluster = n;
            r.sector = stop;
            return r;
        }
        events.after(n);
    }
    // Reached when the list is used up or the breaking code was met. All sectors read so far were
    // delivered, so how the walk ended decides between whole and chain.
    r.end = r.chain.whole() ? ReadEnd::whole : ReadEnd::chain;
    return r;
}

// Trouble with a sector is named ahead of trouble with the chain, because read_file can stop at a
// missing sector before it comes to the place where the chain breaks. In the chain cases the
// cluster comes from the walk, as r.cluster and r.sector are not set for them.
Cut cut_short(const FileRead& r) {
    // A lambda, so that the place is worked out just in the two cases where read_file has set both
    // cluster and sector.
    const auto where = [&] { return disk::where(disk::cluster_sector(r.cluster, r.sector)); };
    switch (r.end) {
        case ReadEnd::missing: return {r.cluster, where() + " is missing from the D88 image"};
        case ReadEnd::past_end: return {r.cluster, "the image ends before " + where()};
        case ReadEnd::whole:
        case ReadEnd::failed:
        case ReadEnd::not_taken:
        case ReadEnd::chain: break;
    }
    const Chain& c = r.chain;
    switch (c.end) {
        case End::outside: return {c.at, "the disk has no such cluster"};
        case End::too_long: return {c.at, "the chain runs past " + std::to_string(c.clusters.size()) + " clusters"};
        case End::loop: return {c.at, "its FAT code leads back to cl=" + cluster_hex(c.code)};
        case End::dir_track: return {c.at, "the chain runs into the directory track"};
        case End::last:
        case End::bad_code: break;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    return {c.at, std::string("FAT code ") + digits[c.code >> 4] + digits[c.code & 0x0F] + " belongs in no chain"};
}

// An entry without a file keeps an empty chain that ends outside, so whole() is false for it and
// loops over its clusters do nothing.
Owners::Owners() : chains_(static_cast<std::size_t>(dir_entries)) {
    for (Chain& c : chains_) c.end = End::outside;
}

// Walks files and deleted entries alike but records them apart. A deleted entry leaves its number
// in deleted, the first one staying, and does not raise files; a deleted file's old chain
// therefore cannot make a cluster look cross-linked.
Owners::Owners(Dir dir, const Fat& fat) : Owners() {
    // Only the 160 codes that belong to clusters are kept; use needs them later for clusters no
    // file reaches.
    std::copy_n(fat.begin(), cluster_count, codes_.begin());
    for (int i = 0; i < dir_entries; ++i) {
        const EntryState state = entry_state(dir, i);
        if (state == EntryState::free) continue;
        const Chain c = walk(fat, entry(dir, i).start_cluster, as_checked);
        for (std::size_t k = 0; k < c.clusters.size(); ++k) {
            ClusterOwner& o = clusters_[c.clusters[k]];
            if (state == EntryState::deleted) {
                if (o.deleted < 0) o.deleted = i;
                continue;
            }
            // The first file to reach a cluster sets its entry, its position in the chain and its
            // used sectors, and the next sets second. Later ones are merely counted.
            if (o.files == 0) {
                o.entry = i;
                o.index = static_cast<int>(k);
                o.used = used_sectors(fat[c.clusters[k]]);
            } else if (o.files == 1) {
                o.second = i;
            }
            ++o.files;
        }
        // The chain of a deleted entry is not kept, so chain(i) for it stays as the default
        // constructor left it.
        if (state == EntryState::file) chains_[static_cast<std::size_t>(i)] = c;
    }
}

// The order of the tests is the ranking: the directory track goes before ownership, and ownership
// before the FAT code. A cluster that a file's chain reaches is thus the file's even when its code
// says free. Lost is what remains: no file reaches it, yet its code is neither free nor reserved.
Use Owners::use(int n) const {
    if (on_dir_track(n)) return Use::dir_track;
    const ClusterOwner& o = (*this)[n];
    if (o.files > 1) return Use::cross_linked;
    if (o.files == 1) return Use::file;
    const std::uint8_t code = codes_[static_cast<std::size_t>(n)];
    if (code == free_code) return Use::free;
    if (code == reserved_code) return Use::reserved;
    return Use::lost;
}

std::vector<CrossLink> Owners::cross_links(int i) const {
    std::vector<CrossLink> list;
    std::bitset<dir_entries> named;
    for (const std::uint8_t n : chain(i).clusters) {
        const ClusterOwner& o = clusters_[n];
        if (o.files < 2) continue;
        // Names one other file per cluster. When entries 3, 8 and 9 meet on it, 3 is told of 8,
        // while 8 and 9 are each told of 3.
        const int other = o.entry == i ? o.second : o.entry;
        // Chains that join share all the clusters from there on; one link for each other file, at
        // the first shared cluster, is enough.
        if (named.test(static_cast<std::size_t>(other))) continue;
        named.set(static_cast<std::size_t>(other));
        list.push_back({n, other});
    }
    return list;
}

// owners must have been built from this same fat: the chain comes from owners, but sector_troubles
// looks up the used sectors in fat again.
Damage damage(disk::Disk& d, const Fat& fat, const Owners& owners, int i) {
    Damage dm;
    dm.chain = owners.chain(i);
    dm.cross_links = owners.cross_links(i);
    dm.sectors = sector_troubles(d, fat, dm.chain);
    return dm;
}

// A free code alone does not make a cluster available. A broken chain may end on it, and if it
// were given to a new file, the old chain would run on into that file's data. mark_reached
// includes such a cluster, so it is held back.
std::vector<std::uint8_t> free_clusters(Dir dir, const Fat& fat) {
    Reached reached;
    mark_reached(dir, fat, reached);
    std::vector<std::uint8_t> list;
    for (int n = 0; n < cluster_count; ++n)
        if (fat[static_cast<std::size_t>(n)] == free_code && !on_dir_track(n) &&
            !reached.test(static_cast<std::size_t>(n)))
            list.push_back(static_cast<std::uint8_t>(n));
    return list;
}

UnusedScan unused_sectors(Dir dir, const Fat& fat) {
    UnusedScan scan;
    // For each cluster, the first file in directory order whose chain reaches it, or -1. The
    // cluster on which a broken chain ends counts as reached.
    std::array<int, cluster_count> reacher;
    reacher.fill(-1);
    each_file(dir, [&](int i, int start) {
        for (const std::uint8_t n : walk(fat, start).clusters)
            if (reacher[n] < 0) reacher[n] = i;
    });
    for (int n = 0; n < cluster_count; ++n) {
        const std::uint8_t code = fat[static_cast<std::size_t>(n)];
        // A free code in a file's chain: the cluster may hold that file's
        // bytes, and what the disk meant is the checker's to decide.
        if (code == free_code && !on_dir_track(n) && reacher[static_cast<std::size_t>(n)] >= 0) {
            scan.reached.push_back({n, reacher[static_cast<std::size_t>(n)]});
            continue;
        }
        // Full clusters of files and reserved clusters stay as they are.
        if (is_next_cluster(code) || code == last_cluster_max || code == reserved_code) continue;
        // A code that is neither free nor a last-cluster code, 0xC0 among them, gives no way to
        // tell which sectors are in use. The scan ends there, with the runs found so far and the
        // cluster and code that stopped it.
        if (code != free_code && !is_last_cluster(code)) {
            scan.stopped = n;
            scan.code = code;
            return scan;
        }
        // The directory and the FAT are never wiped, whatever a damaged FAT
        // says of their clusters.
        const int from = on_dir_track(n) ? sectors_per_cluster : code == free_code ? 0 : last_cluster_sectors(code);
        if (from < sectors_per_cluster) scan.runs.push_back({n, from});
    }
    return scan;
}

std::optional<int> find_file(Dir dir, std::string_view name) {
    const std::vector<int> found = names::lookup(std::span<const std::uint8_t>(dir), files(dir), name, false);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<int> matching_files(Dir dir, std::string_view name) {
    return names::lookup(std::span<const std::uint8_t>(dir), files(dir), name, true);
}

std::optional<int> name_taken(Dir dir, std::span<const std::uint8_t, 9> field, std::string_view typed,
                              std::span<const int> except) {
    const std::string stored(field.begin(), field.end());
    // Without a typed name the stored field is used, less its trailing blanks. Blanks between the
    // name and extension parts stay, since the field is cut just at its end.
    std::string name = typed.empty() ? stored : std::string(typed);
    if (typed.empty())
        while (!name.empty() && name.back() == ' ') name.pop_back();
    // Entries in except are taken out beforehand, so they cannot count as holders of the name.
    std::vector<int> others;
    for (const int i : files(dir))
        if (std::find(except.begin(), except.end(), i) == except.end()) others.push_back(i);
    // The rule the tools' lookup follows: a file the new name finds in any of
    // its forms, or one whose field is the field to be stored.
    return names::taken_by(std::span<const std::uint8_t>(dir), others, name, stored, std::nullopt);
}

// r counts from 1 as sector numbers do, while state counts from 0. A sector with a CRC error is
// readable, because its bytes are there to be used.
bool DirTrack::readable(int r) const {
    const disk::Sector s = state[static_cast<std::size_t>(r - 1)];
    return s == disk::Sector::ok || s == disk::Sector::crc_error;
}

DirTrack read_dir_track(disk::Disk& d) {
    DirTrack t;
    for (int r = 1; r <= sectors_per_track; ++r) {
        // Sector 13 is unused: it is not read, and counts as sound.
        if (r == unused_dir_sector) {
            t.state[static_cast<std::size_t>(r - 1)] = disk::Sector::ok;
            continue;
        }
        // A fresh zeroed buffer for each sector keeps one sector's bytes from being stored as
        // another's when a read fills in nothing.
        std::array<std::uint8_t, sector_size> buf{};
        const disk::Sector s = d.read_sector(dir_sector(r), buf);
        t.state[static_cast<std::size_t>(r - 1)] = s;
        // Sector 5 goes to offset 1024 of the directory block, and sectors 14 to 16 become fat[0]
        // to fat[2]. The bytes are stored whatever the read's result, so callers need state to
        // know what they are worth.
        if (r <= dir_sectors)
            std::copy(buf.begin(), buf.end(), t.dir.begin() + static_cast<std::ptrdiff_t>((r - 1) * sector_size));
        else
            t.fat[static_cast<std::size_t>(r - first_fat_sector)] = buf;
    }
    return t;
}

std::optional<std::string> read_tables(disk::Disk& d, Tables& t, Want want) {
    t.crc_lines.clear();
    // The rounds 0 to 11 read directory sectors 1 to 12, and round 12 reads the first FAT copy,
    // sector 14.
    for (int k = 0; k <= dir_sectors; ++k) {
        const bool fat = k == dir_sectors;
        const disk::Place p = dir_sector(fat ? first_fat_sector : k + 1);
        const char* what = fat ? "FAT" : "directory";
        const std::span<std::uint8_t, sector_size> into(fat ? t.fat.data() : t.dir.data() + k * sector_size,
                                                        sector_size);
        // A CRC error is noted and the reading goes on. The other failures return at once, so t is
        // then filled only in part and must not be used as a complete directory and FAT.
        switch (d.read_sector(p, into)) {
            case disk::Sector::ok: break;
            case disk::Sector::crc_error:
                t.crc_lines.push_back(std::string("the ") + what + " sector, " + disk::where(p) +
                                      ", has a CRC error in the D88 image; it is read as it is");
                break;
            case disk::Sector::missing: return "the D88 image lacks " + disk::where(p) + ", which holds the " + what;
            case disk::Sector::past_end: return std::string("the image is too short to hold a directory and a FAT");
            case disk::Sector::failed: return "cannot read " + disk::where(p) + " of the image";
        }
    }
    // foreign reads the three FAT copies itself, so this question costs further reads and is asked
    // only when wanted and after the tables are in.
    if (want == Want::file_system) return foreign(d);
    return std::nullopt;
}

std::optional<Fault> unsound(Dir dir, const Fat& fat) {
    std::array<int, cluster_count> owner;
    owner.fill(-1);
    std::optional<Fault> fault;
    each_file(dir, [&](int i, int start) {
        // Entries after the first fault are skipped here because each_file runs through the whole
        // directory regardless.
        if (fault) return;
        const Chain c = walk(fat, start);
        // dir_track is asked beside whole(), so that passing cluster 74 or 75 is a fault however
        // the chain ends.
        if (!c.whole() || c.dir_track) {
            fault = Fault{i, quoted_name(dir, i) + ": " + chain_fault(c), {}};
            return;
        }
        for (const std::uint8_t n : c.clusters) {
            if (owner[n] >= 0) {
                fault = Fault{i,
                              quoted_name(dir, i) + ": its cluster " + cluster_hex(n) + " also belongs to " +
                                  quoted_name(dir, owner[n]),
                              {}};
                return;
            }
            // Clusters are claimed as the entries go by, so when two files share one, the fault is
            // laid on the later entry and names the earlier.
            owner[n] = i;
        }
    });
    return fault;
}

int disagreement(Dir dir, const Fats& fats) {
    // Copies that agree byte for byte agree on every cluster a chain reaches,
    // as they nearly always do: no chain need be walked.
    if (std::all_of(fats.begin() + 1, fats.end(), [&](const Fat& f) { return f == fats[0]; })) return -1;
    Reached reached;
    // All copies are walked before any comparison, as a differing code can send a chain to
    // clusters the other copies do not reach. The result is the lowest-numbered reached cluster on
    // which the copies differ, not the first along a chain.
    for (const Fat& f : fats) mark_reached(dir, f, reached);
    for (int n = 0; n < cluster_count; ++n) {
        if (!reached.test(static_cast<std::size_t>(n))) continue;
        const std::uint8_t code = fats[0][static_cast<std::size_t>(n)];
        for (const Fat& f : fats)
            if (f[static_cast<std::size_t>(n)] != code) return n;
    }
    return -1;
}

// Equal copies need no walk. Otherwise clusters reached under either copy are compared, so the
// answer is the same with a and b exchanged.
bool agree(Dir dir, const Fat& a, const Fat& b) {
    if (a == b) return true;
    Reached reached;
    mark_reached(dir, a, reached);
    mark_reached(dir, b, reached);
    for (int n = 0; n < cluster_count; ++n)
        if (a[static_cast<std::size_t>(n)] != b[static_cast<std::size_t>(n)] &&
            reached.test(static_cast<std::size_t>(n)))
            return false;
    return true;
}

std::optional<Fault> breaks_a_file(Dir dir, const Fat& before, const Fat& after) {
    std::optional<Fault> fault;
    each_file(dir, [&](int i, int start) {
        if (fault) return;
        const Chain was = walk(before, start);
        // A file that does not read whole under before cannot be made worse, so it is not counted.
        if (!was.whole()) return;
        const Chain now = walk(after, start);
        if (!now.whole()) {
            fault = Fault{i, quoted_name(dir, i), "it would not read whole: " + chain_fault(now)};
        } else if (now.clusters != was.clusters) {
            // An empty how tells choose_source to use its own words about another chain.
            fault = Fault{i, quoted_name(dir, i), ""};
        } else if (now.bytes != was.bytes) {
            // The clusters can match while the last codes differ. Over two clusters, 0xC3 where
            // before had 0xC5 gives 2816 bytes instead of 3328, which would cut two sectors off
            // the file.
            fault = Fault{i, quoted_name(dir, i),
                          host::format("it would read %lu bytes, not %lu: its last cluster %s would use %d sectors, "
                                       "not %d",
                                       static_cast<unsigned long>(now.bytes), static_cast<unsigned long>(was.bytes),
                                       cluster_hex(now.at).c_str(), used_sectors(now.code), used_sectors(was.code))};
        }
    });
    return fault;
}

// Each step can only withhold the choice: copy 1 wins if sound, then a sound copy is needed, then
// two sound ones must agree, then no file that reads whole under copy 1 may change. Copies are
// indexed from 0 but named from 1 in the texts.
Source choose_source(Dir dir, const Fats& fats) {
    const auto first = unsound(dir, fats[0]);
    if (!first) return {0, {}};
    const std::string lead = "copy 1 is not sound (" + first->text + ")";
    std::vector<int> sound;
    for (int k = 1; k < fat_copies; ++k)
        if (!unsound(dir, fats[static_cast<std::size_t>(k)])) sound.push_back(k);
    if (sound.empty()) return {-1, lead + ", and neither is copy 2 or copy 3"};
    if (sound.size() == 2 && !agree(dir, fats[1], fats[2]))
        return {-1, lead + "; copies 2 and 3 are sound, but they do not agree"};
    // When both copies are sound they have just been found to agree, so taking the lower-numbered
    // one loses nothing for the files.
    const int from = sound.front();
    if (const auto broken = breaks_a_file(dir, fats[0], fats[static_cast<std::size_t>(from)]))
        return {-1, lead + "; copy " + std::to_string(from + 1) + " is sound, but " + broken->text +
                        (broken->how.empty() ? " reads whole under copy 1 by another chain"
                                             : " reads whole under copy 1, and under copy " + std::to_string(from + 1) +
                                                   " " + broken->how)};
    return {from, {}};
}

}  // namespace fs
