// dskdiff's comparison: sector by sector from the two disks, the D88 header
// fields, and the files of each side through common/fs, matched by name field.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "common/fs.hpp"
#include "common/host.hpp"
#include "dskdiff/dskdiff.hpp"

namespace dskdiff {

using namespace layout2d;

namespace {

using Name = std::array<std::uint8_t, 9>;

// One side's files, as its directory and first FAT copy give them.
struct Files {
    std::optional<std::string> why;  // why they cannot be listed
    fs::Tables tables;
    std::vector<int> entries;
    std::vector<std::vector<int>> used;  // per entry in `entries`: the sectors its chain uses
    std::vector<fs::Chain> chains;       // per entry in `entries`
    std::vector<bool> used_by_any;       // per sector
};

// Place counts r from 1, so one is taken off: track 2, sector 6 gives 2 * 16 + 6 - 1 = 37. This
// undoes the split of s in compare(), so both index Result::sectors alike.
int index_of(const disk::Place& p) { return p.track() * sectors_per_track + p.r - 1; }

// On failure only `why` tells the caller so: the lists stay empty, and used_by_any keeps its full
// size with nothing marked. On success entries, used and chains grow together, so one position
// means the same file in all three.
Files list_files(disk::Disk& d) {
    Files f;
    f.used_by_any.assign(sector_count, false);
    if (auto why = fs::read_tables(d, f.tables)) {
        f.why = why;
        return f;
    }
    if (auto why = fs::foreign(d)) {
        f.why = why;
        return f;
    }
    const fs::Dir dir(f.tables.dir);
    const fs::Owners owners(dir, f.tables.fat);
    for (const int e : fs::files(dir)) {
        f.entries.push_back(e);
        std::vector<int> used;
        const fs::Chain& chain = owners.chain(e);
        for (std::size_t k = 0; k < chain.data_clusters(); ++k) {
            const int c = chain.clusters[k];
            // The count comes from the cluster's own FAT code. Sectors of a cluster beyond that
            // count belong to no file here, so a difference in them is reported under in_no_file.
            for (int j = 0; j < fs::used_sectors(f.tables.fat[static_cast<std::size_t>(c)]); ++j) {
                const int s = index_of(disk::cluster_sector(c, j));
                used.push_back(s);
                f.used_by_any[static_cast<std::size_t>(s)] = true;
            }
        }
        f.used.push_back(std::move(used));
        // The chain is copied because `owners`, which handed out the reference, ends with this
        // call.
        f.chains.push_back(chain);
    }
    return f;
}

class Collect final : public fs::ReadEvents {
public:
    explicit Collect(std::vector<std::uint8_t>& into) : into_(into) {}
    bool bytes(std::span<const std::uint8_t> b) override {
        into_.insert(into_.end(), b.begin(), b.end());
        return true;
    }

private:
    std::vector<std::uint8_t>& into_;
};

struct Content {
    std::vector<std::uint8_t> bytes;
    bool whole = false;
};
// Collect appends each piece to c.bytes as the read delivers it. When the read ends early, the
// bytes gathered up to then are kept and `whole` is false, so damaged files can still be compared.
Content content(disk::Disk& d, const Files& f, int entry) {
    Content c;
    Collect events(c.bytes);
    const layout2d::DirEnt e = fs::entry(fs::Dir(f.tables.dir), entry);
    c.whole = fs::read_file(d, f.tables.fat, e.start_cluster, events).whole();
    return c;
}

std::string hex2(unsigned v) { return host::format("%02X", v); }
std::string hex4(unsigned v) { return host::format("%04x", v); }

// The text ends at the first zero byte or after title_max bytes, so a title without a zero is not
// read past its field. compare() checks the whole title field instead, so bytes behind the zero
// count there too.
std::string title_text(const d88::D88Header& h) {
    std::size_t n = 0;
    while (n < d88::title_max && h.title[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(h.title.data()), n);
}

// The details of a file on both sides that differ; empty when none does.
// same_sectors: the two files have one chain, and every sector it uses is
// the same on both sides, so they read the same without a read of either.
std::vector<std::string> file_details(disk::Disk& da, const Files& fa, int ea, disk::Disk& db, const Files& fb, int eb,
                                      bool same_sectors) {
    std::vector<std::string> out;
    const layout2d::DirEnt a = fs::entry(fs::Dir(fa.tables.dir), ea);
    const layout2d::DirEnt b = fs::entry(fs::Dir(fb.tables.dir), eb);
    if (a.attr != b.attr) out.push_back("attribute " + hex2(a.attr) + " / " + hex2(b.attr));
    if (a.start_addr != b.start_addr) out.push_back("StartAddr " + hex4(a.start_addr) + " / " + hex4(b.start_addr));
    if (a.go_addr != b.go_addr) out.push_back("GoAddr " + hex4(a.go_addr) + " / " + hex4(b.go_addr));
    // same_sectors covers only the sectors of the chain. The attribute and addresses stand in the
    // directory entry, so they have to be compared before this return.
    if (same_sectors) return out;
    const Content ca = content(da, fa, ea);
    const Content cb = content(db, fb, eb);
    // The sizes are checked first because std::mismatch below takes no end for the second range;
    // with equal sizes it cannot run past cb.bytes. For 01 02 03 against 01 02 FF it stops at
    // offset 2.
    if (ca.bytes.size() != cb.bytes.size()) {
        out.push_back(std::to_string(ca.bytes.size()) + " / " + std::to_string(cb.bytes.size()) + " bytes");
    } else {
        const auto at = std::mismatch(ca.bytes.begin(), ca.bytes.end(), cb.bytes.begin());
        if (at.first != ca.bytes.end())
            out.push_back("bytes differ from offset " + std::to_string(at.first - ca.bytes.begin()));
    }
    // Checked apart from the bytes: a chain that breaks off can still deliver the same bytes as a
    // whole one.
    if (ca.whole != cb.whole)
        out.push_back(std::string(ca.whole ? "whole" : "damaged") + " / " + (cb.whole ? "whole" : "damaged"));
    return out;
}

// Pairs the files of both sides by name, then sorts the remaining differing sectors into tables
// and in_no_file. Unless files_only is set, r.sectors must be filled already. If either side
// cannot be listed, only files_why is set, and A's reason is the one given when both fail.
void compare_files(Result& r, Side& a, Side& b, bool files_only) {
    const Files fa = list_files(*a.disk);
    const Files fb = list_files(*b.disk);
    if (fa.why || fb.why) {
        r.files_why = fa.why ? a.name + ": " + *fa.why : b.name + ": " + *fb.why;
        return;
    }
    r.files_compared = true;
    const auto name_of = [](const Files& f, int e) { return fs::entry(fs::Dir(f.tables.dir), e).name; };
    // A name held by several entries pairs them in directory order.
    std::map<Name, std::vector<std::size_t>> in_b;
    // Positions are added in ascending order, so the front of each list is the first entry of that
    // name not yet paired.
    for (std::size_t k = 0; k < fb.entries.size(); ++k) in_b[name_of(fb, fb.entries[k])].push_back(k);
    std::vector<bool> paired(fb.entries.size(), false);
    // With files_only, r.sectors is empty and must not be indexed. The flags then all stay false,
    // and no file gets any sectors.
    std::vector<bool> differs(sector_count, false);
    for (int s = 0; !files_only && s < sector_count; ++s)
        differs[static_cast<std::size_t>(s)] = r.sectors[static_cast<std::size_t>(s)] != Diff::same;
    const auto differing = [&](const std::vector<int>& used, std::vector<int>& into) {
        for (const int s : used)
            if (differs[static_cast<std::size_t>(s)]) into.push_back(s);
    };
    for (std::size_t k = 0; k < fa.entries.size(); ++k) {
        const Name name = name_of(fa, fa.entries[k]);
        FileDiff f;
        f.name = name;
        auto it = in_b.find(name);
        // The list is empty when A holds more entries of a name than B. With two in A and one in
        // B, the first is paired and the second is reported as removed.
        if (it == in_b.end() || it->second.empty()) {
            f.what = FileDiff::What::removed;
            differing(fa.used[k], f.sectors);
        } else {
            const std::size_t m = it->second.front();
            it->second.erase(it->second.begin());
            // Set before the comparison, so that a pair found equal and skipped below does not
            // turn up as added in the last loop.
            paired[m] = true;
            differing(fa.used[k], f.sectors);
            differing(fb.used[m], f.sectors);
            const fs::Chain& ca = fa.chains[k];
            const fs::Chain& cb = fb.chains[m];
            // Only a whole chain: a copy of a broken one may read on past what it uses.
            const bool same_chain = ca.whole() && ca.clusters == cb.clusters && ca.end == cb.end &&
                                    ca.code == cb.code && fa.used[k] == fb.used[m];
            // Without sector results, an empty f.sectors proves nothing, so files_only always has
            // both contents read.
            f.details = file_details(*a.disk, fa, fa.entries[k], *b.disk, fb, fb.entries[m],
                                     !files_only && same_chain && f.sectors.empty());
            if (f.details.empty() && f.sectors.empty()) continue;
            // Bytes that read the same from other sectors or another form
            // still count as a change where the sectors differ.
            f.what = FileDiff::What::changed;
        }
        // Both sides may have added the same sector, and std::unique drops only neighbours, so the
        // sort comes first. If A uses 40 and 41, B uses 41 and 42, and all differ, the list 40,
        // 41, 41, 42 becomes 40, 41, 42.
        std::sort(f.sectors.begin(), f.sectors.end());
        f.sectors.erase(std::unique(f.sectors.begin(), f.sectors.end()), f.sectors.end());
        r.files.push_back(std::move(f));
    }
    for (std::size_t m = 0; m < fb.entries.size(); ++m) {
        if (paired[m]) continue;
        FileDiff f;
        f.name = name_of(fb, fb.entries[m]);
        f.what = FileDiff::What::added;
        differing(fb.used[m], f.sectors);
        r.files.push_back(std::move(f));
    }
    if (files_only) return;
    for (int s = 0; s < sector_count; ++s) {
        if (!differs[static_cast<std::size_t>(s)]) continue;
        // The track is tested first, so a sector of the directory track goes to tables even if a
        // chain reaches it. Clusters 74 and 75 make that sectors 592 to 607. Elsewhere, a sector
        // used by a file on either side is left out, as that file is reported with it.
        if (s / sectors_per_track == dir_track)
            r.tables.push_back(s);
        else if (!fa.used_by_any[static_cast<std::size_t>(s)] && !fb.used_by_any[static_cast<std::size_t>(s)])
            r.in_no_file.push_back(s);
    }
}

}  // namespace

std::vector<int> sectors_of(const Result& r, Diff d) {
    std::vector<int> v;
    for (int s = 0; s < static_cast<int>(r.sectors.size()); ++s)
        if (r.sectors[static_cast<std::size_t>(s)] == d) v.push_back(s);
    return v;
}

const char* change_word(FileDiff::What w) {
    switch (w) {
        case FileDiff::What::changed: return "changed";
        case FileDiff::What::added: return "added";
        case FileDiff::What::removed: return "removed";
    }
    return "";
}

int Result::count(FileDiff::What w) const {
    return static_cast<int>(std::count_if(files.begin(), files.end(), [&](const FileDiff& f) { return f.what == w; }));
}

// Each sector has exactly one Diff, so the counts of all five kinds add up to the size of
// `sectors`.
int Result::count(Diff d) const { return static_cast<int>(std::count(sectors.begin(), sectors.end(), d)); }

// files_compared is not looked at: two disks with equal sectors count as the same even if their
// files could not be listed. With files_only, the sectors and header are empty and the files alone
// decide.
bool Result::same() const {
    return std::all_of(sectors.begin(), sectors.end(), [](Diff d) { return d == Diff::same; }) && header.empty() &&
           files.empty();
}

// The sector pass comes before compare_files, which reads its results. An early return leaves r
// partly filled.
std::optional<std::string> compare(Side& a, Side& b, bool files_only, Result& r) {
    r = Result{};
    if (!files_only) {
        r.sectors.assign(sector_count, Diff::same);
        disk::SectorCopy x, y;
        // With 16 sectors a track and two heads, s = 37 is track 2, so cylinder 1, head 0, and
        // sector 37 % 16 + 1 = 6.
        for (int s = 0; s < sector_count; ++s) {
            // Sector by sector from the two disks: neither is copied whole.
            const disk::Place p{s / sectors_per_track / heads, s / sectors_per_track % heads,
                                s % sectors_per_track + 1};
            if (auto why = a.disk->copy(p, disk::Pick::taken, x)) return a.name + ": " + *why;
            if (auto why = b.disk->copy(p, disk::Pick::taken, y)) return b.name + ": " + *why;
            const bool in_a = x.state != disk::RecordState::missing, in_b = y.state != disk::RecordState::missing;
            Diff& d = r.sectors[static_cast<std::size_t>(s)];
            // Order matters: presence is settled before any data is compared, and data before
            // status. A sector that differs in both bytes and status is therefore counted as data
            // only. One missing on both sides is no difference.
            if (!in_a && !in_b)
                d = Diff::same;
            else if (!in_b)
                d = Diff::only_a;
            else if (!in_a)
                d = Diff::only_b;
            else if (std::memcmp(x.data.data(), y.data.data(), sector_size) != 0)
                d = Diff::data;
            else if (x.status != y.status || x.deleted != y.deleted)
                d = Diff::status;
        }
        // A 2D image has no header to set against a D88 one, so a mixed pair yields no header
        // differences.
        if (a.disk->is_d88() && b.disk->is_d88()) {
            const d88::D88Header& ha = a.disk->image().header;
            const d88::D88Header& hb = b.disk->image().header;
            if (ha.title != hb.title)
                r.header.push_back({"title", "\"" + host::shown_title(title_text(ha)) + "\"",
                                    "\"" + host::shown_title(title_text(hb)) + "\""});
            if (ha.write_protect != hb.write_protect)
                r.header.push_back({"write-protect flag", hex2(ha.write_protect), hex2(hb.write_protect)});
            if (ha.media_type != hb.media_type)
                r.header.push_back({"media type", hex2(ha.media_type), hex2(hb.media_type)});
        }
    }
    compare_files(r, a, b, files_only);
    return std::nullopt;
}

}  // namespace dskdiff
