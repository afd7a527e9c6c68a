#include "common/fs_change.hpp"

#include <algorithm>
#include <vector>

#include "common/filekind.hpp"
#include "common/host.hpp"

namespace fs {

using namespace layout2d;

namespace {

Change refused(Refusal why, std::string message) {
    Change c;
    c.refusal = why;
    c.message = std::move(message);
    return c;
}

Change done(int entry) {
    Change c;
    c.entry = entry;
    return c;
}

// One transaction on the directory track: the sectors as read, the changes
// made to them, and what was written, so that a failure can give it back.
class Transaction {
public:
    explicit Transaction(disk::Disk& d) : d_(d) {}

    // Reads the directory and the three FAT copies; a reason when they cannot
    // all be read and written.
    std::optional<Change> read(Relies relies = Relies::tables, bool copies = true) {
        if (!d_.whole()) return refused(Refusal::unreadable, "the 2D image is shorter than 327680 bytes");
        if (const auto why = doubt(d_, relies, false, copies)) return refused(Refusal::untrusted, why->text);
        old_ = read_dir_track(d_);
        for (int r = 1; r <= sectors_per_track; ++r) {
            if (r == unused_dir_sector) continue;
            if (!old_.readable(r))
                return refused(old_.state[static_cast<std::size_t>(r - 1)] == disk::Sector::missing
                                   ? Refusal::missing_sector
                                   : Refusal::unreadable,
                               "cannot read " + disk::where(dir_sector(r)) + " of the directory track");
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
    // Writes, in each FAT copy, only the codes of `freed` as free: a copy
    // keeps every other byte it holds. Then flushes.
    bool free_codes(const std::vector<std::uint8_t>& freed) {
        for (int k = 0; k < fat_copies; ++k) {
            auto& was = written_.fat[static_cast<std::size_t>(k)];
            Fat now = was;
            for (const std::uint8_t n : freed) now[n] = free_code;
            if (now == was) continue;
            if (!put(first_fat_sector + k, now)) return false;
            was = now;
        }
        return d_.flush();
    }
    // Writes the copies `rewrite` names from `fats`, then flushes.
    bool put_fats(const Fats& fats, const std::array<bool, fat_copies>& rewrite) {
        for (int k = 0; k < fat_copies; ++k) {
            if (!rewrite[static_cast<std::size_t>(k)]) continue;
            if (!put(first_fat_sector + k, fats[static_cast<std::size_t>(k)])) return false;
            written_.fat[static_cast<std::size_t>(k)] = fats[static_cast<std::size_t>(k)];
        }
        return d_.flush();
    }
    const DirTrack& as_read() const { return old_; }

    // A failed write of `what`, naming the sector that failed first.
    Change failed(const std::string& message) {
        Change c = refused(Refusal::write_failed, message);
        c.sector = failed_;
        return c;
    }

    // Gives back every table sector written so far; the data clusters written
    // were free and stay free.
    Change give_back(const std::string& what) {
        const std::optional<disk::Place> first = failed_;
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
        failed_ = first;
        return failed("cannot write " + what + " of the image");
    }

    std::span<std::uint8_t, dir_entry_size> entry(int i) { return dir_entry(std::span<std::uint8_t>(dir), i); }

private:
    bool put(int r, std::span<const std::uint8_t> bytes) {
        if (d_.write_sector(dir_sector(r), bytes) == disk::Sector::ok) return true;
        if (!failed_) failed_ = dir_sector(r);
        return false;
    }
    std::optional<disk::Place> failed_;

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

// The chains of new files, one after another in the lowest free clusters,
// written cluster by cluster and their codes set in the working FAT; each
// file's start cluster goes to `starts`. A reason when they cannot be.
std::optional<Change> write_chains(disk::Disk& d, Transaction& t, std::span<const NewFile> files,
                                   std::vector<std::uint8_t>& starts, std::span<std::uint8_t> given = {}) {
    std::uint64_t needed = 0;
    for (const NewFile& f : files) {
        if (f.size == 0) return refused(Refusal::no_space, "a file holds at least one byte");
        needed += static_cast<std::uint64_t>(clusters_for(f.size));
    }
    const std::vector<std::uint8_t> free = free_clusters(Dir(t.dir), t.fat);
    if (free.size() < needed)
        return refused(Refusal::no_space,
                       host::format("the files need %lu clusters and the disk has %d free",
                                    static_cast<unsigned long>(needed), static_cast<int>(free.size())));
    // A D88 must hold every sector the chains would write.
    std::size_t next = 0;
    for (const NewFile& f : files)
        for (int i = 0; i < clusters_for(f.size); ++i) {
            const int n = free[next++];
            const std::uint64_t at = static_cast<std::uint64_t>(i) * cluster_size;
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(cluster_size, f.size - at));
            if (d.can_write_cluster(n, part)) continue;
            for (int k = 0; k < sectors_per_cluster; ++k)
                if (!d.has_sector(disk::cluster_sector(n, k)))
                    return refused(Refusal::missing_sector,
                                   host::format("the D88 image lacks %s, which the file would take as cluster %02x; "
                                                "nothing was written",
                                                disk::where(disk::cluster_sector(n, k)).c_str(), n));
        }
    // The data first: until the FAT names them, its clusters are free space.
    std::array<std::uint8_t, cluster_size> own;
    const std::span<std::uint8_t> buffer = given.size() >= cluster_size ? given.first(cluster_size) : std::span(own);
    next = 0;
    for (const NewFile& f : files) {
        const int count = clusters_for(f.size);
        starts.push_back(free[next]);
        for (int i = 0; i < count; ++i, ++next) {
            const std::uint8_t n = free[next];
            const std::uint64_t at = static_cast<std::uint64_t>(i) * cluster_size;
            const auto part =
                buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(cluster_size, f.size - at)));
            f.bytes(at, part);
            // Only the part's bytes: the rest of a last cluster keeps its old bytes.
            if (!d.write_cluster(n, part).all_ok()) return refused(Refusal::write_failed, "cannot write the image");
            t.fat[n] = i + 1 < count
                           ? free[next + 1]
                           : last_cluster_code(static_cast<int>((part.size() + sector_size - 1) / sector_size));
        }
    }
    if (!d.flush()) return refused(Refusal::write_failed, "cannot write the image");
    return std::nullopt;
}

// What deleting `doomed` frees: each chain walked as the checker takes it,
// up to where it breaks, without the cluster whose code broke it (that code
// stays for the checker to judge), and without any cluster that the chain
// of a file that stays reaches.
std::vector<std::uint8_t> freed_clusters(Dir dir, const Fat& fat, std::span<const int> doomed,
                                         std::vector<Freed>* report) {
    const auto gone = [&](int i) { return std::find(doomed.begin(), doomed.end(), i) != doomed.end(); };
    std::array<int, cluster_count> kept_by;
    kept_by.fill(-1);
    for (const int i : files(dir)) {
        if (gone(i)) continue;
        // Through the directory track: whatever a staying file's chain can
        // reach stays, also behind a cluster 74 or 75 it runs into.
        for (const std::uint8_t n : walk(fat, entry(dir, i).start_cluster, as_read).clusters)
            if (kept_by[n] < 0) kept_by[n] = i;
    }
    std::array<bool, cluster_count> freed{};
    for (const int i : doomed) {
        Freed f;
        f.entry = i;
        f.chain = walk(fat, entry(dir, i).start_cluster, as_checked);
        for (std::size_t k = 0; k < f.chain.data_clusters(); ++k) {
            const std::uint8_t n = f.chain.clusters[k];
            if (kept_by[n] < 0) {
                freed[n] = true;
            } else if (f.shared++ == 0) {
                f.first_shared = n;
                f.kept_by = kept_by[n];
            }
        }
        if (report) report->push_back(f);
    }
    std::vector<std::uint8_t> list;
    for (int n = 0; n < cluster_count; ++n)
        if (freed[static_cast<std::size_t>(n)] && !on_dir_track(n)) list.push_back(static_cast<std::uint8_t>(n));
    return list;
}

bool is_file(Dir dir, int entry) {
    return entry >= 0 && entry < dir_entries && entry_state(dir, entry) == EntryState::file;
}

}  // namespace

Change store_files(disk::Disk& d, std::span<const NewFile> files, const StoreOptions& options) {
    if (files.empty()) return done(-1);
    Transaction t(d);
    if (auto why = t.read()) return *why;
    // Room first, then entries, then names, as the storer has always judged them.
    std::uint64_t needed = 0;
    for (const NewFile& f : files) needed += static_cast<std::uint64_t>(clusters_for(f.size));
    if (free_clusters(t.old_dir(), t.old_fat()).size() < needed)
        return refused(Refusal::no_space, "the disk has too few free clusters");
    std::vector<int> slots;
    for (int i = 0; i < dir_entries && slots.size() < files.size(); ++i)
        if (entry_state(t.old_dir(), i) == EntryState::free) slots.push_back(i);
    if (slots.size() < files.size()) return refused(Refusal::dir_full, "the directory is full");
    if (options.unique_names)
        for (std::size_t k = 0; k < files.size(); ++k) {
            if (const auto other = name_taken(t.old_dir(), files[k].name)) {
                Change c = refused(Refusal::name_taken, "a file of this name is on the disk already");
                c.entry = static_cast<int>(k);
                c.other = *other;
                return c;
            }
            for (std::size_t j = 0; j < k; ++j)
                if (files[j].name == files[k].name) {
                    Change c = refused(Refusal::name_taken, "two files of the call have this name");
                    c.entry = static_cast<int>(k);
                    c.other = static_cast<int>(j);
                    c.in_call = true;
                    return c;
                }
        }

    std::vector<std::uint8_t> starts;
    if (auto why = write_chains(d, t, files, starts, options.buffer)) return *why;
    if (!t.write_fat()) return t.give_back("the FAT");
    for (std::size_t k = 0; k < files.size(); ++k) {
        DirEnt e = DirEnt::decode(t.entry(slots[k]));
        e.name = files[k].name;
        e.attr = files[k].attr;
        e.start_cluster = starts[k];
        e.encode(t.entry(slots[k]));
    }
    if (!t.write_dir()) return t.give_back("the directory");
    return done(slots.front());
}

namespace {

NewFile in_memory(const NameField& name, std::uint8_t attr, std::span<const std::uint8_t> bytes) {
    NewFile f;
    f.name = name;
    f.attr = attr;
    f.size = bytes.size();
    f.bytes = [bytes](std::uint64_t at, std::span<std::uint8_t> into) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    };
    return f;
}

}  // namespace

Change store_file(disk::Disk& d, const NameField& name, std::uint8_t attr, std::span<const std::uint8_t> bytes) {
    const NewFile f = in_memory(name, attr, bytes);
    return store_files(d, std::span(&f, 1));
}

Change rewrite_file(disk::Disk& d, int entry, std::span<const std::uint8_t> bytes) {
    Transaction t(d);
    if (auto why = t.read()) return *why;
    if (!is_file(t.old_dir(), entry)) return refused(Refusal::no_file, "the entry is no file");
    const int doomed[] = {entry};
    const std::vector<std::uint8_t> old_chain = freed_clusters(t.old_dir(), t.old_fat(), doomed, nullptr);

    const NewFile f = in_memory({}, 0, bytes);
    std::vector<std::uint8_t> starts;
    if (auto why = write_chains(d, t, std::span(&f, 1), starts)) return *why;
    if (!t.write_fat()) return t.give_back("the FAT");
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.start_cluster = starts.front();
    e.encode(t.entry(entry));
    if (!t.write_dir()) return t.give_back("the directory");
    // The old chain last: a crash before this leaves it lost, not in use twice.
    for (const std::uint8_t n : old_chain) t.fat[n] = free_code;
    if (!t.write_fat())
        return refused(Refusal::write_failed, "cannot write the FAT of the image; the file is rewritten, its old "
                                              "clusters not yet freed");
    return done(entry);
}

namespace {

// Marks the entries deleted (or frees them) and frees their chains; the
// entries are written before the FAT.
Change delete_in(Transaction& t, std::span<const int> doomed, const DeleteOptions& options,
                 std::vector<Freed>* report) {
    const std::vector<std::uint8_t> freed = freed_clusters(t.old_dir(), t.old_fat(), doomed, report);
    for (const int i : doomed) {
        const auto raw = t.entry(i);
        if (options.free_entry)
            std::fill(raw.begin(), raw.end(), entry_free);
        else
            raw[0] = entry_deleted;
    }
    if (!t.write_dir()) return t.give_back("the directory");
    if (!t.free_codes(freed)) {
        Change c = t.failed("cannot write the FAT of the image; the file is deleted, its clusters not yet freed");
        c.entries_written = true;
        return c;
    }
    return done(doomed.empty() ? -1 : doomed.front());
}

}  // namespace

Change remove_files(disk::Disk& d, std::span<const int> entries, const DeleteOptions& options,
                    std::vector<Freed>* report) {
    Transaction t(d);
    if (auto why = t.read()) return *why;
    for (const int i : entries)
        if (!is_file(t.old_dir(), i)) return refused(Refusal::no_file, "the entry is no file");
    return delete_in(t, entries, options, report);
}

Change remove_file(disk::Disk& d, int entry, const DeleteOptions& options) {
    const int doomed[] = {entry};
    return remove_files(d, doomed, options);
}

Change rename_file(disk::Disk& d, int entry, const NameField& name, std::optional<int> replaced,
                   const DeleteOptions& options) {
    Transaction t(d);
    if (auto why = t.read(replaced ? Relies::tables : Relies::entries)) return *why;
    const Dir dir = t.old_dir();
    if (!is_file(dir, entry)) return refused(Refusal::no_file, "the entry is no file");
    if (replaced && (*replaced == entry || !is_file(dir, *replaced)))
        return refused(Refusal::no_file, "the file to be replaced is no other file");
    std::vector<int> except{entry};
    if (replaced) except.push_back(*replaced);
    if (const auto other = name_taken(dir, name, {}, except)) {
        Change c = refused(Refusal::name_taken, "another file has that name");
        c.other = *other;
        return c;
    }
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.name = name;
    e.encode(t.entry(entry));
    // The new name first: a crash after it leaves both files, the renamed one
    // found first when it comes first in the directory, never neither.
    if (!t.write_dir()) return t.give_back("the directory");
    if (!replaced) return done(entry);
    const int doomed[] = {*replaced};
    Change removed = delete_in(t, doomed, options, nullptr);
    removed.entry = entry;
    return removed;
}

Change set_attribute(disk::Disk& d, int entry, std::uint8_t attr) {
    Transaction t(d);
    if (auto why =
            t.read(attr == static_cast<std::uint8_t>(filekind::FileKind::machine) ? Relies::tables : Relies::entries))
        return *why;
    if (!is_file(t.old_dir(), entry)) return refused(Refusal::no_file, "the entry is no file");
    DirEnt e = DirEnt::decode(t.entry(entry));
    e.attr = attr;
    e.encode(t.entry(entry));
    if (!t.write_dir()) return t.give_back("the directory");
    return done(entry);
}

namespace {

// A D88 must hold every sector the fill would write: known before the
// cleaner's first write.
std::optional<Change> unfillable(disk::Disk& d, const UnusedScan& scan) {
    for (const Unused& u : scan.runs)
        for (int k = u.from; k < sectors_per_cluster; ++k)
            if (!d.has_sector(disk::cluster_sector(u.cluster, k)))
                return refused(Refusal::missing_sector, "the D88 image lacks " +
                                                            disk::where(disk::cluster_sector(u.cluster, k)) +
                                                            " of cluster " + cluster_hex(u.cluster) +
                                                            ", which the cleaning would write; nothing was written");
    return std::nullopt;
}

}  // namespace

Change free_deleted_entries(disk::Disk& d) {
    Transaction t(d);
    if (auto why = t.read()) return *why;
    if (auto why = unfillable(d, unused_sectors(t.old_dir(), t.old_fat()))) return *why;
    for (int i = 0; i < dir_entries; ++i) {
        // Byte 0 alone decides: a deleted entry is freed whatever its other bytes say.
        const auto raw = t.entry(i);
        if (raw[0] == entry_deleted) std::fill(raw.begin(), raw.end(), entry_free);
    }
    if (!t.write_dir()) return t.failed("cannot write the directory");
    return {};
}

Change fill_unused(disk::Disk& d, std::uint8_t fill, UnusedScan& scan) {
    Transaction t(d);
    if (auto why = t.read()) return *why;
    scan = unused_sectors(t.old_dir(), t.old_fat());
    if (auto why = unfillable(d, scan)) return *why;
    std::array<std::uint8_t, sector_size> bytes;
    bytes.fill(fill);
    for (const Unused& u : scan.runs) {
        bool ok = true;
        for (int k = u.from; k < sectors_per_cluster; ++k)
            ok &= d.write_sector(disk::cluster_sector(u.cluster, k), bytes) == disk::Sector::ok;
        // Each cluster is handed to the host at once, so a failure names it.
        if (!ok || !d.flush())
            return refused(Refusal::write_failed, "cannot write cluster " + cluster_hex(u.cluster) + " of the image");
    }
    return {};
}

Change repair_tables(disk::Disk& d, const Fats& fats, const std::array<bool, fat_copies>& rewrite, bool accept_marks) {
    Transaction t(d);
    if (!accept_marks) {
        if (auto why = t.read(Relies::tables, false)) return *why;
    } else {
        // A missing sector is refused all the same: it has no bytes to take.
        if (const auto why = doubt(d, Relies::tables, true, false)) return refused(Refusal::untrusted, why->text);
        for (int r = 1; r <= sectors_per_track; ++r) {
            if (r == unused_dir_sector) continue;
            const disk::Place p = dir_sector(r);
            if (!d.record_mark(p)) continue;
            std::array<std::uint8_t, sector_size> bytes{};
            const disk::Sector s = d.read_sector(p, bytes);
            if ((s != disk::Sector::ok && s != disk::Sector::crc_error) ||
                d.write_sector(p, bytes) != disk::Sector::ok || !d.clear_marks(p))
                return refused(Refusal::write_failed, "cannot write " + disk::where(p) + " of the image");
        }
        if (!d.flush()) return refused(Refusal::write_failed, "cannot write the directory track of the image");
        if (auto why = t.read(Relies::tables, false)) return *why;
    }
    // The three copies go out together, the kept ones with their own bytes:
    // they are one run of bytes on a 2D image, and the disk layer holds a
    // D88's writes until they leave as one, so a crash leaves them all old or
    // all new.
    std::array<bool, fat_copies> all = rewrite;
    if (std::any_of(rewrite.begin(), rewrite.end(), [](bool b) { return b; })) all.fill(true);
    if (!t.put_fats(fats, all)) return t.give_back("the FAT");
    return {};
}

}  // namespace fs
