// dskmap: draws a disk (a 2D image, or one disk image of a D88 file) as a
// map of its 1280 sectors, one row per track and one cell per sector: what
// holds each sector (a file, free space, the directory, the FAT, a lost or
// cross-linked cluster) and how the dump gave it (sound, a CRC error, missing,
// taken from a duplicate record), then a legend of the files, the counts, and
// which files the damage hurts. As text for a terminal (with or without
// colour), as one standalone SVG picture, or as JSON. It only reads the image.
//
// Who owns a cluster and when a file is hurt come from the file-system layer;
// how a sector was read comes from the disk layer. The map is built once as
// plain data, so tests and fuzzers draw it from bytes in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/layout2d.hpp"

namespace dskmap {

inline constexpr int sector_count = layout2d::tracks * layout2d::sectors_per_track;  // 1280

// What holds a sector: the first character of its cell.
enum class Holder : std::uint8_t {
    file,          // one file's chain: the file's mark
    cross_linked,  // '!' the chains of two files or more
    free,          // '.'
    lost,          // '?' the FAT calls it used, but no file's chain reaches it
    reserved,      // '*' the FAT marks it reserved, and no chain reaches it
    directory,     // '#' sectors 1 to 12 of the directory track
    fat,           // '=' sectors 14 to 16 of the directory track, the three FAT copies
    unused,        // '-' sector 13 of the directory track
    unknown,       // '~' no file system of this machine, or its FAT cannot be read
};

struct Cell {
    Holder holder = Holder::unknown;
    int entry = -1;    // the directory entry of the file that holds it; of a cross-link the first
    int other = -1;    // the second file of a cross-link
    int cluster = -1;  // the cluster the sector belongs to; -1 on the directory track
    // How the sector was read: ok, crc_error, missing or past_end.
    disk::Sector state = disk::Sector::ok;
    // A D88 track holds more than one record of this sector: a later one took
    // the place of an earlier one.
    bool duplicate = false;
    bool damaged() const { return state != disk::Sector::ok || duplicate; }
};

// One file entry as the legend shows it.
struct File {
    int entry = 0;
    char mark = '+';
    int colour = 0;  // its place among the files, from 0: its colour
    layout2d::DirEnt dirent;
    fs::Damage damage;                  // its chain as the checker walks it, cross-links, bad sectors
    std::vector<std::string> problems;  // how it is hurt, a phrase each; empty: it reads whole
    bool hurt() const { return damage.hurt(); }
};

struct Map {
    disk::Form form = disk::Form::raw2d;
    int image = 0;                    // the D88 disk image
    std::vector<std::uint8_t> title;  // of a D88 disk image, up to its first zero byte
    bool write_protected = false;
    std::uint64_t length = 0;        // of a 2D file
    bool file_system = true;         // false: no file system of this machine, no owners
    bool owners_known = true;        // false: no owners (no file system, or the FAT cannot be read)
    std::vector<std::string> notes;  // lines about the disk as a whole
    std::vector<File> files;
    std::array<Cell, sector_count> cells{};            // by track * 16 + R - 1
    std::array<int, layout2d::dir_entries> file_of{};  // entry -> index in files, or -1
    int free_clusters = 0;
    int lost_clusters = 0;
    int cross_linked_clusters = 0;
    int damaged_sectors = 0;
    int hurt_files = 0;

    const Cell& cell(int track, int r) const {
        return cells[static_cast<std::size_t>(track * layout2d::sectors_per_track + r - 1)];
    }
    // Anything that ends the run with status 1: a damaged sector, a hurt file,
    // a lost cluster, no file system of this machine, or owners not known.
    bool damaged() const;
};

// The mark of the k-th file in directory order: A-Z, a-z, 0-9, then '+'.
char mark(int k);

// Reads the disk and builds its map. A read the host cannot make is an error.
Map build(disk::Disk& d);

// The map as text: the heading (the image's name and form), the grid, the
// legend, the counts and the hurt files. With colour, ANSI colour sequences:
// each file its colour, damage red.
std::string text(const Map& m, const std::string& name, bool colour);
// The map as one standalone SVG document.
std::string svg(const Map& m, const std::string& name);
// The map as one JSON document.
std::string json(const Map& m, const std::string& name);

// The whole tool. Gives the exit status: 0 drawn and nothing damaged, 1
// damage (or the image could not be drawn), 2 a bad command line.
int run(int argc, char** argv);

}  // namespace dskmap
