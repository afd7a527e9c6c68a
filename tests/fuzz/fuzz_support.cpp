#include "tests/fuzz/fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "common/host.hpp"

namespace fuzz {

namespace fs = std::filesystem;

WorkDir& WorkDir::get() {
    static WorkDir w;
    return w;
}

WorkDir::WorkDir() {
    // A file system in memory when there is one: the tools' outputs of a
    // whole disk each run cost a disk's journal far more than the tool's work.
    std::error_code ec;
    // With the error code, a system without /dev/shm gives false here instead of an exception, and
    // the usual temporary directory is taken.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "disktools-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    if (!mkdtemp(templ.data())) fail("mkdtemp", __FILE__, __LINE__);
    dir_ = templ;
    // Each process removes its directory when it ends normally; the path is
    // kept apart from this object, which may be gone by then.
    static const std::string* const to_remove = new std::string(dir_);
    // The lambda can capture nothing, as atexit takes a plain function pointer; it reaches the
    // path through the static. abort in fail() runs no such handler, so the directory of a broken
    // run stays on disk.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(*to_remove, ec);
    });
}

void WorkDir::clear() {
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::error_code ec;
        fs::remove_all(e.path(), ec);
    }
}

// Takes pairs as entries() gives them. A size of 0 or more means a regular file, for which one
// unlink is enough; a size of -1, or an unlink that fails, falls through to remove_all, which also
// takes directories.
void WorkDir::remove(const std::vector<std::pair<std::string, long long>>& listed) {
    for (const auto& [name, size] : listed) {
        const std::string p = path(name);
        if (size >= 0 && unlink(p.c_str()) == 0) continue;
        std::error_code ec;
        fs::remove_all(p, ec);
    }
}

// The work folder's files are written, read and listed with the plain
// POSIX calls: a stream or a directory iterator costs more per file than
// the few calls under it, and targets do this several times a run.
void WorkDir::write(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write a fuzz input file", __FILE__, __LINE__);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write a fuzz input file", __FILE__, __LINE__);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail("cannot write a fuzz input file", __FILE__, __LINE__);
}

Bytes WorkDir::read(const std::string& name) const {
    Bytes b;
    read(name, b);
    return b;
}

void WorkDir::read(const std::string& name, Bytes& into) const {
    // One read of the whole file: byte by byte through a stream buffer would
    // cost more than the tool's own run under the sanitizers.
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        into.clear();
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        into.clear();
    } else {
        // The read fills it: only storage beyond what the buffer held before is cleared.
        into.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::read(fd, into.data() + done, into.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        into.resize(done);
    }
    ::close(fd);
}

// A missing file reads as empty, so with size 0 this is true for it too; exists() tells the two
// apart. The test for size 0 keeps memcmp away from null pointers.
bool WorkDir::holds(const std::string& name, const std::uint8_t* data, std::size_t size) const {
    static Bytes got;
    read(name, got);
    return got.size() == size && (size == 0 || std::memcmp(got.data(), data, size) == 0);
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// exists.
bool WorkDir::exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir_ + "/" + name)); }

std::vector<std::pair<std::string, long long>> WorkDir::entries() const {
    std::vector<std::pair<std::string, long long>> out;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) fail("cannot list the work folder", __FILE__, __LINE__);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Symbolic links are followed, as a regular-file test does.
        struct stat st {};
        const bool file = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        out.emplace_back(name, file ? static_cast<long long>(st.st_size) : -1);
    }
    ::closedir(d);
    return out;
}

namespace {

// 80 tracks of 16 sectors of 256 bytes. The directory ends at 0x25C00, one sector lies between,
// and three FAT copies fill 0x25D00 to 0x26000.
constexpr std::size_t image_size = 327680;
constexpr std::size_t dir_offset = 0x25000, dir_size = 3072;
constexpr std::size_t fat_offset = 0x25D00, fat_size = 256;
constexpr std::size_t head_size = 4 + dir_size + fat_size;
// Room for 16 edits of 4 bytes.
constexpr std::size_t edits_size = 64;
constexpr std::uint8_t d88_bit = 2, protect_bit = 4;

// D88 header and record fields, at their offsets.
constexpr std::size_t d88_header = 688, d88_record_header = 16;
// The table's 164 entries of 4 bytes start at 32 and end at 688, just where the header does.
constexpr std::size_t wp_at = 26, media_at = 27, disk_size_at = 28, table_at = 32;
constexpr int table_entries = 164, d88_tracks = 80;
constexpr std::size_t id_c = 0, id_h = 1, id_r = 2, id_n = 3, secn_at = 4, status_at = 8, data_size_at = 14;

std::uint32_t le32(const Bytes& b, std::uint64_t at) {
    const auto i = static_cast<std::size_t>(at);
    return static_cast<std::uint32_t>(b[i] | b[i + 1] << 8 | b[i + 2] << 16) | static_cast<std::uint32_t>(b[i + 3])
                                                                                   << 24;
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::size_t data_length(std::uint8_t n) { return n >= 1 && n <= 6 ? std::size_t{128} << n : 0; }

// The loops below move and compare whole images sector by sector, 2560
// sectors a run for a target that views a disk before and after. The
// sanitizer's check of each 256-byte copy cost more than the copy; these
// routines go unchecked, and their callers check each sector's bounds
// against the buffer themselves. So does the check of each step of a pointer
// over a sector, which kept the comparisons from working a vector at a time.
#if defined(__clang__)
#define UNCHECKED __attribute__((no_sanitize("address", "pointer-overflow")))
#else
#define UNCHECKED
#endif

UNCHECKED void copy_sector(std::uint8_t* to, const std::uint8_t* from) {
#if defined(__clang__)
    __builtin_memcpy_inline(to, from, 256);
#else
    std::memcpy(to, from, 256);
#endif
}

UNCHECKED void copy_record_header(std::uint8_t* to, const std::uint8_t* from) {
#if defined(__clang__)
    __builtin_memcpy_inline(to, from, d88_record_header);
#else
    std::memcpy(to, from, d88_record_header);
#endif
}

UNCHECKED bool same_sector(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < 256; i += 8) {
        std::uint64_t x, y;
#if defined(__clang__)
        __builtin_memcpy_inline(&x, a + i, 8);
        __builtin_memcpy_inline(&y, b + i, 8);
#else
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
#endif
        diff |= x ^ y;
    }
    return diff == 0;
}

// Most runs between the bytes a writer may change are the 7 or 8 bytes of a
// record header beside its status: a call each would cost more.
UNCHECKED bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// The 2D image of an input, into `image` (whose storage is reused); `cut`
// lets byte 0 bit 0 cut or grow it.
void layout_2d(const std::uint8_t* data, std::size_t size, bool cut, Bytes& image) {
    if (size < 4) {
        image.assign(data, data + size);
        return;
    }
    static const Bytes pattern = [] {
        Bytes p(image_size);
        for (std::size_t i = 0; i < image_size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 ^ i >> 9);
        return p;
    }();
    image = pattern;
    if (size > head_size) {
        const std::size_t n = std::min(size - head_size, image_size);
        std::copy_n(data + head_size, n, image.begin());
    }
    const std::size_t tables = std::min(size - 4, dir_size + fat_size);
    const std::size_t dir_bytes = std::min(tables, dir_size);
    std::copy_n(data + 4, dir_bytes, image.begin() + dir_offset);
    if (tables > dir_size)
        for (std::size_t copy = 0; copy < 3; ++copy)
            std::copy_n(data + 4 + dir_size, tables - dir_size,
                        image.begin() + static_cast<std::ptrdiff_t>(fat_offset + copy * fat_size));
    if (cut && (data[0] & 1)) {
        const std::size_t length = (data[1] | data[2] << 8 | data[3] << 16) % (image_size + 4096);
        image.resize(length, 0xE5);
    }
}

}  // namespace

bool sectors_equal(const std::uint8_t* a, const std::uint8_t* b) { return same_sector(a, b); }

Bytes disk_from_input(const std::uint8_t* data, std::size_t size) {
    Bytes image;
    layout_2d(data, size, true, image);
    return image;
}

void disk_from_input(const std::uint8_t* data, std::size_t size, Bytes& image) { layout_2d(data, size, true, image); }

// The reverse of layout_2d for the tables and the clusters in use. Free clusters above the last
// one in use are left out, and come back as the pattern.
Bytes input_from_disk(const Bytes& image) {
    Bytes in(4, 0);
    // An odd size is kept as a cut, low byte first. It survives the way back only below 331776,
    // where layout_2d's modulo leaves it alone.
    if (image.size() != image_size) {
        in[0] = 1;
        for (int i = 0; i < 3; ++i) in[1 + i] = static_cast<std::uint8_t>(image.size() >> (8 * i));
    }
    Bytes full = image;
    full.resize(image_size, 0xE5);
    in.insert(in.end(), full.begin() + dir_offset, full.begin() + dir_offset + dir_size);
    in.insert(in.end(), full.begin() + fat_offset, full.begin() + fat_offset + fat_size);
    // Finds the last cluster in use, to keep the input short. Clusters 74 and 75 hold the
    // directory and FAT, which the head already carries. If 2 is the highest, 3 * 2048 = 6144 data
    // bytes follow; if none is in use, no data does.
    int highest = -1;
    for (int n = 0; n < 160; ++n)
        if (full[fat_offset + n] < 0xFE && n != 74 && n != 75) highest = n;
    // Nothing past the end of an image cut short: the cut drops it.
    const std::size_t data = std::min<std::size_t>(static_cast<std::size_t>(highest + 1) * 2048, image.size());
    in.insert(in.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(data));
    return in;
}

namespace {

// A record of the D88 file being built: its 16 header bytes, and its data:
// `length` bytes, the first 256 those of the 2D image from `from` with
// `flip` xored in, any further ones 0xE5.
struct Rec {
    std::array<std::uint8_t, d88_record_header> head{};
    std::size_t from = 0, length = 256;
    std::uint8_t flip = 0;
};
struct Track {
    std::vector<Rec> recs;
    bool dropped = false;
    std::optional<std::uint8_t> secn;  // what the first record says, when an edit set it
};

// `t` runs from 0 and `r` from 1. Track 3, record 2 gets C 1, H 1, R 2, and its data from sector 3
// * 16 + 2 - 1 = 49, at 12544. The secn field stays 0 here, since the track's count is known only
// after the edits.
Rec record_of(int t, int r) {
    Rec rec;
    rec.head[id_c] = static_cast<std::uint8_t>(t / 2);
    rec.head[id_h] = static_cast<std::uint8_t>(t % 2);
    rec.head[id_r] = static_cast<std::uint8_t>(r);
    rec.head[id_n] = 1;
    rec.head[data_size_at + 1] = 1;  // 256 data bytes
    rec.from = (static_cast<std::size_t>(t) * 16 + static_cast<std::size_t>(r) - 1) * 256;
    return rec;
}

}  // namespace

Image image_from_input(const std::uint8_t* data, std::size_t size) {
    Image out;
    image_from_input(data, size, out);
    return out;
}

bool taken_for_archive(Bytes& file) {
    disk::MemoryStore store(file);
    disk::FileForm form;
    return disk::classify(store, form).empty() && form.shape == disk::Shape::archive;
}

void image_from_input(const std::uint8_t* data, std::size_t size, Image& out) {
    out.d88 = size >= 4 && (data[0] & d88_bit);
    if (!out.d88) {
        layout_2d(data, size, true, out.bytes);
        return;
    }
    // Kept from call to call: a fuzzer builds one of these per run.
    static Bytes image;
    static std::array<Track, d88_tracks> tracks;
    layout_2d(data, size, false, image);
    image.resize(image_size, 0xFF);
    for (int t = 0; t < d88_tracks; ++t) {
        Track& track = tracks[static_cast<std::size_t>(t)];
        track.recs.clear();
        track.dropped = false;
        track.secn.reset();
        for (int r = 1; r <= 16; ++r) track.recs.push_back(record_of(t, r));
    }

    struct Cut {
        int t = 0;
        std::size_t place = 0, into = 0;
    };
    std::optional<Cut> cut;
    std::size_t trailing = 0;
    const std::size_t edits = size > head_size ? std::min(size - head_size, edits_size) / 4 : 0;
    for (std::size_t e = 0; e < edits; ++e) {
        const std::uint8_t* ed = data + head_size + 4 * e;
        const int op = ed[0] % 16;
        const int t = ed[1] % d88_tracks;
        const std::size_t place = ed[2] % 16u;
        const std::uint8_t value = ed[3];
        Track& track = tracks[static_cast<std::size_t>(t)];
        Rec* rec = place < track.recs.size() ? &track.recs[place] : nullptr;
        switch (op) {
            case 1:
                if (rec) rec->head[status_at] = value;
                break;
            case 2:
                if (rec) track.recs.erase(track.recs.begin() + static_cast<std::ptrdiff_t>(place));
                break;
            case 3:
                if (rec) rec->head[id_c] = value;
                break;
            case 4:
                if (rec) rec->head[id_h] = value;
                break;
            case 5:
                if (rec) rec->head[id_r] = value;
                break;
            case 6:
                if (rec) {
                    rec->head[id_n] = value;
                    rec->length = data_length(value);
                }
                break;
            case 7: track.secn = value; break;
            case 8:
                if (!track.recs.empty())
                    std::rotate(track.recs.begin(),
                                track.recs.begin() + static_cast<std::ptrdiff_t>(value % track.recs.size()),
                                track.recs.end());
                break;
            case 9:
                if (rec) {
                    Rec copy = *rec;
                    copy.flip ^= static_cast<std::uint8_t>(value | 1);
                    track.recs.push_back(copy);
                }
                break;
            case 10: track.dropped = true; break;
            case 11: cut = Cut{t, place, value}; break;
            case 12: trailing = static_cast<std::size_t>(value) * 7 + 7; break;
            default: break;
        }
    }

    // The file's length first, so that it is sized once and each record
    // copied straight into place.
    std::size_t total = d88_header;
    for (const Track& track : tracks)
        if (!track.dropped)
            for (const Rec& rec : track.recs) total += d88_record_header + rec.length;
    Bytes& file = out.bytes;
    file.resize(total + trailing);
    std::fill_n(file.begin(), d88_header, std::uint8_t{0});
    const char title[] = "FUZZ";
    std::copy(title, title + 4, file.begin());
    file[wp_at] = (data[0] & protect_bit) ? 0x10 : 0x00;
    file[media_at] = 0x00;
    std::array<std::uint32_t, table_entries> table{};
    std::optional<std::size_t> cut_at;
    std::size_t end = d88_header;
    for (int t = 0; t < d88_tracks; ++t) {
        const Track& track = tracks[static_cast<std::size_t>(t)];
        if (track.dropped) continue;
        table[static_cast<std::size_t>(t)] = static_cast<std::uint32_t>(end);
        for (std::size_t k = 0; k < track.recs.size(); ++k) {
            if (cut && cut->t == t && cut->place == k) cut_at = end + cut->into;
            const Rec& rec = track.recs[k];
            const std::size_t secn = k == 0 && track.secn ? *track.secn : track.recs.size();
            std::uint8_t* at = file.data() + end;
            FUZZ_CHECK(rec.from + 256 <= image.size() && end + d88_record_header + rec.length <= file.size());
            copy_record_header(at, rec.head.data());
            at[secn_at] = static_cast<std::uint8_t>(secn);
            at[secn_at + 1] = static_cast<std::uint8_t>(secn >> 8);
            std::uint8_t* bytes = at + d88_record_header;
            const std::size_t own = std::min<std::size_t>(rec.length, 256);
            if (own == 256)
                copy_sector(bytes, image.data() + rec.from);
            else
                std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(rec.from), own, bytes);
            std::fill(bytes + own, bytes + rec.length, std::uint8_t{0xE5});
            if (rec.flip)
                for (std::size_t j = 0; j < own; ++j) bytes[j] ^= rec.flip;
            end += d88_record_header + rec.length;
        }
        if (cut && cut->t == t && !cut_at) cut_at = table[static_cast<std::size_t>(t)];
    }
    if (cut_at && *cut_at < end) {
        // Tracks that begin at or past the new end are not there.
        for (auto& entry : table)
            if (entry >= *cut_at) entry = 0;
        end = *cut_at;
    }
    put_le32(file, disk_size_at, static_cast<std::uint32_t>(end));
    for (int k = 0; k < table_entries; ++k)
        put_le32(file, table_at + 4 * static_cast<std::size_t>(k), table[static_cast<std::size_t>(k)]);
    for (std::size_t i = 0; i < trailing; ++i) file[end + i] = static_cast<std::uint8_t>(0xA5 ^ i);
    file.resize(end + trailing);
}

// The edits replace the first 64 data bytes, so those bytes of the image are lost. When fewer are
// given, the image bytes left in that space are still read as edits; an operation of 0 is one that
// does nothing.
Bytes input_from_d88(const Bytes& image, const Bytes& edits) {
    Bytes in = input_from_disk(image);
    in[0] |= d88_bit;
    // A disk with few or no clusters in use may carry less than 64 data bytes; the image's own
    // bytes fill the gap.
    if (in.size() < head_size + edits_size) {
        Bytes full = image;
        full.resize(image_size, 0xE5);
        const std::size_t have = in.size() - head_size;
        in.insert(in.end(), full.begin() + static_cast<std::ptrdiff_t>(have),
                  full.begin() + static_cast<std::ptrdiff_t>(edits_size));
    }
    std::copy_n(edits.begin(), std::min(edits.size(), edits_size), in.begin() + head_size);
    return in;
}

namespace {

// A D88 header at `start`: a disk size of a header at least, every table
// entry 0 or inside it, and one at least not 0. Neither the media byte nor
// the file's end counts: a disk of another kind or one cut short is a D88's.
bool is_header(const Bytes& file, std::uint64_t start) {
    if (start + d88_header > file.size()) return false;
    const std::uint32_t size = le32(file, start + disk_size_at);
    // A D88 disk is at most 4 MiB (the largest, of 1.44 MB, is 1521328 bytes).
    if (size < d88_header || size > 4u * 1024 * 1024) return false;
    bool any = false;
    for (int k = 0; k < table_entries; ++k) {
        const std::uint32_t entry = le32(file, start + table_at + 4 * static_cast<std::uint64_t>(k));
        if (entry != 0 && (entry < d88_header || entry >= size)) return false;
        any |= entry != 0;
    }
    return any;
}

}  // namespace

// A file of exactly the 2D size is a 2D image, whatever its bytes look like.
bool is_d88(const Bytes& file) { return file.size() != image_size && is_header(file, 0); }

std::vector<std::uint64_t> d88_starts(const Bytes& file) {
    std::vector<std::uint64_t> starts;
    if (!is_d88(file)) return starts;
    for (std::uint64_t at = 0; starts.size() < 4096 && is_header(file, at); at += le32(file, at + disk_size_at)) {
        starts.push_back(at);
        if (le32(file, at + disk_size_at) > file.size() - at) break;  // cut short: the last
    }
    return starts;
}

// Needs a whole header at `start`. A disk that says it is longer than the rest of the file gives
// false, whatever its media byte.
bool other_media(const Bytes& file, std::uint64_t start) {
    return file[static_cast<std::size_t>(start + media_at)] != 0x00 &&
           le32(file, start + disk_size_at) <= file.size() - start;
}

D88Map map_d88(const Bytes& file, std::uint64_t start) {
    D88Map map;
    map_d88(file, start, map);
    return map;
}

void map_d88(const Bytes& file, std::uint64_t start, D88Map& map) {
    map.sectors.resize(1280);
    for (auto& s : map.sectors) s.reset();
    map.start = start;
    // A disk image cut short ends with the file.
    map.end = start + std::min<std::uint64_t>(le32(file, start + disk_size_at), file.size() - start);
    for (int t = 0; t < d88_tracks; ++t) {
        const std::uint32_t entry = le32(file, start + table_at + 4 * static_cast<std::uint64_t>(t));
        if (entry == 0) continue;
        std::uint64_t at = start + entry;
        if (at + d88_record_header > map.end) continue;
        // The first record says how many the track holds: the low byte of its
        // secn, taken as signed.
        const int secn = static_cast<std::int8_t>(file[static_cast<std::size_t>(at + secn_at)]);
        for (int k = 0; k < secn && at + d88_record_header <= map.end; ++k) {
            const auto i = static_cast<std::size_t>(at);
            const int c = static_cast<std::int8_t>(file[i + id_c]);
            const int h = static_cast<std::int8_t>(file[i + id_h]);
            const int r = static_cast<std::int8_t>(file[i + id_r]);
            const std::uint8_t n = file[i + id_n];
            if (c * 2 + h != t || r < 1 || r > 16 || n != 1) {
                at += d88_record_header + data_length(n);
                continue;
            }
            if (at + d88_record_header + 256 > map.end) break;  // cut inside its data
            map.sectors[static_cast<std::size_t>(t * 16 + r - 1)] =
                RecordPlace{at + d88_record_header, file[i + status_at]};
            at += d88_record_header + 256;
        }
    }
}

void road_2d(const Bytes& file, const D88Map& map, Bytes& image, std::uint8_t fill) {
    image.assign(image_size, fill);
    FUZZ_CHECK(map.sectors.size() <= image_size / 256);
    for (std::size_t s = 0; s < map.sectors.size(); ++s)
        if (map.sectors[s]) {
            const std::uint64_t data = map.sectors[s]->data;
            FUZZ_CHECK(data <= file.size() && file.size() - data >= 256);
            copy_sector(image.data() + s * 256, file.data() + data);
        }
}

void view_of(const Bytes& file, Bytes& image) {
    if (is_d88(file)) {
        static D88Map map;  // its 1280 places kept from run to run
        map_d88(file, 0, map);
        road_2d(file, map, image);
        return;
    }
    const std::size_t whole = std::min(file.size(), image_size) / 256 * 256;
    image.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(whole));
    image.resize(image_size, 0xFF);
}

void check_records_only(const Bytes& before, const Bytes& after, const D88Map& map, bool write_failed) {
    FUZZ_CHECK(after.size() == before.size());
    // Records of a damaged file may overlap, one track's records inside
    // another's data; then a write to one changes the other, and only the
    // bytes that no record covers are checked.
    static std::vector<std::uint64_t> starts;
    starts.clear();
    for (const auto& place : map.sectors)
        if (place) starts.push_back(place->data);
    if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
    bool apart = true;
    for (std::size_t k = 1; k < starts.size(); ++k) apart &= starts[k] - starts[k - 1] >= d88_record_header + 256;

    // The bytes a writer may change: each record's status byte and data.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> open;
    open.clear();
    for (const auto& place : map.sectors) {
        if (!place) continue;
        FUZZ_CHECK(place->data >= d88_record_header && place->data <= after.size() &&
                   after.size() - place->data >= 256);
        const auto status = static_cast<std::size_t>(place->data - d88_record_header + status_at);
        if (apart) {
            FUZZ_CHECK(after[status] == before[status] || after[status] == 0x00);
            // Rewritten data has a status of 0x00; a failed write may leave
            // new data behind a status not yet set. Only a record whose status
            // is not 0x00 needs its data compared.
            if (after[status] != 0x00 && !write_failed)
                FUZZ_CHECK(same_sector(before.data() + place->data, after.data() + place->data));
        }
        open.emplace_back(status, status + 1);
        open.emplace_back(place->data, place->data + 256);
    }
    // Every other byte is as it was: the runs between those ranges compared
    // in place, which spares a copy of the whole file and a second compare.
    if (!std::is_sorted(open.begin(), open.end())) std::sort(open.begin(), open.end());
    std::uint64_t at = 0;
    for (const auto& [from, to] : open) {
        if (from > at) FUZZ_CHECK(same_bytes(before.data() + at, after.data() + at, from - at));
        at = std::max(at, to);
    }
    if (at < after.size()) FUZZ_CHECK(same_bytes(before.data() + at, after.data() + at, after.size() - at));
}

// Only writes that begin in the range are counted, as the && stops before the increment for
// others. The count moves on past the failing write, so a retry goes through; the failed one
// leaves the memory store untouched.
bool FlakyStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    if (at >= from_ && at < to_ && counted_++ == fail_at_) {
        has_failed_ = true;
        return false;
    }
    return mem_.write_at(at, from);
}

// Holds the old directory open as a descriptor, so the destructor can go back to it without its
// path.
InWorkDir::InWorkDir() : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (saved_ < 0 || chdir(WorkDir::get().dir().c_str()) != 0) fail("chdir", __FILE__, __LINE__);
}

InWorkDir::~InWorkDir() {
    if (fchdir(saved_) != 0) fail("fchdir", __FILE__, __LINE__);
    close(saved_);
}

namespace {
std::string quiet_out, quiet_err;
}  // namespace

// Emptied before the capture starts, so that a run's text has nothing of the run before it.
QuietConsole::QuietConsole() : out(quiet_out), err(quiet_err) {
    out.clear();
    err.clear();
    host::capture_console(&out, &err);
}
QuietConsole::~QuietConsole() { host::capture_console(nullptr, nullptr); }

int run_tool(int (*run)(int, char**), const std::vector<std::string>& args, std::string* out, bool in_work_dir) {
    // The tool gets writable strings that are its own. The copy is complete before pointers are
    // taken, and argv ends with a null that argc does not count.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Declared before the console guards, so it is destroyed after them: the console is released
    // first, then the directory restored.
    std::optional<InWorkDir> in_dir;
    if (in_work_dir) in_dir.emplace();
    host::reset_keyboard();
    if (!out) {
        // No text is checked: thrown away, it costs no formatting.
        struct Discarded {
            Discarded() { host::discard_console(); }
            ~Discarded() { host::capture_console(nullptr, nullptr); }
        } discarded;
        return run(static_cast<int>(copy.size()), argv.data());
    }
    QuietConsole quiet;
    const int status = run(static_cast<int>(copy.size()), argv.data());
    *out = quiet.out;
    return status;
}

// Aborting makes libFuzzer stop and save the input that broke the rule.
void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", what, file, line);
    std::abort();
}

// Reads stop at the end of the disk: from 900 of 1000 bytes, a request for 256 gives 100. The
// first test also keeps the subtraction from wrapping.
std::size_t ReadOnlyStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    if (at >= bytes_.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - at));
    std::memcpy(into.data(), bytes_.data() + at, n);
    return n;
}

bool ReadOnlyStore::write_at(std::uint64_t, std::span<const std::uint8_t>) {
    // A string literal is never null, so its negation is false and any write fails the check.
    FUZZ_CHECK(!"a tool that only reads wrote to the disk");
    return false;
}

}  // namespace fuzz
