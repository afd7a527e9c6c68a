// dskmount: one disk image of a 2D image or a D88 file as a folder for every
// program of the host, through FUSE. Every file of the disk is a regular file
// under the host name dskget gives it; a file written through the folder is
// held in memory and stored whole when a program that wrote it closes it or
// asks for fsync, in one transaction of the file-system layer, never at a
// signal or an unmount.
//
// The tool's parts: the volume (volume.cpp, the folder's files and names,
// and attributes.cpp, without FUSE, so tests drive it in-process; content.cpp,
// what it makes of a file's bytes and names), the FUSE glue (glue.cpp) and
// the command line with the image's lock (command.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dskmount/volume.hpp"

struct fuse_operations;

namespace dskmount {

// The FUSE calls of a mount of `volume` (glue.cpp).
struct Mounted {
    Volume* volume = nullptr;
    std::int64_t time_ns = 0;  // the image's time, shown as every file's
    unsigned uid = 0;
    unsigned gid = 0;
    // The names other than the folder's own under which the kernel was shown
    // a file since the last change (NOTES.TXT for NOTES_.TXT): the kernel
    // holds each as a file of its own, whose size and bytes a change must
    // make stale as well (glue.cpp).
    std::set<std::string> spellings{};
    // The folder's names at the start of each listing a program reads, by
    // the handle of its open folder.
    std::map<std::uint64_t, std::vector<std::string>> listings{};
    std::uint64_t next_listing = 1;
};
fuse_operations operations();

// The whole tool: [-n N] [-r] [-f] [-o OPT] [--nonempty] IMAGE DIR, or -u DIR.
int run(int argc, char** argv);

}  // namespace dskmount
