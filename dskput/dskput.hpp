// dskput: stores one host file into a 2D image as a new ASCII, BASIC or
// machine-language file: one directory entry, a chain of the lowest free
// clusters in ascending order, and the FAT written back in all three copies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"

namespace dskput {

// A load address given on the command line: hexadecimal digits only (no sign,
// prefix, suffix or blank), of which only the last four count. Empty when the
// text is no such number.
std::optional<std::uint16_t> parse_start_addr(std::string_view text);

// The directory entry that add_dir_ent filled and the 16 bytes it held before,
// so that a store that fails part-way can give the entry back.
struct DirSlot {
    int index = 0;
    std::array<std::uint8_t, layout2d::dir_entry_size> before{};
};

// Fills the first free directory entry (a deleted one is not free) with the
// name, the kind and the start cluster, leaving its bytes 11 to 15 as found,
// and writes the directory back. A full directory, a name longer than the
// 9-byte name field or one whose first byte would mark the entry free or
// deleted is an error, and nothing is written then.
DirSlot add_dir_ent(host::File& image, std::string_view name, filekind::FileKind kind, std::uint8_t start_cluster);

// Stores the host file, read from its current position (its start, as the
// frame opens it), into the image as a new file. Every check comes before the
// first write: a name that does not fit, an image shorter than a 2D disk, an
// empty ASCII or BASIC file, a machine-language file longer than its load
// header can describe, too few free clusters, a full directory, a host file
// that cannot be read. The image is then changed in this order: the
// directory, the data clusters in chain order, the three FAT copies. Errors go
// through error(); the files stay open.
void store_file(host::File& source, host::File& image, std::string_view name, filekind::FileKind kind,
                std::uint16_t start_addr);

// The tool's one error routine: ends the run with "dskput: <message>" on
// standard output and exit status 1.
[[noreturn]] void error(const std::string& message);

// The whole tool: image, host file, internal name, then "-b", "-a" or a
// start address. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskput
