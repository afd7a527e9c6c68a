// Changes to the file system, each one short transaction over the disk
// layer, and the only code that changes a directory, a FAT or a file's data:
// store new files, write a file's bytes anew, delete files, rename one (over
// another), change a file's kind, the cleaner's frees and fills, and the
// checker's repairs. Where tools need different results the difference is a
// named option here. Each reads the directory track first, checks
// everything that can refuse, and then writes in an order after which a
// crash leaves at worst clusters that no entry reaches: data, then the FAT
// (all three copies), then the directory entry; a delete frees the entry
// before its clusters. A write that fails gives back the directory and FAT
// sectors it had changed, as far as the disk lets it.
//
// The caller has checked that the disk may be changed at all
// (fs::refuse_change) and holds the image's lock. Each change also checks
// again that the tables it relies on can be believed (fs::doubt) and refuses
// with `untrusted` when they cannot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <span>
#include <string>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/layout2d.hpp"

namespace fs {

// What refused or stopped a change.
enum class Refusal : std::uint8_t {
    none,
    no_space,        // too few free clusters
    dir_full,        // no free entry (a deleted entry is not free)
    no_file,         // the entry is no file
    name_taken,      // another file has the new name
    unreadable,      // a sector of the directory track cannot be read, or a 2D image is short
    missing_sector,  // the D88 disk image lacks a sector the change would write
    write_failed,    // the host could not write
    untrusted,       // the tables the change relies on cannot be believed (fs::doubt)
};

struct Change {
    Refusal refusal = Refusal::none;
    std::string message;  // a plain English phrase; empty on success
    int entry = -1;       // the entry stored or changed; of name_taken in store_files, the file of the call
    int other = -1;       // of name_taken: the entry, or with `in_call` the earlier file of the call, that has the name
    bool in_call = false;
    std::optional<disk::Place> sector;  // of write_failed: the table sector whose write failed, when one did
    // Of write_failed in a delete: the entries went out and the FAT did not,
    // so the files are gone and their clusters not yet free.
    bool entries_written = false;
    explicit operator bool() const { return refusal == Refusal::none; }
};

using NameField = std::array<std::uint8_t, 9>;

// The clusters a file of `bytes` bytes takes.
constexpr int clusters_for(std::uint64_t bytes) {
    return static_cast<int>((bytes + layout2d::cluster_size - 1) / layout2d::cluster_size);
}

// A new file of a store.
struct NewFile {
    NameField name{};
    std::uint8_t attr = 0;
    std::uint64_t size = 0;  // its bytes as stored, at least one
    // Puts bytes [at, at + into.size()) of the file into `into`, cluster by
    // cluster in order. It may throw to stop the store: no table sector has
    // been written then, and the clusters written stay free.
    std::function<void(std::uint64_t at, std::span<std::uint8_t> into)> bytes;
};

struct StoreOptions {
    // A name may stand on the disk, and in the call, once only (the
    // many-file store and the mount; names_taken decides). The storer's
    // four-argument form stores a second entry of a name, as the machine's
    // own store does.
    bool unique_names = false;
    // The 2048 bytes each cluster's data goes through (the storer allocates
    // its own, and says so when it cannot); empty: a buffer of the change's own.
    std::span<std::uint8_t> buffer{};
};

// Stores the files, all or none, each in the next free entry: the lowest
// free clusters (fs::free_clusters) one file after another, each chain in
// ascending order, the last one's code counting the sectors its bytes use.
// Every file's data goes first, then the FAT once (one table, written to all
// three copies, bytes 160 to 255 zero), then the entries. An entry's
// addresses and spare byte keep what the free entry held; the bytes are
// stored as they stand (a machine-language file's load header is the
// caller's).
Change store_files(disk::Disk& d, std::span<const NewFile> files, const StoreOptions& options = {});
// One file of bytes in memory (at least one).
Change store_file(disk::Disk& d, const NameField& name, std::uint8_t attr, std::span<const std::uint8_t> bytes);

// Gives file entry `entry` the bytes (at least one) in a new chain; its name,
// attribute and addresses stay. The new chain is written and named in the
// FAT while the old one is still held, then the entry points at it, then the
// old chain is freed: a crash leaves the old file or the new one, and at
// worst the other's clusters lost. It needs room for the new chain beside
// the old one.
Change rewrite_file(disk::Disk& d, int entry, std::span<const std::uint8_t> bytes);

struct DeleteOptions {
    // The machine deletes a file by writing 0x00 over byte 0 of its entry: the
    // entry keeps the rest of its bytes, no store takes it until the cleaner
    // frees it, and the file can be told and brought back from it. The mount
    // frees the entry whole (16 bytes of 0xFF) instead: a folder has no
    // deleted files, and an editor's save deletes and stores a file on every
    // write, which would fill the directory with deleted entries no store
    // may take.
    bool free_entry = false;
};
// As the mount deletes.
inline constexpr DeleteOptions as_folder{true};

// What a delete did with one file's chain (walked as the checker takes it).
struct Freed {
    int entry = -1;
    Chain chain;
    int shared = 0;  // clusters of it another file's chain also reaches: kept
    int first_shared = -1;
    int kept_by = -1;  // the file that keeps the first of them
};

// Deletes the file entries: their entries first (as `options` say), then in
// each FAT copy only the codes of the clusters freed. A cluster is freed
// when the deleted files' chains hold it and no other file's chain reaches
// it; the cluster whose code broke a chain keeps that code for the checker
// to judge, and the directory track is never freed. A hurt file can be
// deleted: that is how damage is removed. `report`, when given, gets one
// Freed for each entry, in the order given.
Change remove_files(disk::Disk& d, std::span<const int> entries, const DeleteOptions& options = {},
                    std::vector<Freed>* report = nullptr);
Change remove_file(disk::Disk& d, int entry, const DeleteOptions& options = {});

// Gives file entry `entry` the name field `name`; with `replaced`, that other
// file entry is deleted in the same transaction (as remove_files), after the
// rename is written. A name another file has (names_taken), other than
// `replaced`, is refused. It relies on the directory alone unless it deletes.
Change rename_file(disk::Disk& d, int entry, const NameField& name, std::optional<int> replaced = std::nullopt,
                   const DeleteOptions& options = {});

// Gives file entry `entry` the attribute byte `attr` (its kind); nothing else
// of the disk changes. A change to machine language relies on the FAT too
// (the file's first cluster then holds its load header).
Change set_attribute(disk::Disk& d, int entry, std::uint8_t attr);

// ---- The cleaner ----------------------------------------------------------------

// Frees every deleted entry (byte 0 is 0x00): its 16 bytes become 0xFF.
// Refused before it writes when a D88 lacks a sector that fill_unused would
// write next.
Change free_deleted_entries(disk::Disk& d);
// Fills every sector no file uses (fs::unused_sectors under the first FAT
// copy) with `fill`, cluster by cluster, each one flushed before the next;
// `scan` gets what the scan found, also the free clusters a chain reaches,
// which keep their bytes.
Change fill_unused(disk::Disk& d, std::uint8_t fill, UnusedScan& scan);

// ---- The checker's repairs --------------------------------------------------------

// Writes the copies that `rewrite` names from `fats`, as one run of bytes
// (the disk layer holds a D88's writes until they leave together). With
// `accept_marks` it first rewrites every marked directory and FAT sector
// with the bytes it reads as and clears its marks. It relies on the
// directory, and is exempt from the agreement of the copies it rewrites.
Change repair_tables(disk::Disk& d, const Fats& fats, const std::array<bool, layout2d::fat_copies>& rewrite,
                     bool accept_marks);

}  // namespace fs
