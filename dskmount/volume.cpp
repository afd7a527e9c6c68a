#include "dskmount/volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/names.hpp"
#include "dskmount/content.hpp"

namespace dskmount {

using namespace layout2d;
using namespace content;

namespace {

// A plain disk: nothing to lock around a change.
class PlainImage final : public Image {
public:
    explicit PlainImage(disk::Disk& d) : d_(d) {}
    disk::Disk& disk() override { return d_; }

private:
    disk::Disk& d_;
};

}  // namespace

Volume::Volume(disk::Disk& d, bool writable, NewKind kind, View view)
    : own_image_(std::make_unique<PlainImage>(d)), image_(*own_image_), writable_(writable), kind_(kind), view_(view) {
    foreign_ = fs::foreign(image_.disk()).has_value();
    if (foreign_) writable_ = false;
    scan();
}

Volume::Volume(Image& image, bool writable, NewKind kind, View view)
    : image_(image), writable_(writable), kind_(kind), view_(view) {
    foreign_ = fs::foreign(image_.disk()).has_value();
    if (foreign_) writable_ = false;
    scan();
}

Volume::~Volume() = default;

void Volume::scan() {
    disk::Disk& d = image_.disk();
    tables_ = fs::read_dir_track(d);
    folder_.clear();
    if (foreign_) return;
    const fs::Dir dir(tables_.dir);
    const fs::Fat& fat = tables_.fat[0];
    std::set<std::string> used;
    std::vector<NodeP> clash;
    for (const int i : fs::files(dir)) {
        const auto raw = dir_entry(std::span<const std::uint8_t>(tables_.dir), i);
        auto n = std::make_shared<Node>();
        n->entry = i;
        n->name = names::made_host_name(raw);
        n->field = disk_field(i);
        n->attr = fs::entry(dir, i).attr;
        const int start = fs::entry(dir, i).start_cluster;
        const fs::Chain chain = fs::walk(fat, start, fs::as_copied);
        if (chain.whole() && fs::sector_troubles(d, fat, chain).empty()) {
            n->size = n->good = chain.bytes;
        } else {
            // A damaged file counts up to and including its first sector that
            // cannot be read as its chain says.
            const Content c = read_content(d, fat, start);
            n->good = c.good;
            n->size = c.whole ? c.bytes.size() : c.good + sector_size;
        }
        if (n->name.empty() || n->name == "." || n->name == ".." || !used.insert(n->name).second) clash.push_back(n);
        folder_.push_back(n);
    }
    // The first entry of a name keeps it; later ones, and names no folder can
    // hold, get ~2, ~3, ... after it.
    for (const NodeP& n : clash) {
        for (int suffix = 2;; ++suffix) {
            std::string name = n->name + "~" + std::to_string(suffix);
            if (used.insert(name).second) {
                n->name = std::move(name);
                break;
            }
        }
    }
}

std::optional<fs::NameField> Volume::disk_field(int entry) const {
    if (entry < 0) return std::nullopt;
    return fs::entry(fs::Dir(tables_.dir), entry).name;
}

std::vector<std::string> Volume::names() const {
    std::vector<std::string> list;
    list.reserve(folder_.size());
    for (const NodeP& n : folder_) list.push_back(n->name);
    return list;
}

bool Volume::shows(const std::string& name) const {
    return std::any_of(folder_.begin(), folder_.end(), [&](const NodeP& n) { return n->name == name; });
}

Volume::NodeP Volume::find(const std::string& name) const {
    for (const NodeP& n : folder_)
        if (n->name == name) return n;
    // Any other host name of a stored name finds its file (notes.txt, NOTES.TXT).
    const auto field = storable(name);
    if (!field) return nullptr;
    for (const NodeP& n : folder_)
        if (n->field == field) return n;
    return nullptr;
}

// A stored entry under `field` that no file of the folder shows under that
// name (its file was renamed to a name the disk cannot hold, or over another
// file): a file newly given the name replaces it when stored. -1: none.
int Volume::claimable(const fs::NameField& field, const Node* except) const {
    const fs::Dir dir(tables_.dir);
    for (const int i : fs::files(dir)) {
        if (fs::entry(dir, i).name != field) continue;
        bool shown = false;
        for (const NodeP& n : folder_) {
            if (n.get() == except) continue;
            if (std::find(n->replaces.begin(), n->replaces.end(), i) != n->replaces.end()) shown = true;
            if (n->entry == i && n->field == field) shown = true;
        }
        if (!shown) return i;
    }
    return -1;
}

int Volume::load(Node& n) {
    if (n.loaded) return 0;
    n.loaded = true;
    if (n.entry < 0) return 0;
    Content c = read_content(image_.disk(), tables_.fat[0], fs::entry(fs::Dir(tables_.dir), n.entry).start_cluster);
    if (view_ == View::text && n.attr == ascii_attr) {
        filekind::TextFromDisk text("\n");
        std::vector<std::uint8_t> out;
        text.put(std::span<const std::uint8_t>(c.bytes).first(static_cast<std::size_t>(c.good)), out);
        text.finish(out);
        n.bytes = std::move(out);
    } else if (view_ == View::data && n.attr == machine_attr && machine_shaped(c.bytes) &&
               c.good >= filekind::load_header_size) {
        const auto h = filekind::LoadHeader::decode(c.bytes);
        const std::size_t end =
            std::min<std::size_t>(filekind::load_header_size + h.data_length(), static_cast<std::size_t>(c.good));
        n.bytes.assign(c.bytes.begin() + filekind::load_header_size,
                       c.bytes.begin() + static_cast<std::ptrdiff_t>(end));
        n.load = h.start_addr;
    } else {
        n.bytes = std::move(c.bytes);
    }
    return 0;
}

// Before entry's bytes are rewritten or freed: every file that still reads
// them (a reader that opened it before it was replaced or deleted) takes
// them into memory, and the entry is no longer its.
void Volume::keep_readers(int entry, const Node* except) {
    const auto keep = [&](const NodeP& n) {
        if (n.get() == except || n->entry != entry) return;
        load(*n);
        n->entry = -1;
        n->dirty = true;
    };
    for (const NodeP& n : folder_) keep(n);
    for (const auto& [h, handle] : handles_) keep(handle.node);
}

bool Volume::shown_size(Node& n, std::uint64_t& size) {
    if (view_ == View::bytes && !n.loaded && n.entry >= 0) {
        size = n.size;
        return true;
    }
    load(n);
    size = n.bytes.size();
    return true;
}

int Volume::stat(const std::string& name, Stat& st) {
    const NodeP n = find(name);
    if (!n) return -ENOENT;
    st.writable = writable_;
    shown_size(*n, st.size);
    return 0;
}

int Volume::stat_handle(std::uint64_t handle, Stat& st) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    st.writable = writable_;
    shown_size(*it->second.node, st.size);
    return 0;
}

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

bool Volume::damaged(std::uint64_t handle) const {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    const Node& n = *it->second.node;
    return !n.dirty && n.entry >= 0 && n.good < n.size;
}

int Volume::open(const std::string& name, bool write, bool truncate, std::uint64_t& handle) {
    const NodeP n = find(name);
    if (!n) return -ENOENT;
    if ((write || truncate) && !writable_) return -EROFS;
    const bool damaged_file = !n->dirty && n->entry >= 0 && n->good < n->size;
    // Bytes that cannot be read cannot be kept by a rewrite; and a damaged
    // file shown converted would end silently short.
    if (damaged_file && ((write && !truncate) || (view_ != View::bytes && !truncate))) return -EIO;
    if (truncate) {
        n->refused = 0;
        n->bytes.clear();
        n->loaded = true;
        n->dirty = true;
    }
    ++n->opens;
    if (write) ++n->writers;
    handle = next_handle_++;
    handles_[handle] = {n, write};
    return 0;
}

int Volume::create(const std::string& name, std::uint64_t& handle) {
    if (!writable_) return -EROFS;
    if (find(name)) return -EEXIST;
    if (name.empty() || name.size() > 255) return -ENAMETOOLONG;
    auto n = std::make_shared<Node>();
    n->field = storable(name);
    n->name = folder_name(name, n->field);
    if (n->field)
        if (const int e = claimable(*n->field, nullptr); e >= 0) n->replaces.push_back(e);
    n->attr = kind_.attr;
    n->load = kind_.load;
    n->loaded = true;
    n->dirty = true;
    n->opens = n->writers = 1;
    folder_.push_back(n);
    handle = next_handle_++;
    handles_[handle] = {n, true};
    return 0;
}

long Volume::read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    Node& n = *it->second.node;
    load(n);
    std::uint64_t size = n.bytes.size();
    std::uint64_t good = size;
    if (!n.dirty && n.entry >= 0 && view_ == View::bytes) {
        size = n.size;
        good = std::min<std::uint64_t>(n.good, n.bytes.size());
    }
    if (offset >= size) return 0;
    // A read gives the bytes before the first sector that cannot be read,
    // and a read from there fails, so a copy fails instead of ending short.
    if (offset >= good) return -EIO;
    const std::uint64_t end = std::min<std::uint64_t>({size, good, offset + into.size()});
    std::copy(n.bytes.begin() + static_cast<std::ptrdiff_t>(offset), n.bytes.begin() + static_cast<std::ptrdiff_t>(end),
              into.begin());
    return static_cast<long>(end - offset);
}

// What a file's bytes take on the disk, in clusters, as stored_form would give them.
int Volume::fits(const Node& f, std::uint64_t size) const {
    const auto stored = [&](const Node& o, std::uint64_t n) {
        if (view_ == View::text && o.attr == ascii_attr) {
            std::uint64_t lf = 0;
            for (std::uint64_t k = 0; k < std::min<std::uint64_t>(n, o.bytes.size()); ++k) lf += o.bytes[k] == '\n';
            return n + lf + 1;
        }
        return n + (o.load ? filekind::load_header_size : 0);
    };
    if (f.load && size > max_machine_data) return -EFBIG;
    if (size > max_file) return -ENOSPC;
    // Every file of the folder whose bytes the disk does not hold yet takes
    // a new chain when stored, held-aside ones included.
    std::uint64_t needed = static_cast<std::uint64_t>(fs::clusters_for(stored(f, size)));
    for (const NodeP& o : folder_)
        if (o.get() != &f && o->dirty && o->refused == 0)
            needed += static_cast<std::uint64_t>(fs::clusters_for(stored(*o, o->bytes.size())));
    return needed <= fs::free_clusters(fs::Dir(tables_.dir), tables_.fat[0]).size() ? 0 : -ENOSPC;
}

long Volume::write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from) {
    if (!writable_) return -EROFS;
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    Node& n = *it->second.node;
    load(n);
    const std::uint64_t end = offset + from.size();
    if (end > n.bytes.size()) {
        if (const int r = fits(n, end); r != 0) {
            // A file the disk has no room for is never stored cut: its close says why.
            n.refused = r;
            n.dirty = true;
            return r;
        }
        n.bytes.resize(static_cast<std::size_t>(end), 0);
    }
    std::copy(from.begin(), from.end(), n.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    n.dirty = true;
    return static_cast<long>(from.size());
}

int Volume::truncate(const std::string& name, std::uint64_t handle, std::uint64_t size) {
    if (!writable_) return -EROFS;
    NodeP n;
    if (const auto it = handles_.find(handle); handle != 0 && it != handles_.end()) {
        n = it->second.node;
    } else {
        n = find(name);
        if (!n) return -ENOENT;
    }
    if (size > 0 && !n->dirty && n->entry >= 0 && n->good < n->size) return -EIO;
    load(*n);
    if (size > n->bytes.size())
        if (const int r = fits(*n, size); r != 0) return r;
    n->bytes.resize(static_cast<std::size_t>(size), 0);
    n->dirty = true;
    if (size == 0) n->refused = 0;  // written anew from the start
    ++changes_;
    // truncate(2) of a file no program writes: a whole change, stored at once.
    if (n->writers > 0) return 0;
    const int r = store(*n);
    if (r != 0) revert(n);
    return r;
}

// True when the disk does not yet hold the file as the folder shows it.
bool Volume::pending(const Node& n) const {
    if (n.gone || !n.field) return false;
    if (n.dirty || !n.replaces.empty()) return true;
    return n.entry >= 0 && disk_field(n.entry) != n.field;
}

// The bytes the disk is to hold for a file, or -EINVAL for bytes its kind
// cannot be stored from.
int Volume::stored_form(const Node& n, std::vector<std::uint8_t>& out) const {
    out.clear();
    if (view_ == View::text && n.attr == ascii_attr) {
        // An empty text is stored as its end mark alone.
        out = filekind::text_to_disk(n.bytes);
        return 0;
    }
    if (n.attr == machine_attr && (n.load || view_ == View::data)) {
        if (!n.load) return -EINVAL;  // data with no load address to put before it
        if (n.bytes.size() > max_machine_data) return -EFBIG;
        if (n.bytes.empty()) return 0;
        const auto header = filekind::LoadHeader::make(*n.load, static_cast<std::uint32_t>(n.bytes.size())).encode();
        out.assign(header.begin(), header.end());
        out.insert(out.end(), n.bytes.begin(), n.bytes.end());
        return 0;
    }
    // A machine-language file's bytes open with its load header, as the
    // extractor writes them: they must hold the data it describes.
    if (n.attr == machine_attr && !n.bytes.empty() && !machine_shaped(n.bytes)) return -EINVAL;
    out = n.bytes;
    return 0;
}

int Volume::apply(const fs::Change& c) {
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
    if (c.refusal == fs::Refusal::write_failed) {
        // The host refused a write: the image is read afresh, so that this
        // change alone fails and the next ones start from what the host holds.
        const std::string why = image_.reopen();
        if (!why.empty()) {
            host::print(host::Stream::err, "dskmount: %s; no further change through the folder\n", why.c_str());
            writable_ = false;
        }
    }
    return -EIO;
}

int Volume::begin() {
    std::string why;
    const int r = image_.begin(why);
    if (r == -EROFS) {
        host::print(host::Stream::err, "dskmount: %s; no further change through the folder\n", why.c_str());
        writable_ = false;
    }
    return r;
}

void Volume::end() {
    tables_ = fs::read_dir_track(image_.disk());
    image_.end();
}

// Stores a file as the folder shows it, in one transaction: its bytes, its
// name and the files it replaces. A file held aside stores nothing.
int Volume::store(Node& n) {
    if (!pending(n)) {
        if (n.refused != 0) return n.refused;
        return 0;
    }
    if (n.refused != 0) return n.refused;
    std::vector<std::uint8_t> bytes;
    if (n.dirty)
        if (const int r = stored_form(n, bytes); r != 0) return r;
    if (n.dirty && bytes.empty()) {
        // This file system holds no empty file: one that would replace a
        // stored file leaves that file as it is, and says so.
        if (n.entry < 0 && n.replaces.empty()) return 0;
        const int keeps = n.entry >= 0 ? n.entry : n.replaces.front();
        host::print(host::Stream::err, "dskmount: %s: empty; the disk keeps the file as it was (%s)\n",
                    host::shown_text(n.name, host::Stream::err).c_str(),
                    host::shown(names::made_host_name(dir_entry(std::span<const std::uint8_t>(tables_.dir), keeps)),
                                host::Stream::err)
                        .c_str());
        return -EINVAL;
    }
    if (const int b = begin(); b != 0) return b;
    disk::Disk& d = image_.disk();
    int r = 0;
    std::vector<int> drop = n.replaces;
    // The entry that ends up under the file's name: its own, else the one it
    // replaces under that name, whose bytes are rewritten in place.
    int target = n.entry;
    if (target < 0) {
        const auto same = std::find_if(drop.begin(), drop.end(), [&](int e) { return disk_field(e) == n.field; });
        if (same != drop.end()) {
            target = *same;
            drop.erase(same);
        }
    }
    for (const int e : n.replaces) keep_readers(e, &n);
    if (target >= 0 && target != n.entry) keep_readers(target, &n);
    if (target < 0) {
        const fs::Change c = fs::store_file(d, *n.field, n.attr, bytes);
        r = apply(c);
        if (r == 0) target = c.entry;
    } else {
        if (n.dirty) r = apply(fs::rewrite_file(d, target, bytes));
        if (r == 0 && fs::entry(fs::Dir(tables_.dir), target).attr != n.attr)
            r = apply(fs::set_attribute(d, target, n.attr));
        if (r == 0 && disk_field(target) != n.field) {
            // The file renamed over another: the other goes in the rename's transaction.
            std::optional<int> replaced;
            const auto same = std::find_if(drop.begin(), drop.end(), [&](int e) { return disk_field(e) == n.field; });
            if (same != drop.end()) {
                replaced = *same;
                drop.erase(same);
            }
            r = apply(fs::rename_file(d, target, *n.field, replaced, fs::as_folder));
        }
    }
    for (const int e : drop)
        if (r == 0) r = apply(fs::remove_file(d, e, fs::as_folder));
    end();
    if (r != 0) return r;
    // The entry is this file's now: no other file is to replace it.
    for (const NodeP& o : folder_)
        if (o.get() != &n)
            o->replaces.erase(std::remove(o->replaces.begin(), o->replaces.end(), target), o->replaces.end());
    n.entry = target;
    n.replaces.clear();
    n.dirty = false;
    n.refused = 0;
    // What the folder shows of it now comes from the disk: dskget's bytes,
    // whole sectors.
    n.loaded = false;
    n.bytes.clear();
    n.load.reset();
    const fs::Chain chain =
        fs::walk(tables_.fat[0], fs::entry(fs::Dir(tables_.dir), target).start_cluster, fs::as_copied);
    n.size = n.good = chain.bytes;
    if (view_ != View::bytes) load(n);
    return 0;
}

// A change that could not be stored is dropped: the file shows again what
// the disk holds for it.
void Volume::revert(const NodeP& n) {
    ++changes_;  // the folder shows other bytes, or other files
    n->refused = 0;
    if (n->entry >= 0) {
        n->dirty = false;
        n->loaded = false;
        n->bytes.clear();
        return;
    }
    if (n->bytes.empty() && n->replaces.empty()) return;  // an empty new file stays, as it was made
    leave_folder(n);
    // The files it was to replace are shown again.
    const std::vector<int> back = n->replaces;
    n->replaces.clear();
    for (const int e : back) {
        if (std::any_of(folder_.begin(), folder_.end(), [&](const NodeP& f) { return f->entry == e; })) continue;
        auto o = std::make_shared<Node>();
        o->entry = e;
        o->field = disk_field(e);
        o->name = n->name;
        o->attr = fs::entry(fs::Dir(tables_.dir), e).attr;
        o->size = o->good = fs::walk(tables_.fat[0], fs::entry(fs::Dir(tables_.dir), e).start_cluster).bytes;
        if (!find(o->name)) folder_.push_back(o);
    }
}

void Volume::leave_folder(const NodeP& n) {
    folder_.erase(std::remove(folder_.begin(), folder_.end(), n), folder_.end());
    n->gone = true;
}

int Volume::flush(std::uint64_t handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    if (!writable_ || !it->second.write) return 0;
    const NodeP n = it->second.node;
    const int r = store(*n);
    n->failed = r != 0;
    return r;
}

int Volume::abandon(std::uint64_t handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    if (it->second.write) it->second.node->failed = true;
    return 0;
}

int Volume::release(std::uint64_t handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    const NodeP n = it->second.node;
    if (it->second.write) --n->writers;
    --n->opens;
    handles_.erase(it);
    // The last writer gone after a store that failed: the change is dropped,
    // and the folder shows what the disk holds.
    if (n->writers == 0 && n->failed && pending(*n)) revert(n);
    if (n->writers == 0) n->failed = false;
    return 0;
}

int Volume::unlink(const std::string& name) {
    if (!writable_) return -EROFS;
    const NodeP n = find(name);
    if (!n) return -ENOENT;
    // Its entry goes, and the entries of files it was renamed over; an entry
    // it was only to take over (a backup's, still in the folder) stays.
    std::vector<int> gone;
    for (const int e : n->replaces)
        if (std::none_of(folder_.begin(), folder_.end(), [&](const NodeP& o) { return o != n && o->entry == e; }))
            gone.push_back(e);
    if (n->entry >= 0) gone.push_back(n->entry);
    if (!gone.empty()) {
        if (const int b = begin(); b != 0) return b;
        int r = 0;
        for (const int e : gone) {
            keep_readers(e, nullptr);
            if (r == 0) r = apply(fs::remove_file(image_.disk(), e, fs::as_folder));
        }
        end();
        if (r != 0) return r;
        // A file that was to replace this one's entry when stored now has nothing to replace.
        for (const NodeP& o : folder_)
            o->replaces.erase(
                std::remove_if(o->replaces.begin(), o->replaces.end(),
                               [&](int e) { return std::find(gone.begin(), gone.end(), e) != gone.end(); }),
                o->replaces.end());
    }
    n->replaces.clear();
    leave_folder(n);
    ++changes_;
    return 0;
}

int Volume::rename(const std::string& from, const std::string& to, bool no_replace) {
    if (!writable_) return -EROFS;
    const NodeP s = find(from);
    if (!s) return -ENOENT;
    if (to.empty() || to.size() > 255) return -ENAMETOOLONG;
    const NodeP dst = find(to);
    if (dst == s) return 0;  // another spelling of the same name
    if (dst && no_replace) return -EEXIST;
    load(*s);
    const bool unstored_empty = s->entry < 0 && s->replaces.empty() && s->bytes.empty();
    // An empty file cannot be stored: renamed over a stored file it would
    // delete it, so the stored file stays.
    if (dst && unstored_empty && (dst->entry >= 0 || !dst->replaces.empty())) return -EINVAL;
    const std::optional<fs::NameField> field = storable(to);
    if (field && s->entry < 0 && s->replaces.empty() && !dst && claimable(*field, s.get()) < 0 &&
        space().free_entries == 0 && !s->bytes.empty())
        return -ENOSPC;

    // The folder changes first; when the disk cannot follow, it is put back.
    const Node before = *s;
    const std::vector<NodeP> folder_before = folder_;
    Node dst_before;
    if (dst) dst_before = *dst;
    std::vector<int> replaces = s->replaces;
    if (dst) {
        // The file renamed over leaves the folder; its entry stays on the disk
        // until this file is stored, and a program that has it open goes on
        // reading its bytes.
        load(*dst);
        replaces.insert(replaces.end(), dst->replaces.begin(), dst->replaces.end());
        if (dst->entry >= 0) replaces.push_back(dst->entry);
        dst->replaces.clear();
        dst->entry = -1;
        dst->dirty = true;
        folder_.erase(std::remove(folder_.begin(), folder_.end(), dst), folder_.end());
        dst->gone = true;
    } else if (field) {
        if (const int e = claimable(*field, s.get()); e >= 0 && e != s->entry) replaces.push_back(e);
    }
    s->name = folder_name(to, field);
    s->field = field;
    s->replaces = replaces;
    ++changes_;
    if (s->writers > 0 || !pending(*s)) return 0;
    if (s->entry < 0 && s->replaces.empty() && s->bytes.empty()) return 0;
    const int r = store(*s);
    if (r == 0) return 0;
    *s = before;
    folder_ = folder_before;
    if (dst) *dst = dst_before;
    return r;
}

}  // namespace dskmount
