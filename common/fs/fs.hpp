// The file system of this machine over the disk layer, in one place: whether
// a disk holds it at all, directory entries, the one walk of a file's chain
// (with the tools' choices as named policies), reading a file's bytes, which
// file owns each cluster, when a file is hurt, free space, names, and the
// three FAT copies of the directory track (sectors 14, 15 and 16): which copy
// every file can be read by, and which copies say the same about the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/disk.hpp"
#include "common/layout2d.hpp"

namespace fs {

using Fat = std::array<std::uint8_t, layout2d::fat_size>;
using Fats = std::array<Fat, layout2d::fat_copies>;
// The 3072 bytes of the directory (sectors 1 to 12 of the directory track).
using Dir = std::span<const std::uint8_t, layout2d::dir_size>;

// Sector R of the directory track (layout2d::dir_track, C 18 H 1).
constexpr disk::Place dir_sector(int r) { return {layout2d::dir_cylinder, layout2d::dir_head, r}; }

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
// every copy, is damage, not another machine). A copy that cannot be read
// (a D88 dump lacking its sector) tells nothing either way: the copies that
// were read decide, and when none was, the damage is the readers' to report.
bool holds_file_system(const FatCopies& c);

// The reason in the words the tools print.
inline constexpr const char* no_file_system =
    "no file system of this machine on it (no FAT copy marks the directory track, clusters 74 and 75, reserved)";

// The line for a disk that holds no file system of this machine, or nothing.
std::optional<std::string> foreign(disk::Disk& d);
// What a change relies on of the directory track: the directory alone (a
// rename, any other change of an entry alone), or the directory and the FAT
// (a store, a delete, the cleaner, the checker's repairs, the mount, a kind
// change to machine language).
enum class Relies : std::uint8_t { entries, tables };

// Why the tables a change relies on cannot be believed, or nothing.
struct Doubt {
    enum class Kind : std::uint8_t {
        missing,          // a D88 disk image lacks a sector of them: no writer changes it
        marked,           // a record of them is marked (disk::Disk::record_mark)
        copies_disagree,  // the FAT copies disagree on a code a chain reaches
    };
    Kind kind = Kind::missing;
    disk::Place place;  // the sector, for missing and marked
    std::string text;   // a plain English line, without the image's name
};
// The checks run before a change's first write: a missing sector of the
// directory track refuses every change; a marked one, and FAT copies that
// disagree, refuse what relies on them. A marked sector is taken as
// it reads when `accept_marks` (the checker's way out); the copies are not
// compared when `copies` is false (the checker, which decides between them).
std::optional<Doubt> doubt(disk::Disk& d, Relies relies, bool accept_marks = false, bool copies = true);

// Why a writer may not change the disk, or nothing, as one line naming the
// image: the one refusal every writer calls before its first write. A file
// the disk layer does not understand whole (disk::refuse_form); a disk that
// holds no file system of this machine (its directory and FAT would go over
// another machine's data); a write-protected D88 disk image (the line tells
// how to lift the protection); and, with `tables`, tables the change relies
// on that cannot be believed (doubt). The checker, which judges the tables
// itself, passes false.
std::optional<std::string> refuse_change(disk::Disk& d, const std::string& image_name, Relies relies = Relies::tables,
                                         bool tables = true);

// ---- FAT codes and directory entries -------------------------------------------------

// What a FAT code says of its cluster.
enum class Code : std::uint8_t {
    next,        // 0x00 to 0x9F: the next cluster of the chain
    last,        // 0xC1 to 0xC8: the last cluster, with 1 to 8 sectors used
    empty_last,  // 0xC0: a last cluster that uses no sector, which this system never writes
    free,        // 0xFF
    reserved,    // 0xFE
    invalid,     // any other byte
};
Code code_kind(std::uint8_t code);
// Sectors of its cluster that a chain uses by this code: 8 for a next-cluster
// code, 1 to 8 for a last-cluster code, 0 for any other.
int used_sectors(std::uint8_t code);

// What byte 0 of a directory entry makes it.
enum class EntryState : std::uint8_t { free, deleted, file };
EntryState entry_state(Dir dir, int i);
layout2d::DirEnt entry(Dir dir, int i);
// The file entries, in directory order: a free entry does not end the directory.
std::vector<int> files(Dir dir);

// Cluster numbers in messages: two lower-case hexadecimal digits ("0c"), as
// the extractor's trace lines write them.
std::string cluster_hex(int n);

// ---- One file's chain ------------------------------------------------------------------

// How the walk of a chain ended.
enum class End : std::uint8_t {
    last,       // in a last-cluster code (0xC1 to 0xC8): the file reads whole
    bad_code,   // in a code that belongs in no chain (free, reserved, invalid, and 0xC0,
                // a last code that uses no sector: every reader stops there)
    outside,    // the start cluster is 160 or more
    loop,       // the chain came back to a cluster it had passed
    dir_track,  // it reached cluster 74 or 75, and the policy ends a chain there
    too_long,   // the policy follows loops, and the walk went round one up to its limit
};

// How a chain is followed. The tools differ in two choices, both of which
// only matter on a damaged disk:
//  - a chain that reaches the directory track (clusters 74 and 75) either
//    passes through it, as the extractor reads whatever the FAT says, or ends
//    there, as the checker and the deleter take it (no file owns those
//    clusters, and a delete must never free them);
//  - a chain that comes back to a cluster it passed either ends where it
//    closes, or, as the extractor and dskcat copy cluster after cluster, is
//    followed round until the walk has taken `follow_loops` clusters (a
//    chain of a sound disk visits each of the 160 at most once).
struct Policy {
    bool dir_track_ends = false;
    int follow_loops = 0;  // 0: a loop ends the walk where it closes
};
// As the FAT copies are judged and files are listed: through the directory
// track, a loop ends where it closes.
inline constexpr Policy as_read{false, 0};
// As a file's bytes are copied out: through the directory track, round a
// loop up to 160 clusters.
inline constexpr Policy as_copied{false, layout2d::cluster_count};
// As the checker, the deleter and the owners of clusters take a chain: it
// ends at the directory track, a loop ends where it closes.
inline constexpr Policy as_checked{true, 0};

struct Chain {
    // Every cluster whose code the walk read, in chain order: of a broken
    // chain, up to the cluster whose code ends it. Each cluster once, but
    // under a policy that follows loops.
    std::vector<std::uint8_t> clusters;
    End end = End::bad_code;
    // The cluster whose code ended the walk; the start cluster when outside;
    // the cluster 74 or 75 it reached (not in clusters) at dir_track; the
    // cluster it would have taken next at too_long.
    int at = -1;
    // The code that ended it: the last code, the bad code, or at a loop the
    // cluster it leads back to.
    std::uint8_t code = 0;
    bool dir_track = false;   // it passes cluster 74 or 75
    std::uint32_t bytes = 0;  // the used sectors of its clusters, as the file's bytes
    bool whole() const { return end == End::last; }
    // The clusters that hold bytes of the file: all but a last one whose code
    // ended the walk as a bad code.
    std::size_t data_clusters() const;
};

// The chain from `start` under `fat`, code by code, until a last-cluster code,
// a code that belongs in no chain, or, as the policy says, a cluster it passed
// already or the directory track. The default is as the FAT copies are judged.
Chain walk(const Fat& fat, int start);
Chain walk(const Fat& fat, int start, const Policy& policy);

// Why a chain is not whole, as the tools' lines say it about a file, cluster
// numbers in hex: "cut short at cluster 0c: FAT code A0 belongs in no chain".
// Empty for a whole chain.
std::string chain_break(const Chain& chain);

// A used sector of a chain that cannot be read as the file's data: missing
// from a D88 disk image, reported with a CRC error, past the end of a short
// 2D image, or lost to a failed read.
struct SectorTrouble {
    disk::Place place;
    disk::Sector state = disk::Sector::ok;
    int cluster = 0;
    int index = 0;  // the cluster's place in the chain, from 0
};
// The used sectors of the chain's data clusters whose state is not ok, in
// chain order; each cluster's sectors are judged once. It asks the disk for
// sector states only, never for their data.
std::vector<SectorTrouble> sector_troubles(disk::Disk& d, const Fat& fat, const Chain& chain);

// ---- Reading a file's bytes -------------------------------------------------------------

// What a read of a file tells its caller on the way. Any of them may throw to
// stop the read (a key pressed, an error of the tool).
class ReadEvents {
public:
    virtual ~ReadEvents() = default;
    // Before the sectors of cluster n are read; also for the cluster whose
    // code ends the chain with no sector used.
    virtual void cluster(int) {}
    // Sector k (0 to 7) of cluster n has a CRC error: its bytes are handed on
    // as they were read.
    virtual void crc_error(int, int) {}
    // The file's bytes, in order. False when they could not be taken: the read
    // stops there.
    virtual bool bytes(std::span<const std::uint8_t> bytes) = 0;
    // After cluster n's bytes were handed on, before the next cluster.
    virtual void after(int) {}
};

// How a read ended.
enum class ReadEnd : std::uint8_t {
    whole,      // the chain ended in a last-cluster code and every sector was read
    chain,      // the chain broke (Chain::end says how): the bytes before it were handed on
    missing,    // a used sector is missing from the D88 disk image: the sectors before it were handed on
    past_end,   // a used sector lies past the end of a short 2D image: the sectors before it were handed on
    failed,     // the host could not read a sector: nothing of its cluster was handed on
    not_taken,  // bytes() gave false
};
struct FileRead {
    Chain chain;
    ReadEnd end = ReadEnd::whole;
    int cluster = -1;  // where a sector stopped the read: the cluster, and the sector (0 to 7) in it
    int sector = -1;
    bool crc_error = false;   // a sector handed on had a CRC error
    std::uint64_t bytes = 0;  // bytes handed on
    bool whole() const { return end == ReadEnd::whole && !crc_error; }
};

// Where and why a read that did not end whole was cut short, in the words the
// copying tools print after "cut short at cl=NN, ": "the disk has no such
// cluster", "FAT code A5 belongs in no chain", "the chain runs past 160
// clusters", "track 08 sector 3 is missing from the D88 image", "the image
// ends before track 48 sector 1". Meaningful for the ends chain, missing and
// past_end.
struct Cut {
    int cluster = -1;
    std::string why;
};
Cut cut_short(const FileRead& r);

// Reads the file whose chain starts at `start` as the extractor writes it to
// a host file: every used sector of its chain in chain order, whole (a next-
// cluster code gives 2048 bytes, a last-cluster code its first 1 to 8
// sectors), up to where the chain or a sector stops it.
FileRead read_file(disk::Disk& d, const Fat& fat, int start, ReadEvents& events, const Policy& policy = as_copied);

// ---- Who owns each cluster ---------------------------------------------------------------

// What a cluster is to the file system.
enum class Use : std::uint8_t {
    free,          // the FAT calls it free and no file's chain reaches it
    file,          // one file's chain holds it
    cross_linked,  // two or more files' chains hold it
    lost,          // the FAT calls it used, but no file's chain reaches it
    reserved,      // the FAT marks it reserved and no chain reaches it
    dir_track,     // cluster 74 or 75, the directory track: never a file's
};

struct ClusterOwner {
    int entry = -1;    // the first file, in directory order, whose chain holds it
    int second = -1;   // the next such file, when it is cross-linked
    int files = 0;     // how many files' chains hold it
    int index = -1;    // its place in the first file's chain, from 0
    int used = 0;      // sectors of it the first file uses, 0 to 8
    int deleted = -1;  // the first deleted entry whose chain reaches it (a deleted entry owns nothing)
};

// A cluster a file shares with another file's chain.
struct CrossLink {
    int cluster = -1;
    int other = -1;
};

// Every file's chain walked as the checker takes it (as_checked), and each
// cluster's owner. Deleted entries own nothing; clusters that only their
// chains reach are lost, which a delete cut short between the entry and the
// FAT leaves.
class Owners {
public:
    Owners();
    Owners(Dir dir, const Fat& fat);
    const ClusterOwner& operator[](int n) const { return clusters_[static_cast<std::size_t>(n)]; }
    bool reached(int n) const { return (*this)[n].files > 0; }
    Use use(int n) const;
    // The chain of file entry i (an empty one, ending outside, for an entry
    // that is no file).
    const Chain& chain(int entry) const { return chains_[static_cast<std::size_t>(entry)]; }
    // For each other file that shares a cluster with file entry i, the first
    // such cluster in i's chain order.
    std::vector<CrossLink> cross_links(int entry) const;

private:
    std::array<ClusterOwner, layout2d::cluster_count> clusters_{};
    std::array<std::uint8_t, layout2d::cluster_count> codes_{};
    std::vector<Chain> chains_;
};

// ---- When a file is hurt ------------------------------------------------------------------

// A file is hurt when a byte of it cannot be read as its chain says: its chain
// breaks (a code that belongs in no chain, 0xC0, a loop, the directory track,
// a start cluster outside the disk), it shares a cluster with another file,
// or a sector it uses is missing, has a CRC error, or lies past the end of the
// image. Its attribute, its name, or a load header at odds with its length
// hurt no file: every byte still reads as the chain says.
struct Damage {
    Chain chain;  // as the checker walks it
    std::vector<CrossLink> cross_links;
    std::vector<SectorTrouble> sectors;
    bool hurt() const { return !chain.whole() || !cross_links.empty() || !sectors.empty(); }
};
Damage damage(disk::Disk& d, const Fat& fat, const Owners& owners, int entry);

// ---- Free space --------------------------------------------------------------------------

// The clusters a store may take, in ascending order: the FAT calls them free
// and no file's chain reaches them (a start cluster, or one a next-cluster
// code names, whose own code reads free, holds that file's bytes); 74 and 75
// never, whatever a damaged FAT says of them.
std::vector<std::uint8_t> free_clusters(Dir dir, const Fat& fat);

// The sectors no file uses, as the cleaner fills them: cluster by cluster in
// ascending order, a free cluster whole and a last cluster behind its used
// sectors; next-cluster codes, the reserved code and 0xC8 are stepped over,
// and the directory track is never touched. The cleaner's own choice: the
// scan stops at the first code that belongs in no chain (0xC0 included),
// because what such a cluster and those behind it hold is unknown.
struct Unused {
    int cluster = 0;
    int from = 0;  // sectors from..7 of the cluster
};
// A free cluster that a file's chain reaches is not free: it is left as it
// is, and listed with that file's entry.
struct ReachedFree {
    int cluster = 0;
    int entry = -1;
};
struct UnusedScan {
    std::vector<Unused> runs;
    std::vector<ReachedFree> reached;
    int stopped = -1;  // the cluster whose code stopped the scan, or -1
    std::uint8_t code = 0;
};
UnusedScan unused_sectors(Dir dir, const Fat& fat);

// ---- Names -------------------------------------------------------------------------------

// The first file entry in directory order that a name typed on a command line
// names (names::lookup), or nothing.
std::optional<int> find_file(Dir dir, std::string_view name);
// Every file entry a name or, when it holds '*' or '?', a pattern names, in
// the first of the name's forms that finds any (names::lookup).
std::vector<int> matching_files(Dir dir, std::string_view name);
// The one rule for "the name is taken", for every change that gives a file a
// name which must be its own (a many-file store, a rename, the mount): the
// first file entry, other than those in `except`, whose name field equals
// `field`, or that the lookup (names::matches) finds under `typed`, the name
// as the user gave it (empty: the field with its trailing blanks dropped).
std::optional<int> name_taken(Dir dir, std::span<const std::uint8_t, 9> field, std::string_view typed = {},
                              std::span<const int> except = {});

// ---- The directory track -----------------------------------------------------------------

// Its sixteen sectors as read: the directory, the three FAT copies, and the
// state of each sector (a missing or unreadable one reads as 0xFF). Sector
// 13 is unused: it is not read, and its state is ok.
struct DirTrack {
    std::array<std::uint8_t, layout2d::dir_size> dir{};
    Fats fat{};
    std::array<disk::Sector, layout2d::sectors_per_track> state{};  // by R - 1
    bool readable(int r) const;
    bool sound(int r) const { return state[static_cast<std::size_t>(r - 1)] == disk::Sector::ok; }
};
DirTrack read_dir_track(disk::Disk& d);

// The tables as the tools that only read take them: the directory (sectors 1
// to 12 of the directory track) and the first FAT copy (sector 14).
struct Tables {
    std::array<std::uint8_t, layout2d::dir_size> dir{};
    Fat fat{};
    // A line for each of their sectors whose record reports a CRC error; such
    // a sector is read as it stands. Each tool chooses where the lines go.
    std::vector<std::string> crc_lines;
};

// What a reader asks of the tables: that their sectors can be read, or also
// that they hold a file system of this machine (a tool that lists or copies
// files has nothing to show on another disk).
enum class Want : std::uint8_t { sectors, file_system };

// Reads the tables. A 2D image that ends before its FAT, a D88 disk image
// that lacks one of their sectors, or a failed read gives its reason, and the
// tables are not to be used; under Want::file_system, so does a disk that
// holds no file system of this machine (foreign()).
std::optional<std::string> read_tables(disk::Disk& d, Tables& t, Want want = Want::sectors);

// ---- The FAT copies -----------------------------------------------------------------------

// Why a copy is not sound: the file entry that is broken or shares a cluster,
// and a sentence naming it.
struct Fault {
    int entry = -1;
    std::string text;
    std::string how;  // of breaks_a_file: how the file would change; empty for another chain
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
// The first cluster on which the three copies disagree: its code differs
// between two of them, and a file's chain reaches it under one of the three
// (through the directory track, up to a repeat or a code of 160 or more).
// -1 when they agree.
int disagreement(Dir dir, const Fats& fats);

// The first file that reads whole under `before` and does not read the same
// bytes under `after`: another chain, a chain that breaks, or another count
// of sectors in its last cluster; nothing when every such file still does.
// The fault's text says how the file would change.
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
