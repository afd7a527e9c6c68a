// dskcheck's frame: the command line, each image opened, checked, repaired
// and reported in turn, and the exit status.
#include "dskcheck/dskcheck.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>

#include "common/cli.hpp"
#include "common/fs_change.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"
#include "dskcheck/parts.hpp"

namespace dskcheck {

using namespace layout2d;

namespace {

constexpr int status_clean = 0;
constexpr int status_repaired = 1;
constexpr int status_left = 4;
constexpr int status_not_checked = 8;
constexpr int status_usage = 16;

constexpr cli::Option options[] = {
    {'r', nullptr, cli::Value::none, "repair what has one sound answer (in the FAT), saying each change"},
    {'s', nullptr, cli::Value::folder,
     "with -r, write each lost chain into DIR as LOSTnn.BIN (nn: its first\n"
     "cluster) before it is freed; an existing file is never replaced"},
    {0, "accept-marks", cli::Value::none,
     "with -r, take directory and FAT sectors that the D88 marks (an error\n"
     "status, the deleted-data mark) as they read, and clear their marks"},
    {'q', nullptr, cli::Value::none, "only the summary line of each image"},
    {'v', nullptr, cli::Value::none, "also a line for each member of an archive that is no disk image"},
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the lines"},
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of a D88 file; without it every one, as\n"
     "IMAGE disk N when there are several"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file; only read without -r. Without -r also an\n"
              "archive (each disk image in it, as ARCHIVE::MEMBER) or ARCHIVE::MEMBER"},
};
constexpr cli::Command command = {
    "dskcheck",
    "dskcheck checks the file system of 2D images and D88 files and maps a dump's\n"
    "damage onto its files",
    "[-r [-s DIR] [--accept-marks]] [-q] [-v] [--json] [-n N] IMAGE...",
    options,
    operands,
    "Exit status: the highest of the images' 0 (clean), 1 (problems found, all\n"
    "repaired), 4 (problems left), 8 (not checked); 16 for a bad command line.",
    1,
    -1,
    status_usage,
};

using namespace parts;

// ---- One image --------------------------------------------------------------

struct Options {
    bool repair = false;
    bool accept_marks = false;
    std::optional<std::string> save;  // -s DIR: where lost chains are saved
    bool quiet = false;
    bool verbose = false;  // -v: members of an archive passed over are named
    bool json = false;
    std::optional<int> image;
};

// Two findings are the same problem when they agree in kind and place.
using Problem = std::tuple<Kind, int, int, int, int, int>;
Problem problem_of(const Finding& f) { return {f.kind, f.entry, f.other, f.cluster, f.track, f.sector}; }

// Why a run of findings is still there after a repair.
std::string left_undone(const Report& r, const FindingRun& run) {
    const Finding& f = run.first();
    const std::string where = run_place(r, run);
    if (f.track >= 0)
        return where + ": -r mends the FAT's own defects, never a record of the dump; another read of the disk can";
    if (f.kind != Kind::lost_cluster)
        return where + ": -r mends the FAT's own defects alone; this one asks which bytes a file holds";
    const bool copies_equal = r.fat[0] == r.fat[1] && r.fat[0] == r.fat[2];
    if (!r.tables_sound) return where + ": lost clusters are freed only when the directory and FAT sectors read whole";
    if (!copies_equal) return where + ": lost clusters are freed only when the three FAT copies agree";
    if (!r.chains_sound)
        return where + ": lost clusters are freed only when every chain is sound, and a file's chain is broken: they "
                       "may hold the rest of that file";
    return where + ": not freed";
}

// The lines of the repairs: changes of clusters that follow one another with
// the same words ("FAT: cluster 28: repaired: freed", then 29's) are one line,
// "FAT: clusters 28-29: repaired: freed".
std::vector<std::string> change_lines(const std::vector<Change>& changes) {
    const auto said = [](const Change& c) {
        const std::string head = "FAT: cluster " + fs::cluster_hex(c.cluster) + ": ";
        return c.cluster >= 0 && c.text.starts_with(head) ? std::optional<std::string>(c.text.substr(head.size()))
                                                          : std::nullopt;
    };
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < changes.size();) {
        std::size_t end = k + 1;
        const auto words = said(changes[k]);
        while (words && end < changes.size() && changes[end].cluster == changes[end - 1].cluster + 1 &&
               said(changes[end]) == words)
            ++end;
        lines.push_back(end - k == 1 ? changes[k].text
                                     : "FAT: clusters " + fs::cluster_hex(changes[k].cluster) + "-" +
                                           fs::cluster_hex(changes[end - 1].cluster) + ": " + *words);
        k = end;
    }
    return lines;
}

// The problems of a report, sorted to be looked up: a disk that lacks whole
// tracks has a finding for each of its 1280 sectors, and each finding of one
// report is looked for among those of another.
class Problems {
public:
    explicit Problems(const std::vector<Finding>& findings) {
        sorted_.reserve(findings.size());
        for (const Finding& f : findings) sorted_.push_back(problem_of(f));
        std::sort(sorted_.begin(), sorted_.end());
    }
    bool has(const Finding& f) const { return std::binary_search(sorted_.begin(), sorted_.end(), problem_of(f)); }

private:
    std::vector<Problem> sorted_;
};

void out_line(const std::string& image, const std::string& text) {
    host::write_text(host::Stream::out, image + ": " + host::shown(text) + "\n");
}

class Run {
public:
    explicit Run(const Options& o) : o_(o) {}

    int status() const { return status_; }

    void start() {
        if (!o_.json) return;
        doc_.begin_object().key("schema").number(json::schema).key("images").begin_array();
        host::write_text(host::Stream::out, doc_.take());
    }
    void finish() {
        if (!o_.json) return;
        doc_.end_array().key("status").number(status_).end_object();
        host::write_text(host::Stream::out, doc_.take() + "\n");
    }

    // Without -n every disk image of a D88 file is checked, each under the
    // name "IMAGE disk N" when there are several.
    void image(const std::string& path) {
        if (!o_.repair) {
            each(path);
            return;
        }
        if (o_.image) {
            one(path, *o_.image, path);
            return;
        }
        const int count = one(path, 0, path);
        for (int k = 1; k < count; ++k) one(path, k, path + " disk " + std::to_string(k));
    }

private:
    // Checks disk image n of the file (0 for a 2D image) under the name
    // label; gives the number of disk images the file holds, 1 when it could
    // not be opened.
    int one(const std::string& path, int n, std::string label) {
        const std::optional<int> chosen = o_.image ? o_.image : n > 0 ? std::optional<int>(n) : std::nullopt;
        disk::ImageFile file;
        // A D88 check looks at the header of every sector record: its disk
        // image is read in one host read. A 2D image's check needs the
        // directory track and a few sectors only, which are read by themselves.
        const disk::ImageFile::Opened opened = file.open(path, o_.repair, chosen, &held_);
        const int held = file.disk().image_count();
        const int count = o_.image ? 1 : held;
        // A disk image of a file of several is named as such, -n or not.
        if (held > 1) label = path + " disk " + std::to_string(n);
        disk_ = held > 1 ? std::optional<int>(n) : std::nullopt;
        check(file, opened, path, chosen, label);
        return count;
    }

    // Without -r: the file is opened once and each of its disk images (an
    // archive: of each disk-image member, named ARCHIVE::MEMBER) is checked in
    // turn.
    void each(const std::string& path) {
        disk::ImageFile file;
        disk::ImageFile::Opened opened = file.open_each(path, o_.image, &held_);
        for (bool more = true; more; more = file.next_member(opened)) {
            for (const disk::ImageFile::Note& n : file.take_notes())
                if (o_.verbose || !n.verbose) host::print(host::Stream::err, "dskcheck: %s\n", n.text.c_str());
            const std::string name = file.name();
            const int held = file.disk().image_count();
            const int count = o_.image ? 1 : held;
            for (int k = 0; k < count; ++k) {
                if (k > 0)
                    if (const std::string why = file.select(k); !why.empty())
                        opened = {disk::ImageFile::Problem::not_a_disk, name + ": " + why};
                // A disk image of a file of several is named as such, -n or not.
                const int n = o_.image ? *o_.image : k;
                disk_ = held > 1 ? std::optional<int>(n) : std::nullopt;
                const std::optional<int> chosen = o_.image ? o_.image : k > 0 ? std::optional<int>(k) : std::nullopt;
                check(file, opened, name, chosen, held > 1 ? name + " disk " + std::to_string(n) : name);
                opened = {};
            }
        }
        for (const disk::ImageFile::Note& n : file.take_notes())
            if (o_.verbose || !n.verbose) host::print(host::Stream::err, "dskcheck: %s\n", n.text.c_str());
        if (!file.archive_error().empty()) {
            disk_.reset();
            not_checked(path, path, file.archive_error());
        }
    }

    // Checks (and with -r repairs) the disk image open in file under the name
    // label.
    void check(disk::ImageFile& file, const disk::ImageFile::Opened& opened, const std::string& path,
               std::optional<int> chosen, const std::string& label) {
        if (!opened) {
            not_checked(path, label, opened.message);
            return;
        }
        disk::Disk& d = file.disk();
        if (!d.is_d88() && d.length() < least_length) {
            not_checked(path, label, "the image is too short to hold a directory and a FAT");
            return;
        }
        const Report first = check_disk(d);
        if (file.file().failed()) {
            not_checked(path, label, "a read of the image failed");
            return;
        }
        if (!first.checked) {
            not_checked(path, label, first.why);
            return;
        }
        if (!o_.quiet && !o_.json)
            for (const FindingRun& run : runs(first, first.findings)) out_line(label, run_line(first, run));

        std::optional<Report> after;
        std::vector<Change> changes;
        std::vector<std::string> refused;
        std::vector<std::string> saved;
        bool failed = false;
        // The checker decides between the FAT copies, so it does not ask
        // them to agree; a sector the dump lacks or marks stops every repair
        // of the disk image (marked ones are taken with --accept-marks), also
        // of one whose only fault is that mark: the writers refuse it.
        const auto doubt = o_.repair ? fs::doubt(d, fs::Relies::tables, o_.accept_marks, false) : std::nullopt;
        const bool marked = o_.repair && fs::doubt(d, fs::Relies::tables, false, false).has_value();
        if (o_.repair && (!is_clean(first) || marked)) {
            std::vector<std::string> accepted;
            if (!doubt && o_.accept_marks)
                for (int r = 1; r <= sectors_per_track; ++r)
                    if (r != unused_dir_sector && d.record_mark(fs::dir_sector(r)))
                        accepted.push_back(disk::where(fs::dir_sector(r)) +
                                           ": repaired: taken as it reads, its marks cleared");
            // The marked sectors are taken first, then the repairs planned
            // from the tables as they now stand.
            Report marks_taken;
            const Report* judged = &first;
            if (!accepted.empty()) {
                if (const auto why = fs::refuse_change(d, label, fs::Relies::tables, false)) {
                    refused.push_back(*why);
                    accepted.clear();
                } else if (!fs::repair_tables(d, fs::read_dir_track(d).fat, {}, true) || !d.flush()) {
                    refused.push_back("writing the repairs to " + path + " failed");
                    accepted.clear();
                    failed = true;
                } else {
                    marks_taken = check_disk(d);
                    judged = &marks_taken;
                }
            }
            Plan plan;
            if (doubt) {
                refused.push_back(doubt->text);
            } else if (!failed) {
                plan = plan_repairs(d, *judged, o_.accept_marks);
                refused.insert(refused.end(), plan.why.begin(), plan.why.end());
            }
            if (!doubt && (!plan.changes.empty() || !accepted.empty())) {
                if (const auto why = fs::refuse_change(d, label, fs::Relies::tables, false)) {
                    refused.push_back(*why);
                } else {
                    // The data of lost chains is kept before they are freed.
                    if (o_.save) {
                        saved = save_lost(d, plan, *o_.save);
                        refused = plan.why;
                    }
                    const bool written =
                        (plan.changes.empty() || fs::repair_tables(d, plan.fat, plan.rewrite, false)) && d.flush() &&
                        file.close();
                    if (written) {
                        changes = plan.changes;
                        for (const std::string& text : accepted) {
                            Change c;
                            c.text = text;
                            changes.push_back(c);
                        }
                    }
                    if (!written) {
                        refused.push_back("writing the repairs to " + path + " failed");
                        failed = true;
                    } else {
                        // The image is read again from the start, as the next run would read it.
                        disk::ImageFile again;
                        if (again.open(path, false, chosen, &held_)) after = check_disk(again.disk());
                    }
                }
            }
            if (!o_.quiet && !o_.json) {
                for (const std::string& text : saved) out_line(label, text);
                for (const std::string& text : change_lines(changes)) out_line(label, text);
                for (const std::string& why : refused) out_line(label, "not repaired: " + why);
            }
        }

        const Report& last = after ? *after : first;
        // A run of clusters or sectors with one finding is one problem, as
        // it is one line; it counts as repaired when all of it was.
        const std::vector<FindingRun> found = runs(first, first.findings);
        const int problems = static_cast<int>(found.size());
        const int left = static_cast<int>(runs(last, last.findings).size());
        int repaired = 0;
        if (after) {
            const Problems still(last.findings);
            for (const FindingRun& run : found)
                if (std::none_of(run.members.begin(), run.members.end(),
                                 [&](const Finding* f) { return still.has(*f); }))
                    ++repaired;
        }
        // What -r left undone, when no line said why already.
        if (o_.repair && refused.empty() && !o_.quiet && !o_.json)
            for (const FindingRun& run : runs(last, last.findings))
                out_line(label, "not repaired: " + left_undone(last, run));

        // Problems the repair brought to light are listed too.
        std::vector<const Finding*> fresh;
        if (after) {
            const Problems before(first.findings);
            for (const Finding& g : after->findings)
                if (!before.has(g)) fresh.push_back(&g);
        }
        if (!o_.quiet && !o_.json)
            for (const Finding* g : fresh) out_line(label, line(last, *g));

        // A failed write leaves the image as far as it went: not checked.
        const int status = failed          ? status_not_checked
                           : doubt         ? status_left
                           : problems == 0 ? (changes.empty() ? status_clean : status_repaired)
                           : left == 0     ? status_repaired
                                           : status_left;
        status_ = std::max(status_, status);

        std::string summary;
        if (problems == 0) {
            summary = "clean, " + plural(first.files, "file", "files");
        } else {
            summary = plural(problems, "problem", "problems");
            if (o_.repair) summary += ", " + num(repaired) + " repaired, " + num(left) + " left";
            summary += ", " + num(last.files_hurt()) + " of " + plural(last.files, "file", "files") + " hurt";
        }
        if (!o_.json) {
            out_line(label, "summary: " + summary);
            return;
        }
        // The image's members are written apart and join the document only
        // when whole, so a failure on the way leaves the document sound.
        json::Writer j(json::Writer::Layout::compact, true);
        j.key("image").host(path).key("checked").boolean(true);
        j.key("form").host(d.is_d88() ? "D88" : "2D");
        if (d.is_d88()) j.key("disk_image").number(d.image_index());
        j.key("files").number(last.files).key("files_hurt").number(last.files_hurt()).key("problems").number(problems);
        if (o_.repair) j.key("repaired").number(repaired);
        j.key("left").number(left).key("status").number(status).key("summary").host(summary);
        if (!o_.quiet) {
            j.key("findings").begin_array();
            for (const FindingRun& run : found) json_run(j, first, run);
            j.end_array();
            if (o_.repair) {
                if (o_.save) {
                    j.key("saved").begin_array();
                    for (const std::string& s : saved) j.host(s);
                    j.end_array();
                }
                j.key("repairs").begin_array();
                for (const auto& change : changes) {
                    j.begin_object();
                    if (change.cluster >= 0) j.key("cluster").number(change.cluster);
                    j.key("text").host(change.text).end_object();
                }
                j.end_array();
                std::string joined;
                for (const std::string& why : refused) joined += (joined.empty() ? "" : "; ") + why;
                if (!joined.empty()) j.key("not_repaired").host(joined);
                j.key("remaining").begin_array();
                for (const FindingRun& run : runs(last, last.findings)) json_run(j, last, run);
                j.end_array();
            }
        }
        doc_.begin_object().splice(j.text()).end_object();
        host::write_text(host::Stream::out, doc_.take());
        return;
    }

    void not_checked(const std::string& path, const std::string& label, const std::string& why) {
        status_ = std::max(status_, status_not_checked);
        if (!o_.json) {
            out_line(label, "summary: not checked: " + why);
            return;
        }
        doc_.begin_object().key("image").host(path);
        if (disk_) doc_.key("disk_image").number(*disk_);
        doc_.key("checked").boolean(false).key("status").number(status_not_checked);
        doc_.key("summary").host("not checked: " + why).end_object();
        host::write_text(host::Stream::out, doc_.take());
    }

    const Options& o_;
    disk::HoldBuffer held_;  // the disk image read in one host read, one buffer for the whole run
    int status_ = status_clean;
    json::Writer doc_{
        json::Writer::Layout::compact};  // {"schema":2,"images":[...],"status":N}, written out image by image
    std::optional<int> disk_;            // the disk image being checked, when the JSON names it
};
}  // namespace

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    Options o;
    o.repair = line.args.has('r');
    o.save = line.args.text('s');
    if (o.save && !o.repair) return cli::bad_usage(command, "-s saves the lost chains that -r frees: it needs -r");
    if (o.save && !host::is_folder(*o.save)) {
        host::print(host::Stream::err, "dskcheck: %s is no folder\n", o.save->c_str());
        return status_not_checked;
    }
    o.accept_marks = line.args.has("accept-marks");
    if (o.accept_marks && !o.repair)
        return cli::bad_usage(command, "--accept-marks takes marked sectors for a repair: it needs -r");
    o.quiet = line.args.has('q');
    o.verbose = line.args.has('v');
    o.json = line.args.has("json");
    o.image = line.args.number('n');
    int status = status_clean;
    const int frame = tool::run_frame(host::Stream::err, "dskcheck: ", [&] {
        Run run(o);
        run.start();
        for (const std::string& path : line.args.operands()) run.image(path);
        run.finish();
        status = run.status();
        return 0;
    });
    // A run the frame ended (out of memory) checked nothing more.
    return frame == 0 ? status : status_not_checked;
}

}  // namespace dskcheck
