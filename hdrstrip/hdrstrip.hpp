// hdrstrip: cuts machine-language files back to the data bytes their load
// header describes, in place, and appends each file's address range to the
// range log "0000.log" in the current directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/filekind.hpp"
#include "common/host.hpp"

namespace hdrstrip {

// The range log, by its relative name: it collects the load ranges of every
// file stripped in the current directory.
inline constexpr const char* log_name = "0000.log";

// What the tool makes of a file of `length` bytes from its first bytes: its
// load header, and why it is left alone, or nothing when it is stripped. A
// file is stripped only when it holds its header and the whole range the
// header gives, with at most one sector (256 bytes) behind it, as dskget
// writes a machine-language file; with `force` also when more follows. A file
// too short for its header or its range is never stripped, `force` or not.
struct Judged {
    filekind::LoadHeader header;
    std::optional<std::string> why;
};
Judged judge(std::span<const std::uint8_t> head, std::uint64_t length, bool force);

// Why a file is a disk image and no machine-language file, from its length
// and its first bytes (up to 688): a 2D image is exactly 327680 bytes, and a
// D88 file of any kind of disk, whole or cut short, begins with a D88 header.
// Nothing for any other file.
std::optional<std::string> disk_image(std::span<const std::uint8_t> head, std::uint64_t length);

// How one file was handled.
struct Handled {
    bool stripped = false;           // false: left as it is (a line on standard error says so)
    std::optional<host::FileId> id;  // the identity of the stripped file
};

// Strips one file: reads its header and the data bytes it describes (at most
// 65535, whatever the file's length), writes them under a temporary name
// beside it, appends its range line to the log and shows it, then puts the
// temporary file in place of the file, with the file's permission bits. Any
// failure leaves the file as it was and no temporary file; only a file that
// cannot be written (read-only) or renamed over after its line is logged
// leaves that line behind. A disk image, and a file judge() leaves alone, is
// neither logged nor touched.
Handled strip_file(const std::string& name, bool force);

// The whole tool: -f before the files, then every argument is a file to
// strip, in order; a file named a second time (by any path) is stripped once
// and the repeat is a plain line. A disk image, the range log itself (by
// whatever path) and a file that is no machine-language file as dskget writes
// it are left as they are, each with a line on standard error, the other
// files are stripped, and the exit status is then 1. Gives the exit status.
int run(int argc, char** argv);

}  // namespace hdrstrip
