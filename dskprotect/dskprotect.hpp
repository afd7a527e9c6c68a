// dskprotect: shows or changes the write-protect flag of a D88 file's disk
// images, the one header byte that keeps the writers from changing a disk.
#pragma once

#include <string>

#include "common/disk.hpp"

namespace dskprotect {

// "W.D88: disk 0 "TITLE" write-protected" (or "not write-protected"): the
// state of one disk image, its title as the header holds it up to its first
// zero byte.
std::string state_line(const std::string& image_name, int index, const disk::ImageInfo& info);

// One state line for every disk image of the D88 file in store; for a 2D
// image, one line that says it has no flag.
void show(disk::Store& store, const std::string& image_name);

// Sets (on) or clears the flag of the disk's D88 disk image: only that byte
// changes, and only when it does not hold the wanted state already. A 2D
// image has no flag and is an error.
void set(disk::Disk& disk, const std::string& image_name, bool on);

// The whole tool: [-n N] IMAGE [on|off]. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskprotect
