// dskcheck's file-system checks: the FAT's own bytes, every directory entry,
// and every file's chain as the file-system layer walks it.
#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <span>
#include <vector>

#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/names.hpp"
#include "dskcheck/parts.hpp"

namespace dskcheck {

namespace parts {

Finding make(Kind k, Area area, long long a, long long b, long long c, long long d) {
    Finding f;
    f.kind = k;
    f.area = area;
    f.a = a;
    f.b = b;
    f.c = c;
    f.d = d;
    return f;
}

Finding file_finding(Kind k, int entry, int cluster, long long a, long long b, long long c, long long d) {
    Finding f = make(k, Area::file, a, b, c, d);
    f.entry = entry;
    f.cluster = cluster;
    return f;
}
namespace {

// The findings that break a chain: with one of them no lost cluster is freed.
bool is_fs_break(Kind k) {
    return k == Kind::start_outside || k == Kind::bad_code || k == Kind::loop || k == Kind::through_dir_track ||
           k == Kind::cross_link || k == Kind::fat_unreadable;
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
    // Names that open one file where case counts open one file where it does
    // not, and those open one file on Windows: where no two names share a
    // file on Windows, none share one anywhere, and most disks of a
    // collection are asked no more.
    if (names::colliding_names(dir, host::NameRules::windows).empty()) return shared;
    for (const auto rules : {host::NameRules::exact, host::NameRules::ignore_case, host::NameRules::windows})
        for (const std::vector<int>& group : names::colliding_names(dir, rules))
            for (std::size_t k = 1; k < group.size(); ++k) {
                SharedName& s = shared[static_cast<std::size_t>(group[k])];
                if (s.other < 0) s = {group.front(), rules};
            }
    return shared;
}

// The findings of file entry i's chain as the file-system layer walked it:
// cross-links with earlier files' chains (a finding names each other file
// once, at the first cluster shared), then where and why a broken chain ends.
// Gives the bytes the chain holds when it ends in a last-cluster code (0xC0
// included), else nothing. Which of them hurt the file follows fs::Damage.
std::optional<long> chain_findings(Report& r, const fs::Owners& own, int i) {
    const fs::Chain& c = own.chain(i);
    for (const fs::CrossLink& link : own.cross_links(i)) {
        if (link.other > i) continue;  // the later file's finding names this one
        Finding f = file_finding(Kind::cross_link, i, link.cluster);
        f.other = link.other;
        r.findings.push_back(f);
    }
    switch (c.end) {
        case fs::End::last: return static_cast<long>(c.bytes);
        case fs::End::outside: r.findings.push_back(file_finding(Kind::start_outside, i, c.at)); return std::nullopt;
        case fs::End::dir_track:
            r.findings.push_back(
                file_finding(Kind::through_dir_track, i, c.at, c.clusters.empty() ? -1 : c.clusters.back()));
            return std::nullopt;
        case fs::End::loop: r.findings.push_back(file_finding(Kind::loop, i, c.at, c.code)); return std::nullopt;
        case fs::End::bad_code:
        case fs::End::too_long: break;
    }
    // A last code that uses no sector ends the chain all the same: its bytes
    // are the clusters before it.
    if (c.code == last_cluster_base) {
        r.findings.push_back(file_finding(Kind::last_code_c0, i, c.at));
        return static_cast<long>(c.bytes);
    }
    r.findings.push_back(file_finding(Kind::bad_code, i, c.at, c.code));
    return std::nullopt;
}

}  // namespace

void check_tables(disk::Disk& d, const fs::DirTrack& t, Report& r, fs::Owners& own) {
    r.dir = t.dir;
    r.fat = t.fat;
    bool dir_complete = true;
    r.tables_sound = true;
    for (int s = 1; s <= sectors_per_track; ++s) {
        if (s == unused_dir_sector) continue;
        if (!t.sound(s)) r.tables_sound = false;
        if (s <= dir_sectors && !t.readable(s)) dir_complete = false;
    }
    const Fat& fat = t.fat[0];
    const std::span<const std::uint8_t> dir(t.dir);

    // The FAT's own bytes.
    if (!fat_known(t)) {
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

    // Every chain, walked once by the file-system layer, and the owner of
    // every cluster; a deleted entry owns nothing.
    if (fat_known(t)) own = fs::Owners(fs::Dir(t.dir), fat);

    // The entries.
    const std::array<SharedName, dir_entries> shared = shared_host_names(dir);
    for (const int i : fs::files(fs::Dir(t.dir))) {
        const DirEnt e = fs::entry(fs::Dir(t.dir), i);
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
        if (!fat_known(t)) continue;
        const std::optional<long> held = chain_findings(r, own, i);
        if (!held || attr != filekind::FileKind::machine) continue;
        // The load header opens the file's first sector.
        std::array<std::uint8_t, sector_size> first{};
        const disk::Sector s = d.read_sector(disk::cluster_sector(e.start_cluster, 0), first);
        if (s != disk::Sector::ok && s != disk::Sector::crc_error) continue;
        const auto h = filekind::LoadHeader::decode(first);
        const long promised = static_cast<long>(filekind::load_header_size) + h.data_length();
        if (promised > *held) {
            // Every byte of the chain still reads as it says: the header is at
            // odds with the file, which it does not hurt.
            Finding f =
                file_finding(Kind::load_header_long, i, e.start_cluster, h.start_addr, h.last_addr(), promised, *held);
            f.hurts = false;
            r.findings.push_back(f);
        }
    }
    r.chains_sound = r.tables_sound && std::none_of(r.findings.begin(), r.findings.end(),
                                                    [](const Finding& f) { return is_fs_break(f.kind); });

    // Clusters that the FAT calls used but no chain reaches. Entries in a
    // directory sector that cannot be read may own any of them: then none is
    // called lost.
    if (fat_known(t) && dir_complete) {
        const bool copies_equal = t.fat[0] == t.fat[1] && t.fat[0] == t.fat[2];
        for (int n = 0; n < cluster_count; ++n) {
            const std::uint8_t code = fat[static_cast<std::size_t>(n)];
            if (own.use(n) != fs::Use::lost) continue;
            Finding f = make(Kind::lost_cluster, Area::fat, code, own[n].deleted);
            f.cluster = n;
            f.hurts = false;
            f.repairable = r.chains_sound && copies_equal;
            r.findings.push_back(f);
        }
    }
}
}  // namespace parts

using namespace parts;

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
    const fs::DirTrack t = fs::read_dir_track(d);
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
    fs::Owners own;
    check_tables(d, t, r, own);
    check_dump(d, t, r, own);
    return r;
}

bool is_clean(const Report& r) { return r.checked && r.findings.empty(); }
}  // namespace dskcheck
