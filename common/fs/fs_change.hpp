// Changes to the file system, each one short transaction over the disk
// layer: store a new file, write a file's bytes anew, delete a file, rename
// one (over another). Each reads the directory track first, checks
// everything that can refuse, and then writes in an order after which a
// crash leaves at worst clusters that no entry reaches: data, then the FAT
// (all three copies), then the directory entry; a delete frees the entry
// before its clusters. A write that fails gives back the directory and FAT
// sectors it had changed, as far as the disk lets it.
//
// The caller has checked that the disk may be changed at all
// (disk::refuse_change, fs::refuse_change) and holds the image's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
};

struct Change {
    Refusal refusal = Refusal::none;
    std::string message;  // a plain English phrase; empty on success
    int entry = -1;       // the entry stored or changed
    explicit operator bool() const { return refusal == Refusal::none; }
};

using NameField = std::array<std::uint8_t, 9>;

// The clusters a file of `bytes` bytes takes.
constexpr int clusters_for(std::uint64_t bytes) {
    return static_cast<int>((bytes + layout2d::cluster_size - 1) / layout2d::cluster_size);
}

// Stores bytes (at least one) as a new file in the first free entry: a chain
// of the lowest free clusters in ascending order, the last one's code
// counting the sectors the bytes use. The entry's addresses and spare byte
// keep what the free entry held. The bytes are stored as they stand: a
// machine-language file's load header is the caller's.
Change store_file(disk::Disk& d, const NameField& name, std::uint8_t attr, std::span<const std::uint8_t> bytes);

// Gives file entry `entry` the bytes (at least one) in a new chain; its name,
// attribute and addresses stay. The new chain is written and named in the
// FAT while the old one is still held, then the entry points at it, then the
// old chain is freed: a crash leaves the old file or the new one, and at
// worst the other's clusters lost. It needs room for the new chain beside
// the old one.
Change rewrite_file(disk::Disk& d, int entry, std::span<const std::uint8_t> bytes);

// Deletes file entry `entry`: its 16 bytes become 0xFF (a free entry, which
// the next store may take), then every cluster of its chain, walked as the
// checker takes it, is freed in all three FAT copies, except a cluster the
// chain of another file also reaches.
Change remove_file(disk::Disk& d, int entry);

// Gives file entry `entry` the name field `name`; with `replaced`, that other
// file entry is deleted in the same transaction (as remove_file), after the
// rename is written. A name another file has, other than `replaced`, is
// refused.
Change rename_file(disk::Disk& d, int entry, const NameField& name, std::optional<int> replaced = std::nullopt);

// Gives file entry `entry` the attribute byte `attr` (its kind); nothing else
// of the disk changes.
Change set_attribute(disk::Disk& d, int entry, std::uint8_t attr);

}  // namespace fs
