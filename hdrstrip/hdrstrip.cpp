#include "hdrstrip/hdrstrip.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/tool.hpp"

namespace hdrstrip {

using filekind::LoadHeader;
using filekind::load_header_size;

namespace {

constexpr const char* usage = "usage: hdrstrip <filename> [files...]";

// The largest data length a 16-bit header can describe.
constexpr std::size_t max_data = 0xFFFF;

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

LoadHeader checked_header(std::span<const std::uint8_t> head, std::uint64_t length, const std::string& name) {
    if (length == 0) error("cannot malloc");
    if (length < load_header_size)
        error(host::format("%s is too short for a load header of 4 bytes: it holds %lu", name.c_str(),
                           static_cast<unsigned long>(length)));
    const LoadHeader header = LoadHeader::decode(head);
    const std::uint64_t held = length - load_header_size;
    if (held < header.data_length())
        error(host::format("%s is too short for its load header %04x - %04x: it holds %lu of the %lu data bytes",
                           name.c_str(), header.start_addr, header.last_addr(), static_cast<unsigned long>(held),
                           static_cast<unsigned long>(header.data_length())));
    return header;
}

std::optional<host::FileId> strip_file(const std::string& name) {
    host::File in(name, host::Mode::read);
    if (in.not_a_file()) error("cannot open file: " + name + " is not a regular file or a block device");
    if (!in) error("cannot open file");

    // Only the header and the data bytes it describes are read; the length
    // check needs no more than the file's length.
    const auto length = in.length();
    if (!length) error("cannot read " + name);
    std::array<std::uint8_t, load_header_size> head{};
    const std::size_t got = in.seek(0) ? in.read(head.data(), head.size()) : 0;
    if (in.failed() || got != std::min<std::uint64_t>(*length, head.size())) error("cannot read " + name);
    const LoadHeader header = checked_header(head, *length, name);

    static std::array<std::uint8_t, max_data> data;
    const std::size_t n = header.data_length();
    if (in.read(data.data(), n) != n) error("cannot read " + name);

    // The stripped bytes are written out whole under a temporary name before
    // anything is logged: a full disk leaves the file and the log as they
    // were, and running the tool again after freeing space logs one line.
    host::Output out(name);
    if (!out.is_open()) error("cannot create file");
    out.keep_mode_of(in);
    if (!out.file().write(data.data(), n) || !out.file().flush())
        error("cannot write " + name + ": the file is left as it was");

    // The address of the first data byte and of the last one, and the file
    // argument as it was given, path and case included.
    const std::string line = host::format("%04x - %04x :%s\n", header.start_addr, header.last_addr(), name.c_str());
    {
        // A FIFO under the log's name would hold the tool until a reader came.
        if (host::is_pipe(log_name)) error("cannot open logfile");
        host::File log(log_name, host::Mode::append);
        if (!log) error("cannot open logfile");
        const bool logged = host::print(log, "%s", line.c_str());
        if (!log.close() || !logged) error("cannot write logfile");
    }
    host::print(host::Stream::out, "%s", line.c_str());

    // A file that may not be written (read-only, or a running program) is
    // not replaced behind its owner's back, although its folder would allow
    // the rename: its line is logged and shown, the file stays as it was.
    if (!host::can_write(name)) error("cannot create file");
    in.close();
    if (!out.commit()) error("cannot write " + name + ": the file is left as it was");
    return host::file_id(name);
}

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "hdrstrip", usage)) return *status;
    if (argc < 2) {
        host::print(host::Stream::out, "%s\n", usage);
        return 0;
    }
    return tool::run_frame(host::Stream::err, "hdrstrip: ", [&] {
        // A second strip of the same file would take its first four data bytes
        // as a header: the files stripped so far, by identity, with the
        // argument that named each.
        std::vector<std::pair<host::FileId, std::string>> stripped;
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            const auto id = host::file_id(name);
            const auto seen = std::find_if(stripped.begin(), stripped.end(),
                                           [&](const auto& s) { return id && s.first == *id; });
            if (seen != stripped.end()) {
                host::print(host::Stream::out, "%s is the file %s, stripped already; it is left as it is\n",
                            name.c_str(), seen->second.c_str());
                continue;
            }
            if (const auto done = strip_file(name)) stripped.emplace_back(*done, name);
        }
        return 0;
    });
}

}  // namespace hdrstrip
