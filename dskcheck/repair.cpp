// dskcheck's repairs: what has one sound answer, all in the FAT, planned in
// memory and checked before the first write.
#include <algorithm>

#include "common/host.hpp"
#include "dskcheck/parts.hpp"

namespace dskcheck {

using namespace parts;

Plan plan_repairs(disk::Disk& d, const Report& r, bool accept_marks) {
    Plan p;
    if (!r.checked) return p;
    fs::DirTrack t = fs::read_dir_track(d);
    // Marked sectors are taken as they read only when the user says so; one
    // that could not be read at all is never taken.
    bool readable = true;
    for (int s = 1; s <= sectors_per_track; ++s)
        if (s != unused_dir_sector && !t.readable(s)) readable = false;
    if (!r.tables_sound && !(accept_marks && readable)) return p;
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
            c.text = "FAT: cluster " + fs::cluster_hex(n) + ": repaired: marked reserved";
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
        fs::Owners own;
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
        c.text = "FAT: cluster " + fs::cluster_hex(x.cluster) + ": repaired: freed";
        if (!c.fat_bytes.empty()) p.changes.push_back(c);
    }

    // The tables as they would be written are checked before anything is: a
    // repair never turns a file that reads whole into one that does not, nor
    // gives it another chain.
    if (const auto broken = fs::breaks_a_file(dir, as_read[0], p.fat[0])) {
        p.changes.clear();
        p.fat = as_read;
        p.why.push_back("nothing is repaired: the repairs would change how " + broken->text + " reads" +
                        (broken->how.empty() ? "" : " (" + broken->how + ")"));
    }
    for (std::size_t copy = 0; copy < fat_copies; ++copy) p.rewrite[copy] = p.fat[copy] != as_read[copy];
    return p;
}

std::vector<std::string> save_lost(disk::Disk& d, Plan& p, const std::string& folder) {
    std::vector<std::string> lines;
    std::array<bool, cluster_count> lost{};
    for (const Change& c : p.changes)
        if (c.kind == Kind::lost_cluster && c.cluster >= 0) lost[static_cast<std::size_t>(c.cluster)] = true;
    // The codes as the disk holds them (the plan has freed the lost ones).
    const Fat codes = fs::read_dir_track(d).fat[0];
    const auto next_lost = [&](int n) {
        const std::uint8_t code = codes[static_cast<std::size_t>(n)];
        return fs::code_kind(code) == fs::Code::next && code < cluster_count && lost[code] ? int{code} : -1;
    };
    std::array<bool, cluster_count> pointed_to{};
    for (int n = 0; n < cluster_count; ++n)
        if (lost[static_cast<std::size_t>(n)] && next_lost(n) >= 0)
            pointed_to[static_cast<std::size_t>(next_lost(n))] = true;

    std::array<bool, cluster_count> saved_or_kept{};
    std::vector<int> not_freed;
    for (int start = 0; start < cluster_count; ++start) {
        if (!lost[static_cast<std::size_t>(start)] || pointed_to[static_cast<std::size_t>(start)]) continue;
        std::vector<int> chain;
        std::array<bool, cluster_count> seen{};
        for (int n = start; n >= 0 && !seen[static_cast<std::size_t>(n)]; n = next_lost(n)) {
            seen[static_cast<std::size_t>(n)] = true;
            chain.push_back(n);
        }
        const std::string name = host::format("LOST%02X.BIN", start);
        const std::string path = host::in_folder(folder, name);
        const bool taken = host::name_taken(path);
        host::Output out;
        if (!taken) out = host::Output(path);
        bool ok = out.is_open();
        std::uint32_t bytes = 0;
        std::array<std::uint8_t, cluster_size> buffer{};
        for (const int n : chain) {
            // Whole clusters; the last one's sectors as its last code says.
            const int used = n == chain.back() && fs::code_kind(codes[static_cast<std::size_t>(n)]) == fs::Code::last
                                 ? fs::used_sectors(codes[static_cast<std::size_t>(n)])
                                 : sectors_per_cluster;
            const auto part = std::span(buffer).first(static_cast<std::size_t>(used) * sector_size);
            const disk::ClusterIo io = d.read_cluster(n, part);
            ok = ok && io.first(disk::Sector::failed) < 0 && out.file().write(part.data(), part.size());
            bytes += static_cast<std::uint32_t>(part.size());
        }
        ok = ok && out.commit_new();
        for (const int n : chain) saved_or_kept[static_cast<std::size_t>(n)] = true;
        if (ok) {
            lines.push_back("FAT: cluster " + fs::cluster_hex(start) + ": saved as " + path + " (" +
                            plural(static_cast<long long>(chain.size()), "cluster", "clusters") + ", " +
                            plural(bytes, "byte", "bytes") + ")");
            continue;
        }
        out.discard();
        const std::string why =
            taken || host::name_taken(path) ? path + " stands there already" : "writing " + path + " failed";
        p.why.push_back("FAT: cluster " + fs::cluster_hex(start) + ": not saved and not freed: " + why);
        not_freed.insert(not_freed.end(), chain.begin(), chain.end());
    }

    int unsaved = 0;
    for (int n = 0; n < cluster_count; ++n)
        if (lost[static_cast<std::size_t>(n)] && !saved_or_kept[static_cast<std::size_t>(n)]) ++unsaved;
    if (unsaved > 0)
        lines.push_back("FAT: " + plural(unsaved, "lost cluster", "lost clusters") +
                        " in a loop that no chain starts: not saved");

    // A chain that could not be saved keeps its codes in every copy.
    const Fat& as_read = codes;
    for (const int n : not_freed)
        for (auto& copy : p.fat) copy[static_cast<std::size_t>(n)] = as_read[static_cast<std::size_t>(n)];
    p.changes.erase(std::remove_if(p.changes.begin(), p.changes.end(),
                                   [&](const Change& c) {
                                       return c.kind == Kind::lost_cluster &&
                                              std::find(not_freed.begin(), not_freed.end(), c.cluster) !=
                                                  not_freed.end();
                                   }),
                    p.changes.end());
    const fs::Fats now = fs::read_dir_track(d).fat;
    for (std::size_t copy = 0; copy < fat_copies; ++copy) p.rewrite[copy] = p.fat[copy] != now[copy];
    return lines;
}

}  // namespace dskcheck
