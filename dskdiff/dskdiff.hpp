// dskdiff: what two images of a disk (2D images or disk images of D88 files,
// in any pairing) disagree on: sector by sector (data, the record's state,
// present on one side only), the D88 header fields, and the files, matched by
// their 9-byte name field. It only reads the images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/disk.hpp"

namespace dskdiff {

inline constexpr int sector_count = layout2d::tracks * layout2d::sectors_per_track;

enum class Diff : std::uint8_t {
    same,
    data,    // both hold it, with other bytes
    status,  // the same bytes, but another status byte or deleted-data mark
    only_a,  // present in A only
    only_b,  // present in B only
};

// One side as the comparison reads it.
struct Side {
    std::string name;
    disk::Disk* disk = nullptr;
};

// A file of one side, matched by its name field with the other's.
struct FileDiff {
    std::array<std::uint8_t, 9> name{};
    enum class What : std::uint8_t { changed, added, removed } what = What::changed;
    std::vector<std::string> details;  // how a changed file differs
    std::vector<int> sectors;          // the differing sectors either side's file uses
};

struct HeaderDiff {
    std::string field;  // "title", "write-protect flag", "media type"
    std::string a, b;   // as shown
};

struct Result {
    std::vector<Diff> sectors;  // 1280 (empty with --files)
    std::vector<HeaderDiff> header;
    bool files_compared = false;
    std::string files_why;  // why they were not
    std::vector<FileDiff> files;
    std::vector<int> tables;      // differing sectors of the directory and the FAT copies
    std::vector<int> in_no_file;  // differing sectors no file of either side uses
    int count(Diff d) const;
    int count(FileDiff::What w) const;
    bool same() const;
};

// The sectors of one kind of difference, ascending.
std::vector<int> sectors_of(const Result& r, Diff d);
// "changed", "added" or "removed".
const char* change_word(FileDiff::What w);

// Compares A with B; files_only: the files alone. A failed host read gives
// its reason, and the result is not to be used.
std::optional<std::string> compare(Side& a, Side& b, bool files_only, Result& r);

std::string text(const Result& r, const Side& a, const Side& b, bool files_only);
std::string json(const Result& r, const Side& a, const Side& b, bool files_only);

// The whole tool. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskdiff
