// dskdiff's report: a summary line first, then one line per kind of
// difference with its sectors as runs; or one JSON document.
#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "dskdiff/dskdiff.hpp"

namespace dskdiff {

std::string text(const Result& r, const Side& a, const Side& b, bool files_only) {
    const int changed = r.count(FileDiff::What::changed), added = r.count(FileDiff::What::added),
              removed = r.count(FileDiff::What::removed);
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
            const std::vector<int> v = sectors_of(r, k.d);
            if (!v.empty()) out += k.label + ": " + disk::sector_runs(v) + "\n";
        }
    }
    for (const FileDiff& f : r.files) {
        out += std::string(change_word(f.what)) + ": " + host::shown(std::string(reinterpret_cast<const char*>(f.name.data()), f.name.size()));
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
            out += disk::sector_runs_json(sectors_of(r, kinds[i].d));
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
        out += host::format("%s{\"change\": \"%s\", \"name\": \"", i ? ", " : "", change_word(f.what));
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

}  // namespace dskdiff
