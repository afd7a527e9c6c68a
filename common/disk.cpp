/*
 * Reads and writes a 2D disk by sector or cluster, whether the bytes are a plain run of sectors or
 * a D88 image of records with headers. Requests go from ImageFile through Disk to a Store, where
 * HeldStore may answer from memory before the FileStore or MemoryStore below is asked. Disk::open
 * classifies the file and must come before the sector calls; for a D88, each track is then walked
 * on first use and the result is shared by later reads, writes and checks until the next open.
 * Disk's own writes do not check permission, so a tool that changes a disk asks refuse_change or
 * refuse_form first. Writes may stay in memory until a flush, a select or a close sends them out.
 */
#include "common/disk.hpp"

#include <algorithm>
#include <cstring>

namespace disk {

using namespace layout2d;

namespace {

// Bounds the list that classify builds: disk images behind the 256th are not listed, so Disk::open
// refuses their numbers.
constexpr int max_images = 256;
// A record's secn low byte taken as a signed value: at most 127 records a track.
constexpr int max_records = 127;

}  // namespace

// ---- Stores ---------------------------------------------------------------------

std::size_t FileStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    if (!file_.seek(at)) return 0;
    return file_.read(into.data(), into.size());
}

bool FileStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    // A sector's data is rewritten inside the block the file buffers, so the
    // records of a D88 track, each between headers it keeps, and the three
    // FAT copies go out in one write instead of one each; the block is read
    // first when not yet held.
    file_.prefetch(at, from.size());
    return file_.seek(at) && file_.write(from.data(), from.size());
}

std::size_t MemoryStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    // This test comes before the subtraction below, which is unsigned and would wrap to a huge
    // count for an offset past the end.
    if (at >= bytes_.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - at));
    std::memcpy(into.data(), bytes_.data() + at, n);
    return n;
}

bool MemoryStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    // A write that starts past the end leaves a gap, which is filled with zeros. With 100 bytes
    // held, 10 bytes written at 200 make the vector 210 long, with 100 to 199 zero.
    if (at + from.size() > bytes_.size()) bytes_.resize(static_cast<std::size_t>(at + from.size()), 0);
    std::memcpy(bytes_.data() + at, from.data(), from.size());
    return true;
}

// Ownership stays with the caller: bytes_ points into buffer, so the buffer must outlive the hold
// and must not be resized elsewhere while it lasts.
bool HeldStore::hold(std::uint64_t at, std::uint64_t n, std::vector<std::uint8_t>& buffer) {
    // Kept writes must go out while bytes_ still points at them, because the same buffer is likely
    // to be filled again below.
    if (!write_out()) return false;
    bytes_ = nullptr;
    pos_ = 0;
    len_ = 0;
    if (n == 0 || n > most) return false;
    const auto count = static_cast<std::size_t>(n);
    // The buffer only grows, so a smaller image reuses the memory of a larger one; len_, not
    // buffer.size(), says how much of it is valid.
    if (buffer.size() < count) buffer.resize(count);
    // The fields were cleared above and are set only after a full read, so a short read leaves
    // nothing held and no half-filled range can be served.
    if (under_.read_at(at, std::span(buffer.data(), count)) != count) return false;
    bytes_ = buffer.data();
    pos_ = at;
    len_ = count;
    return true;
}

void HeldStore::reset() {
    bytes_ = nullptr;
    pos_ = 0;
    len_ = 0;
    length_.reset();
    dirty_ = false;
}

std::optional<std::uint64_t> HeldStore::length() {
    if (!length_) length_ = under_.length();
    return length_;
}

std::size_t HeldStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    if (holds(at, into.size())) {
        std::memcpy(into.data(), bytes_ + (at - pos_), into.size());
        return into.size();
    }
    // The store below does not have the bytes kept from writes yet.
    if (!write_out()) return 0;
    return under_.read_at(at, into);
}

bool HeldStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    if (holds(at, from.size())) {
        const auto lo = static_cast<std::size_t>(at - pos_);
        std::memcpy(bytes_ + lo, from.data(), from.size());
        // The dirty range grows to cover both the old run and the new one. Writes of 256 bytes at
        // 100 and then at 900 within the held range give 100 to 1156; the untouched bytes between
        // them go out as they were read.
        dirty_lo_ = dirty_ ? std::min(dirty_lo_, lo) : lo;
        dirty_hi_ = dirty_ ? std::max(dirty_hi_, lo + from.size()) : lo + from.size();
        dirty_ = true;
        return true;
    }
    // Older kept bytes go out before this write, so where the two overlap the newer bytes end up
    // in the store.
    if (!write_out() || !under_.write_at(at, from)) return false;
    // A write that overlaps what is held without lying inside it changes the
    // held copy too, so that later reads see it.
    if (len_ > 0 && at < pos_ + len_ && at + from.size() > pos_) {
        // Only the shared part is copied. With 1000 to 2000 held and 200 bytes written at 900, lo
        // is 1000 and hi is 1100, so 100 bytes are taken from offset 100 of the source.
        const std::uint64_t lo = std::max(at, pos_);
        const std::uint64_t hi = std::min<std::uint64_t>(at + from.size(), pos_ + len_);
        std::memcpy(bytes_ + (lo - pos_), from.data() + (lo - at), static_cast<std::size_t>(hi - lo));
    }
    // The cached length is raised by hand because length() does not ask the store below again once
    // it has an answer. A write inside the held range needs no such step, since it cannot lengthen
    // the file.
    if (length_) length_ = std::max<std::uint64_t>(*length_, at + from.size());
    return true;
}

bool HeldStore::write_out() {
    if (!dirty_) return true;
    dirty_ = false;
    // The bytes stay held after they go out, so later reads of the range still come from memory.
    return under_.write_at(pos_ + dirty_lo_, std::span<const std::uint8_t>(bytes_ + dirty_lo_, dirty_hi_ - dirty_lo_));
}

// ---- Forms ----------------------------------------------------------------------

bool is_d88_header(const d88::D88Header& h) {
    if (h.disk_size < d88::header_size) return false;
    bool any = false;
    for (const std::uint32_t entry : h.track_table) {
        if (entry != 0 && (entry < d88::header_size || entry >= h.disk_size)) return false;
        any |= entry != 0;
    }
    // A table of zeros passes every bound above, so at least one used entry is required; otherwise
    // a header with only a plausible disk size would count as D88.
    return any;
}

std::string classify(Store& store, FileForm& form) {
    form = {};
    const auto length = store.length();
    if (!length) return "cannot take the length of the image";
    form.length = *length;
    const auto header_at = [&](std::uint64_t at, d88::D88Header& h) -> std::optional<std::string> {
        std::array<std::uint8_t, d88::header_size> raw{};
        if (store.read_at(at, raw) != raw.size()) {
            if (store.failed()) return std::string("cannot read the image: the host reported a read error");
            return std::string("the image ends before its length: it changed while it was read");
        }
        h = d88::D88Header::decode(raw);
        return std::nullopt;
    };
    d88::D88Header first;
    if (*length >= d88::header_size) {
        if (const auto why = header_at(0, first)) return *why;
    }
    const bool header = *length >= d88::header_size && is_d88_header(first);
    // The length is tested before the header decides anything, so a file of exactly 327680 bytes
    // is never walked as a D88. Its header only chooses between a writable image and one that is
    // only read.
    if (*length == image_size) {
        form.shape = header ? Shape::header_2d : Shape::image_2d;
        return "";
    }
    if (!header) {
        form.shape = Shape::other;
        return "";
    }
    form.shape = Shape::d88;
    std::uint64_t start = 0;
    d88::D88Header h = first;
    while (form.images.size() < max_images) {
        ImageInfo info{start, h};
        // start never passes the file's length here, so the subtraction cannot wrap. An image
        // whose header gives 348848 bytes at the start of a 300000-byte file gets held = 300000
        // and is marked cut short.
        info.held = std::min<std::uint64_t>(h.disk_size, *length - start);
        if (h.disk_size > *length - start)
            info.state = ImageState::cut_short;
        else if (h.media_type != d88::media_2d)
            info.state = ImageState::other_disk;
        form.images.push_back(info);
        if (info.state == ImageState::cut_short) break;
        // is_d88_header has made sure that disk_size is at least a header long, so start moves on
        // at each turn. Two images of 348848 bytes in a file of 697696 give starts 0 and 348848;
        // the next start is the file's end, and the loop stops.
        start += h.disk_size;
        if (start + d88::header_size > *length) break;
        if (const auto why = header_at(start, h)) return *why;
        if (!is_d88_header(h)) break;
    }
    return "";
}

std::optional<std::string> no_d88(const FileForm& form) {
    // Only a proper 2D image is turned away here; a file of shape header_2d or other gets no
    // reason, although Disk reads those as raw sectors too.
    if (form.shape != Shape::image_2d) return std::nullopt;
    return std::string("the file is a 2D image (327680 bytes), not a D88 file");
}

std::string where(const Place& p) { return host::format("track %02d sector %d", p.track(), p.r); }

std::optional<std::string> read_tables(Disk& d, Tables& t) {
    constexpr int c = dir_track / heads, h = dir_track % heads;
    constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);
    constexpr int fat_sector = 14;
    t.crc_lines.clear();
    // One extra turn handles the FAT: k from 0 to 11 reads directory sectors R 1 to 12 into their
    // 256-byte slots, and k = 12 reads R 14 into the FAT array. A CRC error adds a line and goes
    // on, while the other bad states end the reading with the tables partly filled.
    for (int k = 0; k <= dir_sectors; ++k) {
        const bool fat = k == dir_sectors;
        const Place p{c, h, fat ? fat_sector : k + 1};
        const char* what = fat ? "FAT" : "directory";
        const std::span<std::uint8_t, sector_size> into(fat ? t.fat.data() : t.dir.data() + k * sector_size,
                                                       sector_size);
        switch (d.read_sector(p, into)) {
            case Sector::ok: break;
            case Sector::crc_error:
                t.crc_lines.push_back(std::string("the ") + what + " sector, " + where(p) +
                                      ", has a CRC error in the D88 image; it is read as it is");
                break;
            case Sector::missing: return "the D88 image lacks " + where(p) + ", which holds the " + what;
            case Sector::past_end: return std::string("the image is too short to hold a directory and a FAT");
            case Sector::failed: return "cannot read " + where(p) + " of the image";
        }
    }
    return std::nullopt;
}

std::optional<std::string> refuse_form(Disk& d, const std::string& image_name) {
    if (auto why = d.unwritable()) return image_name + ": " + *why;
    return std::nullopt;
}

std::optional<std::string> refuse_change(Disk& d, const std::string& image_name) {
    // The form is checked first, so the advice to lift the protection is given only for an image
    // that could be written once it is lifted.
    if (auto why = refuse_form(d, image_name)) return why;
    if (!d.write_protected()) return std::nullopt;
    // Disk image 0 is what dskprotect changes when no disk image is chosen.
    const std::string choice = d.image_index() == 0 ? "" : "-n " + std::to_string(d.image_index()) + " ";
    return image_name + " is a write-protected D88 image; lift the protection with: dskprotect " + choice +
           image_name + " off";
}

// ---- Cluster states -------------------------------------------------------------

int ClusterIo::first(Sector s) const {
    for (int k = 0; k < count; ++k)
        if (sectors[static_cast<std::size_t>(k)] == s) return k;
    return -1;
}

int ClusterIo::first_not_ok() const {
    for (int k = 0; k < count; ++k)
        if (sectors[static_cast<std::size_t>(k)] != Sector::ok) return k;
    return -1;
}

// ---- The disk -------------------------------------------------------------------

std::string Disk::open(Store& store, std::optional<int> image) {
    store_ = &store;
    // Walks belong to one disk image. Without this, a second open would serve record offsets of
    // the image opened before.
    scanned_.fill(false);
    write_failed_ = false;
    image_index_ = 0;
    image_ = {};
    length_ = 0;
    if (std::string why = classify(store, form_); !why.empty()) return why;
    if (!is_d88()) {
        if (image) return "-n chooses a disk image of a D88 file, and this is a 2D image";
        length_ = form_.length;
        return "";
    }
    const std::vector<ImageInfo>& images = form_.images;
    const int wanted = image.value_or(0);
    if (wanted < 0 || wanted >= static_cast<int>(images.size()))
        return host::format("the D88 file holds %d disk image%s; there is no disk image %d",
                            static_cast<int>(images.size()), images.size() == 1 ? "" : "s", wanted);
    image_index_ = wanted;
    image_ = images[static_cast<std::size_t>(wanted)];
    // image_ is already set at this point, so image() can still describe the disk that was
    // refused. A cut short image is not refused here: it opens for reading, and unwritable() is
    // what keeps it from being changed.
    if (image_.state == ImageState::other_disk)
        return host::format("a D88 of another kind of disk: its media type is 0x%02X, not the 0x00 of a 2D disk",
                            image_.header.media_type);
    // For a D88 this is the nominal size of the disk and says nothing of which sectors have
    // records; has_sector and sector_state tell that.
    length_ = image_size;
    return "";
}

std::optional<std::pair<int, int>> Disk::overlapping_tracks() {
    if (!is_d88()) return std::nullopt;
    // Every record the walks step over, as the bytes it spans, with its track.
    struct Span {
        std::uint64_t from, to;
        int track;
    };
    std::vector<Span> spans;
    spans.reserve(tracks * sectors_per_track);
    for (int t = 0; t < tracks; ++t)
        for (const Record& r : scan_track(t).records)
            if (r.verdict != Verdict::cut)
                spans.push_back({r.offset, r.offset + d88::sector_header_size + d88::data_length(r.header.n), t});
    // A track run that begins inside another's records shares bytes with
    // them: a write to one sector's data would change the other's headers.
    // The records of a sound disk image lie in the order of the walks: one
    // pass tells, and the sort is left for a file that has them elsewhere.
    const auto earlier = [](const Span& a, const Span& b) { return a.from < b.from; };
    if (!std::is_sorted(spans.begin(), spans.end(), earlier)) std::sort(spans.begin(), spans.end(), earlier);
    // In order of start, comparing neighbours is enough: if a record reaches into some later one,
    // it also reaches into the one right behind it. The ranges are half open, so a record that
    // ends at 960 and one that starts at 960 do not overlap.
    for (std::size_t k = 1; k < spans.size(); ++k) {
        const Span& a = spans[k - 1];
        const Span& b = spans[k];
        if (b.from < a.to) return std::pair{std::min(a.track, b.track), std::max(a.track, b.track)};
    }
    return std::nullopt;
}

std::optional<std::string> Disk::unwritable() {
    switch (form_.shape) {
        case Shape::image_2d: return std::nullopt;
        case Shape::header_2d:
            return std::string("327680 bytes, the length of a 2D image, but it begins with a D88 header; it is "
                               "only read");
        case Shape::other:
            return std::to_string(form_.length) + " bytes: neither a 2D image (" + std::to_string(image_size) +
                   " bytes) nor a D88 file";
        case Shape::d88: break;
    }
    const std::string in_image = image_index_ == 0 ? "" : host::format(" (disk image %d)", image_index_);
    if (image_.state == ImageState::cut_short)
        return "a D88 file cut short" + in_image + ": its header gives " + std::to_string(image_.header.disk_size) +
               " bytes, the file has " + std::to_string(image_.held) + "; it is only read";
    // All tracks are checked for failed reads and cut records before the overlap test, which would
    // otherwise compare an incomplete list of records. The walks done here are kept, so later
    // sector calls do not repeat them.
    for (int t = 0; t < tracks; ++t) {
        const TrackScan& scan = scan_track(t);
        if (scan.failed) return host::format("cannot read track %d of the image: the host reported a read error", t);
        for (const Record& r : scan.records) {
            const auto at = static_cast<unsigned long>(r.offset);
            // A record the walk rejects for its ID still lies where the walk
            // stepped over it: one that runs past the disk image means the
            // image does not end where its header says.
            const bool past_end = r.offset + d88::sector_header_size + d88::data_length(r.header.n) > end();
            if (r.verdict == Verdict::cut || past_end)
                return host::format("a record of track %d at offset %08lx runs past the end of its disk image%s; "
                                    "it is only read",
                                    t, at, in_image.c_str());
            const std::uint32_t data = d88::data_length(r.header.n);
            // The walk steps from record to record by N alone. A data-size field that disagrees
            // puts the next record somewhere else for a reader that goes by that field, so the
            // track has no single meaning and is not written.
            if (r.header.data_size != data)
                return host::format("a record of track %d at offset %08lx says its data holds %u bytes, where its "
                                    "size code N=%d gives %lu%s; it is only read",
                                    t, at, static_cast<unsigned>(r.header.data_size), static_cast<int>(r.header.n),
                                    static_cast<unsigned long>(data), in_image.c_str());
        }
    }
    if (const auto both = overlapping_tracks()) {
        if (both->first == both->second)
            return host::format("the records of track %d overlap%s; it is only read", both->first, in_image.c_str());
        return host::format("the records of tracks %d and %d overlap%s; it is only read", both->first, both->second,
                            in_image.c_str());
    }
    return std::nullopt;
}

bool Disk::set_write_protect(bool on) {
    if (!is_d88()) return false;
    const std::uint8_t flag = on ? d88::write_protected : 0x00;
    const std::array<std::uint8_t, 1> b{flag};
    if (!store_->write_at(image_.start + d88::write_protect_offset, b)) {
        write_failed_ = true;
        return false;
    }
    // The copy in memory changes only after the write was accepted, so write_protected() keeps the
    // old answer when the write fails.
    image_.header.write_protect = flag;
    return true;
}

const TrackScan& Disk::walk_track(int t) {
    TrackScan& scan = tracks_[static_cast<std::size_t>(t)];
    // Set before the walk, so a walk that a failed read breaks off counts as done too; its failed
    // flag stands until the disk is opened again.
    scanned_[static_cast<std::size_t>(t)] = true;
    // The walk's records keep their memory from the disk opened before.
    scan.no_entry = false;
    scan.failed = false;
    scan.secn = 0;
    scan.records.clear();
    scan.taken.fill(-1);
    if (!is_d88()) return scan;
    scan.records.reserve(sectors_per_track);
    const std::uint32_t entry = image_.header.track_table[static_cast<std::size_t>(t)];
    if (entry == 0) {
        scan.no_entry = true;
        return scan;
    }
    const std::uint64_t limit = end();
    std::uint64_t pos = image_.start + entry;
    std::array<std::uint8_t, d88::sector_header_size> raw{};
    // The count is not known until the first record is read, so the first turn runs without one
    // and sets secn; later turns stop once k reaches it.
    for (int k = 0; k < max_records; ++k) {
        // The records behind the last one the first record's secn counts are
        // not the track's: they are never read.
        if (k > 0 && k >= scan.secn) break;
        Record rec;
        rec.offset = pos;
        // The header is read only when it lies wholly inside the image, so a short read here means
        // a failed read and not the image's end. Records found before it stay in the list.
        if (pos + raw.size() <= limit && store_->read_at(pos, raw) != raw.size()) {
            scan.failed = true;
            break;
        }
        if (pos + raw.size() > limit) {
            if (k > 0 && k < scan.secn) {
                rec.verdict = Verdict::cut;
                scan.records.push_back(rec);
            }
            break;
        }
        rec.header = d88::D88SectorHeader::decode(raw);
        // The first record's secn low byte, as a signed value, is how many
        // records the track holds; 0 or less holds none.
        if (k == 0) scan.secn = static_cast<std::int8_t>(rec.header.secn & 0xFF);
        if (k >= scan.secn) break;
        const int c = static_cast<std::int8_t>(rec.header.c);
        const int h = static_cast<std::int8_t>(rec.header.h);
        const int r = static_cast<std::int8_t>(rec.header.r);
        const int n = static_cast<std::int8_t>(rec.header.n);
        // The step uses this record's own N, even when its ID is rejected below, because the next
        // header lies behind the data whatever the ID says.
        std::uint64_t next = pos + d88::sector_header_size + d88::data_length(rec.header.n);
        if (d88::track_index(c, h) != t) {
            rec.verdict = Verdict::wrong_cylinder;
        } else if (r < 1 || r > sectors_per_track || n != d88::size_code_2d) {
            rec.verdict = Verdict::wrong_sector;
        } else if (next > limit) {
            rec.verdict = Verdict::cut;
        } else {
            // A later record of the same R takes the place of an earlier one.
            scan.taken[static_cast<std::size_t>(r - 1)] = static_cast<int>(scan.records.size());
        }
        scan.records.push_back(rec);
        // Behind a cut record there is no next header inside the image to go on to.
        if (rec.verdict == Verdict::cut) break;
        pos = next;
    }
    return scan;
}

// Gives the offset of the record's header, not of its data: write_sector adds the header size to
// reach the data, or the status offset to reach the status byte. It needs R from 1 to 16, as it
// indexes taken without a check.
std::optional<std::uint64_t> Disk::record_of(const Place& p) {
    const TrackScan& scan = scan_track(p.track());
    const int i = scan.taken[static_cast<std::size_t>(p.r - 1)];
    if (i < 0) return std::nullopt;
    return scan.records[static_cast<std::size_t>(i)].offset;
}

bool Disk::has_sector(const Place& p) {
    if (!is_d88()) return sector_offset(p.c, p.h, p.r) + sector_size <= length_;
    return scan_track(p.track()).taken[static_cast<std::size_t>(p.r - 1)] >= 0;
}

Sector Disk::sector_state(const Place& p) {
    if (!is_d88()) return has_sector(p) ? Sector::ok : Sector::past_end;
    // One look at the track's walk: a map asks this of all 1280 sectors.
    const TrackScan& scan = scan_track(p.track());
    const int i = scan.taken[static_cast<std::size_t>(p.r - 1)];
    // After a failed walk an absent record proves nothing, so the state is failed; missing is
    // given only when the walk ran without a read error.
    if (i < 0) return scan.failed ? Sector::failed : Sector::missing;
    return scan.records[static_cast<std::size_t>(i)].header.status == d88::status_crc_error ? Sector::crc_error : Sector::ok;
}

Sector Disk::read_sector(const Place& p, std::span<std::uint8_t, sector_size> into) {
    if (!is_d88()) {
        const std::uint32_t at = sector_offset(p.c, p.h, p.r);
        // A sector that starts past the end is not asked for. One that the file holds only in part
        // is read, but comes back as past_end with the whole buffer set to 0xFF, so no partial
        // data is seen.
        const std::size_t got = at < length_ ? store_->read_at(at, into) : 0;
        if (got == sector_size) return Sector::ok;
        std::fill(into.begin(), into.end(), std::uint8_t{0xFF});
        return store_->failed() ? Sector::failed : Sector::past_end;
    }
    // One look at the track's walk gives the record and its status.
    const TrackScan& scan = scan_track(p.track());
    const int i = scan.taken[static_cast<std::size_t>(p.r - 1)];
    if (i < 0) {
        std::fill(into.begin(), into.end(), std::uint8_t{0xFF});
        // A track whose walk a failed read broke off may hold the sector.
        return scan.failed ? Sector::failed : Sector::missing;
    }
    const Record& r = scan.records[static_cast<std::size_t>(i)];
    if (store_->read_at(r.offset + d88::sector_header_size, into) != sector_size) {
        std::fill(into.begin(), into.end(), std::uint8_t{0xFF});
        return Sector::failed;
    }
    return r.header.status == d88::status_crc_error ? Sector::crc_error : Sector::ok;
}

Sector Disk::write_sector(const Place& p, std::span<const std::uint8_t> from) {
    // Longer input is cut to 256 bytes, so a write cannot run into the header of the next D88
    // record.
    from = from.first(std::min<std::size_t>(from.size(), sector_size));
    if (!is_d88()) {
        if (!store_->write_at(sector_offset(p.c, p.h, p.r), from)) {
            write_failed_ = true;
            return Sector::failed;
        }
        const std::uint64_t reached = sector_offset(p.c, p.h, p.r) + from.size();
        // A raw file can grow through its writes, and the sectors added then count as present for
        // has_sector and read_sector.
        length_ = std::max(length_, reached);
        return Sector::ok;
    }
    const auto rec = record_of(p);
    if (!rec) return scan_track(p.track()).failed ? Sector::failed : Sector::missing;
    if (!store_->write_at(*rec + d88::sector_header_size, from)) {
        write_failed_ = true;
        return Sector::failed;
    }
    // The record now holds good data: its status says so.
    TrackScan& scan = tracks_[static_cast<std::size_t>(p.track())];
    Record& r = scan.records[static_cast<std::size_t>(scan.taken[static_cast<std::size_t>(p.r - 1)])];
    if (r.header.status != d88::status_normal) {
        const std::array<std::uint8_t, 1> ok{d88::status_normal};
        // The data goes first and the status second, so a failed data write leaves the old CRC
        // mark on the record. The cached status follows only once its byte was accepted.
        if (!store_->write_at(*rec + d88::status_offset, ok)) {
            write_failed_ = true;
            return Sector::failed;
        }
        r.header.status = d88::status_normal;
    }
    return Sector::ok;
}

ClusterIo Disk::read_cluster(int n, std::span<std::uint8_t> into) {
    ClusterIo io;
    // A part sector at the end of into is left untouched: 600 bytes give a count of 2 and fill
    // 512.
    io.count = static_cast<int>(std::min<std::size_t>(into.size(), cluster_size) / sector_size);
    for (int k = 0; k < io.count; ++k) {
        const std::span<std::uint8_t, sector_size> s(into.data() + static_cast<std::size_t>(k) * sector_size,
                                                     sector_size);
        io.sectors[static_cast<std::size_t>(k)] = read_sector(cluster_sector(n, k), s);
    }
    return io;
}

ClusterIo Disk::write_cluster(int n, std::span<const std::uint8_t> from) {
    ClusterIo io;
    from = from.first(std::min<std::size_t>(from.size(), cluster_size));
    // The count rounds up, unlike in read_cluster. For 300 bytes it is 2: sector 0 takes 256 bytes
    // and sector 1 takes 44. A sector that fails does not stop the ones behind it; each state is
    // reported by itself.
    io.count = static_cast<int>((from.size() + sector_size - 1) / sector_size);
    for (int k = 0; k < io.count; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * sector_size;
        io.sectors[static_cast<std::size_t>(k)] =
            write_sector(cluster_sector(n, k), from.subspan(at, std::min<std::size_t>(sector_size, from.size() - at)));
    }
    return io;
}

bool Disk::can_write_cluster(int n, std::size_t bytes) {
    const int count = static_cast<int>((std::min<std::size_t>(bytes, cluster_size) + sector_size - 1) / sector_size);
    // Only a D88 can lack a place to write to, since its records are fixed; a raw file takes the
    // bytes at their computed offset and grows if need be.
    for (int k = 0; k < count; ++k)
        if (is_d88() && !has_sector(cluster_sector(n, k))) return false;
    return true;
}

bool Disk::flush() {
    // The store is flushed even after a failed write, so whatever was accepted still goes out. A
    // write failure is remembered until the next open, so later flushes report it too.
    const bool ok = store_->flush();
    return ok && !write_failed_;
}

std::pair<std::uint64_t, std::uint64_t> Disk::extent() const {
    if (is_d88()) return {image_.start, image_.held};
    return {0, std::min<std::uint64_t>(length_, image_size)};
}

std::string open_held(Disk& d, HeldStore& held, std::vector<std::uint8_t>& buffer, Hold what,
                      std::optional<int> image) {
    held.reset();
    // A file of exactly 327680 bytes is a 2D image: it is read whole here only
    // when every disk is wanted in one read.
    const auto length = held.length();
    // The whole file is taken at once only if it fits and the first image is wanted. With
    // Hold::d88, a file of 327680 bytes is left out because it cannot be a D88 by its length.
    if (length && *length <= HeldStore::most && image.value_or(0) == 0 &&
        (what == Hold::any || *length != image_size))
        held.hold(0, *length, buffer);
    std::string why = d.open(held, image);
    if (!why.empty()) return why;
    if (what == Hold::d88 && !d.is_d88()) return why;
    const auto [at, count] = d.extent();
    // The result of hold is not checked: if it fails nothing is held, and reads fall through to
    // the store below, slower but with the same bytes. A range already covered by the read of the
    // whole file is not read again.
    if (!held.holds(at, count)) held.hold(at, count, buffer);
    return why;
}

// ---- Image files ----------------------------------------------------------------

ImageFile::Opened ImageFile::open(const std::string& path, bool update, std::optional<int> image,
                                  std::vector<std::uint8_t>* buffer, Hold what) {
    // Held bytes belong to the file opened before, so they are dropped before file_ is replaced;
    // close() is what writes kept changes out. store_ refers to file_ itself and so follows the
    // new file.
    held_.reset();
    buffer_ = buffer;
    what_ = what;
    file_ = host::File(path, update ? host::Mode::update : host::Mode::read);
    if (!file_) {
        if (file_.not_a_file())
            return {Problem::not_a_file, path + " is not a regular file or a block device"};
        return {Problem::cannot_open, path + ": " + host::reason(file_.open_error())};
    }
    // The lock is taken before the first read, so the classification and the track walks see a
    // file that others honouring the lock are not changing.
    if (!host::lock(file_, update ? host::Lock::exclusive : host::Lock::shared)) {
        file_.close();
        return {Problem::in_use, path + ": " + host::in_use_message};
    }
    const std::string why = buffer ? open_held(disk_, held_, *buffer, what, image) : disk_.open(store_, image);
    if (!why.empty()) {
        file_.close();
        return {Problem::not_a_disk, path + ": " + why};
    }
    return {};
}

std::string ImageFile::select(int image) {
    // The flush must come first, since open_held begins with a reset that drops kept writes. If it
    // fails, the disk image now open stays the current one.
    if (!held_.flush()) return "a write to the image failed";
    return buffer_ ? open_held(disk_, held_, *buffer_, what_, image) : disk_.open(store_, image);
}

bool ImageFile::close() {
    // What the held disk image kept from writes goes out before the file closes.
    const bool kept = !file_.is_open() || held_.flush();
    held_.reset();
    // file_.close() stands first in the condition, so the file is closed and its lock released
    // even when the flush above failed.
    return file_.close() && kept;
}

}  // namespace disk
