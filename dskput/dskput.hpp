// dskput: stores one host file into a disk (a 2D image or a D88 file) as a
// new ASCII, BASIC or machine-language file: a chain of the lowest free
// clusters in ascending order, the FAT written back in all three copies, and
// one directory entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/disk.hpp"
#include "common/filekind.hpp"
#include "common/layout2d.hpp"

namespace dskput {

// A load address given on the command line: hexadecimal digits only (no sign,
// prefix, suffix or blank), of which only the last four count. Empty when the
// text is no such number.
std::optional<std::uint16_t> parse_start_addr(std::string_view text);

// Stores the host file's bytes (read from its start, up to the length it
// says it has) into the disk as a new file. Every check comes before the
// first write: a name that does not fit, a 2D image shorter than a disk, an
// empty ASCII or BASIC file, a machine-language file longer than its load
// header can describe, too few free clusters, a full directory, a sector the
// D88 lacks, a host file that cannot be read. The disk is then changed in an
// order after which a crash leaves at worst clusters that no entry reaches:
// the data clusters in chain order, the three FAT copies, the directory entry.
// A write that fails gives the FAT and the entry back; only free clusters may
// then differ. Errors go through tool::fail().
void store_file(disk::Store& source, disk::Disk& image, std::string_view name, filekind::FileKind kind,
                std::uint16_t start_addr);

// One file of a store of many: where its bytes come from, the bytes of its
// name field (blanks are added up to 9), its kind and load address, and the
// label its messages begin with ("GAME.BAS: "; empty in the one-file form).
struct Item {
    disk::Store* source = nullptr;
    std::string name;
    filekind::FileKind kind = filekind::FileKind::ascii;
    std::uint16_t start_addr = 0;
    std::string label;
    std::string typed;  // the name as the user gave it, for the check that no file has it yet
};

// Stores every file as store_file stores one, all or nothing: every check
// for every file (and, with unique_names, that no name is on the disk or
// taken twice in the call) comes before the first write; then the data of
// all files, the FAT once, the entries. A kill on the way leaves every file
// stored whole or not at all: at worst clusters that no entry reaches.
void store_files(std::span<const Item> items, disk::Disk& image, bool unique_names);

// The whole tool: image, host file, internal name, then "-b", "-a" or a
// start address. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskput
