// The file system of this machine over the disk layer: whether a disk holds
// it at all, the walk of one file's chain, and the three FAT copies of the
// directory track (sectors 14, 15 and 16): which copy every file can be read
// by, and which copies say the same about the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/layout2d.hpp"

namespace fs {

using Fat = std::array<std::uint8_t, layout2d::fat_size>;
using Fats = std::array<Fat, layout2d::fat_copies>;
// The 3072 bytes of the directory (sectors 1 to 12 of the directory track).
using Dir = std::span<const std::uint8_t, layout2d::dir_size>;

// ---- Is it this machine's file system? ---------------------------------------------

// The three FAT copies as the directory track holds them, and whether the
// bytes of each could be read (a sector with a CRC error is read as it stands;
// a missing one, or one past the end of a short 2D image, is not).
struct FatCopies {
    Fats fat{};
    std::array<bool, layout2d::fat_copies> read{};
};
FatCopies read_fat_copies(disk::Disk& d);

// False only for a disk whose directory track plainly holds no file system of
// this machine. Every disk this system formats marks clusters 74 and 75, the
// directory track, reserved (0xFE) in all three FAT copies; a CP/M disk keeps
// 0xE5 there and a dump of an unformatted disk 0x00 or 0xFF. The test is kept
// narrow on purpose, so that a damaged disk of this machine is still read,
// checked and repaired: a disk passes when any copy marks either of the two
// clusters reserved (one overwritten copy, or one of the two bytes lost in
// every copy, is damage, not another machine), and also when a copy cannot be
// read at all (the damage is then the readers' to report).
bool holds_file_system(const FatCopies& c);

// The reason in the words the tools print.
inline constexpr const char* no_file_system =
    "no file system of this machine on it (no FAT copy marks the directory track, clusters 74 and 75, reserved)";

// The line for a disk that holds no file system of this machine, or nothing.
std::optional<std::string> foreign(disk::Disk& d);
// Why a writer may not change the disk, or nothing: it would write this
// machine's directory and FAT over another machine's data.
std::optional<std::string> refuse_change(disk::Disk& d, const std::string& image_name);

// ---- One file's chain ------------------------------------------------------------------

// How the walk of a chain ended.
enum class End : std::uint8_t {
    last,      // in a last-cluster code (0xC1 to 0xC8): the file reads whole
    bad_code,  // in a code that belongs in no chain (free, reserved, 0xC0, invalid)
    outside,   // the start cluster is 160 or more
    loop,      // the chain came back to a cluster it had passed
};

struct Chain {
    // Every cluster whose code the walk read, in chain order, each once: of a
    // broken chain, up to the cluster whose code ends it.
    std::vector<std::uint8_t> clusters;
    End end = End::bad_code;
    int at = -1;             // the cluster whose code ended it (the start cluster when outside)
    bool dir_track = false;  // it passes cluster 74 or 75
    bool whole() const { return end == End::last; }
};

// The chain from `start` under `fat`, as the readers follow it: code by code,
// through any cluster, until a last-cluster code, a code that belongs in no
// chain, or a cluster it passed already.
Chain walk(const Fat& fat, int start);

// ---- The FAT copies -----------------------------------------------------------------------

// Why a copy is not sound: the file entry that is broken or shares a cluster,
// and a sentence naming it.
struct Fault {
    int entry = -1;
    std::string text;
};

// A copy is sound when every file's chain under it is whole, keeps off the
// directory track, and no cluster is claimed by two files. Gives nothing when
// it is, else the first fault.
std::optional<Fault> unsound(Dir dir, const Fat& fat);

// Two copies agree when they differ only in clusters that no file's chain
// reaches under either of them, and in bytes 160 to 255, which belong to no
// cluster: a store or a delete cut short between two FAT writes leaves copies
// that agree.
bool agree(Dir dir, const Fat& a, const Fat& b);

// The first file that reads whole under `before` and does not read whole, by
// the same chain, under `after`; nothing when every such file still does.
std::optional<Fault> breaks_a_file(Dir dir, const Fat& before, const Fat& after);

// Which copy the others are to be rewritten from. Copy 1 (index 0), the copy
// every tool reads, when it is sound; else the one sound copy, or the first of
// sound copies that agree, and only when every file that reads whole under
// copy 1 has the same chain there. A majority of copies decides nothing.
struct Source {
    int copy = -1;    // 0 to 2, or -1: no copy is to be rewritten
    std::string why;  // with -1: the reason, in a sentence
};
Source choose_source(Dir dir, const Fats& fats);

}  // namespace fs
