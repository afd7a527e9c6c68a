// dskcheck's frame: the command line, each image opened, checked, repaired
// and reported in turn, and the exit status.
#include "dskcheck/dskcheck.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>

#include "common/cli.hpp"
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
    {'q', nullptr, cli::Value::none, "only the summary line of each image"},
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the lines"},
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file; only read without -r"},
};
constexpr cli::Command command = {
    "dskcheck",
    "dskcheck checks the file system of 2D images and D88 files and maps a dump's\n"
    "damage onto its files",
    "[-r] [-q] [--json] [-n N] IMAGE...",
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
    bool quiet = false;
    bool json = false;
    std::optional<int> image;
};

// Two findings are the same problem when they agree in kind and place.
using Problem = std::tuple<Kind, int, int, int, int, int>;
Problem problem_of(const Finding& f) { return {f.kind, f.entry, f.other, f.cluster, f.track, f.sector}; }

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

// A D88 file read in large windows. Its check looks at the header of every
// sector record, and those lie all over the disk image: one host read for a
// whole 2D disk image costs far less than one per block of the file's own
// buffer. A 2D image is not read this way: its check needs the directory
// track and a few sectors only.
//
// Writes inside the window are held there and go out at flush() as one host
// write of the run of bytes they span: the three FAT sectors of a D88 lie
// records apart, and written one by one, a crash between them would leave
// copies that differ.
class ReadAhead final : public disk::Store {
public:
    static constexpr std::size_t window = 384 * 1024;  // a 2D disk image is 348848 bytes
    // The window is made at the first read through it: a 2D image never needs it.
    ReadAhead(host::File& file, std::vector<std::uint8_t>& buffer) : file_(file), buf_(buffer) {}
    // The repairs never change the file's length: it is taken once.
    std::optional<std::uint64_t> length() override {
        if (!length_) length_ = file_.length();
        return length_;
    }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        if (into.size() > window) return file_.seek(at) ? file_.read(into.data(), into.size()) : 0;
        if (!held_ || at < pos_ || at + into.size() > pos_ + len_) {
            held_ = false;
            const std::uint64_t end = length().value_or(0);
            if (at >= end || !file_.seek(at)) return 0;
            if (buf_.size() < window) buf_.resize(window);
            len_ = file_.read(buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(window, end - at)));
            pos_ = at;
            held_ = true;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), pos_ + len_ - at));
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at - pos_), n, into.begin());
        return n;
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override {
        if (held_ && at >= pos_ && at + from.size() <= pos_ + len_) {
            const auto lo = static_cast<std::size_t>(at - pos_);
            std::copy(from.begin(), from.end(), buf_.begin() + static_cast<std::ptrdiff_t>(lo));
            dirty_lo_ = dirty_ ? std::min(dirty_lo_, lo) : lo;
            dirty_hi_ = dirty_ ? std::max(dirty_hi_, lo + from.size()) : lo + from.size();
            dirty_ = true;
            return true;
        }
        return write_out() && file_.seek(at) && file_.write(from.data(), from.size());
    }
    bool flush() override { return write_out() && file_.flush(); }
    bool failed() const override { return file_.failed(); }

private:
    bool write_out() {
        if (!dirty_) return true;
        dirty_ = false;
        return file_.seek(pos_ + dirty_lo_) && file_.write(buf_.data() + dirty_lo_, dirty_hi_ - dirty_lo_);
    }

    host::File& file_;
    std::vector<std::uint8_t>& buf_;
    std::optional<std::uint64_t> length_;
    bool dirty_ = false;
    std::size_t dirty_lo_ = 0, dirty_hi_ = 0;
    bool held_ = false;
    std::uint64_t pos_ = 0;
    std::size_t len_ = 0;
};

class Run {
public:
    explicit Run(const Options& o) : o_(o) {}

    int status() const { return status_; }

    void start() {
        if (o_.json) host::write_text(host::Stream::out, "{\"images\":[");
    }
    void finish() {
        if (o_.json) host::write_text(host::Stream::out, "],\"status\":" + std::to_string(status_) + "}\n");
    }

    void image(const std::string& path) {
        disk::ImageFile file;
        const disk::ImageFile::Opened opened = file.open(path, o_.repair, o_.image);
        if (!opened) {
            not_checked(path, opened.message);
            return;
        }
        ReadAhead ahead(file.file(), window_);
        disk::FileStore plain(file.file());
        disk::Disk d;
        if (const std::string why = d.open(file.disk().is_d88() ? static_cast<disk::Store&>(ahead) : plain, o_.image);
            !why.empty()) {
            not_checked(path, path + ": " + why);
            return;
        }
        if (!d.is_d88() && d.length() < least_length) {
            not_checked(path, "the image is too short to hold a directory and a FAT");
            return;
        }
        const Report first = check_disk(d);
        if (file.file().failed()) {
            not_checked(path, "a read of the image failed");
            return;
        }
        if (!first.checked) {
            not_checked(path, first.why);
            return;
        }
        if (!o_.quiet && !o_.json)
            for (const Finding& f : first.findings) out_line(path, line(first, f));

        std::optional<Report> after;
        std::vector<Change> changes;
        std::vector<std::string> refused;
        if (o_.repair && !is_clean(first)) {
            const Plan plan = plan_repairs(d, first);
            refused = plan.why;
            if (!plan.changes.empty()) {
                if (const auto why = disk::refuse_change(d, path)) {
                    refused.push_back(*why);
                } else {
                    const bool written = apply(d, plan) && d.flush() && file.close();
                    if (written) changes = plan.changes;
                    if (!written) {
                        refused.push_back("writing the repairs to " + path + " failed");
                    } else {
                        // The image is read again from the start, as the next run would read it.
                        disk::ImageFile again;
                        if (again.open(path, false, o_.image)) {
                            ReadAhead again_ahead(again.file(), window_);
                            disk::FileStore again_plain(again.file());
                            disk::Disk again_disk;
                            if (again_disk
                                    .open(again.disk().is_d88() ? static_cast<disk::Store&>(again_ahead) : again_plain,
                                          o_.image)
                                    .empty())
                                after = check_disk(again_disk);
                        }
                    }
                }
            }
            if (!o_.quiet && !o_.json) {
                for (const Change& c : changes) out_line(path, c.text);
                for (const std::string& why : refused) out_line(path, "not repaired: " + why);
            }
        }

        const Report& last = after ? *after : first;
        const int problems = static_cast<int>(first.findings.size());
        const int left = static_cast<int>(last.findings.size());
        int repaired = 0;
        if (after) {
            const Problems still(last.findings);
            for (const Finding& f : first.findings)
                if (!still.has(f)) ++repaired;
        }
        // Problems the repair brought to light are listed too.
        std::vector<const Finding*> fresh;
        if (after) {
            const Problems before(first.findings);
            for (const Finding& g : after->findings)
                if (!before.has(g)) fresh.push_back(&g);
        }
        if (!o_.quiet && !o_.json)
            for (const Finding* g : fresh) out_line(path, line(last, *g));

        const int status = problems == 0 ? status_clean : left == 0 ? status_repaired : status_left;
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
            out_line(path, "summary: " + summary);
            return;
        }
        std::string j = separator() + "{\"image\":" + json_host(path) + ",\"checked\":true,\"form\":\"" +
                        (d.is_d88() ? "d88" : "2d") + "\"";
        if (d.is_d88()) j += ",\"disk\":" + std::to_string(d.image_index());
        j += ",\"files\":" + num(last.files) + ",\"files_hurt\":" + num(last.files_hurt()) +
             ",\"problems\":" + num(problems);
        if (o_.repair) j += ",\"repaired\":" + num(repaired);
        j += ",\"left\":" + num(left) + ",\"status\":" + num(status) + ",\"summary\":" + json_host(summary);
        if (!o_.quiet) {
            j += ",\"findings\":[";
            for (std::size_t k = 0; k < first.findings.size(); ++k)
                j += (k ? "," : "") + json_finding(first, first.findings[k]);
            j += "]";
            if (o_.repair) {
                j += ",\"repairs\":[";
                for (std::size_t k = 0; k < changes.size(); ++k) {
                    j += (k ? ",{" : "{");
                    if (changes[k].cluster >= 0) j += "\"cluster\":" + std::to_string(changes[k].cluster) + ",";
                    j += "\"text\":" + json_host(changes[k].text) + "}";
                }
                j += "]";
                std::string joined;
                for (const std::string& why : refused) joined += (joined.empty() ? "" : "; ") + why;
                if (!joined.empty()) j += ",\"not_repaired\":" + json_host(joined);
                j += ",\"remaining\":[";
                for (std::size_t k = 0; k < last.findings.size(); ++k)
                    j += (k ? "," : "") + json_finding(last, last.findings[k]);
                j += "]";
            }
        }
        host::write_text(host::Stream::out, j + "}");
    }

private:
    std::string separator() { return images_++ ? "," : ""; }

    void not_checked(const std::string& path, const std::string& why) {
        status_ = std::max(status_, status_not_checked);
        if (!o_.json) {
            out_line(path, "summary: not checked: " + why);
            return;
        }
        host::write_text(host::Stream::out,
                         separator() + "{\"image\":" + json_host(path) +
                             ",\"checked\":false,\"status\":8,\"summary\":" + json_host("not checked: " + why) + "}");
    }

    const Options& o_;
    std::vector<std::uint8_t> window_;  // the read-ahead window, one for the whole run
    int status_ = status_clean;
    int images_ = 0;
};
}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }
int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    Options o;
    o.repair = line.args.has('r');
    o.quiet = line.args.has('q');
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

