// dskformat: makes a new, empty 2D image.
#pragma once

#include <cstdint>
#include <vector>

namespace dskformat {

// A freshly formatted disk: every data sector 0xFF, every directory entry free,
// the three FAT copies with the directory track's clusters 74 and 75 reserved,
// every other cluster free and bytes 160 to 255 zero.
std::vector<std::uint8_t> blank_image();

int run(int argc, char** argv);

}  // namespace dskformat
