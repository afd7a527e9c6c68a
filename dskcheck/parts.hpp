// The parts of dskcheck: the file-system checks (checks.cpp), the damage of a
// dump mapped onto the files (dump.cpp), the repairs (repair.cpp), the texts
// and JSON of the report (report.cpp), and the frame that runs them over each
// image (dskcheck.cpp). This header is what they share.
#pragma once

#include <string>
#include <string_view>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/layout2d.hpp"
#include "dskcheck/dskcheck.hpp"

namespace dskcheck::parts {

using namespace layout2d;
using Fat = fs::Fat;

// The directory track's sectors (layout2d: 1 to 12 the directory, 13 unused,
// 14 to 16 the three FAT copies) are found with fs::dir_sector.
constexpr int entries_per_sector = static_cast<int>(sector_size / dir_entry_size);

// A 2D image must reach the end of the first FAT copy to be checked at all.
constexpr std::uint64_t least_length = fat_offset + fat_size;

// Whether the first FAT copy, the one every chain is followed in, was read.
inline bool fat_known(const fs::DirTrack& t) { return t.readable(first_fat_sector); }

Finding make(Kind k, Area area, long long a = 0, long long b = 0, long long c = 0, long long d = 0);
Finding file_finding(Kind k, int entry, int cluster, long long a = 0, long long b = 0, long long c = 0,
                     long long d = 0);

// The file-system checks over the directory track as read: the FAT's own
// bytes, every entry, every file's chain; reads a machine-language file's
// first sector for its load header. Fills own, the owners of the clusters.
void check_tables(disk::Disk& d, const fs::DirTrack& t, Report& r, fs::Owners& own);

// The dump's damage (a short 2D image, a D88's records), each sector placed
// where it lies in the file system.
void check_dump(disk::Disk& d, const fs::DirTrack& t, Report& r, const fs::Owners& own);

// Small texts of the report.
std::string hex2(long long v);  // "0C": a byte, as FAT codes are written
std::string num(long long v);
std::string plural(long long n, const char* one, const char* many);

// The JSON object of one run of findings (a finding alone is a run of one).
void json_run(json::Writer& w, const Report& r, const FindingRun& run);

}  // namespace dskcheck::parts
