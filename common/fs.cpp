/*
 * Judges the three FAT copies of a disk: whether they show a file system at all, and which copy
 * the others may be rewritten from. The work rests on walk, which follows one chain through one
 * FAT and tells how it ended. unsound, agree and breaks_a_file run it over the file entries of a
 * directory, and choose_source puts their answers together. Sectors are read in read_fat_copies;
 * the judging itself works on bytes already in memory.
 */
#include "common/fs.hpp"

#include <bitset>

namespace fs {

using namespace layout2d;

namespace {

constexpr int first_fat_sector = 14;  // of the directory track; copies 2 and 3 follow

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
        // unsound also asks about whole chains that pass cluster 74 or 75; they leave the switch
        // for the closing text.
        case End::last: break;
        case End::outside: return "its start cluster " + std::to_string(c.at) + " is outside the disk";
        case End::loop: return "its chain loops at cluster " + std::to_string(c.at);
        case End::bad_code: return "its chain ends at cluster " + std::to_string(c.at) + " on a code that belongs in no chain";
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
        const disk::Place p{dir_track / heads, dir_track % heads, first_fat_sector + k};
        const disk::Sector s = d.read_sector(p, c.fat[static_cast<std::size_t>(k)]);
        c.read[static_cast<std::size_t>(k)] = s == disk::Sector::ok || s == disk::Sector::crc_error;
    }
    return c;
}

bool holds_file_system(const FatCopies& c) {
    for (int k = 0; k < fat_copies; ++k) {
        const auto& fat = c.fat[static_cast<std::size_t>(k)];
        // A copy that could not be read might have held the mark, so it lets the disk pass.
        if (!c.read[static_cast<std::size_t>(k)]) return true;
        for (const int n : dir_clusters)
            if (fat[static_cast<std::size_t>(n)] == reserved_code) return true;
    }
    return false;
}

std::optional<std::string> foreign(disk::Disk& d) {
    if (holds_file_system(read_fat_copies(d))) return std::nullopt;
    return std::string(no_file_system);
}

std::optional<std::string> refuse_change(disk::Disk& d, const std::string& image_name) {
    const auto why = foreign(d);
    if (!why) return std::nullopt;
    return image_name + ": " + *why + "; it is not written";
}

// Each step adds a new cluster to seen, and a code already in seen ends the walk, so it takes at
// most 160 steps. With 5 leading to 6 and 6 back to 5, the clusters are 5 and 6, at is 6 and the
// end is loop.
Chain walk(const Fat& fat, int start) {
    Chain c;
    c.at = start;
    if (start >= cluster_count) {
        c.end = End::outside;
        return c;
    }
    Reached seen;
    for (int cur = start;;) {
        seen.set(static_cast<std::size_t>(cur));
        c.clusters.push_back(static_cast<std::uint8_t>(cur));
        c.at = cur;
        // The directory track is just noted and the walk goes on; unsound makes a fault of the
        // note.
        if (on_dir_track(cur)) c.dir_track = true;
        const std::uint8_t code = fat[static_cast<std::size_t>(cur)];
        if (is_last_cluster(code)) {
            c.end = End::last;
            return c;
        }
        if (!is_next_cluster(code)) {
            c.end = End::bad_code;
            return c;
        }
        // The code is below 160 here, so it is a valid index into seen and, in the next round,
        // into fat.
        if (seen.test(code)) {
            c.end = End::loop;
            return c;
        }
        cur = code;
    }
}

std::optional<Fault> unsound(Dir dir, const Fat& fat) {
    std::array<int, cluster_count> owner;
    owner.fill(-1);
    std::optional<Fault> fault;
    each_file(dir, [&](int i, int start) {
        // each_file has no way to stop early, so later entries are skipped and the first fault in
        // directory order stands.
        if (fault) return;
        const Chain c = walk(fat, start);
        if (!c.whole() || c.dir_track) {
            fault = Fault{i, quoted_name(dir, i) + ": " + chain_fault(c)};
            return;
        }
        for (const std::uint8_t n : c.clusters) {
            // walk lists a cluster once per chain, so an owner found here is an earlier file, not
            // this one.
            if (owner[n] >= 0) {
                fault = Fault{i, quoted_name(dir, i) + ": its cluster " + std::to_string(n) + " also belongs to " +
                                     quoted_name(dir, owner[n])};
                return;
            }
            owner[n] = i;
        }
    });
    return fault;
}

bool agree(Dir dir, const Fat& a, const Fat& b) {
    Reached reached;
    mark_reached(dir, a, reached);
    mark_reached(dir, b, reached);
    for (int n = 0; n < cluster_count; ++n)
        if (a[static_cast<std::size_t>(n)] != b[static_cast<std::size_t>(n)] && reached.test(static_cast<std::size_t>(n)))
            return false;
    return true;
}

std::optional<Fault> breaks_a_file(Dir dir, const Fat& before, const Fat& after) {
    std::optional<Fault> fault;
    each_file(dir, [&](int i, int start) {
        if (fault) return;
        const Chain was = walk(before, start);
        // A file that is already broken under before has nothing to lose and is passed over.
        if (!was.whole()) return;
        const Chain now = walk(after, start);
        if (!now.whole() || now.clusters != was.clusters) fault = Fault{i, quoted_name(dir, i)};
    });
    return fault;
}

Source choose_source(Dir dir, const Fats& fats) {
    const auto first = unsound(dir, fats[0]);
    if (!first) return {0, {}};
    const std::string lead = "copy 1 is not sound (" + first->text + ")";
    std::vector<int> sound;
    for (int k = 1; k < fat_copies; ++k)
        if (!unsound(dir, fats[static_cast<std::size_t>(k)])) sound.push_back(k);
    if (sound.empty()) return {-1, lead + ", and neither is copy 2 or copy 3"};
    // Two sound copies can still describe different files' data, and nothing here could tell which
    // is right, so neither is chosen.
    if (sound.size() == 2 && !agree(dir, fats[1], fats[2]))
        return {-1, lead + "; copies 2 and 3 are sound, but they do not agree"};
    const int from = sound.front();
    // A sound copy may still be out of step with copy 1. If a file reads whole under copy 1
    // through 10, 11 but under the chosen copy through 10, 12, rewriting would change its
    // contents, so the choice is withheld.
    if (const auto broken = breaks_a_file(dir, fats[0], fats[static_cast<std::size_t>(from)]))
        return {-1, lead + "; copy " + std::to_string(from + 1) + " is sound, but " + broken->text +
                        " reads whole under copy 1 by another chain"};
    return {from, {}};
}

}  // namespace fs
