// What every fuzz target shares: a private working directory that the tools
// write into, console output kept off the terminal, and invariant checks that
// stop the fuzzer with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Made once per process; a tool runs with it as the current directory (see
// InWorkDir), so whatever it creates there lands here.
class WorkDir {
public:
    static WorkDir& get();
    const std::string& dir() const { return dir_; }
    void clear();  // removes everything in it
    void write(const std::string& name, const std::uint8_t* data, std::size_t size);
    void write(const std::string& name, const Bytes& data) { write(name, data.data(), data.size()); }
    Bytes read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Names of the entries in the directory, with their sizes; subdirectories
    // are reported with size -1.
    std::vector<std::pair<std::string, long long>> entries() const;

private:
    WorkDir();
    std::string dir_;
};

// The work directory is the current directory for the lifetime of this
// object; the fuzzer itself reads its corpus by paths relative to where it
// was started, so it gets its own directory back afterwards.
class InWorkDir {
public:
    InWorkDir();
    ~InWorkDir();
    InWorkDir(const InWorkDir&) = delete;
    InWorkDir& operator=(const InWorkDir&) = delete;

private:
    int saved_;
};

// Console text goes into strings for the lifetime of this object.
class QuietConsole {
public:
    QuietConsole();
    ~QuietConsole();
    std::string out, err;
};

// A 2D image from a fuzz input, laid out so that most mutations land in the
// file system's tables rather than in file data:
//   byte 0      bit 0 set: the image is cut (or grown) to the length in bytes 1-3
//   bytes 1-3   that length, little-endian, taken modulo 331776
//   next 3072   the directory (track 37, sectors 1-12)
//   next 256    the FAT's first copy (sector 14); copies 2 and 3 are the same
//   the rest    the image from offset 0 on (file data), over a fixed pattern
// An input shorter than 4 bytes is taken as the whole image.
Bytes disk_from_input(const std::uint8_t* data, std::size_t size);
// The input that disk_from_input turns back into image (for seed corpora):
// the tables, and the data up to the end of the highest cluster in use.
Bytes input_from_disk(const Bytes& image);

// Runs a tool's frame with a command line, as its main would, in the work
// directory and with its console text kept; what it printed on standard
// output goes to *out when given.
int run_tool(int (*run)(int, char**), const std::vector<std::string>& args, std::string* out = nullptr);

[[noreturn]] void fail(const char* what, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                           \
    do {                                                           \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__);      \
    } while (0)
