// dskget: lists the directory of a 2D image and copies every file out to the
// current directory, whole sectors at a time, in chain order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "common/layout2d.hpp"

namespace dskget {

// One file entry found in the directory: its host file name and first cluster.
struct Slot {
    std::string host_name;
    std::uint8_t start_cluster = 0;
};

// "GAME  BAS" becomes "GAME__.BAS": blanks of the name part, and any path
// separator, become '_'; a zero byte ends the name.
std::string host_file_name(std::span<const std::uint8_t, layout2d::dir_entry_size> entry);

// Walks the 192 entries, prints a listing line for every file entry and the
// empty line after them, and gives back the file table in directory order.
std::vector<Slot> scan_directory(std::span<const std::uint8_t> dir);

// Positions the image at cluster n, prints its trace line and gives its FAT code.
std::uint8_t seek_cluster(host::File& image, std::span<const std::uint8_t> fat, int n);

// Copies the chain from start_cluster into out. True when the chain ended in a
// last-cluster code; false when a broken link or a loop cut the file short
// (a line says so). A short read or a failed write is an error; ESC between
// clusters ends the tool.
bool extract_file(host::File& image, std::span<const std::uint8_t> fat, host::File& out,
                  const std::string& host_name, int start_cluster);

[[noreturn]] void error(const std::string& message);

// The whole tool: argv[1] names the image. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskget
