// dskclean: clears, in place, the parts of a disk (a 2D image or a D88 file)
// that hold no file. The directory's deleted entries become free entries, free
// clusters are filled with 0xFF, and so are the sectors of each file's last
// cluster that the file does not use. File data, the FAT, file entries and
// reserved clusters stay.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/disk.hpp"
#include "common/layout2d.hpp"

namespace dskclean {

// The first FAT copy: entries 0 to 159 give the code of each cluster.
using Fat = std::array<std::uint8_t, layout2d::fat_size>;

// The one-cluster transfer buffer both passes move their bytes through.
using Buffer = std::span<std::uint8_t, layout2d::cluster_size>;

// The directory pass (fs::free_deleted_entries): every deleted entry becomes
// 16 bytes of 0xFF, and the sectors that changed are written back. Gives the
// first FAT copy. A 2D image shorter than a disk, or a D88 that lacks a
// sector either pass would read or write, is an error before anything is
// written.
Fat clean_directory(Buffer buffer, disk::Disk& image);

// The pass over clusters 0 to 159, driven by their FAT codes: free clusters
// and the unused sectors of last clusters are filled with 0xFF, every other
// valid code is stepped over. An invalid code prints its line and ends the
// pass there; clusters from it on are left as they are. A free cluster that
// a file's chain reaches keeps its bytes, with a line naming the file. The
// fill is fs::fill_unused, by the disk's own first FAT copy (`fat` is what
// clean_directory gave). Gives false when the pass ended at an invalid code
// or left such a cluster. The lines begin with label ("B.2D: " when a call
// cleans several images; nothing for one).
bool clean_clusters(Buffer buffer, disk::Disk& image, const Fat& fat, std::string_view label = "");

// The whole tool: [-n N] IMAGE..., each image used as given and cleaned in
// turn. Gives the exit status: 1 when any image failed, also when its
// cluster pass ended at an invalid code, so that a script sees the clusters
// behind it were not cleared.
int run(int argc, char** argv);

}  // namespace dskclean
