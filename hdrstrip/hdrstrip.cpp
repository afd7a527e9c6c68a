#include "hdrstrip/hdrstrip.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/cli.hpp"
#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/layout2d.hpp"
#include "common/tool.hpp"

namespace hdrstrip {

using filekind::load_header_size;
using filekind::LoadHeader;

namespace {

constexpr const char* usage = "usage: hdrstrip <filename> [files...]";

// The largest data length a 16-bit header can describe.
constexpr std::size_t max_data = 0xFFFF;

// dskget writes a file out in whole sectors, so behind the data bytes of a
// machine-language file it copied lie fewer than 256 bytes; up to one whole
// sector is still taken for one.
constexpr std::uint64_t most_tail = layout2d::sector_size;

constexpr cli::Option options[] = {
    {'f', nullptr, cli::Value::none, "strip files longer than a machine-language file as dskget writes it"},
};

// A count in decimal; a file may be longer than a long holds on every host.
std::string dec(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::optional<std::string> disk_image(std::span<const std::uint8_t> head, std::uint64_t length) {
    // A 2D image is its sectors alone: nothing in its bytes tells it from a
    // file, but no machine-language file that dskget writes is that long.
    if (length == layout2d::image_size) return std::string("a 2D disk image (327680 bytes)");
    if (head.size() >= d88::header_size && disk::is_d88_header(d88::D88Header::decode(head.first<d88::header_size>())))
        return std::string("a D88 disk image (it begins with a D88 header)");
    return std::nullopt;
}

Judged judge(std::span<const std::uint8_t> head, std::uint64_t length, bool force) {
    Judged j;
    if (length < load_header_size) {
        j.why =
            host::format("%s bytes, too short for a load header of 4 bytes; it is left as it is", dec(length).c_str());
        return j;
    }
    j.header = LoadHeader::decode(head);
    const std::uint64_t range = j.header.data_length();
    if (length - load_header_size < range) {
        j.why = host::format("%s bytes, too short for its load header %04x - %04x, which gives a range of %s "
                             "bytes; it is left as it is",
                             dec(length).c_str(), j.header.start_addr, j.header.last_addr(), dec(range).c_str());
        return j;
    }
    if (!force && length - load_header_size - range > most_tail)
        j.why = host::format("%s bytes, but its header gives a range of %s bytes: not a machine-language file as "
                             "dskget writes it; -f strips it anyway",
                             dec(length).c_str(), dec(range).c_str());
    return j;
}

Handled strip_file(const std::string& name, bool force) {
    host::File in(name, host::Mode::read);
    if (in.not_a_file()) tool::fail("cannot open file: " + name + " is not a regular file or a block device");
    if (!in) tool::fail("cannot open file");

    // Only the first bytes (a load header, or the header of a D88 file) and
    // the data bytes the load header describes are read; the length check
    // needs no more than the file's length.
    const auto length = in.length();
    if (!length) tool::fail("cannot read " + name);
    std::array<std::uint8_t, d88::header_size> head{};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, head.size()));
    const std::size_t got = in.seek(0) ? in.read(head.data(), want) : 0;
    if (in.failed() || got != want) tool::fail("cannot read " + name);

    // Cut to a "load range", a disk image would lose nearly every sector.
    if (const auto image = disk_image(std::span(head).first(got), *length)) {
        host::print(host::Stream::err, "hdrstrip: %s: %s; it is left as it is\n", name.c_str(), image->c_str());
        return {};
    }
    const Judged judged = judge(std::span(head).first(got), *length, force);
    if (judged.why) {
        host::print(host::Stream::err, "hdrstrip: %s: %s\n", name.c_str(), judged.why->c_str());
        return {};
    }
    const LoadHeader header = judged.header;

    static std::array<std::uint8_t, max_data> data;
    const std::size_t n = header.data_length();
    if (!in.seek(load_header_size) || in.read(data.data(), n) != n) tool::fail("cannot read " + name);

    // The stripped bytes are written out whole under a temporary name before
    // anything is logged: a full disk leaves the file and the log as they
    // were, and running the tool again after freeing space logs one line.
    host::Output out(name);
    if (!out.is_open()) tool::fail("cannot create file");
    out.keep_mode_of(in);
    if (!out.file().write(data.data(), n) || !out.file().flush())
        tool::fail("cannot write " + name + ": the file is left as it was");

    // The address of the first data byte and of the last one, and the file
    // argument as it was given, path and case included.
    const std::string line = host::format("%04x - %04x :%s\n", header.start_addr, header.last_addr(), name.c_str());
    {
        // A FIFO under the log's name would hold the tool until a reader came.
        if (host::is_pipe(log_name)) tool::fail("cannot open logfile");
        host::File log(log_name, host::Mode::append);
        if (!log) tool::fail("cannot open logfile");
        const bool logged = host::print(log, "%s", line.c_str());
        if (!log.close() || !logged) tool::fail("cannot write logfile");
    }
    host::print(host::Stream::out, "%s", line.c_str());

    // A file that may not be written (read-only, or a running program) is
    // not replaced behind its owner's back, although its folder would allow
    // the rename: its line is logged and shown, the file stays as it was.
    if (!host::can_write(name)) tool::fail("cannot create file");
    in.close();
    if (!out.commit()) tool::fail("cannot write " + name + ": the file is left as it was");
    return {true, host::file_id(name)};
}

int run(int argc, char** argv) {
    const std::string gained = cli::gained_help("usage: hdrstrip [-f] [--] <filename> [files...]\n  strips the load "
                                                "header of each file; -f stands before the files\n",
                                                options, {});
    if (const auto status = tool::standard_option(argc, argv, "hdrstrip", usage, gained)) return *status;
    const cli::Leading line = cli::parse_leading(options, argc, argv);
    if (line.reason || line.args.operands().empty()) {
        host::print(host::Stream::out, "%s\n", usage);
        return line.reason ? 1 : 0;
    }
    const bool force = line.args.has('f');
    return tool::run_frame(host::Stream::err, "hdrstrip: ", [&] {
        // A second strip of the same file would take its first four data bytes
        // as a header: the files stripped so far, by identity, with the
        // argument that named each.
        std::vector<std::pair<host::FileId, std::string>> stripped;
        bool left_alone = false;
        for (const std::string& name : line.args.operands()) {
            const auto id = host::file_id(name);
            const auto seen =
                std::find_if(stripped.begin(), stripped.end(), [&](const auto& s) { return id && s.first == *id; });
            if (seen != stripped.end()) {
                host::print(host::Stream::out, "%s is the file %s, stripped already; it is left as it is\n",
                            name.c_str(), seen->second.c_str());
                continue;
            }
            // The log is known by what it is, not by how the argument spells
            // it ("./0000.log", a link to it), and asked for anew each time:
            // the first file stripped may be what creates it.
            const auto log = host::file_id(log_name);
            if (id && log && *id == *log) {
                host::print(host::Stream::err, "hdrstrip: %s: the range log %s of this folder; it is left as it is\n",
                            name.c_str(), log_name);
                left_alone = true;
                continue;
            }
            const Handled done = strip_file(name, force);
            if (!done.stripped) left_alone = true;
            if (done.id) stripped.emplace_back(*done.id, name);
        }
        return left_alone ? 1 : 0;
    });
}

}  // namespace hdrstrip
