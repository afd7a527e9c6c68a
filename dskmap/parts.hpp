// The parts of dskmap: the map built from the disk (map.cpp), its words
// (words.cpp), its text, SVG and JSON renderings (text.cpp, svg.cpp,
// json.cpp) and the command line (dskmap.cpp). This header is what they share.
#pragma once

#include <cstddef>
#include <string>

#include "common/fs.hpp"
#include "common/layout2d.hpp"
#include "dskmap/dskmap.hpp"

namespace dskmap::parts {

// The directory track's sectors: 1 to 12 the directory, 13 unused, 14 to 16
// the three FAT copies.

// The keys under the map: what each holder's and each state's mark means.
inline constexpr const char* const key_holders =
    ". free  ? lost  ! cross-linked  * reserved  # directory  - unused  = FAT  ~ use unknown";
inline constexpr const char* const key_states = "c CRC error  m missing from the dump  d taken from a duplicate record";

// A file's stored name in double quotes, its bytes as they stand.
std::string quoted_name(const File& f);
// The first and second character of a cell.
char holder_char(const Map& m, const Cell& c);
char state_char(const Cell& c);
// The legend's file of a directory entry, or none.
const File* file_at(const Map& m, int entry);
// "00-05 0a 0c-0d": a chain's clusters, ascending runs joined.
std::string chain_text(const fs::Chain& c);
// text right-aligned in width places.
std::string right(const std::string& text, std::size_t width);
// "X.D88: D88 file, disk image 0, title "88Disk", write-protected".
std::string heading(const Map& m, const std::string& name, const std::string& title);
// "3 files (1 hurt), 140 free clusters, ...".
std::string counts(const Map& m);
// How a sector was read, in words: "CRC error, taken from a duplicate record".
std::string state_words(const Cell& c);

}  // namespace dskmap::parts
