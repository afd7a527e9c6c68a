// dskmerge: the best disk out of several reads of one failing disk. Each of
// the 1280 sectors is voted on: the good copies of the D88 reads first, then
// the copies of 2D reads (which cannot say what their maker failed to read),
// then the bad copies (three or more rebuilt byte by byte). The result is a
// new D88 file, and a report of what that means for the files on the disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/layout2d.hpp"

namespace dskmerge {

inline constexpr int sector_count = layout2d::tracks * layout2d::sectors_per_track;
// Two reads whose good copies differ in more than this share (in per cent) of
// the sectors both read well are reads of two disks.
inline constexpr int other_disk_percent = 5;

// One input as read.
struct Read {
    std::string name;  // the path, with " disk N" when -n chose a disk image
    bool d88 = false;
    int image = 0;
    int image_count = 1;
    d88::D88Header header;                 // of a D88 input
    std::vector<disk::SectorCopy> copies;  // 1280, index track x 16 + R - 1
    bool usable(int s) const {
        const disk::SectorCopy& c = copies[static_cast<std::size_t>(s)];
        return c.state == disk::RecordState::good;
    }
};

// One read of the disk open in d, under the name given; a failed host read
// gives its reason (a plain English phrase) and no read.
std::optional<std::string> read_disk(disk::Disk& d, const std::string& name, Read& r);

// What the vote made of one sector.
enum class Class : std::uint8_t {
    confirmed,      // two or more good D88 copies, all equal
    single,         // one good D88 copy
    contested,      // good D88 copies that differ: a strict majority's, else the earliest's
    from_2d,        // no good D88 copy: taken from the 2D reads (unverified)
    reconstructed,  // three or more bad copies, byte by byte (unverified)
    kept_bad,       // one or two bad copies: the earliest's, still bad
    missing,        // in no read
};
const char* class_word(Class c);  // "confirmed", "single-read", ...
// Whether a file that uses the sector reads true: confirmed or single-read.
constexpr bool sound(Class c) { return c == Class::confirmed || c == Class::single; }

struct Sector {
    Class cls = Class::missing;
    bool contested = false;  // good copies (or 2D copies) that differ
    bool majority = false;   // a strict majority held the value taken
    int source = -1;         // the read taken from; -1 when rebuilt or missing
    int copies = 0;          // copies that voted
    std::uint8_t status = 0;
    std::uint8_t deleted = 0;
    std::array<std::uint8_t, layout2d::sector_size> data{};
};

struct Merge {
    std::vector<Sector> sectors;  // 1280
    std::array<int, 7> counts{};  // by Class
    std::vector<int> unique;      // per read: sectors only it gave
    std::vector<int> several;     // per read: sectors it holds in several records
    int count(Class c) const { return counts[static_cast<std::size_t>(c)]; }
};

// Why the reads are not of one disk, naming the first two that differ in
// more than other_disk_percent of the sectors both read well; nothing when
// they are.
std::optional<std::string> not_one_disk(const std::vector<Read>& reads);

// The vote over every sector; the second form into m, whose storage is reused.
Merge merge(const std::vector<Read>& reads);
void merge(const std::vector<Read>& reads, Merge& m);

// The merged disk as a D88 file: per track the sectors present in R order,
// N = 1; the header's title and write-protect flag as given.
std::vector<std::uint8_t> build_d88(const Merge& m, const std::array<std::uint8_t, d88::title_size>& title,
                                    std::uint8_t write_protect);
void build_d88(const Merge& m, const std::array<std::uint8_t, d88::title_size>& title, std::uint8_t write_protect,
               std::vector<std::uint8_t>& out);

// What the merge means for the files on the merged disk.
struct FileReport {
    int entry = -1;
    std::array<std::uint8_t, 9> name{};
    std::vector<int> hurt_in;           // the reads in which a sector it uses is bad or missing
    std::vector<std::string> problems;  // why it may still not read true; empty: whole
    bool whole() const { return problems.empty(); }
};
struct Report {
    bool file_system = false;    // the merged disk holds this machine's file system
    std::string no_file_system;  // why not
    std::vector<FileReport> files;
    std::vector<int> bad_tracks;  // tracks with a sector that is not sound
    bool exit_one = false;        // a sector a file uses (or a table sector) may not read true
};
Report report(const Merge& m, const std::vector<Read>& reads, std::vector<std::uint8_t>& merged);

std::string text(const Merge& m, const Report& r, const std::vector<Read>& reads, const std::string& out_name);
std::string json(const Merge& m, const Report& r, const std::vector<Read>& reads, const std::string& out_name);

// The whole tool. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskmerge
