// imgconv: converts a 2D image into a titled D88 image ("-d88"), and splits
// every disk image of a D88 file into a 2D image of its own ("-2d"), checking
// every sector ID on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/host.hpp"

namespace imgconv {

// Both directions work 16 tracks at a time: a group is read in one read and
// written in one write, and the few pages of memory it takes are used over
// again instead of a whole disk's worth touched once.
inline constexpr int group_tracks = 16;
// The frame's one buffer: a group of D88 records behind the D88 file's
// header, in which -d88 builds its output from the 2D image's sectors read
// into the buffer's tail, and -2d builds a group of 2D tracks.
inline constexpr std::size_t buffer_size = d88::header_size + group_tracks * d88::track_size_2d;
using Buffer = std::span<std::uint8_t, buffer_size>;

// The image-file argument up to the first '.' of its last component (behind
// the last '/', on Windows also '\\' and a drive's ':'); the whole argument
// when that component holds none. The folder part stays, so the outputs go
// beside the image file: OLD.DIR/GAME.2D gives OLD.DIR/GAME, A.B.2D gives A.
std::string base_name(std::string_view image_arg);

// "<base>.D88".
std::string d88_name(const std::string& base);
// "<base>.2D0" to "<base>.2D9", then "<base>.2D" and the character whose code
// is the disk number plus 55 (A for 10 ...). Nothing when that character would
// be '/', '\' or a zero byte: no output name may hold one.
std::optional<std::string> disk_name(const std::string& base, int disk);

// 2D to D88: writes <base>.D88 with the given title (at most 16 bytes), then
// one record per 256-byte sector of the image, read from its start. A short
// image keeps the records of its whole sectors and prints the message once.
// The D88 file takes its name only when whole: a failed write or read leaves
// whatever stood under the name as it was.
void to_d88(host::File& image, const std::string& base, Buffer buffer, std::string_view title = d88::default_title);

// D88 to 2D: writes one 2D image per disk image of the file, checking every
// record; leaves the D88 file open. Fatal errors throw tool::ToolError with
// every 2D image finished before in place and the one being written never
// put under its name. Safe on any file: each track
// reads at most 127 records, each disk image must begin past the one before,
// and at most 37 output names exist.
void to_2d(host::File& d88file, const std::string& base, Buffer buffer);
// The same of the bytes in store, which d88file (the archive, when they are a
// member's) holds: an output that would replace d88file is refused.
void to_2d(disk::Store& store, const host::File& d88file, const std::string& base, Buffer buffer);

// The whole tool: argv[1] the option, argv[2] the image file, argv[3] the
// optional title. Gives the exit status.
int run(int argc, char** argv);

}  // namespace imgconv
