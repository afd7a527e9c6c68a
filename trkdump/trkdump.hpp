// trkdump: lists the sector ID (C, H, R, N) of every sector record of the first
// disk image of a D88 file, track by track in file order, and marks the
// records whose status reports a CRC error.
#pragma once

#include <optional>
#include <string>

#include "common/disk.hpp"
#include "common/host.hpp"

namespace trkdump {

// Lists the 80 tracks of the image open as `image` on standard output. The
// track table is read from offset 32 and each entry is taken as an offset from
// the start of the file, so the first disk image is listed; with `disk`, that
// disk image of a D88 file, its table and entries counted from its start. A file that
// ends early (inside the track table, or where a sector header should be)
// keeps the lines listed so far and throws tool::ToolError. Safe on any file:
// every track lists at most 255 records and nothing is read but 16-byte
// headers into a fixed buffer.
void list_image(host::File& image, std::optional<int> disk = std::nullopt);
// The same of the bytes in store (a member of an archive, read into memory).
void list_store(disk::Store& store, std::optional<int> disk = std::nullopt);

// The whole tool: -n N before the image, then the first operand names the
// image, further arguments are ignored; a bad option gives the usage line
// and status 1.
// Gives the exit status: 10 after the usage line (255 when it could not be
// written), 0 after a listing (255 when closing the image fails), 1 after an
// error.
int run(int argc, char** argv);

}  // namespace trkdump
