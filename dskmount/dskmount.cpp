/*
 * Mounts a disk image as a folder through FUSE: run reads the command line, opens the image,
 * builds a Volume and hands it to libfuse, whose callbacks turn paths and handles into Volume
 * calls. The Volume lists the disk's files in shown_ and keeps the bytes of opened files in shared
 * Open records. A write changes only those bytes; commit stores the file as a whole on flush,
 * fsync or release, and apply then reads the tables again. handles_, by_entry_ and creating_ point
 * to the same Open records, so they must change together. fuse_loop runs one callback at a time,
 * so nothing here takes a lock.
 */
#include "dskmount/dskmount.hpp"

// This selects the libfuse interface that fuse.h declares, so it has to stand before the include.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <spawn.h>

#include "common/cli.hpp"
#include "common/filekind.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

// POSIX leaves this declaration to the program; unmount passes the environment on to fusermount3
// with it.
extern char** environ;

namespace dskmount {

using namespace layout2d;

namespace {

constexpr auto machine_attr = static_cast<std::uint8_t>(filekind::FileKind::machine);
// The most data bytes a load header can describe.
constexpr std::uint64_t max_machine_data = 0xFFFF;

// Gives -1 for a character that is no hexadecimal digit, which parse_kind takes as a bad address.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The match is exact, case included, so a caller must strip line ends first, as op_setxattr does.
std::optional<std::uint8_t> kind_attr(std::string_view word) {
    if (word == "ascii") return static_cast<std::uint8_t>(filekind::FileKind::ascii);
    if (word == "basic") return static_cast<std::uint8_t>(filekind::FileKind::basic);
    if (word == "machine") return machine_attr;
    return std::nullopt;
}

// bytes must hold at least as many characters as the field has, because copy_n reads that many
// without looking at the string's length.
fs::NameField to_field(const std::string& bytes) {
    fs::NameField f{};
    std::copy_n(bytes.begin(), f.size(), f.begin());
    return f;
}

// made_host_name takes a raw directory entry, so the field is laid at the front of a zeroed one.
// That is the place where find compares a stored name as well.
std::string made_name(const fs::NameField& field) {
    std::array<std::uint8_t, dir_entry_size> raw{};
    std::copy(field.begin(), field.end(), raw.begin());
    return names::made_host_name(raw);
}

// The bytes of a file as the extractor writes them, up to where they stop
// reading as the chain says.
class Collect final : public fs::ReadEvents {
public:
    explicit Collect(std::vector<std::uint8_t>& out) : out_(out) {}
    void cluster(int) override { ++clusters_; }
    // Counts on cluster() having run for the cluster the error lies in, hence clusters_ - 1. An
    // error in sector 3 of the second cluster gives cluster_size + 3 * sector_size. The lowest
    // offset is kept, so the order in which errors come does not matter.
    void crc_error(int, int k) override {
        const std::uint64_t at = static_cast<std::uint64_t>(clusters_ - 1) * cluster_size +
                                 static_cast<std::uint64_t>(k) * sector_size;
        if (!crc_at_ || at < *crc_at_) crc_at_ = at;
    }
    // Returning true lets the reading go on, so bytes past a bad sector are collected too;
    // read_content marks with good how far they count.
    bool bytes(std::span<const std::uint8_t> b) override {
        out_.insert(out_.end(), b.begin(), b.end());
        return true;
    }
    std::optional<std::uint64_t> crc_at() const { return crc_at_; }

private:
    std::vector<std::uint8_t>& out_;
    int clusters_ = 0;
    std::optional<std::uint64_t> crc_at_;
};

struct Content {
    std::vector<std::uint8_t> bytes;
    std::uint64_t good = 0;  // bytes before the first that cannot be read as the chain says
    bool whole = true;
};

// good starts as the lower of the bytes collected and the first CRC error. When the chain itself
// ends badly, the count that read_file reports can lower it further. With no trouble at all it
// equals bytes.size().
Content read_content(disk::Disk& d, const fs::Fat& fat, int start) {
    Content c;
    Collect events(c.bytes);
    const fs::FileRead r = fs::read_file(d, fat, start, events, fs::as_copied);
    c.whole = r.whole();
    c.good = std::min<std::uint64_t>(c.bytes.size(), events.crc_at().value_or(c.bytes.size()));
    if (!c.whole && r.end != fs::ReadEnd::whole) c.good = std::min<std::uint64_t>(c.good, r.bytes);
    return c;
}

}  // namespace

// A bare "machine" gives the attribute without an address, so the bytes written must bring their
// own load header; "machine:ADDR" gives both. For "machine:1f" addr goes 0, 1, then 1 * 16 + 15 =
// 31. At most four digits are taken, so the value cannot pass 0xFFFF and the cast loses nothing.
std::optional<NewKind> parse_kind(std::string_view text) {
    if (const auto attr = kind_attr(text)) return NewKind{*attr, std::nullopt};
    constexpr std::string_view machine = "machine:";
    if (text.substr(0, machine.size()) != machine) return std::nullopt;
    const std::string_view digits = text.substr(machine.size());
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    std::uint16_t addr = 0;
    for (const char c : digits) {
        const int v = hex_digit(c);
        if (v < 0) return std::nullopt;
        addr = static_cast<std::uint16_t>(addr * 16 + v);
    }
    return NewKind{machine_attr, addr};
}

// ---- The folder ------------------------------------------------------------------------

Volume::Volume(disk::Disk& d, bool writable, NewKind kind) : d_(d), writable_(writable), kind_(kind) {
    // Must be set before refresh(), which lists no files for a foreign disk. Such a disk is
    // read-only whatever the caller asked for, so callers ask writable() instead of trusting their
    // own flag.
    foreign_ = fs::foreign(d_).has_value();
    if (foreign_) writable_ = false;
    refresh();
}

// Builds tables_ and shown_ anew from the disk. Pointers that shown() gave earlier are dead
// afterwards, so callers carry entry numbers across a change, not Shown pointers.
void Volume::refresh() {
    tables_ = fs::read_dir_track(d_);
    shown_.clear();
    if (foreign_) return;
    const fs::Dir dir(tables_.dir);
    const fs::Fat& fat = tables_.fat[0];
    for (const int i : fs::files(dir)) {
        const auto raw = dir_entry(std::span<const std::uint8_t>(tables_.dir), i);
        Shown s;
        s.entry = i;
        s.name = names::made_host_name(raw);
        const int start = fs::entry(dir, i).start_cluster;
        const fs::Chain chain = fs::walk(fat, start, fs::as_copied);
        // For a sound file the size comes from walking the chain; its bytes are collected only in
        // the other branch. This runs for the whole directory after each change of the disk, so
        // work added here is paid for on every store.
        if (chain.whole() && fs::sector_troubles(d_, fat, chain).empty()) {
            s.size = s.good = chain.bytes;
        } else {
            // A damaged file counts up to and including its first sector that
            // cannot be read as its chain says.
            const Content c = read_content(d_, fat, start);
            s.good = c.good;
            // For a broken chain with three readable sectors, good is 3 * sector_size and size is
            // 4 * sector_size. size has to come out above good, since good < size is how damaged,
            // open and truncate recognise such a file.
            s.size = c.whole ? c.bytes.size() : c.good + sector_size;
        }
        shown_.push_back(std::move(s));
    }
    // The first entry of a name keeps it; later ones, and names no folder can
    // hold, get ~2, ~3, ... after it.
    std::set<std::string> used;
    std::vector<bool> plain(shown_.size());
    // Two passes, so that a suffix made up here cannot take a name another entry really has. With
    // X, X and X~2 the first pass keeps the first X and X~2; the second pass finds X~2 used and
    // names the middle one X~3.
    for (std::size_t k = 0; k < shown_.size(); ++k) {
        const std::string& n = shown_[k].name;
        plain[k] = !n.empty() && n != "." && n != ".." && used.insert(n).second;
    }
    for (std::size_t k = 0; k < shown_.size(); ++k) {
        if (plain[k]) continue;
        for (int suffix = 2;; ++suffix) {
            std::string n = shown_[k].name + "~" + std::to_string(suffix);
            if (used.insert(n).second) {
                shown_[k].name = std::move(n);
                break;
            }
        }
    }
}

// Files still being created have no directory entry, so they are added after the stored ones under
// the name their field will give. A name already in the list gets ~2, ~3 and so on, which keeps
// the listing free of duplicates.
std::vector<std::string> Volume::names() const {
    std::vector<std::string> list;
    std::set<std::string> used;
    for (const Shown& s : shown_) {
        list.push_back(s.name);
        used.insert(s.name);
    }
    for (const auto& f : creating_) {
        std::string n = made_name(f->field);
        for (int suffix = 2; used.count(n); ++suffix) n = made_name(f->field) + "~" + std::to_string(suffix);
        used.insert(n);
        list.push_back(n);
    }
    return list;
}

// The pointer leads into shown_ and holds until the next refresh(). It is null when the entry is
// not listed.
const Volume::Shown* Volume::shown(int entry) const {
    for (const Shown& s : shown_)
        if (s.entry == entry) return &s;
    return nullptr;
}

// Looks first for a name exactly as shown, then among files being created, then for a stored field
// equal to the one this host name turns into. The exact match goes first because a suffixed name
// such as X~2 belongs to one certain entry, while a field may fit several. The result has entry -1
// for a file not stored yet, and an empty open when no record is held for the entry.
Volume::Found Volume::find(const std::string& name) const {
    const auto with_entry = [&](int entry) {
        Found f;
        f.entry = entry;
        if (const auto it = by_entry_.find(entry); it != by_entry_.end()) f.open = it->second;
        return f;
    };
    for (const Shown& s : shown_)
        if (s.name == name) return with_entry(s.entry);
    const names::HostField field = names::field_of_host_name(name);
    for (const auto& f : creating_)
        if (made_name(f->field) == name || (field && to_field(field.field) == f->field)) return {f, -1};
    if (!field) return {};
    for (const Shown& s : shown_) {
        const auto raw = dir_entry(std::span<const std::uint8_t>(tables_.dir), s.entry);
        if (std::equal(field.field.begin(), field.field.end(), raw.begin())) return with_entry(s.entry);
    }
    return {};
}

int Volume::stat_handle(std::uint64_t handle, Stat& st) const {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    const Open& f = *it->second;
    st.writable = writable_;
    // A clean stored file has the size the disk gives it, which ends at a whole sector; changed or
    // unstored bytes have the length they have in memory. A file deleted while open has entry -1
    // and is answered from memory too.
    const Shown* s = f.entry >= 0 && !f.dirty ? shown(f.entry) : nullptr;
    st.size = s ? s->size : f.bytes.size();
    return 0;
}

int Volume::stat(const std::string& name, Stat& st) const {
    const Found f = find(name);
    if (!f) return -ENOENT;
    st.writable = writable_;
    if (f.open && (f.open->dirty || f.open->entry < 0)) {
        st.size = f.open->bytes.size();
    } else {
        // shown() cannot be null here: without an unstored record, find took the entry from shown_
        // itself, and nothing has refreshed it since.
        st.size = shown(f.entry)->size;
    }
    return 0;
}

// Free clusters and entries are counted from the tables as last read, so bytes waiting in open
// files are not taken off yet. A foreign disk reports its cluster count and leaves the other
// numbers as Space starts them.
Space Volume::space() const {
    Space s;
    s.clusters = cluster_count - 2;
    if (foreign_) return s;
    s.free = fs::free_clusters(fs::Dir(tables_.dir), tables_.fat[0]).size();
    s.entries = dir_entries;
    for (int i = 0; i < dir_entries; ++i)
        if (fs::entry_state(fs::Dir(tables_.dir), i) == fs::EntryState::free) ++s.free_entries;
    return s;
}

// Gives the one Open record of an entry, made on first need, so that programs opening the same
// file share its bytes. It does not raise opens: the caller must either count a handle on it or
// take it out of by_entry_ again. A live record sits in by_entry_ while it has an entry and in
// creating_ while entry is -1.
std::shared_ptr<Volume::Open> Volume::hold(int entry) {
    if (const auto it = by_entry_.find(entry); it != by_entry_.end()) return it->second;
    auto f = std::make_shared<Open>();
    f->entry = entry;
    const DirEnt e = fs::entry(fs::Dir(tables_.dir), entry);
    f->field = e.name;
    f->attr = e.attr;
    by_entry_[entry] = f;
    return f;
}

// Reads the file once, on first use. A record without an entry has its bytes in memory already.
// Whatever changes part of a file calls this first, because commit stores f.bytes as the whole
// file.
int Volume::load(Open& f) {
    if (f.loaded || f.entry < 0) return 0;
    Content c = read_content(d_, tables_.fat[0], fs::entry(fs::Dir(tables_.dir), f.entry).start_cluster);
    f.bytes = std::move(c.bytes);
    f.loaded = true;
    return 0;
}

// Says whether f at the new size, together with the other unstored files, still finds room. If f
// needs 3 clusters and another changed file 2, then 4 free clusters give -ENOSPC although f alone
// would fit, and 5 are enough. Clusters of f's old chain are not counted as free. A file with a
// load address is also held to the 0xFFFF bytes its header can describe.
int Volume::fits(const Open& f, std::uint64_t size) const {
    const auto stored = [](const Open& o, std::uint64_t n) { return n + (o.load ? filekind::load_header_size : 0); };
    if (f.load && size > max_machine_data) return -EFBIG;
    // Every open file with bytes not yet stored takes a new chain.
    std::set<const Open*> counted{&f};
    std::uint64_t needed = fs::clusters_for(stored(f, size));
    for (const auto& [h, o] : handles_) {
        // Several handles may share one record, and f is often among them. The set counts a record
        // once, and f with the size asked for instead of its present one.
        if (!o->dirty || o->gone || !counted.insert(o.get()).second) continue;
        needed += fs::clusters_for(stored(*o, o->bytes.size()));
    }
    return needed <= fs::free_clusters(fs::Dir(tables_.dir), tables_.fat[0]).size() ? 0 : -ENOSPC;
}

// Refreshes before looking at the refusal, so tables_ and shown_ follow the disk after a failed
// change as well. changes_ goes up in both cases, which makes changing() drop the kernel's cached
// names and sizes.
int Volume::apply(const fs::Change& c) {
    refresh();
    ++changes_;
    switch (c.refusal) {
        case fs::Refusal::none: return 0;
        case fs::Refusal::no_space:
        case fs::Refusal::dir_full: return -ENOSPC;
        case fs::Refusal::no_file: return -ENOENT;
        case fs::Refusal::name_taken: return -EEXIST;
        case fs::Refusal::untrusted: return -EROFS;
        case fs::Refusal::unreadable:
        case fs::Refusal::missing_sector:
        case fs::Refusal::write_failed: break;
    }
    return -EIO;
}

// Stores f as one whole file and moves its record between creating_ and by_entry_ to match. Does
// nothing for a clean record, so flush followed by release stores once. When the checks or the
// store fail, dirty stays set and the next flush or release tries again.
int Volume::commit(Open& f) {
    if (!f.dirty) return 0;
    if (f.gone) {
        f.dirty = false;
        return 0;
    }
    // A file the disk had no room for is not stored cut: the disk stays as it
    // was before it, and the close says why.
    if (f.refused != 0) {
        // Clearing dirty makes the error come out once, at the first flush after the refused
        // write. refused itself stays set, so later writes to this record are not stored either
        // until a truncation to 0 clears it.
        f.dirty = false;
        return f.refused;
    }
    std::vector<std::uint8_t> stored;
    if (f.load) {
        // The header takes its length from the bytes at hand, so it is built at store time and not
        // at creation. The cast cannot cut the length, as fits() lets a file with a load address
        // grow to 0xFFFF at most.
        const auto header = filekind::LoadHeader::make(*f.load, static_cast<std::uint32_t>(f.bytes.size())).encode();
        stored.assign(header.begin(), header.end());
    }
    stored.insert(stored.end(), f.bytes.begin(), f.bytes.end());
    // A machine-language file's bytes open with its load header, as the
    // extractor writes them: they must hold the data it describes.
    if (f.attr == machine_attr && !f.load && !f.bytes.empty()) {
        if (f.bytes.size() < filekind::load_header_size) return -EINVAL;
        const auto h = filekind::LoadHeader::decode(f.bytes);
        if (h.data_length() > f.bytes.size() - filekind::load_header_size) return -EINVAL;
    }
    // Tests f.bytes and not stored, which for a file with a load address already holds the header
    // and would not be empty.
    if (f.bytes.empty()) {
        // This file system holds no empty file: an emptied one is deleted.
        f.dirty = false;
        // A new file that is still empty keeps its place in creating_; release drops it if nothing
        // is written by the last close.
        if (f.entry < 0) return 0;
        const int entry = f.entry;
        const int r = apply(fs::remove_file(d_, entry));
        if (r != 0) return r;
        // Still open, it is a file being created again.
        if (const auto it = by_entry_.find(entry); it != by_entry_.end()) {
            // The record is copied into creating_ before by_entry_ lets go of it, so f stays
            // alive. From here a later write stores it as a new file under the same field.
            creating_.push_back(it->second);
            by_entry_.erase(it);
        }
        f.entry = -1;
        return 0;
    }
    if (f.entry < 0) {
        const fs::Change c = fs::store_file(d_, f.field, f.attr, stored);
        if (const int r = apply(c); r != 0) return r;
        // apply has already refreshed shown_, so the new entry number can be found there. The
        // record now changes from creating_ to by_entry_, which lets a second open of the name
        // share it.
        f.entry = c.entry;
        const auto it = std::find_if(creating_.begin(), creating_.end(), [&](const auto& p) { return p.get() == &f; });
        if (it != creating_.end()) {
            by_entry_[f.entry] = *it;
            creating_.erase(it);
        }
    } else {
        if (const int r = apply(fs::rewrite_file(d_, f.entry, stored)); r != 0) return r;
    }
    f.dirty = false;
    return 0;
}

// Holds for a clean stored file alone; changed bytes are served from memory and have no unreadable
// part. op_open asks this to choose direct I/O.
bool Volume::damaged(std::uint64_t handle) const {
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second->dirty || it->second->entry < 0) return false;
    const Shown* s = shown(it->second->entry);
    return s && s->good < s->size;
}

int Volume::open(const std::string& name, bool write, bool truncate, std::uint64_t& handle) {
    const Found found = find(name);
    if (!found) return -ENOENT;
    if ((write || truncate) && !writable_) return -EROFS;
    std::shared_ptr<Open> f = found.open ? found.open : hold(found.entry);
    if (write && f->entry >= 0 && !f->dirty) {
        const Shown* s = shown(f->entry);
        // Bytes that cannot be read cannot be kept by a rewrite.
        if (s && s->good < s->size) {
            // opens is 0 when hold made the record just above. No handle will ever release it, so
            // it has to leave the map here.
            if (f->opens == 0) by_entry_.erase(f->entry);
            return -EIO;
        }
    }
    if (truncate) {
        f->refused = 0;
        f->bytes.clear();
        // Marked as loaded so that load() does not bring the old bytes back. Closed without a
        // write, the file is empty and commit deletes its entry.
        f->loaded = true;
        f->dirty = true;
    }
    // opens counts the handles on the record; release takes one off and drops the record at 0. A
    // handle number is used once, and truncate takes 0 to mean that there is none.
    ++f->opens;
    handle = next_handle_++;
    handles_[handle] = f;
    return 0;
}

int Volume::create(const std::string& name, std::uint64_t& handle) {
    if (!writable_) return -EROFS;
    // find also compares stored fields, so a new name that would be stored the same as an existing
    // file's is refused here, even when the two host names differ.
    if (find(name)) return -EEXIST;
    const names::HostField field = names::field_of_host_name(name);
    if (!field) return field.too_long ? -ENAMETOOLONG : -EINVAL;
    auto f = std::make_shared<Open>();
    f->field = to_field(field.field);
    f->attr = kind_.attr;
    f->load = kind_.load;
    f->loaded = true;
    // Dirty from the start, though it has no bytes: sizes then come from memory, and the first
    // flush with content stores it. The disk is not touched before that.
    f->dirty = true;
    f->opens = 1;
    creating_.push_back(f);
    handle = next_handle_++;
    handles_[handle] = f;
    return 0;
}

// Gives the count of bytes read, 0 at or past the end, or a negative errno.
long Volume::read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    Open& f = *it->second;
    load(f);
    std::uint64_t size = f.bytes.size();
    std::uint64_t good = size;
    if (!f.dirty && f.entry >= 0) {
        if (const Shown* s = shown(f.entry)) {
            size = s->size;
            good = std::min<std::uint64_t>(s->good, f.bytes.size());
        }
    }
    if (offset >= size) return 0;
    // A read gives the bytes before the first sector that cannot be read,
    // and a read from there fails, so a copy fails instead of ending short.
    // (The folder hands a damaged file's reads on as they come, never through
    // the host's cache, which would take a short read for the file's end.)
    if (offset >= good) return -EIO;
    // With good at four sectors and size at five, a two-sector read from the start of the fourth
    // gives one sector, and the next read, which starts at good, fails with -EIO.
    const std::uint64_t end = std::min<std::uint64_t>({size, good, offset + into.size()});
    std::copy(f.bytes.begin() + static_cast<std::ptrdiff_t>(offset), f.bytes.begin() + static_cast<std::ptrdiff_t>(end),
              into.begin());
    return static_cast<long>(end - offset);
}

// Changes memory alone; room is checked now so that the program hears of a full disk at the write,
// while the storing waits for commit.
long Volume::write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from) {
    if (!writable_) return -EROFS;
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    Open& f = *it->second;
    load(f);
    const std::uint64_t end = offset + from.size();
    // Keeps the error in the record as well as returning it. A program that ignores the failed
    // write gets it again at close, because dirty makes commit look at refused.
    const auto refuse = [&](int r) {
        f.refused = r;
        f.dirty = true;
        return r;
    };
    // A bound on the whole disk comes before the buffer grows, so a far offset cannot ask for a
    // huge amount of memory.
    if (end > std::uint64_t{cluster_count} * cluster_size) return refuse(-ENOSPC);
    if (end > f.bytes.size()) {
        if (const int r = fits(f, end); r != 0) return refuse(r);
        // A gap between the old end and the offset is filled with zeros: 10 bytes written at 300
        // into a file of 100 make it 310 long, with zeros from 100 to 299.
        f.bytes.resize(static_cast<std::size_t>(end), 0);
    }
    std::copy(from.begin(), from.end(), f.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    f.dirty = true;
    return static_cast<long>(from.size());
}

int Volume::truncate(const std::string& name, std::uint64_t handle, std::uint64_t size) {
    if (!writable_) return -EROFS;
    std::shared_ptr<Open> f;
    bool held_here = false;
    // The handle goes first, since a file deleted while open has no name to look up. Handle 0, or
    // one not known, falls back to the name.
    if (const auto it = handles_.find(handle); handle != 0 && it != handles_.end()) {
        f = it->second;
    } else {
        const Found found = find(name);
        if (!found) return -ENOENT;
        held_here = !found.open;
        f = found.open ? found.open : hold(found.entry);
    }
    // A size of 0 is let through for a damaged file, because none of its old bytes have to be
    // kept.
    if (size > 0 && f->entry >= 0 && !f->dirty) {
        const Shown* s = shown(f->entry);
        // Bytes that cannot be read cannot be kept by a rewrite.
        if (s && s->good < s->size) {
            if (held_here) by_entry_.erase(f->entry);
            return -EIO;
        }
    }
    // The old bytes must be in memory before the resize; otherwise the kept part would be stored
    // as zeros.
    load(*f);
    // Unlike a refused write, a size refused here leaves bytes, dirty and refused as they were, so
    // what was written before can still be stored.
    if (size > std::uint64_t{cluster_count} * cluster_size) return -EFBIG;
    if (size > f->bytes.size())
        if (const int r = fits(*f, size); r != 0) return r;
    f->bytes.resize(static_cast<std::size_t>(size), 0);
    f->dirty = true;
    if (size == 0) f->refused = 0;  // written anew from the start
    if (!held_here) return 0;
    // truncate(2) of a file no one holds open: stored at once.
    const int r = commit(*f);
    // After a cut to 0, commit has deleted the entry, set entry to -1 and taken the record out of
    // by_entry_ itself. Otherwise no handle will release the record, so it goes now.
    if (f->entry >= 0) by_entry_.erase(f->entry);
    return r;
}

// FUSE calls this for each close of a descriptor and hands the result to close(2), so a failed
// store must be reported from here. A read-only volume has nothing to store.
int Volume::flush(std::uint64_t handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    if (!writable_) return 0;
    return commit(*it->second);
}

int Volume::release(std::uint64_t handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    // A copy of the shared pointer, as erasing the handle may drop the last other reference while
    // commit still needs the record.
    const std::shared_ptr<Open> f = it->second;
    handles_.erase(it);
    const int r = writable_ ? commit(*f) : 0;
    // The bytes are stored at each release, but the record stays in its map while other handles
    // use it. Leaving it there after the last one would let a later open find stale bytes.
    if (--f->opens > 0) return r;
    if (f->entry >= 0) {
        by_entry_.erase(f->entry);
    } else {
        // A file created and closed empty is not stored, and goes.
        creating_.erase(std::remove(creating_.begin(), creating_.end(), f), creating_.end());
    }
    return r;
}

int Volume::unlink(const std::string& name) {
    if (!writable_) return -EROFS;
    const Found found = find(name);
    if (!found) return -ENOENT;
    // With no entry on the disk, forgetting the record is enough. gone tells commit to store
    // nothing for handles that stay open.
    if (found.entry < 0) {
        found.open->gone = true;
        creating_.erase(std::remove(creating_.begin(), creating_.end(), found.open), creating_.end());
        return 0;
    }
    // The record is touched after the disk has agreed, so a refused deletion leaves an open file
    // as it was. Then entry becomes -1, because a later file may take the same directory entry and
    // the old handle must not reach it.
    if (const int r = apply(fs::remove_file(d_, found.entry, fs::as_folder)); r != 0) return r;
    if (found.open) {
        found.open->gone = true;
        found.open->entry = -1;
        by_entry_.erase(found.entry);
    }
    return 0;
}

// Works by entry numbers and shared records, which stay good across the refresh in apply. A stored
// source is renamed on the disk; an unstored one just gets a new field and is stored under it
// later.
int Volume::rename(const std::string& from, const std::string& to, bool no_replace) {
    if (!writable_) return -EROFS;
    const Found src = find(from);
    if (!src) return -ENOENT;
    const Found dst = find(to);
    // Both names lead to one file, for instance two host names that turn into the same stored
    // field. Going on would have the file replace itself.
    if (dst && ((src.entry >= 0 && dst.entry == src.entry) || (src.entry < 0 && dst.open == src.open))) return 0;
    if (dst && no_replace) return -EEXIST;
    fs::NameField field{};
    if (dst) {
        // An existing target keeps its own stored field, because its shown name may carry a suffix
        // such as ~2 that is not part of what is stored.
        field = dst.entry >= 0 ? fs::entry(fs::Dir(tables_.dir), dst.entry).name : dst.open->field;
    } else {
        const names::HostField f = names::field_of_host_name(to);
        if (!f) return f.too_long ? -ENAMETOOLONG : -EINVAL;
        field = to_field(f.field);
    }
    // A file being created and not stored yet is only forgotten when replaced.
    if (dst && dst.entry < 0) {
        dst.open->gone = true;
        creating_.erase(std::remove(creating_.begin(), creating_.end(), dst.open), creating_.end());
    }
    // For a stored source the target goes to rename_file as part of the same change. An unstored
    // source has no entry to rename, so the target alone is removed.
    const std::optional<int> replaced = dst && dst.entry >= 0 ? std::optional<int>(dst.entry) : std::nullopt;
    if (src.entry >= 0) {
        if (const int r = apply(fs::rename_file(d_, src.entry, field, replaced, fs::as_folder)); r != 0) return r;
    } else if (replaced) {
        if (const int r = apply(fs::remove_file(d_, *replaced, fs::as_folder)); r != 0) return r;
    }
    if (replaced && dst.open) {
        // Handles still open on the replaced file must store nothing at their close, or it would
        // come back beside the one that took its name.
        dst.open->gone = true;
        dst.open->entry = -1;
        by_entry_.erase(*replaced);
    }
    // commit stores an unstored file under this field, and close_all builds its message from it.
    if (src.open) src.open->field = field;
    return 0;
}

// The kind comes from the open record when there is one, since an unstored file has no entry to
// ask. user.load exists for machine-language files alone: it is worked out from the given address
// and present length, or read from the header that opens the bytes.
int Volume::get_attribute(const std::string& name, const std::string& attribute, std::string& value) {
    const Found found = find(name);
    if (!found) return -ENOENT;
    const std::uint8_t attr = found.open ? found.open->attr : fs::entry(fs::Dir(tables_.dir), found.entry).attr;
    if (attribute == "user.kind") {
        value = filekind::kind_word(attr);
        return 0;
    }
    if (attribute != "user.load" || attr != machine_attr) return -ENODATA;
    std::optional<filekind::LoadHeader> header;
    if (found.open && found.open->load) {
        header = filekind::LoadHeader::make(*found.open->load, static_cast<std::uint32_t>(found.open->bytes.size()));
    } else {
        // Reading the header loads the file, which needs a record. One made just for this is taken
        // out again below, as no handle will release it.
        std::shared_ptr<Open> f = found.open ? found.open : hold(found.entry);
        load(*f);
        if (f->bytes.size() >= filekind::load_header_size) header = filekind::LoadHeader::decode(f->bytes);
        if (!found.open && f->opens == 0) by_entry_.erase(found.entry);
    }
    if (!header) return -ENODATA;
    value = host::format("%04x - %04x", header->start_addr, header->last_addr());
    return 0;
}

int Volume::set_attribute(const std::string& name, const std::string& attribute, const std::string& value) {
    const Found found = find(name);
    if (!found) return -ENOENT;
    if (!writable_) return -EROFS;
    if (attribute != "user.kind") return -ENOTSUP;
    const auto attr = kind_attr(value);
    if (!attr) return -EINVAL;
    if (found.open) {
        found.open->attr = *attr;
        // A kind set by hand: the bytes written hold their own load header.
        found.open->load.reset();
    }
    // A stored file has its attribute changed on the disk at once; for an unstored one the record
    // keeps it until commit.
    if (found.entry >= 0) return apply(fs::set_attribute(d_, found.entry, *attr));
    return 0;
}

// user.load is listed only if reading it works, so a program that copies the attributes does not
// fail on a missing one.
int Volume::list_attributes(const std::string& name, std::vector<std::string>& list) {
    std::string value;
    if (const int r = get_attribute(name, "user.kind", value); r != 0) return r;
    list = {"user.kind"};
    if (get_attribute(name, "user.load", value) == 0) list.emplace_back("user.load");
    return 0;
}

// Stores what is still unsaved and returns how many files that concerned, with one line printed
// for each. commit may change creating_ and by_entry_ but not handles_, so the loop over handles_
// stays valid. seen keeps a file with several handles from being reported twice.
int Volume::close_all() {
    int lines = 0;
    std::set<Open*> seen;
    for (const auto& [h, f] : handles_) {
        if (!seen.insert(f.get()).second || !f->dirty || f->gone) continue;
        const std::string name = made_name(f->field);
        const int r = commit(*f);
        if (r == 0)
            host::print(host::Stream::err, "dskmount: %s: still open at the end; stored\n", host::shown(name).c_str());
        else
            host::print(host::Stream::err, "dskmount: %s: still open at the end; dropped: %s\n",
                        host::shown(name).c_str(), std::strerror(-r));
        ++lines;
    }
    handles_.clear();
    by_entry_.clear();
    creating_.clear();
    return lines;
}

// ---- FUSE ----------------------------------------------------------------------------------

namespace {

// What the callbacks share, passed to fuse_new as private data. It points to the Volume without
// owning it, so both must live until fuse_destroy.
struct Mounted {
    Volume* volume = nullptr;
    struct timespec time {};
    uid_t uid = 0;
    gid_t gid = 0;
};

// The FUSE context is valid only inside a callback, and so are these two and changing().
Mounted& mounted() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }
Volume& volume() { return *mounted().volume; }

// "/NAME" as the folder's name; false for the folder itself or a deeper path.
bool file_name(const char* path, std::string& name) {
    // A file deleted while open has no path any more.
    if (path == nullptr || path[0] != '/' || path[1] == '\0') return false;
    // name is filled in even when the result is false for a deeper path, so callers must go by the
    // result.
    name = path + 1;
    return name.find('/') == std::string::npos;
}

// Runs a change of the volume. When it changed the disk, every name the
// folder showed before or shows now is made stale in the kernel: a stored
// file ends at a whole sector, and a file may be known under more than one
// name (notes.txt and notes_.txt), whose cached sizes the kernel cannot
// tie together.
template <class F>
int changing(F&& change) {
    Volume& v = volume();
    const std::uint64_t before = v.changes();
    // Names are taken before the change as well as after it, because a deleted or renamed file is
    // missing from the second list. A change that stays in memory leaves the count as it was and
    // sends nothing.
    std::vector<std::string> names = v.names();
    const int result = change(v);
    if (v.changes() != before) {
        for (std::string& n : v.names()) names.push_back(std::move(n));
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& n : names) fuse_invalidate_path(fuse_get_context()->fuse, ("/" + n).c_str());
    }
    return result;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
    // Every change comes through this program, so the kernel may keep names
    // and attributes for a second; a size that changes when a file is stored
    // (to whole sectors) is made stale at once (stored()). Names the kernel
    // has not seen are always asked for: a file created is found at once.
    cfg->entry_timeout = 1;
    cfg->attr_timeout = 1;
    cfg->negative_timeout = 0;
    // An open file that is deleted goes at once, never under a hidden name.
    cfg->hard_remove = 1;
    // An open file's calls carry its handle alone, so a file deleted while
    // open still answers fstat and ftruncate.
    cfg->nullpath_ok = 1;
    // libfuse replaces the private data with what init returns, so the same pointer has to be
    // handed back or mounted() would lose it.
    return fuse_get_context()->private_data;
}

// Asks by name when there is a path and by handle when there is none. Times, owner and mode are
// the same for all files: the image's time, the mounting user, and a mode that depends on whether
// the volume can be written.
int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    const Mounted& m = mounted();
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_atim = st->st_mtim = st->st_ctim = m.time;
    const bool w = m.volume->writable();
    if (path && std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | (w ? 0755 : 0555);
        st->st_nlink = 2;
        return 0;
    }
    std::string name;
    Stat s;
    if (file_name(path, name)) {
        if (const int r = m.volume->stat(name, s); r != 0) return r;
    } else if (!fi || m.volume->stat_handle(fi->fh, s) != 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | (w ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(s.size);
    st->st_blksize = cluster_size;
    // st_blocks counts units of 512 bytes, whatever st_blksize says, so whole clusters are
    // converted.
    st->st_blocks = static_cast<blkcnt_t>(fs::clusters_for(s.size) * (cluster_size / 512));
    return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    if (path && std::strcmp(path, "/") != 0) return -ENOTDIR;  // the folder is the only one
    // An offset of 0 tells libfuse to collect the whole listing itself, so this is not asked to go
    // on from the middle.
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& n : volume().names()) fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

// O_RDWR counts as writing, like O_WRONLY. Opening changes no disk content, so changing() is not
// needed, even with O_TRUNC: the emptied file is dealt with at commit.
int op_open(const char* path, struct fuse_file_info* fi) {
    std::string name;
    if (!file_name(path, name)) return -EISDIR;
    const int mode = fi->flags & O_ACCMODE;
    std::uint64_t h = 0;
    const int r = volume().open(name, mode != O_RDONLY, (fi->flags & O_TRUNC) != 0, h);
    if (r != 0) return r;
    fi->fh = h;
    fi->direct_io = volume().damaged(h) ? 1 : 0;
    return 0;
}

int op_create(const char* path, mode_t, struct fuse_file_info* fi) {
    std::string name;
    if (!file_name(path, name)) return -EINVAL;
    std::uint64_t h = 0;
    const int r = volume().create(name, h);
    if (r == 0) fi->fh = h;
    return r;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    // Volume::read gives either a count or a negative errno, and FUSE expects just that, so the
    // result passes through unchanged.
    return static_cast<int>(volume().read(fi->fh, static_cast<std::uint64_t>(offset),
                                          std::span(reinterpret_cast<std::uint8_t*>(buf), size)));
}

int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return static_cast<int>(volume().write(fi->fh, static_cast<std::uint64_t>(offset),
                                           std::span(reinterpret_cast<const std::uint8_t*>(buf), size)));
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    std::string name;
    // With a handle the path may be missing and name stays empty; Volume::truncate then goes by
    // the handle. Without one, a path that names no file is an error.
    if (!file_name(path, name) && !fi) return -EISDIR;
    if (size < 0) return -EINVAL;
    return changing([&](Volume& v) { return v.truncate(name, fi ? fi->fh : 0, static_cast<std::uint64_t>(size)); });
}

int op_flush(const char*, struct fuse_file_info* fi) {
    return changing([&](Volume& v) { return v.flush(fi->fh); });
}
int op_fsync(const char*, int, struct fuse_file_info* fi) {
    return changing([&](Volume& v) { return v.flush(fi->fh); });
}
// The kernel does not pass a release result on to the program, so op_flush is where a failed store
// is heard of.
int op_release(const char*, struct fuse_file_info* fi) {
    return changing([&](Volume& v) { return v.release(fi->fh); });
}

int op_unlink(const char* path) {
    std::string name;
    if (!file_name(path, name)) return -ENOENT;
    return changing([&](Volume& v) { return v.unlink(name); });
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    std::string a, b;
    if (!file_name(from, a) || !file_name(to, b)) return -EINVAL;
    // Swapping two files is not offered; RENAME_NOREPLACE is passed on to make an existing target
    // an error.
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    return changing([&](Volume& v) { return v.rename(a, b, (flags & RENAME_NOREPLACE) != 0); });
}

// Sizes are in clusters and f_files in directory entries, so a disk can be full by entries while
// clusters are still free.
int op_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    const Space s = volume().space();
    st->f_bsize = st->f_frsize = cluster_size;
    st->f_blocks = s.clusters;
    st->f_bfree = st->f_bavail = s.free;
    st->f_files = s.entries;
    st->f_ffree = st->f_favail = s.free_entries;
    st->f_namemax = 10;  // "NAME__.EXT"
    return 0;
}

int op_setxattr(const char* path, const char* attr, const char* value, size_t size, int) {
    std::string name;
    if (!file_name(path, name)) return -ENOTSUP;
    // The value comes with a length and need not end in a NUL, so it is copied by size. Line ends
    // and NULs at its end are then dropped: "basic" with a newline, 6 bytes, becomes the 5-letter
    // word that kind_attr knows.
    std::string v(value, size);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\0')) v.pop_back();
    return changing([&](Volume& vol) { return vol.set_attribute(name, attr, v); });
}

int op_getxattr(const char* path, const char* attr, char* value, size_t size) {
    std::string name;
    if (!file_name(path, name)) return -ENODATA;
    std::string v;
    if (const int r = volume().get_attribute(name, attr, v); r != 0) return r;
    // A size of 0 asks how much room the value needs; a buffer that is too small gets -ERANGE and
    // not a cut value. op_listxattr answers the same way.
    if (size == 0) return static_cast<int>(v.size());
    if (size < v.size()) return -ERANGE;
    std::memcpy(value, v.data(), v.size());
    return static_cast<int>(v.size());
}

int op_listxattr(const char* path, char* list, size_t size) {
    std::string name;
    if (!file_name(path, name)) return 0;
    std::vector<std::string> attrs;
    if (const int r = volume().list_attributes(name, attrs); r != 0) return r;
    std::string all;
    // Names follow one another, each ended by a NUL: user.kind alone takes 10 bytes, and with
    // user.load it is 20.
    for (const std::string& a : attrs) all += a + '\0';
    if (size == 0) return static_cast<int>(all.size());
    if (size < all.size()) return -ERANGE;
    std::memcpy(list, all.data(), all.size());
    return static_cast<int>(all.size());
}

int op_removexattr(const char*, const char*) { return volume().writable() ? -ENOTSUP : -EROFS; }

// Modes, owners and times are not kept by this file system: a change of them
// is taken and forgotten, so cp -p and editors work.
int op_chmod(const char*, mode_t, struct fuse_file_info*) { return volume().writable() ? 0 : -EROFS; }
int op_chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return volume().writable() ? 0 : -EROFS; }
int op_utimens(const char*, const struct timespec*, struct fuse_file_info*) {
    return volume().writable() ? 0 : -EROFS;
}
// The folder has no subfolders and no links.
int op_mkdir(const char*, mode_t) { return volume().writable() ? -EPERM : -EROFS; }
int op_link(const char*, const char*) { return volume().writable() ? -EPERM : -EROFS; }
int op_symlink(const char*, const char*) { return volume().writable() ? -EPERM : -EROFS; }

struct fuse_operations operations() {
    // The braces null every member, and libfuse takes a null callback as an operation not offered,
    // so a new callback has to be entered here to take effect.
    struct fuse_operations ops {};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.unlink = op_unlink;
    ops.rename = op_rename;
    ops.statfs = op_statfs;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.utimens = op_utimens;
    ops.mkdir = op_mkdir;
    ops.link = op_link;
    ops.symlink = op_symlink;
    return ops;
}

// ---- The command line ------------------------------------------------------------------------

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
    {'r', nullptr, cli::Value::none, "read-only: no program can change the disk through the folder"},
    {'f', nullptr, cli::Value::none, "stay in the foreground until the folder is unmounted"},
    {'o', nullptr, cli::Value::text,
     "kind=ascii, kind=basic or kind=machine:ADDR: what a file created\n"
     "through the folder is stored as (without it ASCII); with\n"
     "machine:ADDR its bytes are the data, and a load header for ADDR\n"
     "(hexadecimal) is put before them"},
    {'u', nullptr, cli::Value::none, "unmount DIR (the only operand then), storing every file whole"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file"},
    {"DIR", "an empty folder, where the disk's files appear"},
};
constexpr cli::Command command = {
    "dskmount",
    "dskmount shows a disk of a 2D image or a D88 file as a folder",
    "[-n N] [-r] [-f] [-o kind=K] IMAGE DIR | -u DIR",
    options,
    operands,
    "Exit status: 0 when the folder is mounted (or unmounted with -u), 1 when the\n"
    "image or the folder cannot be used, 2 for a bad command line.",
    1,
    2,
    2,
};

// Leaves the unmounting to fusermount3, the helper that lets an ordinary user do it. The process
// that serves the folder then falls out of fuse_loop and stores what is open.
int unmount(const std::string& dir) {
    const char* argv[] = {"fusermount3", "-u", dir.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        error("cannot run fusermount3: " + std::string(std::strerror(errno)));
    int status = 0;
    // A signal can interrupt the wait, so EINTR tries again; other errors end the command. After
    // that only a normal exit with status 0 counts as unmounted.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) error("cannot wait for fusermount3");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) error(dir + ": not unmounted");
    return 0;
}

}  // namespace

// Throws and does not return, so the callers need no return after it.
void error(const std::string& message) { throw tool::ToolError{message}; }

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const cli::Args& args = line.args;
    const std::vector<std::string>& ops = args.operands();
    if (args.has('u')) {
        // With -u the other options have no meaning and are refused instead of being silently
        // ignored.
        if (ops.size() != 1 || args.has('r') || args.has('f') || args.has('n') || !args.texts('o').empty())
            return cli::bad_usage(command, "-u takes the folder alone");
    } else if (ops.size() != 2) {
        return cli::bad_usage(command, "2 operands expected, " + std::to_string(ops.size()) + " given");
    }
    NewKind kind;
    // When -o is given more than once, each value must be valid and the last one counts.
    for (const std::string& o : args.texts('o')) {
        constexpr std::string_view prefix = "kind=";
        const auto k = o.compare(0, prefix.size(), prefix) == 0 ? parse_kind(std::string_view(o).substr(prefix.size()))
                                                                  : std::nullopt;
        if (!k) return cli::bad_usage(command, "-o takes kind=ascii, kind=basic or kind=machine:ADDR, not " + o);
        kind = *k;
    }
    return tool::run_frame(host::Stream::err, "dskmount: ", [&] {
        if (args.has('u')) return unmount(ops[0]);
        const std::string& path = ops[0];
        const std::string& dir = ops[1];
        struct stat dir_st {};
        if (::stat(dir.c_str(), &dir_st) != 0) error(dir + ": " + std::strerror(errno));
        if (!S_ISDIR(dir_st.st_mode)) error(dir + ": " + std::strerror(ENOTDIR));

        const std::optional<int> image = args.number('n');
        bool writable = !args.has('r');
        disk::ImageFile file;
        // Tries for writing first. Only two failures fall back to a read-only open; others, and a
        // failing second open, end with the message.
        auto opened = file.open(path, writable, image);
        if (!opened && writable &&
            (opened.problem == disk::ImageFile::Problem::cannot_open ||
             opened.problem == disk::ImageFile::Problem::archive)) {
            // An image the user may only read, or a member of an archive, is mounted read-only.
            disk::ImageFile::Opened ro = file.open(path, false, image);
            if (ro) {
                host::print(host::Stream::err, "dskmount: %s; mounted read-only\n", opened.message.c_str());
                writable = false;
                opened = ro;
            }
        }
        if (!opened) error(opened.message);
        disk::Tables tables;
        // A disk whose tables cannot be read is turned away here, before a folder is mounted that
        // would show nothing useful.
        if (const auto why = disk::read_tables(file.disk(), tables)) error(path + ": " + *why);
        if (writable) {
            std::optional<std::string> why = fs::refuse_change(file.disk(), path);
            if (why) {
                host::print(host::Stream::err, "dskmount: %s; mounted read-only\n", why->c_str());
                writable = false;
                // Read-only, the mount holds the lock shared.
                file.close();
                if (const auto again = file.open(path, false, image); !again) error(again.message);
            }
        }
        struct stat image_st {};
        ::fstat(file.file().descriptor(), &image_st);

        // Volume keeps a reference to the disk, so it is built after the last time the image may
        // be closed and opened again.
        Volume vol(file.disk(), writable, kind);
        // The image's modification time becomes the time of every file in the folder.
        Mounted m{&vol, image_st.st_mtim, getuid(), getgid()};
        // Asks the Volume and not the local flag, as its constructor makes a foreign disk
        // read-only. default_permissions has the kernel check access against the modes op_getattr
        // gives.
        const std::string fuse_options =
            "fsname=" + path + ",subtype=dskmount,default_permissions" + (vol.writable() ? "" : ",ro");
        std::vector<std::string> fuse_argv_text = {"dskmount", "-o", fuse_options};
        std::vector<char*> fuse_argv;
        // These pointers lead into the strings of fuse_argv_text, so that vector must not change
        // while fargs is in use.
        for (std::string& s : fuse_argv_text) fuse_argv.push_back(s.data());
        struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
        const struct fuse_operations ops_table = operations();
        struct fuse* f = fuse_new(&fargs, &ops_table, sizeof ops_table, &m);
        if (!f) error("cannot set up the folder");
        if (fuse_mount(f, dir.c_str()) != 0) {
            fuse_destroy(f);
            error(dir + ": cannot mount the disk there");
        }
        // Going to the background waits until the mount has succeeded, so the errors above still
        // reach the terminal and the exit status.
        if (!args.has('f') && fuse_daemonize(0) != 0) {
            fuse_unmount(f);
            fuse_destroy(f);
            error("cannot run in the background");
        }
        struct fuse_session* se = fuse_get_session(f);
        fuse_set_signal_handlers(se);
        // This is libfuse's single-threaded loop, and Volume relies on it: fuse_loop_mt would run
        // callbacks side by side on maps and buffers that have no lock.
        const int loop = fuse_loop(f);
        fuse_remove_signal_handlers(se);
        // The order matters. Unmounting first stops new calls, close_all then stores what programs
        // left open, and the image is closed last, because those stores still write to it.
        fuse_unmount(f);
        vol.close_all();
        fuse_destroy(f);
        fuse_opt_free_args(&fargs);
        if (!file.close()) error("cannot write " + path);
        // A loop ended by SIGTERM, SIGINT or SIGHUP gives the signal's number:
        // an end as asked for.
        return loop == 0 || loop == SIGTERM || loop == SIGINT || loop == SIGHUP ? 0 : 1;
    });
}

}  // namespace dskmount
