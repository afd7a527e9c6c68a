#include "hdrstrip/hdrstrip.hpp"

#include <new>

#include "common/tool.hpp"

namespace hdrstrip {

using filekind::LoadHeader;
using filekind::load_header_size;

void error(const std::string& message) { throw tool::ToolError{message}; }

std::vector<std::uint8_t> read_whole_file(host::File& in, const std::string& name) {
    const auto length = in.length();
    if (!length || !in.seek(0)) error("cannot read " + name);
    std::vector<std::uint8_t> contents;
    // The whole length counts, not its low 16 bits: a file of 64 KB or more
    // still holds its header and its data at the front.
    if (*length == 0 || *length > contents.max_size()) error("cannot malloc");
    try {
        contents.resize(static_cast<std::size_t>(*length));
    } catch (const std::bad_alloc&) {
        error("cannot malloc");
    }
    if (in.read(contents.data(), contents.size()) != contents.size()) error("cannot read " + name);
    return contents;
}

LoadHeader checked_header(std::span<const std::uint8_t> contents, const std::string& name) {
    if (contents.size() < load_header_size)
        error(host::format("%s is too short for a load header of 4 bytes: it holds %lu", name.c_str(),
                           static_cast<unsigned long>(contents.size())));
    const LoadHeader header = LoadHeader::decode(contents);
    const std::size_t held = contents.size() - load_header_size;
    if (held < header.data_length())
        error(host::format("%s is too short for its load header %04x - %04x: it holds %lu of the %lu data bytes",
                           name.c_str(), header.start_addr, header.last_addr(), static_cast<unsigned long>(held),
                           static_cast<unsigned long>(header.data_length())));
    return header;
}

void strip_file(const std::string& name) {
    std::vector<std::uint8_t> contents;
    {
        host::File in(name, host::Mode::read);
        if (!in) error("cannot open file");
        contents = read_whole_file(in, name);
    }
    // Nothing is logged or written for a file that cannot hold what its
    // header describes.
    const LoadHeader header = checked_header(contents, name);

    // The address of the first data byte and of the last one, and the file
    // argument as it was given, path and case included.
    const std::string line = host::format("%04x - %04x :%s\n", header.start_addr, header.last_addr(), name.c_str());
    {
        host::File log(log_name, host::Mode::append);
        if (!log) error("cannot open logfile");
        const bool logged = host::print(log, "%s", line.c_str());
        if (!log.close() || !logged) error("cannot write logfile");
    }
    host::print(host::Stream::out, "%s", line.c_str());

    // Opening for writing empties the file; from here until the data bytes
    // are written they exist only in the buffer.
    host::File out(name, host::Mode::write);
    if (!out) error("cannot create file");
    const bool written = out.write(contents.data() + load_header_size, header.data_length());
    if (!out.close() || !written) error("cannot write " + name + ": the file is left incomplete");
}

int run(int argc, char** argv) {
    if (argc < 2) {
        host::print(host::Stream::out, "usage: hdrstrip <filename> [files...]\n");
        return 0;
    }
    return tool::run_frame(host::Stream::err, "hdrstrip: ", [&] {
        for (int i = 1; i < argc; ++i) strip_file(argv[i]);
        return 0;
    });
}

}  // namespace hdrstrip
