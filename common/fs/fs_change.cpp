#include "common/fs_change.hpp"

#include <algorithm>
#include <vector>

#include "common/host.hpp"

namespace fs {

using namespace layout2d;

namespace {

constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);  // sectors 1 to 12
constexpr int first_fat_sector = 14;                                   // 14 to 16

constexpr disk::Place table_place(int r) { return {dir_track / heads, dir_track % heads, r}; }

Change refused(Refusal why, std::string message) { return {why, std::move(message), -1}; }

// One transaction on the directory track: the sectors as read, the changes
// made to them, and what was written, so that a failure can give it back.
class Tables {
public:
    explicit Tables(disk::Disk& d) : d_(d) {}

    // Reads the directory and the three FAT copies; a reason when they cannot
    // all be read and written.
    std::optional<Change> read() {
        if (!d_.whole()) return refused(Refusal::unreadable, "the 2D image is shorter than 327680 bytes");
        old_ = read_dir_track(d_);
        for (int r = 1; r <= sectors_per_track; ++r) {
            if (r == dir_sectors + 1) continue;  // sector 13 is unused
            if (!old_.readable(r))
                return refused(old_.state[static_cast<std::size_t>(r - 1)] == disk::Sector::missing
                                   ? Refusal::missing_sector
                                   : Refusal::unreadable,
                               "cannot read " + disk::where(table_place(r)) + " of the directory track");
        }
        fat = old_.fat[0];
        dir = old_.dir;
        written_ = {old_.dir, old_.fat};
        return std::nullopt;
    }

    Dir old_dir() const { return Dir(old_.dir); }
    const Fat& old_fat() const { return old_.fat[0]; }

    // The working copies: the directory, and the FAT that all three copies
    // become (bytes 160 to 255 zero, as a store writes them).
    std::array<std::uint8_t, dir_size> dir{};
    Fat fat{};

    // Writes every changed directory sector, then flushes.
    bool write_dir() {
        for (int r = 1; r <= dir_sectors; ++r) {
            const auto at = static_cast<std::size_t>(r - 1) * sector_size;
            const auto now = std::span<const std::uint8_t>(dir).subspan(at, sector_size);
            const auto was = std::span<const std::uint8_t>(written_.dir).subspan(at, sector_size);
            if (std::equal(now.begin(), now.end(), was.begin())) continue;
            if (!put(r, now)) return false;
            std::copy(now.begin(), now.end(), written_.dir.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return d_.flush();
    }
    // Writes the three FAT copies from the working FAT, then flushes.
    bool write_fat() {
        std::fill(fat.begin() + cluster_count, fat.end(), std::uint8_t{0x00});
        for (int k = 0; k < fat_copies; ++k) {
            auto& was = written_.fat[static_cast<std::size_t>(k)];
            if (was == fat) continue;
            if (!put(first_fat_sector + k, fat)) return false;
            was = fat;
        }
        return d_.flush();
    }
    // Gives back every table sector written so far; the data clusters written
    // were free and stay free.
    Change give_back(const std::string& what) {
        for (int r = 1; r <= dir_sectors; ++r) {
            const auto at = static_cast<std::size_t>(r - 1) * sector_size;
            if (!std::equal(old_.dir.begin() + static_cast<std::ptrdiff_t>(at),
                            old_.dir.begin() + static_cast<std::ptrdiff_t>(at + sector_size),
                            written_.dir.begin() + static_cast<std::ptrdiff_t>(at)))
                put(r, std::span<const std::uint8_t>(old_.dir).subspan(at, sector_size));
        }
        for (int k = 0; k < fat_copies; ++k)
            if (written_.fat[static_cast<std::size_t>(k)] != old_.fat[static_cast<std::size_t>(k)])
                put(first_fat_sector + k, old_.fat[static_cast<std::size_t>(k)]);
        d_.flush();
        return refused(Refusal::write_failed, "cannot write " + what + " of the image");
    }

    std::span<std::uint8_t, dir_entry_size> entry(int i) { return dir_entry(std::span<std::uint8_t>(dir), i); }

private:
    bool put(int r, std::span<const std::uint8_t> bytes) {
        return d_.write_sector(table_place(r), bytes) == disk::Sector::ok;
    }

    disk::Disk& d_;
    // What the disk held when read, and what it holds now of the sectors
    // written since.
    struct Written {
        std::array<std::uint8_t, dir_size> dir{};
        Fats fat{};
    };
    DirTrack old_;
    Written written_{};
};

// The chain of a new file, written cluster by cluster into the lowest free
// clusters, and its codes set in the working FAT. A reason when it cannot be.
std::optional<Change> write_chain(disk::Disk& d, Tables& t, std::span<const std::uint8_t> bytes,
                                  std::uint8_t& start) {
    const int needed = clusters_for(bytes.size());
    const std::vector<std::uint8_t> free = free_clusters(t.fat);
    if (needed == 0) return refused(Refusal::no_space, "a file holds at least one byte");
    if (static_cast<int>(free.size()) < needed)
        return refused(Refusal::no_space, host::format("the file needs %d clusters and the disk has %d free", needed,
                                                       static_cast<int>(free.size())));
    const auto chunk = [&](int i) {
        const std::size_t at = static_cast<std::size_t>(i) * cluster_size;
        return bytes.subspan(at, std::min<std::size_t>(cluster_size, bytes.size() - at));
    };
    // A D88 must hold every sector the chain would write.
    for (int i = 0; i < needed; ++i) {
        const int n = free[static_cast<std::size_t>(i)];
        if (!d.can_write_cluster(n, chunk(i).size()))
            return refused(Refusal::missing_sector,
                           "the D88 disk image lacks a sector of cluster " + cluster_hex(n) + ", which the file would take");
    }
    // The data first: until the FAT names them, its clusters are free space.
    for (int i = 0; i < needed; ++i) {
        const std::uint8_t n = free[static_cast<std::size_t>(i)];
        const auto part = chunk(i);
        if (!d.write_cluster(n, part).all_ok()) return refused(Refusal::write_failed, "cannot write the image");
        t.fat[n] = i + 1 < needed ? free[static_cast<std::size_t>(i + 1)]
                                  : last_cluster_code(static_cast<int>((part.size() + sector_size - 1) / sector_size));
    }
    if (!d.flush()) return refused(Refusal::write_failed, "cannot write the image");
    start = free[0];
    return std::nullopt;
}

// The clusters of entry's chain (as the checker walks it) that no other
// file's chain reaches: the ones its delete frees.
std::vector<std::uint8_t> freed_clusters(Dir dir, const Fat& fat, int entry) {
    const Owners owners(dir, fat);
    std::vector<std::uint8_t> list;
    for (const std::uint8_t n : owners.chain(entry).clusters)
        if (owners[n].files == 1) list.push_back(n);
    return list;
}

bool is_file(Dir dir, int entry) {
    return entry >= 0 && entry < dir_entries && entry_state(dir, entry) == EntryState::file;
}

}  // namespace

Change store_file(disk::Disk& d, const NameField& name, std::uint8_t attr, std::span<const std::uint8_t> bytes) {
    Tables t(d);
    if (auto why = t.read()) return *why;
    int index = 0;
    while (index < dir_entries && entry_state(t.old_dir(), index) != EntryState::free) ++index;
    if (index == dir_entries) return refused(Refusal::dir_full, "the directory is full");

    std::uint8_t start = 0;
    if (auto why = write_chain(d, t, bytes, start)) return *why;
    if (!t.write_fat()) return t.give_back("the FAT");
    DirEnt e = DirEnt::decode(t.entry(index));
    e.name = name;
    e.attr = attr;
    e.start_cluster = start;
    e.encode(t.entry(index));
    if (!t.write_dir()) return t.give_back("the directory");
    return {Refusal::none, "", index};
}

Change rewrite_file(disk::Disk& d, int entry, std::span<const std::uint8_t> bytes) {
    Tables t(d);
    if (auto why = t.read()) return *why;
    if (!is_file(t.old_dir(), entry)) return refused(Refusal::no_file, "the entry is no file");
    const std::vector<std::uint8_t> old_chain = freed_clusters(t.old_dir(), t.old_fat(), entry);

    std::uint8_t start = 0;
    if (auto why = write_chain(d, t, bytes, start)) return *why;
    if (!t.write_fat()) return t.give_back("the FAT");
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.start_cluster = start;
    e.encode(t.entry(entry));
    if (!t.write_dir()) return t.give_back("the directory");
    // The old chain last: a crash before this leaves it lost, not in use twice.
    for (const std::uint8_t n : old_chain) t.fat[n] = free_code;
    if (!t.write_fat())
        return refused(Refusal::write_failed, "cannot write the FAT of the image; the file is rewritten, its old "
                                              "clusters not yet freed");
    return {Refusal::none, "", entry};
}

namespace {

// Frees entry's 16 bytes and its chain in the working tables; the entry is
// written before the FAT.
Change delete_in(Tables& t, int entry) {
    const std::vector<std::uint8_t> chain = freed_clusters(t.old_dir(), t.old_fat(), entry);
    const auto raw = t.entry(entry);
    std::fill(raw.begin(), raw.end(), entry_free);
    if (!t.write_dir()) return t.give_back("the directory");
    for (const std::uint8_t n : chain) t.fat[n] = free_code;
    if (!t.write_fat())
        return refused(Refusal::write_failed,
                       "cannot write the FAT of the image; the file is deleted, its clusters not yet freed");
    return {Refusal::none, "", entry};
}

}  // namespace

Change remove_file(disk::Disk& d, int entry) {
    Tables t(d);
    if (auto why = t.read()) return *why;
    if (!is_file(t.old_dir(), entry)) return refused(Refusal::no_file, "the entry is no file");
    return delete_in(t, entry);
}

Change rename_file(disk::Disk& d, int entry, const NameField& name, std::optional<int> replaced) {
    Tables t(d);
    if (auto why = t.read()) return *why;
    const Dir dir = t.old_dir();
    if (!is_file(dir, entry)) return refused(Refusal::no_file, "the entry is no file");
    if (replaced && (*replaced == entry || !is_file(dir, *replaced)))
        return refused(Refusal::no_file, "the file to be replaced is no other file");
    for (const int i : files(dir)) {
        if (i == entry || (replaced && i == *replaced)) continue;
        const auto e = dir_entry(std::span<const std::uint8_t>(dir), i);
        if (std::equal(name.begin(), name.end(), e.begin()))
            return refused(Refusal::name_taken, "another file has that name");
    }
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.name = name;
    e.encode(t.entry(entry));
    // The new name first: a crash after it leaves both files, the renamed one
    // found first when it comes first in the directory, never neither.
    if (!t.write_dir()) return t.give_back("the directory");
    if (!replaced) return {Refusal::none, "", entry};
    Change removed = delete_in(t, *replaced);
    removed.entry = entry;
    return removed;
}

Change set_attribute(disk::Disk& d, int entry, std::uint8_t attr) {
    Tables t(d);
    if (auto why = t.read()) return *why;
    if (!is_file(t.old_dir(), entry)) return refused(Refusal::no_file, "the entry is no file");
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.attr = attr;
    e.encode(t.entry(entry));
    if (!t.write_dir()) return t.give_back("the directory");
    return {Refusal::none, "", entry};
}

}  // namespace fs
