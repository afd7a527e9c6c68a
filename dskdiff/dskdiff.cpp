#include "dskdiff/dskdiff.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "common/cli.hpp"
#include "common/fs.hpp"
#include "common/host.hpp"
#include "common/json.hpp"

namespace dskdiff {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the text"},
    {0, "files", cli::Value::none, "compare only the files, whatever clusters and form hold them"},
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of the D88 file named right after it;\n"
                                                "without it, the first"},
};
constexpr cli::Operand operands[] = {
    {"A", "the first image, a 2D image or a D88 file, only read"},
    {"B", "the second image, of either form, only read"},
};
constexpr cli::Command command = {
    "dskdiff",
    "dskdiff tells what two images of a disk disagree on: sectors, header fields, files",
    "[--json] [--files] [-n N] A [-n N] B",
    options,
    operands,
    "Exit status: 0 when the two are the same, 1 when they differ, 2 for a bad\n"
    "command line or an image that cannot be read (with --files: whose files cannot\n"
    "be listed).",
    2,
    2,
    2,
};

struct Failure {
    std::string message;
};

using Name = std::array<std::uint8_t, 9>;

// One side's files, as its directory and first FAT copy give them.
struct Files {
    std::optional<std::string> why;  // why they cannot be listed
    disk::Tables tables;
    std::vector<int> entries;
    std::vector<std::vector<int>> used;  // per entry in `entries`: the sectors its chain uses
    std::vector<fs::Chain> chains;       // per entry in `entries`
    std::vector<bool> used_by_any;       // per sector
};

int index_of(const disk::Place& p) { return p.track() * sectors_per_track + p.r - 1; }

Files list_files(disk::Disk& d) {
    Files f;
    f.used_by_any.assign(sector_count, false);
    if (auto why = disk::read_tables(d, f.tables)) {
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
            for (int j = 0; j < fs::used_sectors(f.tables.fat[static_cast<std::size_t>(c)]); ++j) {
                const int s = index_of(disk::cluster_sector(c, j));
                used.push_back(s);
                f.used_by_any[static_cast<std::size_t>(s)] = true;
            }
        }
        f.used.push_back(std::move(used));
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
Content content(disk::Disk& d, const Files& f, int entry) {
    Content c;
    Collect events(c.bytes);
    const layout2d::DirEnt e = fs::entry(fs::Dir(f.tables.dir), entry);
    c.whole = fs::read_file(d, f.tables.fat, e.start_cluster, events).whole();
    return c;
}

std::string hex2(unsigned v) { return host::format("%02X", v); }
std::string hex4(unsigned v) { return host::format("%04x", v); }

std::string title_text(const d88::D88Header& h) {
    std::size_t n = 0;
    while (n < d88::title_max && h.title[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(h.title.data()), n);
}

// The details of a file on both sides that differ; empty when none does.
// same_sectors: the two files have one chain, and every sector it uses is
// the same on both sides, so they read the same without a read of either.
std::vector<std::string> file_details(disk::Disk& da, const Files& fa, int ea, disk::Disk& db, const Files& fb,
                                      int eb, bool same_sectors) {
    std::vector<std::string> out;
    const layout2d::DirEnt a = fs::entry(fs::Dir(fa.tables.dir), ea);
    const layout2d::DirEnt b = fs::entry(fs::Dir(fb.tables.dir), eb);
    if (a.attr != b.attr) out.push_back("attribute " + hex2(a.attr) + " / " + hex2(b.attr));
    if (a.start_addr != b.start_addr) out.push_back("StartAddr " + hex4(a.start_addr) + " / " + hex4(b.start_addr));
    if (a.go_addr != b.go_addr) out.push_back("GoAddr " + hex4(a.go_addr) + " / " + hex4(b.go_addr));
    if (same_sectors) return out;
    const Content ca = content(da, fa, ea);
    const Content cb = content(db, fb, eb);
    if (ca.bytes.size() != cb.bytes.size()) {
        out.push_back(std::to_string(ca.bytes.size()) + " / " + std::to_string(cb.bytes.size()) + " bytes");
    } else {
        const auto at = std::mismatch(ca.bytes.begin(), ca.bytes.end(), cb.bytes.begin());
        if (at.first != ca.bytes.end())
            out.push_back("bytes differ from offset " + std::to_string(at.first - ca.bytes.begin()));
    }
    if (ca.whole != cb.whole) out.push_back(std::string(ca.whole ? "whole" : "damaged") + " / " + (cb.whole ? "whole" : "damaged"));
    return out;
}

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
    for (std::size_t k = 0; k < fb.entries.size(); ++k) in_b[name_of(fb, fb.entries[k])].push_back(k);
    std::vector<bool> paired(fb.entries.size(), false);
    std::vector<bool> differs(sector_count, false);
    for (int s = 0; !files_only && s < sector_count; ++s) differs[static_cast<std::size_t>(s)] = r.sectors[static_cast<std::size_t>(s)] != Diff::same;
    const auto differing = [&](const std::vector<int>& used, std::vector<int>& into) {
        for (const int s : used)
            if (differs[static_cast<std::size_t>(s)]) into.push_back(s);
    };
    for (std::size_t k = 0; k < fa.entries.size(); ++k) {
        const Name name = name_of(fa, fa.entries[k]);
        FileDiff f;
        f.name = name;
        auto it = in_b.find(name);
        if (it == in_b.end() || it->second.empty()) {
            f.what = FileDiff::What::removed;
            differing(fa.used[k], f.sectors);
        } else {
            const std::size_t m = it->second.front();
            it->second.erase(it->second.begin());
            paired[m] = true;
            differing(fa.used[k], f.sectors);
            differing(fb.used[m], f.sectors);
            const fs::Chain& ca = fa.chains[k];
            const fs::Chain& cb = fb.chains[m];
            // Only a whole chain: a copy of a broken one may read on past what it uses.
            const bool same_chain = ca.whole() && ca.clusters == cb.clusters && ca.end == cb.end && ca.code == cb.code &&
                                    fa.used[k] == fb.used[m];
            f.details = file_details(*a.disk, fa, fa.entries[k], *b.disk, fb, fb.entries[m],
                                     !files_only && same_chain && f.sectors.empty());
            if (f.details.empty() && f.sectors.empty()) continue;
            // Bytes that read the same from other sectors or another form
            // still count as a change where the sectors differ.
            f.what = FileDiff::What::changed;
        }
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
        if (s / sectors_per_track == dir_track) r.tables.push_back(s);
        else if (!fa.used_by_any[static_cast<std::size_t>(s)] && !fb.used_by_any[static_cast<std::size_t>(s)])
            r.in_no_file.push_back(s);
    }
}

std::vector<int> of(const Result& r, Diff d) {
    std::vector<int> v;
    for (int s = 0; s < static_cast<int>(r.sectors.size()); ++s)
        if (r.sectors[static_cast<std::size_t>(s)] == d) v.push_back(s);
    return v;
}

const char* what_word(FileDiff::What w) {
    switch (w) {
        case FileDiff::What::changed: return "changed";
        case FileDiff::What::added: return "added";
        case FileDiff::What::removed: return "removed";
    }
    return "";
}

int count_files(const Result& r, FileDiff::What w) {
    return static_cast<int>(std::count_if(r.files.begin(), r.files.end(), [&](const FileDiff& f) { return f.what == w; }));
}


}  // namespace

int Result::count(Diff d) const { return static_cast<int>(std::count(sectors.begin(), sectors.end(), d)); }

bool Result::same() const {
    return std::all_of(sectors.begin(), sectors.end(), [](Diff d) { return d == Diff::same; }) && header.empty() &&
           files.empty();
}

std::optional<std::string> compare(Side& a, Side& b, bool files_only, Result& r) {
    r = Result{};
    if (!files_only) {
        r.sectors.assign(sector_count, Diff::same);
        disk::SectorCopy x, y;
        for (int s = 0; s < sector_count; ++s) {
            // Sector by sector from the two disks: neither is copied whole.
            const disk::Place p{s / sectors_per_track / heads, s / sectors_per_track % heads, s % sectors_per_track + 1};
            if (auto why = a.disk->copy(p, disk::Pick::taken, x)) return a.name + ": " + *why;
            if (auto why = b.disk->copy(p, disk::Pick::taken, y)) return b.name + ": " + *why;
            const bool in_a = x.state != disk::RecordState::missing, in_b = y.state != disk::RecordState::missing;
            Diff& d = r.sectors[static_cast<std::size_t>(s)];
            if (!in_a && !in_b) d = Diff::same;
            else if (!in_b) d = Diff::only_a;
            else if (!in_a) d = Diff::only_b;
            else if (std::memcmp(x.data.data(), y.data.data(), sector_size) != 0) d = Diff::data;
            else if (x.status != y.status || x.deleted != y.deleted) d = Diff::status;
        }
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

std::string text(const Result& r, const Side& a, const Side& b, bool files_only) {
    const int changed = count_files(r, FileDiff::What::changed), added = count_files(r, FileDiff::What::added),
              removed = count_files(r, FileDiff::What::removed);
    const std::string files = host::format("%d file%s (%d changed, %d added, %d removed)",
                                           static_cast<int>(r.files.size()), r.files.size() == 1 ? "" : "s", changed,
                                           added, removed);
    std::string out = a.name + " and " + b.name;
    if (r.same()) {
        out += files_only ? ": the same files" : ": the same";
        if (!files_only && !r.files_compared) out += " sectors (files not compared: " + r.files_why + ")";
        return out + "\n";
    }
    if (files_only) {
        out += ": files differ: " + files + "\n";
    } else {
        const int differing = sector_count - r.count(Diff::same);
        out += host::format(": differ: %d sector%s (%d data, %d status only, %d in one only), %d header field%s", differing,
                            differing == 1 ? "" : "s", r.count(Diff::data), r.count(Diff::status),
                            r.count(Diff::only_a) + r.count(Diff::only_b), static_cast<int>(r.header.size()),
                            r.header.size() == 1 ? "" : "s");
        out += r.files_compared ? ", " + files + "\n" : ", files not compared\n";
        for (const HeaderDiff& h : r.header) out += h.field + ": " + h.a + " / " + h.b + "\n";
        const struct {
            Diff d;
            std::string label;
        } kinds[] = {{Diff::data, "data differs"},
                     {Diff::status, "status differs only"},
                     {Diff::only_a, "only in " + a.name},
                     {Diff::only_b, "only in " + b.name}};
        for (const auto& k : kinds) {
            const std::vector<int> v = of(r, k.d);
            if (!v.empty()) out += k.label + ": " + disk::sector_runs(v) + "\n";
        }
    }
    for (const FileDiff& f : r.files) {
        out += std::string(what_word(f.what)) + ": " + host::shown(std::string(reinterpret_cast<const char*>(f.name.data()), f.name.size()));
        std::string sep = ": ";
        for (const std::string& d : f.details) {
            out += sep + d;
            sep = "; ";
        }
        if (!f.sectors.empty()) out += sep + "sectors " + disk::sector_runs(f.sectors);
        out += '\n';
    }
    if (!r.tables.empty()) out += "directory and FAT: " + disk::sector_runs(r.tables) + "\n";
    if (!r.in_no_file.empty()) out += "in no file: " + disk::sector_runs(r.in_no_file) + "\n";
    if (!r.files_compared) out += "files not compared: " + r.files_why + "\n";
    return out;
}

std::string json(const Result& r, const Side& a, const Side& b, bool files_only) {
    std::string out = "{";
    const auto side = [&](const char* key, const Side& s) {
        out += host::format("\"%s\": {\"path\": \"", key);
        json::append_host(out, s.name);
        out += host::format("\", \"form\": \"%s\", \"disk_image\": %d}, ", s.disk->is_d88() ? "D88" : "2D",
                            s.disk->image_index());
    };
    side("a", a);
    side("b", b);
    out += "\"same\": ";
    out += r.same() ? "true" : "false";
    if (!files_only) {
        out += ", \"sectors\": {";
        const struct {
            Diff d;
            const char* key;
        } kinds[] = {{Diff::data, "data"}, {Diff::status, "status"}, {Diff::only_a, "only_a"}, {Diff::only_b, "only_b"}};
        for (std::size_t i = 0; i < 4; ++i) {
            out += host::format("%s\"%s\": ", i ? ", " : "", kinds[i].key);
            out += disk::sector_runs_json(of(r, kinds[i].d));
        }
        out += "}, \"header\": [";
        for (std::size_t i = 0; i < r.header.size(); ++i) {
            out += i ? ", {\"field\": \"" : "{\"field\": \"";
            out += r.header[i].field + "\", \"a\": \"";
            json::append_host(out, r.header[i].a);
            out += "\", \"b\": \"";
            json::append_host(out, r.header[i].b);
            out += "\"}";
        }
        out += "], \"tables\": ";
        out += disk::sector_runs_json(r.tables);
        out += ", \"in_no_file\": ";
        out += disk::sector_runs_json(r.in_no_file);
    }
    out += ", \"files_compared\": ";
    out += r.files_compared ? "true" : "false";
    if (!r.files_compared) {
        out += ", \"files_why\": \"";
        json::append_host(out, r.files_why);
        out += '"';
    }
    out += ", \"files\": [";
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const FileDiff& f = r.files[i];
        out += host::format("%s{\"change\": \"%s\", \"name\": \"", i ? ", " : "", what_word(f.what));
        json::append_jis(out, f.name);
        out += "\", \"name_hex\": \"";
        json::append_hex(out, f.name);
        out += "\", \"details\": [";
        for (std::size_t k = 0; k < f.details.size(); ++k) {
            out += k ? ", \"" : "\"";
            json::append_host(out, f.details[k]);
            out += '"';
        }
        out += "], \"sectors\": ";
        out += disk::sector_runs_json(f.sectors);
        out += '}';
    }
    out += "]}\n";
    return out;
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const cli::Args& args = line.args;
    const std::vector<std::string>& names = args.operands();
    if (args.number_before('n', names.size()))
        return cli::bad_usage(command, "-n chooses a disk image of the image after it, and none follows");
    const bool files_only = args.has("files");
    try {
        disk::ImageFile fa, fb;
        std::vector<std::uint8_t> ba, bb;
        Side sides[2];
        disk::ImageFile* files[2] = {&fa, &fb};
        std::vector<std::uint8_t>* buffers[2] = {&ba, &bb};
        for (int i = 0; i < 2; ++i) {
            const auto image = args.number_before('n', static_cast<std::size_t>(i));
            const auto opened = files[i]->open(names[static_cast<std::size_t>(i)], false, image, buffers[i], disk::Hold::any);
            if (!opened) throw Failure{opened.message};
            Side& s = sides[i];
            s.name = image ? host::format("%s disk %d", names[static_cast<std::size_t>(i)].c_str(), *image)
                           : names[static_cast<std::size_t>(i)];
            s.disk = &files[i]->disk();
        }
        Result r;
        if (const auto why = compare(sides[0], sides[1], files_only, r)) throw Failure{*why};
        if (files_only && !r.files_compared) throw Failure{r.files_why};
        host::write_text(host::Stream::out, args.has("json") ? json(r, sides[0], sides[1], files_only)
                                                             : text(r, sides[0], sides[1], files_only));
        return r.same() ? 0 : 1;
    } catch (const Failure& f) {
        host::print(host::Stream::err, "dskdiff: %s\n", f.message.c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        host::print(host::Stream::err, "dskdiff: out of memory\n");
        return 2;
    }
}

}  // namespace dskdiff
