#include "dskcat/dskcat.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/cli.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskcat {

using namespace layout2d;

namespace {

// Also serves as a mark: run compares a caught message with this text to tell a failed write,
// which ends everything, from a failed file. Each failed write must therefore be reported with
// exactly this text.
constexpr const char* write_failed = "cannot write to standard output";

// A write to standard output failed: it ends the whole run, where the
// failure of one file does not.
struct OutputFailed : tool::ToolError {};
[[noreturn]] void output_failed() { throw OutputFailed{{write_failed}}; }

constexpr cli::Option options[] = {
    {'x', nullptr, cli::Value::none, "a machine-language file's data bytes alone, without its load header"},
    {'t', nullptr, cli::Value::none,
     "text: an ASCII file up to its end-of-file mark 0x1A, each CR LF as\n"
     "this host's line end; other files as they are"},
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, only read"},
    {"NAME", "the name field (trailing blanks ignored) or the host name that\n"
             "dskget gives; the first file in directory order that it names;\n"
             "with * or ?, every file it matches, as dskget matches them;\n"
             "several files are written one after another"},
};
constexpr cli::Command command = {
    "dskcat",
    "dskcat writes files of a 2D image or a D88 file to standard output",
    "[-x] [-t] [-n N] IMAGE NAME...",
    options,
    operands,
    "Exit status: 0 when the file came out whole, 1 when it is damaged, cut short or\n"
    "cannot be found or written (any of them), 2 for a bad command line.",
    2,
    -1,
    2,
};

// Hands on only the bytes of the file from `skip` on, at most `limit` of
// them: the whole file, or a machine-language file's data bytes.
// In text mode the bytes pass through the conversion on their way.
class Window {
public:
    Window(Sink& out, std::uint32_t skip, std::uint32_t limit, filekind::TextFromDisk* text)
        : out_(out), skip_(skip), limit_(limit), text_(text) {}
    void put(std::span<const std::uint8_t> bytes) {
        // Both counters run down over the calls, and skip comes first because limit counts only
        // the bytes after it. With skip 10 and limit 300, two pieces of 256 bytes pass on 246 and
        // then 54 bytes.
        const std::size_t drop = std::min<std::size_t>(skip_, bytes.size());
        skip_ -= static_cast<std::uint32_t>(drop);
        bytes = bytes.subspan(drop);
        bytes = bytes.first(std::min<std::size_t>(bytes.size(), limit_));
        limit_ -= static_cast<std::uint32_t>(bytes.size());
        if (!text_) return write(bytes);
        // The buffer is a member so that its storage is reused from piece to piece; it has to be
        // emptied before each conversion.
        converted_.clear();
        text_->put(bytes, converted_);
        write(converted_);
    }
    // The end of the file's bytes.
    void finish() {
        if (!text_) return;
        // What the converter puts out only at the end of the text would be lost without this step.
        converted_.clear();
        text_->finish(converted_);
        write(converted_);
    }

private:
    void write(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty() && !out_.write(bytes)) output_failed();
    }

    Sink& out_;
    std::uint32_t skip_;
    std::uint32_t limit_;
    filekind::TextFromDisk* text_;
    std::vector<std::uint8_t> converted_;
};

// The copy's lines on standard error, and the file's bytes into the window.
class Copy final : public fs::ReadEvents {
public:
    // Both are kept as references, so the window and the name must outlive this object.
    Copy(Window& window, const std::string& name) : window_(window), name_(name) {}
    void crc_error(int n, int k) override {
        host::print(host::Stream::err, "%s: cl=%02x, %s has a CRC error in the D88 image; copied as it was read\n",
                    name_.c_str(), n, disk::where(disk::cluster_sector(n, k)).c_str());
    }
    // Always asks for more: a failed write leaves as the exception thrown in Window, not as false.
    bool bytes(std::span<const std::uint8_t> b) override {
        window_.put(b);
        return true;
    }

private:
    Window& window_;
    const std::string& name_;
};

}  // namespace

bool StdoutSink::write(std::span<const std::uint8_t> bytes) {
    // dskcat says itself that its output failed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
    host::stdout_failure_said();
    return false;
}

bool StdoutSink::finish() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    host::stdout_failure_said();
    return false;
}

std::optional<int> find_entry(const fs::Tables& t, std::string_view name) {
    return fs::find_file(fs::Dir(t.dir), name);
}

bool copy_file(disk::Disk& d, const fs::Tables& t, int index, bool data_only, Sink& out, bool text) {
    const auto raw = dir_entry(std::span<const std::uint8_t>(t.dir), index);
    const DirEnt e = DirEnt::decode(raw);
    // Standard output carries the file: the name goes out on standard error.
    const std::string name = host::shown(names::host_name(raw), host::Stream::err);
    const auto cut = [&](int cluster, const std::string& why) {
        host::print(host::Stream::err, "%s: cut short at cl=%02x, %s\n", name.c_str(), cluster, why.c_str());
        return false;
    };

    std::uint32_t skip = 0;
    std::uint32_t limit = 0xFFFFFFFF;
    if (data_only) {
        if (e.attr != static_cast<std::uint8_t>(filekind::FileKind::machine))
            tool::fail(name + " is not a machine-language file (attribute " + host::format("%02X", e.attr) + ")");
        // The load header stands in the file's first sector.
        if (e.start_cluster < cluster_count) {
            const std::uint8_t code = t.fat[e.start_cluster];
            if (fs::used_sectors(code) > 0) {
                std::array<std::uint8_t, sector_size> first{};
                const disk::Place p = disk::cluster_sector(e.start_cluster, 0);
                const disk::Sector s = d.read_sector(p, first);
                if (s == disk::Sector::failed) tool::fail("cannot read " + disk::where(p) + " of the image");
                if (s == disk::Sector::ok || s == disk::Sector::crc_error) {
                    const auto header = filekind::LoadHeader::decode(first);
                    skip = filekind::load_header_size;
                    limit = header.data_length();
                    const fs::Chain len = fs::walk(t.fat, e.start_cluster, fs::as_copied);
                    if (len.whole() && len.bytes < skip + limit)
                        tool::fail(host::format("the load header of %s promises %lu data bytes, and its chain holds "
                                                "only %lu",
                                                name.c_str(), static_cast<unsigned long>(limit),
                                                static_cast<unsigned long>(len.bytes - skip)));
                }
            }
        }
    }

    // Text mode converts ASCII files only; any other kind is written as it is.
    if (text && e.attr != static_cast<std::uint8_t>(filekind::FileKind::ascii)) {
        host::print(host::Stream::err, "dskcat: %s is not an ASCII file (attribute %02X); written as it is\n",
                    name.c_str(), e.attr);
        text = false;
    }
    filekind::TextFromDisk converter(host::text_line_end());
    Window window(out, skip, limit, text ? &converter : nullptr);
    Copy copy(window, name);
    // As dskget copies it: a chain that runs round a loop is followed up to 160 clusters.
    const fs::FileRead r = fs::read_file(d, t.fat, e.start_cluster, copy, fs::as_copied);
    window.finish();
    switch (r.end) {
        case fs::ReadEnd::whole: return !r.crc_error;
        case fs::ReadEnd::failed:
            tool::fail("cannot read " + disk::where(disk::cluster_sector(r.cluster, r.sector)) + " of the image");
        case fs::ReadEnd::not_taken: output_failed();
        case fs::ReadEnd::missing:
        case fs::ReadEnd::past_end:
        case fs::ReadEnd::chain: break;
    }
    const fs::Cut at = fs::cut_short(r);
    return cut(at.cluster, at.why);
}

int run(int argc, char** argv, Sink& out) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const bool data_only = line.args.has('x');
    const bool text = line.args.has('t');
    const std::optional<int> image = line.args.number('n');

    return tool::run_frame(host::Stream::err, "dskcat: ", [&] {
        const std::vector<std::string>& operands = line.args.operands();
        const std::string& path = operands[0];
        disk::ImageFile file;
        const auto opened = file.open(path, false, image);
        if (opened) disk::say_which_image(file.disk(), path, image);
        if (!opened) tool::fail(opened.message);
        fs::Tables t;
        if (const auto why = fs::read_tables(file.disk(), t, fs::Want::file_system)) tool::fail(path + ": " + *why);
        // Standard output carries the file: the lines of a table sector read
        // with a CRC error go to standard error.
        for (const std::string& l : t.crc_lines) host::print(host::Stream::err, "%s\n", l.c_str());
        // As cat does: one file after another, and a file that fails does
        // not keep the next from being written; a failed write ends it all.
        bool whole = t.crc_lines.empty();
        for (std::size_t k = 1; k < operands.size(); ++k) {
            const std::string& name = operands[k];
            // A pattern writes every file it matches, in directory order, as
            // dskget chooses them; a plain name the first file it names.
            const bool pattern = names::has_wildcards(name);
            std::vector<int> found;
            if (pattern) {
                found = fs::matching_files(fs::Dir(t.dir), name);
            } else if (const auto index = find_entry(t, name)) {
                found.push_back(*index);
            }
            if (found.empty()) {
                host::print(host::Stream::err, "dskcat: no file on %s %s %s\n", path.c_str(),
                            pattern ? "matches" : "is named", name.c_str());
                whole = false;
            }
            for (const int index : found) {
                try {
                    whole &= copy_file(file.disk(), t, index, data_only, out, text);
                } catch (const OutputFailed&) {
                    throw;
                } catch (const tool::ToolError& e) {
                    host::print(host::Stream::err, "dskcat: %s\n", e.message.c_str());
                    whole = false;
                }
            }
        }
        if (!out.finish()) output_failed();
        return whole ? 0 : 1;
    });
}

int run(int argc, char** argv) {
    StdoutSink out;
    return run(argc, argv, out);
}

}  // namespace dskcat
