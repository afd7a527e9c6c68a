// dskren: renames a file of a disk. Only the 9-byte name field of its
// directory entry changes, in one write of the sector that holds it.
#pragma once

#include <string>
#include <string_view>

#include "common/disk.hpp"

namespace dskren {

// Gives the first file entry in directory order that old_name matches (the
// name field with trailing blanks ignored, or the host name dskget gives) the
// name new_name: nine blanks with its bytes over their start, as dskput fills
// a name field. new_name must obey dskput's name rules and must not match any
// other file entry. Every check comes before the one write; an error leaves
// the disk as it was.
void rename_file(disk::Disk& disk, const std::string& image_name, std::string_view old_name, std::string_view new_name);

// The whole tool: [-n N] IMAGE OLD NEW. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskren
