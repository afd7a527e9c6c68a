// dskdiff's report: a summary line first, then one line per kind of
// difference with its sectors as runs; or one JSON document.
#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/json.hpp"
#include "dskdiff/dskdiff.hpp"

namespace dskdiff {

// Builds the text from the summary down to the single files. The sector, header and table parts
// rest on lists that stay empty with files_only, so only the file lines follow the summary then.
std::string text(const Result& r, const Side& a, const Side& b, bool files_only) {
    const int changed = r.count(FileDiff::What::changed), added = r.count(FileDiff::What::added),
              removed = r.count(FileDiff::What::removed);
    const std::string files =
        host::format("%d file%s (%d changed, %d added, %d removed)", static_cast<int>(r.files.size()),
                     r.files.size() == 1 ? "" : "s", changed, added, removed);
    std::string out = a.name + " and " + b.name;
    if (r.same()) {
        out += files_only ? ": the same files" : ": the same";
        // same() can hold although the files were not listed. The line then claims equal sectors
        // only and gives the reason.
        if (!files_only && !r.files_compared) out += " sectors (files not compared: " + r.files_why + ")";
        return out + "\n";
    }
    if (files_only) {
        out += ": files differ: " + files + "\n";
    } else {
        // Counting what is not `same` covers all four other kinds. With 1277 of 1280 sectors the
        // same, two differing in data and one only in A, this reads "3 sectors (2 data, 0 status
        // only, 1 in one only)".
        const int differing = sector_count - r.count(Diff::same);
        out += host::format(": differ: %d sector%s (%d data, %d status only, %d in one only), %d header field%s",
                            differing, differing == 1 ? "" : "s", r.count(Diff::data), r.count(Diff::status),
                            r.count(Diff::only_a) + r.count(Diff::only_b), static_cast<int>(r.header.size()),
                            r.header.size() == 1 ? "" : "s");
        out += r.files_compared ? ", " + files + "\n" : ", files not compared\n";
        for (const HeaderDiff& h : r.header) out += h.field + ": " + h.a + " / " + h.b + "\n";
        // The labels are strings rather than literals because two of them take in the name of a
        // side. The array's order is the order of the lines.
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
        // The name is built with its full length of nine bytes, so a zero byte within it does not
        // cut it short.
        out += std::string(change_word(f.what)) + ": " +
               host::shown(std::string(reinterpret_cast<const char*>(f.name.data()), f.name.size()));
        // The first item follows the name after ": " and later ones after "; ". The sectors come
        // last and use whichever separator is due, so a file with neither details nor sectors ends
        // at its name.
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

// Writes one object through a single Writer. Every key must be followed by its value, and each
// begin needs its matching end, so the order of the calls is the layout of the document.
std::string json(const Result& r, const Side& a, const Side& b, bool files_only) {
    json::Writer w(json::Writer::Layout::spaced);
    // Writes the value for a key the caller has just written. An empty list still gives an array,
    // so its key is never left without a value.
    const auto runs = [&w](std::span<const int> sectors) {
        w.begin_array();
        for (const disk::SectorRun& run : disk::sector_run_list(sectors)) {
            w.begin_object().key("track").number(run.track).key("first").number(run.first);
            w.key("last").number(run.last).end_object();
        }
        w.end_array();
    };
    w.begin_object().key("schema").number(json::schema);
    // The pairs hold pointers, so the sides are not copied into the list.
    for (const auto& [key, side] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
        w.key(key).begin_object().key("image").host(side->name);
        w.key("form").host(side->disk->is_d88() ? "D88" : "2D").key("disk_image").number(side->disk->image_index());
        w.end_object();
    }
    w.key("same").boolean(r.same());
    // With files_only these parts were never compared. Their keys are left out, since empty arrays
    // would read as "no differences found".
    if (!files_only) {
        w.key("sectors").begin_object();
        const struct {
            Diff d;
            const char* key;
        } kinds[] = {
            {Diff::data, "data"}, {Diff::status, "status"}, {Diff::only_a, "only_a"}, {Diff::only_b, "only_b"}};
        for (const auto& kind : kinds) {
            w.key(kind.key);
            runs(sectors_of(r, kind.d));
        }
        w.end_object();
        w.key("header").begin_array();
        for (const auto& field : r.header)
            w.begin_object().key("field").host(field.field).key("a").host(field.a).key("b").host(field.b).end_object();
        w.end_array();
        w.key("tables");
        runs(r.tables);
        w.key("in_no_file");
        runs(r.in_no_file);
    }
    // A script has to read this beside "same", which can be true when no files were compared. The
    // "files" array is written in either case and is empty then.
    w.key("files_compared").boolean(r.files_compared);
    if (!r.files_compared) w.key("files_why").host(r.files_why);
    w.key("files").begin_array();
    for (const FileDiff& f : r.files) {
        // The name goes out twice from the same nine bytes, as text and as hex, so the exact field
        // can be had whatever characters it holds.
        w.begin_object().key("change").host(change_word(f.what)).key("name").disk(f.name).key("name_hex").hex(f.name);
        w.key("details").begin_array();
        for (const std::string& detail : f.details) w.host(detail);
        w.end_array();
        w.key("sectors");
        runs(f.sectors);
        w.end_object();
    }
    w.end_array().end_object();
    return w.take() + "\n";
}

}  // namespace dskdiff
