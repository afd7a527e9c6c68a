// dskget: lists the directory of a disk (a 2D image or a D88 file) and copies
// every file, or the files named, out to the current directory or another
// folder, whole sectors at a time, in chain order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"

namespace dskget {

// One file entry found in the directory: its host file name and first cluster.
struct Slot {
    std::string host_name;
    std::uint8_t start_cluster = 0;
    int entry = 0;  // its directory entry, 0 to 191
};

// Where the bytes of a file go: a host file, or memory under tests and fuzzers.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

// "GAME  BAS" becomes "GAME__.BAS": blanks of the name part, and any path
// separator, become '_'; a zero byte ends the name. Where host file names are
// UTF-8 the name is written in UTF-8 (names::utf8_host_name).
std::string host_file_name(std::span<const std::uint8_t, layout2d::dir_entry_size> entry);

// Walks the 192 entries, prints a listing line for every file entry and the
// empty line after them, and gives back the file table in directory order.
std::vector<Slot> scan_directory(std::span<const std::uint8_t> dir);

// Says, in one line on standard error for each set of file entries that this
// host would extract into one host file, which entries they are and that the
// file keeps the last one's bytes. Gives true when there was any.
bool report_shared_names(std::span<const std::uint8_t> dir);

// Prints cluster n's trace line and gives its FAT code.
std::uint8_t seek_cluster(std::span<const std::uint8_t> fat, int n);

// How a copy ended.
enum class Copied : std::uint8_t {
    whole,    // the chain ended in a last-cluster code
    cut,      // a broken link, a loop or a sector the D88 lacks cut it short (a line says so)
    damaged,  // whole, but a sector had a CRC error in the D88 (a line says so)
};

// Copies the chain from start_cluster into out, with a trace line for each
// cluster unless trace is false. A 2D image that ends inside the chain, a
// failed read or a failed write is an error; ESC between clusters ends the
// tool.
Copied extract_file(disk::Disk& image, std::span<const std::uint8_t> fat, Sink& out, const std::string& host_name,
                    int start_cluster, bool trace = true);

// The image file an argument names: ".2D" is added when the last component
// of the path holds no '.'.
std::string image_name(const std::string& arg);

// The whole tool: [-d DIR] [-q] [-n N] IMAGE [NAME...]. Gives the exit
// status.
int run(int argc, char** argv);

}  // namespace dskget
