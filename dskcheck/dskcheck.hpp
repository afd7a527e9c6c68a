// dskcheck: checks the file system of 2D and D88 disk images (the directory,
// the three FAT copies and every file's cluster chain) and, for a D88 dump,
// every sector record, and tells for each bad or missing sector whether it
// lies in a file (and where in it), in the directory, in the FAT or in space
// no file uses. With -r it repairs what has one sound answer, in the FAT only.
//
// The checking is a routine over a disk::Disk, apart from the printing, so
// tests and fuzzers ask "is this disk clean?" on bytes in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/layout2d.hpp"

namespace dskcheck {

// What is wrong. The names are also the "kind" values of the JSON document.
enum class Kind : std::uint8_t {
    // the FAT
    fat_copies_differ,       // a FAT copy differs from the first
    dir_track_not_reserved,  // cluster 74 or 75 does not hold the reserved code
    fat_tail_not_zero,       // FAT bytes 160 to 255 are not all zero
    fat_unreadable,          // the first FAT copy is missing: the chains cannot be followed
    lost_cluster,            // the FAT calls it used, but no file's chain reaches it
    // one file entry
    start_outside,      // start cluster 160 or more
    bad_code,           // a chain code that belongs in no chain
    loop,               // the chain comes back to a cluster it has passed
    through_dir_track,  // the chain runs into cluster 74 or 75
    cross_link,         // a cluster also belongs to another file's chain
    last_code_c0,       // the last cluster's code is 0xC0: no sector used
    load_header_long,   // the load header promises more bytes than the chain holds
    bad_attribute,      // none of 0x00, 0x80, 0x01
    same_name,          // an earlier file entry has the same name field
    shared_host_name,   // an earlier file entry extracts to the same host file on some kind of host
    // the dump
    short_image,          // a 2D image that ends before the disk does
    missing_sector,       // a D88 disk image holds no record for the sector
    bad_record,           // a record whose ID (C, H, R or N) the converter rejects
    cut_record,           // a record cut short by the end of the disk image
    crc_error,            // the record's status is 0xB0
    deleted_mark,         // the record's deleted-data mark is set
    sector_count,         // the track's first record does not say 16 records
    no_track,             // the track table has no entry for the track
    overlapping_records,  // two tracks' records share bytes: no writer changes the disk image
    duplicate_record,     // several records hold the sector: the later one is read
};
const char* kind_name(Kind k);

// Where a finding lies, and so what a line names first.
enum class Area : std::uint8_t {
    file,        // in a file (entry, and cluster when there is one)
    directory,   // the directory sectors, or the unused sector 13 of its track
    fat,         // the FAT, or one cluster's FAT code
    free_space,  // a cluster the FAT calls free
    unowned,     // a cluster that no file's chain reaches
    track,       // a track of the dump as a whole
    disk,        // the image as a whole
};
const char* area_name(Area a);

// How a dump finding's sector lies in the file system, for its line.
enum class Note : std::uint8_t {
    none,
    file_bytes,     // data of the file: offset gives its first byte
    behind_end,     // in the file's last cluster, behind its last used sector
    entries,        // a directory sector
    unused_sector,  // sector 13 of the directory track
    fat_copy,       // a FAT copy's sector
    unknown_use,    // a data sector while the FAT cannot be read
    no_file_uses,   // a cluster the FAT calls used or reserved that no file reaches
};

// One problem, held as numbers; text() says it. The values a to d are what
// the kind's text needs (a FAT code, a record's number and offset ...).
struct Finding {
    Kind kind = Kind::bad_code;
    Area area = Area::disk;
    Note note = Note::none;
    bool hurts = true;  // the file named (and the other) lose or risk data
    bool repairable = false;
    int entry = -1;    // directory entry (0 to 191) of the file named
    int other = -1;    // the second file of a cross-link, a same name or a shared host name
    int cluster = -1;  // the cluster, or -1
    int track = -1;    // the sector of a dump finding, or -1
    int sector = -1;
    long long offset = -1;  // byte offset in the file of the sector's first byte, or -1
    long long a = 0, b = 0, c = 0, d = 0;
};

struct Report {
    bool checked = false;  // false: the image could not be checked at all
    std::string why;       // the reason, when not checked
    bool d88 = false;
    int files = 0;              // file entries
    bool tables_sound = false;  // directory and FAT sectors all read without fault
    bool chains_sound = false;  // every file's chain ends well and none shares a cluster
    std::array<std::uint8_t, layout2d::dir_size> dir{};
    std::array<std::array<std::uint8_t, layout2d::fat_size>, layout2d::fat_copies> fat{};
    std::vector<Finding> findings;

    // The file entries named by a finding that hurts them.
    int files_hurt() const;
    // The 9 bytes of entry i's name field.
    std::string name(int entry) const;
};

// Checks everything; reads the image, never writes it.
Report check_disk(disk::Disk& d);
bool is_clean(const Report& r);

// One change made by a repair: its line, the cluster it concerns (or -1),
// and the FAT bytes it may change, as copy * 256 + byte.
struct Change {
    Kind kind = Kind::lost_cluster;  // the problem it repairs
    int cluster = -1;
    std::string text;
    std::vector<int> fat_bytes;
};

// The repairs that have one sound answer, all in the FAT: clusters 74 and 75
// marked reserved, bytes 160 to 255 zeroed, the copies rewritten from copy 1
// when it is sound (else from the sound copy that keeps every file that reads
// whole under copy 1), and lost clusters freed when every chain is sound.
// Nothing when the directory or a FAT sector could not be read cleanly (with
// accept_marks: could not be read at all), and
// nothing at all when the tables so repaired would change how a file that
// reads whole reads.
struct Plan {
    std::vector<Change> changes;
    std::vector<std::string> why;  // a line for each repair wanted and not made
    std::array<std::array<std::uint8_t, layout2d::fat_size>, layout2d::fat_copies> fat{};
    // The copies whose bytes change; when any does, fs::repair_tables writes all three.
    std::array<bool, layout2d::fat_copies> rewrite{};
};
Plan plan_repairs(disk::Disk& d, const Report& r, bool accept_marks = false);
// Before the plan frees lost clusters, writes each lost chain into a new file
// of folder: a chain starts at a lost cluster that no lost cluster's code
// points to, and follows the codes through lost clusters to a last code or a
// break. The file LOSTnn.BIN (nn: the start cluster in hex) holds its whole
// clusters, the last one's sectors as its last code says. An existing file is
// never replaced: a chain that cannot be saved is not freed either (the plan
// loses those changes, and why says so). Lost clusters in a loop that no
// chain starts are freed unsaved. Gives a line for each chain saved or not.
std::vector<std::string> save_lost(disk::Disk& d, Plan& p, const std::string& folder);

// The place of a finding as a line names it: "\"NAME\": cluster 12",
// "FAT", "free: cluster 40", "track 06" ... (the name as raw bytes).
std::string place(const Report& r, const Finding& f);
// What is wrong, without the place.
std::string text(const Report& r, const Finding& f);
// The line of a finding without the image name: place, the sector of a dump
// finding, the text.
std::string line(const Report& r, const Finding& f);

// Findings that say the same of clusters, or sectors, that follow one another
// (a lost chain, the missing sectors of a cut dump), as one: its members in
// order, the first and the last. A finding alone is a run of one.
struct FindingRun {
    std::vector<const Finding*> members;
    const Finding& first() const { return *members.front(); }
    const Finding& last() const { return *members.back(); }
};
// The findings are r's own or another report's of the same disk.
std::vector<FindingRun> runs(const Report& r, const std::vector<Finding>& findings);
// The line of a run: a run of one is line() of its finding; a longer one names
// the range of clusters or sectors once ("FAT: clusters 20-3f: lost: one chain
// of 32 clusters no file reaches").
std::string run_line(const Report& r, const FindingRun& run);
// Its place alone, with the range of clusters and the sector or sectors:
// "FAT: clusters 20-3f", "FAT: track 37 sector 15".
std::string run_place(const Report& r, const FindingRun& run);

// The whole tool. Gives the exit status: the highest of the images' 0 (clean),
// 1 (all repaired), 4 (problems left), 8 (not checked); 16 for a bad command line.
int run(int argc, char** argv);

}  // namespace dskcheck
