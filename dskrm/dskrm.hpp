// dskrm: deletes files from a disk as the machine itself does. The entry's
// byte 0 becomes 0x00 (a deleted entry, which dskclean later frees) and every
// cluster of its chain becomes free in all three FAT copies; nothing else of
// the disk changes.
#pragma once

#include <span>
#include <string>

#include "common/disk.hpp"

namespace dskrm {

// Deletes every file entry that one of the names matches (a name with '*' or
// '?' is a pattern), from the disk of the image called image_name. Every name
// is looked up before anything is written: one that matches no file is an
// error, and so is a disk that may not or cannot be changed (write-protected,
// shorter than a 2D disk, a D88 lacking a sector of the directory track).
// The changed directory sectors are written and flushed first, the FAT
// sectors after them, so a run cut off between the two leaves at most
// clusters that no entry reaches.
//
// A chain is freed up to where it breaks (a start cluster past the disk, a
// FAT code that belongs in no chain, a loop, the directory track), and a
// cluster that is also in the chain of a file that stays is kept; each such
// finding prints a line. True when there was none.
// With force, a name that matches no file is no error; with verbose, a line
// on standard output for each file deleted gives its name and the bytes of
// its chain.
bool remove_files(disk::Disk& disk, const std::string& image_name, std::span<const std::string> names,
                  bool force = false, bool verbose = false);

// The whole tool: [-f] [-v] [-n N] IMAGE NAME... Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskrm
