// What every fuzz target shares: disks in memory built from an input (2D
// images, and D88 files with damaged records), a reading of the D88 format of
// its own to check the disk layer and the writers against, a store whose
// writes can fail, a private working directory for the targets that run a
// tool on files, console output kept off the terminal, and invariant checks
// that stop the fuzzer with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/disk.hpp"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Made once per process; a tool runs with it as the current directory (see
// InWorkDir), so whatever it creates there lands here.
class WorkDir {
public:
    static WorkDir& get();
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void clear();  // removes everything in it
    // Removes what a listing of entries() named: the files a run made,
    // without another look at the directory.
    void remove(const std::vector<std::pair<std::string, long long>>& listed);
    void write(const std::string& name, const std::uint8_t* data, std::size_t size);
    void write(const std::string& name, const Bytes& data) { write(name, data.data(), data.size()); }
    Bytes read(const std::string& name) const;
    // The same into `into`, whose storage is reused (empty when the file
    // cannot be read).
    void read(const std::string& name, Bytes& into) const;
    // True when the file holds exactly these bytes.
    bool holds(const std::string& name, const std::uint8_t* data, std::size_t size) const;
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

// Console text goes into strings for the lifetime of this object. The
// strings are the process's own, emptied for each object, so their storage
// stays from run to run: one at a time.
class QuietConsole {
public:
    QuietConsole();
    ~QuietConsole();
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;
    std::string& out;
    std::string& err;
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
// The same into `image`, whose storage is reused.
void disk_from_input(const std::uint8_t* data, std::size_t size, Bytes& image);
// The input that disk_from_input turns back into image (for seed corpora):
// the tables, and the data up to the end of the highest cluster in use or
// of the image, whichever comes first.
Bytes input_from_disk(const Bytes& image);

// A disk for the image targets: a 2D image, or a D88 file made from one.
struct Image {
    Bytes bytes;
    bool d88 = false;
};
// The same input as disk_from_input; byte 0 bit 1 makes a D88 file of it:
// the 2D image, cut or padded to a whole disk, laid out track by track as
// 16 records in R order, then changed by the edits in the input's first 64
// bytes of file data (16 edits of 4 bytes, which are also the start of
// cluster 0): op, track (modulo 80), record's place in the track (modulo 16),
// value. op modulo 16:
//   1 the record's status becomes value (0xB0: a CRC error)
//   2 the record is dropped
//   3-6 its C, H, R or N becomes value (for N its data becomes 128 << N
//       bytes, none for an N outside 1 to 6)
//   7 the track's first record says value records (else it says how many there are)
//   8 the track's records turn by value places
//   9 a copy of the record, its data changed, goes behind the others: it is
//     taken instead of the first
//   10 the track's table entry becomes 0: the track is not there
//   11 the disk image, and the file, end value bytes into the record; the
//     table entries from there on become 0
//   12 value x 7 + 7 bytes follow the disk image
//   any other op changes nothing.
// Byte 0 bit 2 sets the write-protect flag.
Image image_from_input(const std::uint8_t* data, std::size_t size);
// The same into `image`, whose storage is reused: a fuzzer that keeps it from
// run to run spares itself a large allocation on each.
void image_from_input(const std::uint8_t* data, std::size_t size, Image& image);
// An input that image_from_input turns into a D88 file of image with the
// given edits (at most 64 bytes).
Bytes input_from_d88(const Bytes& image, const Bytes& edits);

// Where a disk's sectors lie in a D88 file, found by a walk of its own (not
// the disk layer's): for each of the 1280 sectors in 2D order, the offset of
// the taken record's data and that record's status, or nothing when the disk
// image lacks it.
struct RecordPlace {
    std::uint64_t data = 0;
    std::uint8_t status = 0;
};
struct D88Map {
    std::vector<std::optional<RecordPlace>> sectors;  // 1280, in the order of a 2D image
    std::uint64_t start = 0, end = 0;                 // of the disk image in the file
};
// The file's form as a file of these bytes is taken, and the start of each
// disk image of a D88 file, up to the first that is no D88 header or is cut
// short.
bool is_d88(const Bytes& file);
// True when the tools take the bytes for an archive: a disk cut short that
// begins with an archiver's signature, or in a format libarchive knows. A
// target that wants a disk passes such an input over.
bool taken_for_archive(Bytes& file);
std::vector<std::uint64_t> d88_starts(const Bytes& file);
// True when the disk image at `start` (one of d88_starts, not cut short) is
// of another kind of disk: the disk layer does not open it.
bool other_media(const Bytes& file, std::uint64_t start);
// The map of the disk image that starts at `start` (one of d88_starts).
D88Map map_d88(const Bytes& file, std::uint64_t start);
// The same into `map`, whose storage is reused.
void map_d88(const Bytes& file, std::uint64_t start, D88Map& map);
// The 2D image that the converter makes of it, into `image`: missing sectors
// 0xFF (or `fill`, to tell where they were).
void road_2d(const Bytes& file, const D88Map& map, Bytes& image, std::uint8_t fill = 0xFF);

// A disk's 1280 sectors as a 2D image, as the disk layer reads them (disk_fuzz
// checks that it does) but from the file's bytes alone, into `image`: the
// first disk image's road_2d for a D88 file, else the whole sectors of the 2D
// image (0xFF behind its end). It costs a fraction of a read through the
// layer, which the writers' targets would make twice a run.
void view_of(const Bytes& file, Bytes& image);
// A D88 file after a writer ran on it: every byte outside the data and the
// status of the records that map (made before) names is as it was, and a
// status byte that changed became 0x00, as did that of every record whose
// data changed (unless a write failed: then its status may be as it was).
void check_records_only(const Bytes& before, const Bytes& after, const D88Map& map, bool write_failed = false);

// True when the 256 bytes at a and at b are the same: compared outside the
// address sanitizer's checks and the fuzzer's hook on memcmp, which cost more
// than the comparison; the caller checks that both sectors lie in their buffers.
bool sectors_equal(const std::uint8_t* a, const std::uint8_t* b);

// Bytes in memory whose n-th write (counting from 0, only writes that begin
// in [from, to)) fails and writes nothing; the others go through. So the ways
// out of a writer after a failed write are reached.
class FlakyStore final : public disk::Store {
public:
    FlakyStore(Bytes& bytes, long fail_at, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX)
        : mem_(bytes), fail_at_(fail_at), from_(from), to_(to) {}
    std::optional<std::uint64_t> length() override { return mem_.length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override { return mem_.read_at(at, into); }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override;
    bool flush() override { return true; }
    bool failed() const override { return false; }
    bool has_failed() const { return has_failed_; }
    // The writes that began in [from, to), the failed one among them.
    long writes() const { return counted_; }

private:
    disk::MemoryStore mem_;
    long fail_at_;
    std::uint64_t from_, to_;
    long counted_ = 0;
    bool has_failed_ = false;
};

// Runs a tool's frame with a command line, as its main would, in the work
// directory (unless in_work_dir is false: then its paths name where the
// files are). What it printed on standard output goes to *out when given;
// without out its console text is thrown away unformatted.
int run_tool(int (*run)(int, char**), const std::vector<std::string>& args, std::string* out = nullptr,
             bool in_work_dir = true);

[[noreturn]] void fail(const char* what, const char* file, int line);

// The bytes of a disk that a tool may only read: any write stops the fuzzer,
// so the bytes stay as they were without a copy to compare.
class ReadOnlyStore final : public disk::Store {
public:
    explicit ReadOnlyStore(const Bytes& bytes) : bytes_(bytes) {}
    std::optional<std::uint64_t> length() override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override;
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override;
    bool flush() override { return true; }
    bool failed() const override { return false; }

private:
    const Bytes& bytes_;
};

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__);                                                          \
    } while (0)
