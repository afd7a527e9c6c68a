#include "dskget/dskget.hpp"

#include <algorithm>

#include "common/cli.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskget {

using namespace layout2d;

namespace {

// The most a file can hold: a chain reaches each cluster of the disk once.
constexpr std::size_t max_file = static_cast<std::size_t>(cluster_count) * cluster_size;

// Gathers a file's clusters in memory and hands them to the host file in one
// write when the chain is done: a whole host file costs one call to write.
class FileSink final : public Sink {
public:
    FileSink(host::File& f, std::span<std::uint8_t, max_file> buffer) : f_(f), buffer_(buffer) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        // A chain never holds more than the buffer; bytes past it would go
        // straight to the file.
        if (bytes.size() > buffer_.size() - used_ && !finish()) return false;
        if (bytes.size() > buffer_.size()) return f_.write(bytes.data(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ += bytes.size();
        return true;
    }
    // Writes out what was gathered; false when the write failed.
    bool finish() {
        const bool ok = f_.write(buffer_.data(), used_);
        used_ = 0;
        return ok;
    }

private:
    host::File& f_;
    std::span<std::uint8_t, max_file> buffer_;
    std::size_t used_ = 0;
};

// A text on its way into a host file: the bytes of an ASCII file converted
// to this host's text (filekind::TextFromDisk), then on to the file.
class TextSink final : public Sink {
public:
    explicit TextSink(Sink& to) : to_(to), text_(host::text_line_end()) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        converted_.clear();
        text_.put(bytes, converted_);
        return to_.write(converted_);
    }
    // The end of the file's bytes.
    bool finish() {
        converted_.clear();
        text_.finish(converted_);
        return to_.write(converted_);
    }

private:
    Sink& to_;
    filekind::TextFromDisk text_;
    std::vector<std::uint8_t> converted_;
};

}  // namespace

std::string host_file_name(std::span<const std::uint8_t, dir_entry_size> entry) { return names::made_host_name(entry); }

namespace {

std::string shown_host_name(const std::string& host_name) {
    // A UTF-8 host name is text of this host already; the raw one holds the
    // disk's bytes.
    return host::plain_ascii(host_name) || !host::utf8_file_names() ? host::shown(host_name)
                                                                    : host::shown_text(host_name);
}

}  // namespace

std::string image_name(const std::string& arg) {
    // Only the file's own name counts: a dot in a folder's name is no extension.
    return host::last_component(arg).find('.') == std::string_view::npos ? arg + ".2D" : arg;
}

std::vector<Slot> scan_directory(std::span<const std::uint8_t> dir) {
    std::vector<Slot> table;
    table.reserve(dir_entries);
    std::vector<std::string> taken;
    for (int i = 0; i < dir_entries; ++i) {
        const auto raw = dir_entry(dir, i);
        if (DirEnt::decode(raw).is_file()) taken.push_back(host_file_name(raw));
    }
    for (int i = 0; i < dir_entries; ++i) {
        const auto raw = dir_entry(dir, i);
        const DirEnt e = DirEnt::decode(raw);
        if (!e.is_file()) continue;  // a free entry does not end the directory
        table.push_back({host_file_name(raw), e.start_cluster, i});
        // A name cut to "." or ".." by a zero byte would be the folder or the
        // one above it: the file gets a name of its own.
        if (std::string& name = table.back().host_name; names::names_no_file(name)) {
            const std::string own = names::always_a_file(name, taken);
            taken.push_back(own);
            host::write_text(host::Stream::err,
                             "dskget: " + host::shown(own, host::Stream::err) + ": entry " + std::to_string(i) + " \"" +
                                 host::shown(names::field(raw), host::Stream::err) + "\" would be the host name \"" +
                                 host::shown(name, host::Stream::err) + "\", which names no file; written as " +
                                 host::shown(own, host::Stream::err) + "\n");
            name = own;
        }
        host::print(host::Stream::out, "File:%s StartAddr:%04x GoAddr:%04x\n",
                    shown_host_name(table.back().host_name).c_str(), e.start_addr, e.go_addr);
    }
    host::print(host::Stream::out, "\n");
    return table;
}

bool report_shared_names(std::span<const std::uint8_t> dir) {
    const auto groups = names::colliding_names(dir, host::name_rules());
    for (const std::vector<int>& group : groups) {
        std::string list;
        for (std::size_t k = 0; k < group.size(); ++k) {
            if (k > 0) list += k + 1 == group.size() ? " and " : ", ";
            list += host::format("%d \"", group[k]) +
                    host::shown(names::field(dir_entry(dir, group[k])), host::Stream::err) + "\"";
        }
        // Entries are copied in directory order, so the last one's bytes stay.
        const std::string name = host_file_name(dir_entry(dir, group.back()));
        // The names may hold zero bytes: the line is written whole, not
        // through a format that would end at the first.
        host::write_text(host::Stream::err,
                         "dskget: " + host::shown(name, host::Stream::err) + ": entries " + list +
                             host::format(" have one host file; it keeps the bytes of entry %d\n", group.back()));
    }
    return !groups.empty();
}

std::uint8_t seek_cluster(std::span<const std::uint8_t> fat, int n) {
    // The offset is the cluster's place in a 2D image, whichever form holds it.
    host::print(host::Stream::out, "cl=%02x offs=%08lx\n", n, static_cast<unsigned long>(cluster_offset(n)));
    return fat[static_cast<std::size_t>(n)];
}

namespace {

// The trace of one copy: a line for each cluster as it is sought, a line for
// each sector with a CRC error, the bytes into the host file, and ESC between
// clusters.
class Copy final : public fs::ReadEvents {
public:
    Copy(std::span<const std::uint8_t> fat, Sink& out, const std::string& host_name, const std::string& shown,
         bool trace)
        : fat_(fat), out_(out), host_name_(host_name), shown_(shown), trace_(trace) {}
    void cluster(int n) override {
        if (trace_) seek_cluster(fat_, n);
    }
    void crc_error(int n, int k) override {
        host::print(host::Stream::out, "%s: cl=%02x, %s has a CRC error in the D88 image; copied as it was read\n",
                    shown_.c_str(), n, disk::where(disk::cluster_sector(n, k)).c_str());
    }
    bool bytes(std::span<const std::uint8_t> b) override {
        if (!out_.write(b)) tool::fail("cannot write " + host_name_);
        return true;
    }
    void after(int) override {
        if (host::key_hit() && host::key_read() == host::key_esc) throw tool::ToolBreak{1};
    }

private:
    std::span<const std::uint8_t> fat_;
    Sink& out_;
    const std::string& host_name_;
    const std::string& shown_;
    bool trace_;
};

}  // namespace

Copied extract_file(disk::Disk& image, std::span<const std::uint8_t> fat, Sink& out, const std::string& host_name,
                    int start_cluster, bool trace) {
    const std::string shown_name = shown_host_name(host_name);
    fs::Fat codes{};
    std::copy_n(fat.begin(), std::min(fat.size(), codes.size()), codes.begin());
    Copy copy(fat, out, host_name, shown_name, trace);
    // A chain of a valid disk visits each of the 160 clusters at most once; the
    // copy follows one that runs longer round its loop up to 160 clusters.
    const fs::FileRead r = fs::read_file(image, codes, start_cluster, copy, fs::as_copied);
    switch (r.end) {
        case fs::ReadEnd::whole: return r.crc_error ? Copied::damaged : Copied::whole;
        case fs::ReadEnd::past_end: tool::fail(host::format("the image ends inside cluster %02x", r.cluster));
        case fs::ReadEnd::failed: tool::fail(host::format("cannot read cluster %02x of the image", r.cluster));
        case fs::ReadEnd::not_taken: tool::fail("cannot write " + host_name);
        case fs::ReadEnd::missing:
        case fs::ReadEnd::chain: break;
    }
    const fs::Cut at = fs::cut_short(r);
    host::print(host::Stream::out, "%s: cut short at cl=%02x, %s\n", shown_name.c_str(), at.cluster, at.why.c_str());
    return Copied::cut;
}

namespace {

// Options stand before the image; the names of the files to write follow it.
constexpr cli::Option options[] = {
    {'d', nullptr, cli::Value::folder, "write the files into DIR, which must exist"},
    {'q', nullptr, cli::Value::none, "no trace line for each cluster"},
    {'t', nullptr, cli::Value::none, "ASCII files as texts of this host"},
    {'n', nullptr, cli::Value::image_number, "disk image N of a D88 file"},
};

// The file entries a list of names and patterns chooses, each entry once in
// directory order; a name that matches nothing gets an error line. Without
// names, every file entry.
std::vector<bool> chosen_entries(fs::Dir dir, std::span<const std::string> wanted, bool& all_found) {
    std::vector<bool> chosen(dir_entries, wanted.empty());
    all_found = true;
    for (const std::string& name : wanted) {
        const std::vector<int> found = fs::matching_files(dir, name);
        for (const int i : found) chosen[static_cast<std::size_t>(i)] = true;
        if (found.empty()) {
            host::print(host::Stream::err, "dskget: no file matches %s\n",
                        host::shown(name, host::Stream::err).c_str());
            all_found = false;
        }
    }
    return chosen;
}

}  // namespace

int run(int argc, char** argv) {
    constexpr cli::Operand named[] = {
        {"NAME...", "only the files named: a name field (\"PROG  BIN\"), a host name (PROG__.BIN),\n"
                    "a dot form (PROG.BIN), or a pattern with * and ?"},
    };
    const std::string gained =
        cli::gained_help("usage: dskget [-d DIR] [-q] [-t] [-n N] <filename>[.2D] [NAME...]\n"
                         "  lists the directory and writes the files; the options stand before the image\n",
                         options, named);
    if (const auto status = tool::standard_option(argc, argv, "dskget", msg::dskget_usage, gained)) return *status;
    const cli::Leading line = cli::parse_leading(options, argc, argv);
    if (line.reason || line.args.operands().empty()) {
        // Without any argument the usage text alone, as always; a line with
        // options says first what was wrong with it.
        if (argc > 1)
            host::print(host::Stream::out, "dskget: %s\n", line.reason ? line.reason->c_str() : "no image is given");
        host::print(host::Stream::out, "%s\n", msg::dskget_usage());
        return 1;
    }
    const std::vector<std::string>& operands = line.args.operands();
    const std::optional<std::string> folder = line.args.text('d');
    const bool trace = !line.args.has('q');
    const bool text = line.args.has('t');
    return tool::run_frame(host::Stream::err, "dskget: ", [&] {
        const std::string name = image_name(operands[0]);
        if (folder)
            if (const auto why = host::no_folder_reason(*folder))
                tool::fail(*folder + " is no folder" + (why->empty() ? "" : ": " + *why));

        // Extracting every file reads most sectors of the disk: its bytes are
        // read in one host read (of the first disk image only, of a D88 file).
        // An archive holding one disk image, or ARCHIVE::MEMBER, gives that
        // member's bytes in memory.
        disk::ImageFile source;
        disk::HoldBuffer held_bytes;
        const auto opened = source.open(name, false, line.args.number('n'), &held_bytes, disk::Hold::any);
        switch (opened.problem) {
            case disk::ImageFile::Problem::none: break;
            case disk::ImageFile::Problem::cannot_open:
                throw tool::ToolError{"File not found",
                                      name + ": cannot open: " + host::reason(source.file().open_error())};
            case disk::ImageFile::Problem::not_a_file: tool::fail(name + " is not a regular file or a block device");
            case disk::ImageFile::Problem::in_use: tool::fail(host::in_use_message);
            case disk::ImageFile::Problem::not_a_disk:
            case disk::ImageFile::Problem::archive:
                tool::fail(source.member() || opened.why.empty() ? opened.message : opened.why);
        }
        host::File& file = source.file();
        disk::Disk& image = source.disk();
        disk::say_which_image(image, name, line.args.number('n'));

        fs::Tables tables;
        if (const auto why = fs::read_tables(image, tables, fs::Want::file_system)) tool::fail(*why);
        // The lines of a table sector read with a CRC error go out with the trace.
        for (const std::string& line : tables.crc_lines) host::print(host::Stream::out, "%s\n", line.c_str());
        bool sound = tables.crc_lines.empty();
        const auto& dir = tables.dir;
        const auto& fat = tables.fat;

        const std::vector<Slot> table = scan_directory(dir);
        bool all_found = true;
        const std::vector<bool> chosen = chosen_entries(fs::Dir(dir), std::span(operands).subspan(1), all_found);
        // Every entry is still copied, a later one over an earlier one of the
        // same host file, but a run that lost a file's bytes that way fails.
        // Only the entries written count: the others are marked free here.
        std::array<std::uint8_t, dir_size> written = dir;
        for (int i = 0; i < dir_entries; ++i)
            if (!chosen[static_cast<std::size_t>(i)])
                written[static_cast<std::size_t>(i) * dir_entry_size] = entry_free;
        sound &= !report_shared_names(written);

        // One buffer, as large as the largest file a disk holds.
        static std::array<std::uint8_t, max_file> gathered;
        host::KeyboardSession keyboard;
        for (const Slot& slot : table) {
            if (!chosen[static_cast<std::size_t>(slot.entry)]) continue;
            host::print(host::Stream::out, "Creating %s\n", shown_host_name(slot.host_name).c_str());
            const std::string path = folder ? host::in_folder(*folder, slot.host_name) : slot.host_name;
            // The host file appears under its name only when it is written:
            // a run that fails leaves whatever stood there before, and a
            // symlink or FIFO in the way is replaced, never followed.
            host::Output out(path);
            if (out.replaces(file)) tool::fail("cannot create " + path + ": it is the image being read");
            if (!out.is_open()) tool::fail("cannot create " + path);
            FileSink sink(out.file(), gathered);
            // Text mode converts ASCII files only; any other kind is written as it is.
            const std::uint8_t attr = DirEnt::decode(dir_entry(std::span<const std::uint8_t>(dir), slot.entry)).attr;
            const bool as_text = text && attr == static_cast<std::uint8_t>(filekind::FileKind::ascii);
            if (text && !as_text)
                host::print(host::Stream::err, "dskget: %s is not an ASCII file (attribute %02X); written as it is\n",
                            host::shown(slot.host_name, host::Stream::err).c_str(), attr);
            TextSink text_sink(sink);
            Sink& into = as_text ? static_cast<Sink&>(text_sink) : sink;
            const auto finish = [&] {
                if ((as_text && !text_sink.finish()) || !sink.finish() || !out.commit())
                    tool::fail("cannot write " + path);
            };
            try {
                sound &= extract_file(image, fat, into, path, slot.start_cluster, trace) == Copied::whole;
            } catch (const tool::ToolBreak&) {
                // ESC keeps the clusters copied so far, as a file of its own.
                finish();
                throw;
            }
            finish();
        }
        return sound && all_found ? 0 : 1;
    });
}

}  // namespace dskget
