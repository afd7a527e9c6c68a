// hdrstrip: cuts machine-language files back to the data bytes their load
// header describes, in place, and appends each file's address range to the
// range log "0000.log" in the current directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/filekind.hpp"
#include "common/host.hpp"

namespace hdrstrip {

// The range log, by its relative name: it collects the load ranges of every
// file stripped in the current directory.
inline constexpr const char* log_name = "0000.log";

// Reads the whole of an open file, from its start, into a buffer as long as
// the file. An empty file, or one too long to be held: "cannot malloc".
std::vector<std::uint8_t> read_whole_file(host::File& in, const std::string& name);

// The load header at the front of a file's bytes, once it is certain that the
// bytes hold the header and every data byte it describes.
filekind::LoadHeader checked_header(std::span<const std::uint8_t> contents, const std::string& name);

// Strips one file: reads it, appends its range line to the log and shows it,
// then rewrites the file with the data bytes alone. A file that is refused
// before its line is logged keeps every byte.
void strip_file(const std::string& name);

[[noreturn]] void error(const std::string& message);

// The whole tool: every argument is a file to strip, in order. Gives the exit status.
int run(int argc, char** argv);

}  // namespace hdrstrip
