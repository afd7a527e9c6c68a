// dskcat: writes files of a disk (a 2D image or a D88 file) to standard
// output: the used sectors of its cluster chain whole, exactly as dskget
// writes them into a host file, or with -x a machine-language file's data
// bytes alone, as hdrstrip leaves them. It only reads the image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/layout2d.hpp"

namespace dskcat {

// Where the file's bytes go: standard output in the program, memory in tests
// and fuzzers.
class Sink {
public:
    virtual ~Sink() = default;
    // False when the bytes could not be written.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // Hands on whatever is still buffered; false when that failed.
    virtual bool finish() { return true; }
};

// Standard output as a byte stream, never through the console text writer:
// the bytes go out as the disk holds them, with no line ends changed.
class StdoutSink final : public Sink {
public:
    bool write(std::span<const std::uint8_t> bytes) override;
    bool finish() override;
};

// The first file entry in directory order that NAME names, or nothing.
std::optional<int> find_entry(const fs::Tables& t, std::string_view name);

// Copies the file of directory entry `index` to out: every next-cluster code
// gives 2048 bytes, a last-cluster code 0xC1 to 0xC8 its first 1 to 8
// sectors. With data_only, only the data bytes behind a machine-language
// file's load header, as many as the header says. A chain that breaks, or a
// sector that the image lacks, ends the copy with a line on standard error
// after the bytes before it; a sector with a CRC error is copied as read,
// with a line. Gives true when the file came out whole and clean.
// With text, an ASCII file comes out as a text of this host
// (filekind::TextFromDisk); a file of another kind as it is, with a line on
// standard error.
bool copy_file(disk::Disk& d, const fs::Tables& t, int index, bool data_only, Sink& out, bool text = false);

// The whole tool, writing the file to out. Gives the exit status.
int run(int argc, char** argv, Sink& out);
// The same, writing to standard output.
int run(int argc, char** argv);

}  // namespace dskcat
