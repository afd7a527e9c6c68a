/*
 * Reads and writes sectors and clusters of 2D images and D88 files over a Store, the layer that
 * moves plain bytes at offsets. Disk::open runs classify to learn the file's form and pick one
 * disk image. For a D88, walk_track then turns a track's record headers into a TrackScan, and the
 * sector functions use that scan to find a record's place. HeldStore and WindowStore sit between a
 * Disk and a slower store and answer from memory. Writes that fail set write_failed_, which flush
 * reports, so a run of writes must end with flush.
 */
#include "common/disk.hpp"

#include <algorithm>
#include <cstring>

namespace disk {

using namespace layout2d;

namespace {

// A record's secn low byte taken as a signed value: at most 127 records a track.
}  // namespace

// ---- Stores ---------------------------------------------------------------------

std::size_t FileStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    // A failed seek counts as nothing read, so callers need only compare the returned count with
    // the one they asked for.
    if (!file_.seek(at)) return 0;
    return file_.read(into.data(), into.size());
}

bool FileStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    // A sector's data is rewritten inside the block the file buffers, so the
    // records of a D88 track, each between headers it keeps, and the three
    // FAT copies go out in one write instead of one each; the block is read
    // first when not yet held.
    file_.prefetch(at, from.size());
    // The outcome of prefetch is not looked at: only the seek and the write decide success.
    return file_.seek(at) && file_.write(from.data(), from.size());
}

std::size_t MemoryStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    // This test must precede the subtraction below, which would wrap for an offset past the end.
    // With 1000 bytes stored, a 256-byte read at 900 gives 100 bytes and one at 1000 gives 0.
    if (at >= bytes_.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - at));
    std::memcpy(into.data(), bytes_.data() + at, n);
    return n;
}

bool MemoryStore::write_at(std::uint64_t at, std::span<const std::uint8_t> from) {
    // Writing past the end grows the store, and a gap is filled with zeros: 10 bytes written at
    // 120 into a store of 100 leave 130 bytes, with 100 to 119 zero.
    if (at + from.size() > bytes_.size()) bytes_.resize(static_cast<std::size_t>(at + from.size()), 0);
    std::memcpy(bytes_.data() + at, from.data(), from.size());
    return true;
}

// Replaces what is held by n bytes from offset at. The bytes stand in the caller's buffer, so it
// must outlive the hold and not be used for anything else meanwhile. On false after the write-out,
// nothing is held and reads simply go to the store below.
bool HeldStore::hold(std::uint64_t at, std::uint64_t n, HoldBuffer& buffer) {
    // Kept writes go out first: their range is counted from pos_ inside bytes_, both of which are
    // about to be replaced.
    if (!write_out()) return false;
    bytes_ = nullptr;
    pos_ = 0;
    len_ = 0;
    if (n == 0 || n > most) return false;
    const auto count = static_cast<std::size_t>(n);
    // The host copies a read out of its page cache several times faster into
    // memory that starts on a cache line (64 bytes) than into memory 16 bytes
    // past one, where a large allocation's bytes begin: the disk image's bytes
    // go to the buffer's first such line.
    constexpr std::size_t line = 64;
    // The extra 64 bytes make room for the shift. If the memory begins 16 bytes past a line, skew
    // is 16 and the data starts 48 bytes in; the shift is at most 63, so count bytes still fit.
    std::uint8_t* const room = buffer.room(count + line);
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(room) % line;
    std::uint8_t* const into = room + (skew ? line - skew : 0);
    // bytes_, pos_ and len_ are set only after a full read, so a short one never leaves a partly
    // filled hold.
    if (under_.read_at(at, std::span(into, count)) != count) return false;
    bytes_ = into;
    pos_ = at;
    len_ = count;
    return true;
}

std::optional<std::uint64_t> WindowStore::length() {
    // Only a length that was obtained is kept; after a failure the next call asks again.
    if (!length_) length_ = under_.length();
    return length_;
}

std::size_t WindowStore::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
    // Written with subtractions guarded by the tests before them, so that no sum of offset and
    // size can overflow. With 4096 bytes held from 0, a 16-byte read at 4080 is inside and one at
    // 4090 is not, which moves the window to 4090.
    const auto held = [&] { return len_ > 0 && at >= pos_ && into.size() <= len_ && at - pos_ <= len_ - into.size(); };
    if (!held() && into.size() <= window_) {
        // The window moves to start at the read; at the file's end it holds
        // what is left, and a short or failed read holds what came.
        std::uint64_t n = window_;
        // Trimmed to the file's end, so a window reaching past it does not ask for bytes that do
        // not exist. With the length unknown, or the read starting at or past the end, the full
        // window is asked for.
        if (const auto total = length(); total && *total > at) n = std::min<std::uint64_t>(n, *total - at);
        len_ = under_.read_at(at, std::span(room_.room(window_), static_cast<std::size_t>(n)));
        pos_ = at;
    }
    // A read the window cannot hold whole goes to the store below, which
    // reports a short file or a failed read the usual way.
    if (!held()) return under_.read_at(at, into);
    // The room is asked for with the same size as when it was filled; the copy relies on getting
    // the same memory back with its contents.
    std::memcpy(into.data(), room_.room(window_) + (at - pos_), into.size());
    return into.size();
}

// Unlike hold, this drops kept writes without sending them down, so write_out must have run if
// they matter. The length is forgotten too, as the store below may now stand for another file.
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
    // A write wholly inside the held range changes memory only and widens one dirty run. Writes at
    // 100 to 356 and 1000 to 1256 become a single run from 100 to 1256; the bytes between go out
    // as they are held.
    if (holds(at, from.size())) {
        const auto lo = static_cast<std::size_t>(at - pos_);
        std::memcpy(bytes_ + lo, from.data(), from.size());
        dirty_lo_ = dirty_ ? std::min(dirty_lo_, lo) : lo;
        dirty_hi_ = dirty_ ? std::max(dirty_hi_, lo + from.size()) : lo + from.size();
        dirty_ = true;
        return true;
    }
    // Kept writes go out before this one, so where the two overlap the newer bytes end up in the
    // store.
    if (!write_out() || !under_.write_at(at, from)) return false;
    // A write that overlaps what is held without lying inside it changes the
    // held copy too, so that later reads see it.
    if (len_ > 0 && at < pos_ + len_ && at + from.size() > pos_) {
        // Only the shared part is copied. With 1000 to 2000 held, a write to 1900 to 2100 copies
        // its first 100 bytes over the held 1900 to 2000.
        const std::uint64_t lo = std::max(at, pos_);
        const std::uint64_t hi = std::min<std::uint64_t>(at + from.size(), pos_ + len_);
        std::memcpy(bytes_ + (lo - pos_), from.data() + (lo - at), static_cast<std::size_t>(hi - lo));
    }
    // A length not yet asked for stays unset and is taken from the store later; one already known
    // must follow a write that lengthens the file.
    if (length_) length_ = std::max<std::uint64_t>(*length_, at + from.size());
    return true;
}

bool HeldStore::write_out() {
    if (!dirty_) return true;
    // Cleared before the write, so a failed write is not tried again by a later call: the caller
    // has to act on the false it gets.
    dirty_ = false;
    return under_.write_at(pos_ + dirty_lo_, std::span<const std::uint8_t>(bytes_ + dirty_lo_, dirty_hi_ - dirty_lo_));
}

// ---- Forms ----------------------------------------------------------------------

bool is_d88_header(const d88::D88Header& h) {
    // D88 files carry no signature to test here, so the header is judged by its numbers: a
    // plausible size, and track offsets that are either 0 (no track) or between the header's end
    // and the disk's. At least one must be set. A sector of zeros fails at once, its size being 0.
    // The media type is left to classify.
    if (h.disk_size < d88::header_size || h.disk_size > d88_most) return false;
    bool any = false;
    for (const std::uint32_t entry : h.track_table) {
        if (entry != 0 && (entry < d88::header_size || entry >= h.disk_size)) return false;
        any |= entry != 0;
    }
    return any;
}

// Fills form and returns an empty string, or gives the reason the file could not be examined. An
// unknown kind of file is not an error here: it gets Shape::other, and what may be done with it is
// decided later.
std::string classify(Store& store, FileForm& form) {
    form = {};
    const auto length = store.length();
    if (!length) return "cannot take the length of the image";
    form.length = *length;
    const auto header_at = [&](std::uint64_t at, d88::D88Header& h) -> std::optional<std::string> {
        std::array<std::uint8_t, d88::header_size> raw{};
        // The length was checked before each call, so a short read means either a host error or a
        // file that shrank in the meantime; failed() tells the two apart.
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
    // The exact length is tested before the header decides, so a file of 327680 bytes is never
    // walked as a D88, even when it begins like one.
    if (*length == image_size) {
        form.shape = header ? Shape::header_2d : Shape::image_2d;
        return "";
    }
    if (!header) {
        // Archives come last: a disk is never taken for one.
        form.shape = is_archive(store) ? Shape::archive : Shape::other;
        return "";
    }
    form.shape = Shape::d88;
    std::uint64_t start = 0;
    d88::D88Header h = first;
    for (;;) {
        // Reached only with a header that already passed the test, so unread_from is set only when
        // a further disk image really follows. Its offset lies behind earlier images and is not 0,
        // which leaves 0 free to mean that none was left out.
        if (form.images.size() == static_cast<std::size_t>(max_d88_images)) {
            form.unread_from = start;
            break;
        }
        ImageInfo info{start, h};
        // Images lie back to back, each starting where the size of the one before ends. In a file
        // of 500000 bytes whose two headers each give 348848, the second starts at 348848 and
        // holds 151152 bytes, so it is cut short.
        info.held = std::min<std::uint64_t>(h.disk_size, *length - start);
        if (h.disk_size > *length - start)
            info.state = ImageState::cut_short;
        else if (h.media_type != d88::media_2d)
            info.state = ImageState::other_disk;
        form.images.push_back(info);
        // The next start would lie beyond the file, and the subtractions from the length above
        // would wrap.
        if (info.state == ImageState::cut_short) break;
        start += h.disk_size;
        if (start + d88::header_size > *length) break;
        if (const auto why = header_at(start, h)) return *why;
        // Bytes behind the last image that do not form a header end the list without an error.
        if (!is_d88_header(h)) break;
    }
    return "";
}

std::optional<std::string> no_d88(const FileForm& form) {
    if (form.shape != Shape::image_2d) return std::nullopt;
    return std::string("the file is a 2D image (327680 bytes), not a D88 file");
}

std::string where(const Place& p) { return host::format("track %02d sector %d", p.track(), p.r); }

namespace {

// Each run of sectors one after another on one track, as (track, first R, last R).
template <class Each>
void each_run(std::span<const int> sectors, Each&& each) {
    // Sectors are numbered from 0 through the whole disk. With 16 to a track, 14, 15, 16, 17 gives
    // track 0 sectors 15-16 and track 1 sectors 1-2, because a run stops at a track's end. The
    // list is not sorted here: numbers out of order, or the same one twice, start a new run.
    for (std::size_t i = 0; i < sectors.size();) {
        const int t = sectors[i] / sectors_per_track;
        std::size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1 && sectors[j + 1] / sectors_per_track == t)
            ++j;
        each(t, sectors[i] % sectors_per_track + 1, sectors[j] % sectors_per_track + 1);
        i = j + 1;
    }
}

}  // namespace

std::string sector_runs(std::span<const int> sectors) {
    std::string out;
    each_run(sectors, [&](int t, int first, int last) {
        if (!out.empty()) out += ", ";
        out += first == last ? host::format("track %02d sector %d", t, first)
                             : host::format("track %02d sectors %d-%d", t, first, last);
    });
    return out;
}

std::vector<SectorRun> sector_run_list(std::span<const int> sectors) {
    std::vector<SectorRun> runs;
    each_run(sectors, [&](int t, int first, int last) { runs.push_back({t, first, last}); });
    return runs;
}

std::optional<std::string> refuse_form(Disk& d, const std::string& image_name) {
    if (auto why = d.unwritable()) return image_name + ": " + *why;
    return std::nullopt;
}

// ---- Cluster states -------------------------------------------------------------

int ClusterIo::first(Sector s) const {
    // Entries from count on were not filled by the cluster call and are not looked at. The result
    // is an index within the cluster, or -1.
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
    // Only the address is kept, so the store must outlive its use through this Disk. All state of
    // an earlier disk is cleared before classify can fail; clearing scanned_ makes the tracks be
    // walked anew for the new image.
    store_ = &store;
    scanned_.fill(false);
    write_failed_ = false;
    image_index_ = 0;
    image_ = {};
    length_ = 0;
    if (std::string why = classify(store, form_); !why.empty()) return why;
    if (form_.shape == Shape::archive) return archives_read() ? "an archive" : no_archives();
    if (!is_d88()) {
        if (image) return "-n chooses a disk image of a D88 file, and this is a 2D image";
        length_ = form_.length;
        return "";
    }
    const std::vector<ImageInfo>& images = form_.images;
    const int wanted = image.value_or(0);
    // Tested before the plain range check, so that a number past the reading limit is not reported
    // as an image that does not exist.
    if (wanted >= static_cast<int>(images.size()) && form_.unread_from)
        return "disk image " + std::to_string(wanted) + " lies past the first " + std::to_string(max_d88_images) +
               " of this D88 file, the most the tools read";
    if (wanted < 0 || wanted >= static_cast<int>(images.size()))
        return host::format("the D88 file holds %d disk image%s; there is no disk image %d",
                            static_cast<int>(images.size()), images.size() == 1 ? "" : "s", wanted);
    image_index_ = wanted;
    image_ = images[static_cast<std::size_t>(wanted)];
    // A disk image cut short, by contrast, does open for reading; unwritable is what refuses to
    // change it.
    if (image_.state == ImageState::other_disk)
        return host::format("a D88 of another kind of disk: its media type is 0x%02X, not the 0x00 of a 2D disk",
                            image_.header.media_type);
    length_ = image_size;
    return "";
}

std::optional<std::string> several_images_notice(const Disk& d, const std::string& path, std::optional<int> chosen) {
    if (chosen || d.image_count() < 2) return std::nullopt;
    const std::string more = d.unread_images() ? "more than " : "";
    return path + ": " + more + std::to_string(d.image_count()) + " disk images; this is disk 0 (-n N for another)";
}

void say_which_image(const Disk& d, const std::string& path, std::optional<int> chosen) {
    if (const auto line = several_images_notice(d, path, chosen)) host::print(host::Stream::err, "%s\n", line->c_str());
}

std::optional<std::string> Disk::unread_images() const {
    if (!is_d88() || form_.unread_from == 0) return std::nullopt;
    return "the D88 file holds more than " + std::to_string(max_d88_images) +
           " disk images, the most the tools read; those from byte " + std::to_string(form_.unread_from) +
           " on are not read";
}

std::optional<std::pair<int, int>> Disk::overlapping_tracks() {
    if (!is_d88()) return std::nullopt;
    // Every record the walks step over, as the bytes it spans, with its track.
    struct Span {
        std::uint64_t from, to;
        int track;
    };
    const auto span_of = [](const Record& r, int t) {
        return Span{r.offset, r.offset + d88::sector_header_size + d88::data_length(r.header.n), t};
    };
    // A track run that begins inside another's records shares bytes with
    // them: a write to one sector's data would change the other's headers.
    // The tracks of a D88 file nearly always follow one another in the file:
    // then the spans come in order, each is held against the one before it,
    // and none need be kept.
    std::optional<std::pair<int, int>> first;
    bool in_order = true, any = false;
    Span before{};
    for (int t = 0; t < tracks && in_order; ++t)
        for (const Record& r : scan_track(t).records) {
            if (r.verdict == Verdict::cut) continue;
            const Span s = span_of(r, t);
            // A span that starts before its predecessor ends this quick pass, and whatever it
            // found is dropped in favour of the sorted one. Two table entries naming the same
            // offset, for instance, usually lead there, as the second track jumps back.
            if (any && s.from < before.from) {
                in_order = false;
                break;
            }
            if (any && !first && s.from < before.to)
                first = std::pair{std::min(before.track, s.track), std::max(before.track, s.track)};
            before = s;
            any = true;
        }
    if (in_order) return first;
    std::vector<Span> spans;
    spans.reserve(static_cast<std::size_t>(tracks) * layout2d::sectors_per_track);
    for (int t = 0; t < tracks; ++t)
        for (const Record& r : scan_track(t).records)
            if (r.verdict != Verdict::cut) spans.push_back(span_of(r, t));
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    // Neighbours are enough once sorted by start: if a span reaches into a later one, it also
    // reaches into the next, which starts no later. Spans that merely touch do not overlap.
    for (std::size_t k = 1; k < spans.size(); ++k) {
        const Span& a = spans[k - 1];
        const Span& b = spans[k];
        if (b.from < a.to) return std::pair{std::min(a.track, b.track), std::max(a.track, b.track)};
    }
    return std::nullopt;
}

// Gives the reason the image may not be changed, or nothing when it may. The tests run from cheap
// to costly: the form first, then a walk of each track, and last the overlap search, which uses
// those same scans.
std::optional<std::string> Disk::unwritable() {
    switch (form_.shape) {
        case Shape::image_2d: return std::nullopt;
        case Shape::header_2d:
            return std::string("327680 bytes, the length of a 2D image, but it begins with a D88 header; it is "
                               "only read");
        case Shape::other:
            return std::to_string(form_.length) + " bytes: neither a 2D image (" + std::to_string(image_size) +
                   " bytes) nor a D88 file";
        case Shape::archive: return std::string(archive_only_read);
        case Shape::d88: break;
    }
    const std::string in_image = image_index_ == 0 ? "" : host::format(" (disk image %d)", image_index_);
    if (image_.state == ImageState::cut_short)
        return "a D88 file cut short" + in_image + ": its header gives " + std::to_string(image_.header.disk_size) +
               " bytes, the file has " + std::to_string(image_.held) + "; it is only read";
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
            // Offsets here are worked out from N, so a size field that disagrees would lead a
            // reader that steps by it to another place. For N=1 the field must say 256.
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
    // The header in memory changes only after the byte is written, so it keeps matching the file
    // when the write fails.
    if (!store_->write_at(image_.start + d88::write_protect_offset, b)) {
        write_failed_ = true;
        return false;
    }
    image_.header.write_protect = flag;
    return true;
}

// ---- The one walk of a D88 track ------------------------------------------------

bool TrackWalk::next() {
    // Steps to the next record header and returns false once the walk has ended; the reason stays
    // in end(), and further calls keep returning false. The first call reads at the starting
    // offset without moving.
    if (done_) return false;
    if (started_) {
        // A walk goes on only behind a header it read: the count is known.
        pos_ = behind();
        ++k_;
        // The records behind the last one the count gives are not the track's:
        // they are never read.
        if (k_ >= count_) return finish(End::counted);
    }
    started_ = true;
    // Only the header must fit below the limit here. The data behind it may still run past, which
    // the caller checks by comparing behind() with the limit.
    if (pos_ + d88::sector_header_size > rules_.limit) return finish(End::limit);
    // A header lying wholly in the bytes handed to the walk is decoded from there without a store
    // read. The size is tested before it is subtracted, so a span shorter than a header cannot
    // wrap.
    if (pos_ >= first_ && held_.size() >= d88::sector_header_size &&
        pos_ - first_ <= held_.size() - d88::sector_header_size) {
        header_ = d88::D88SectorHeader::decode(
            held_.subspan(static_cast<std::size_t>(pos_ - first_)).first<d88::sector_header_size>());
    } else {
        // Read whole or not used: no need to clear it first.
        std::array<std::uint8_t, d88::sector_header_size> raw;
        if (store_.read_at(pos_, raw) != raw.size()) return finish(End::short_read);
        header_ = d88::D88SectorHeader::decode(raw);
    }
    if (k_ == 0) {
        const int low = header_.secn & 0xFF;
        // The first record alone decides the count. A low byte of 0xF0 is -16 as a signed byte and
        // ends the walk at once, but 240 under the other rule, where 0 counts as 1. known_ is set
        // before that end, so the count can be asked for even then.
        count_ = rules_.count == Count::signed_byte ? static_cast<std::int8_t>(low) : std::max(low, 1);
        known_ = true;
        if (count_ <= 0) return finish(End::counted);
    }
    return true;
}

// Walks one track and keeps each record met, including rejected ones, since unwritable and
// record_mark look at those too. taken maps R-1 to the index of the record that stands for the
// sector, or -1, and of_r counts the accepted ones. The track is marked scanned before any read,
// so a walk broken off by a read error counts as done, with failed set.
const TrackScan& Disk::walk_track(int t) {
    TrackScan& scan = tracks_[static_cast<std::size_t>(t)];
    scanned_[static_cast<std::size_t>(t)] = true;
    // The walk's records keep their memory from the disk opened before.
    scan.no_entry = false;
    scan.failed = false;
    scan.secn = 0;
    scan.records.clear();
    scan.taken.fill(-1);
    scan.of_r.fill(0);
    // A 2D image gets an empty scan that has not failed, which lets copy test failed before it
    // looks at the form.
    if (!is_d88()) return scan;
    scan.records.reserve(sectors_per_track);
    const std::uint32_t entry = image_.header.track_table[static_cast<std::size_t>(t)];
    if (entry == 0) {
        scan.no_entry = true;
        return scan;
    }
    const std::uint64_t limit = end();
    TrackWalk walk(*store_, image_.start + entry, {Count::signed_byte, limit});
    for (;;) {
        if (!walk.next()) {
            if (walk.end() == TrackWalk::End::short_read) {
                scan.failed = true;
            } else if (walk.end() == TrackWalk::End::limit && walk.index() > 0) {
                // A record the count gives whose header runs past the disk image.
                Record rec;
                rec.offset = walk.offset();
                rec.verdict = Verdict::cut;
                scan.records.push_back(rec);
            }
            break;
        }
        Record& rec = scan.records.emplace_back();
        rec.offset = walk.offset();
        rec.header = walk.header();
        // ID bytes are compared as signed values: an R of 0xFF is -1 and fails the range test, so
        // it can never become an index into taken.
        const int c = static_cast<std::int8_t>(rec.header.c);
        const int h = static_cast<std::int8_t>(rec.header.h);
        const int r = static_cast<std::int8_t>(rec.header.r);
        const int n = static_cast<std::int8_t>(rec.header.n);
        if (d88::track_index(c, h) != t) {
            rec.verdict = Verdict::wrong_cylinder;
        } else if (r < 1 || r > sectors_per_track || n != d88::size_code_2d) {
            // A rejected record does not end the walk; the ones behind it may still belong to the
            // track. One whose data passes the limit does, as nothing can follow it.
            rec.verdict = Verdict::wrong_sector;
        } else if (walk.behind() > limit) {
            rec.verdict = Verdict::cut;
            break;
        } else {
            // A later record of the same R takes the place of an earlier one.
            scan.taken[static_cast<std::size_t>(r - 1)] = static_cast<int>(scan.records.size() - 1);
            ++scan.of_r[static_cast<std::size_t>(r - 1)];
        }
    }
    // The first record's secn low byte, as a signed value.
    scan.secn = walk.count().value_or(0);
    return scan;
}

std::optional<std::uint64_t> Disk::record_of(const Place& p) {
    const TrackScan& scan = scan_track(p.track());
    // R counts from 1 and must not exceed the sectors of a track: it is used as an index
    // unchecked. The offset returned is that of the record's header, so callers add the header's
    // size to reach the data.
    const int i = scan.taken[static_cast<std::size_t>(p.r - 1)];
    if (i < 0) return std::nullopt;
    return scan.records[static_cast<std::size_t>(i)].offset;
}

bool Disk::has_sector(const Place& p) {
    // The whole sector must lie inside the length. With 256-byte sectors, a file of 1000 bytes has
    // the three ending at 768 but not the one ending at 1024.
    if (!is_d88()) return sector_offset(p.c, p.h, p.r) + sector_size <= length_;
    return scan_track(p.track()).taken[static_cast<std::size_t>(p.r - 1)] >= 0;
}

Sector Disk::sector_state(const Place& p) {
    if (!is_d88()) return has_sector(p) ? Sector::ok : Sector::past_end;
    // One look at the track's walk: a map asks this of all 1280 sectors.
    const TrackScan& scan = scan_track(p.track());
    const int i = scan.taken[static_cast<std::size_t>(p.r - 1)];
    if (i < 0) return scan.failed ? Sector::failed : Sector::missing;
    return error_status(scan.records[static_cast<std::size_t>(i)].header) ? Sector::crc_error : Sector::ok;
}

std::optional<std::string> Disk::record_mark(const Place& p) {
    if (!is_d88() || !has_sector(p)) return std::nullopt;
    const TrackScan& scan = scan_track(p.track());
    const Record& r = scan.records[static_cast<std::size_t>(scan.taken[static_cast<std::size_t>(p.r - 1)])];
    if (r.header.status != d88::status_normal) return host::format("its status is %02X", r.header.status);
    if (r.header.deleted != 0) return std::string("it carries the deleted-data mark");
    // Counted over all records of the track, unlike of_r, so one with the same R that was rejected
    // for its cylinder or size code is noted as well.
    int of_r = 0;
    for (const Record& other : scan.records)
        if (static_cast<std::int8_t>(other.header.r) == p.r) ++of_r;
    if (of_r > 1) return std::string(second_record);
    return std::nullopt;
}

bool Disk::clear_marks(const Place& p) {
    if (!is_d88()) return true;
    const auto rec = record_of(p);
    if (!rec) return false;
    // record_of has already walked this track, so its scan can be taken directly, in a form that
    // may be changed.
    TrackScan& scan = tracks_[static_cast<std::size_t>(p.track())];
    Record& r = scan.records[static_cast<std::size_t>(scan.taken[static_cast<std::size_t>(p.r - 1)])];
    const std::array<std::uint8_t, 1> zero{0x00};
    const std::uint64_t base = *rec;
    // Only marks that are set cost a write, and the copy in memory is cleared once none of the
    // writes failed.
    if ((r.header.deleted != 0 && !store_->write_at(base + d88::deleted_offset, zero)) ||
        (r.header.status != d88::status_normal && !store_->write_at(base + d88::status_offset, zero))) {
        write_failed_ = true;
        return false;
    }
    r.header.deleted = 0;
    r.header.status = d88::status_normal;
    return true;
}

Sector Disk::read_sector(const Place& p, std::span<std::uint8_t, sector_size> into) {
    if (!is_d88()) {
        const std::uint32_t at = sector_offset(p.c, p.h, p.r);
        const std::size_t got = at < length_ ? store_->read_at(at, into) : 0;
        if (got == sector_size) return Sector::ok;
        // A sector read in part is not handed on: the whole buffer becomes 0xFF, as for a missing
        // one, and the state tells the caller why.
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
    // With a CRC error the data read is still in the buffer; the state is only a warning about it.
    return error_status(r.header) ? Sector::crc_error : Sector::ok;
}

std::optional<std::string> Disk::copies(Pick pick, std::vector<SectorCopy>& out) {
    // Entries stand in track order: with 16 sectors to a track and two heads, track 3 sector 5 is
    // entry 52, at cylinder 1, head 1. resize does not clear entries used before; copy sets their
    // fields again. A host read error stops the loop.
    out.resize(static_cast<std::size_t>(tracks * sectors_per_track));
    for (int t = 0; t < tracks; ++t)
        for (int r = 1; r <= sectors_per_track; ++r)
            if (auto why =
                    copy({t / heads, t % heads, r}, pick, out[static_cast<std::size_t>(t * sectors_per_track + r - 1)]))
                return why;
    return std::nullopt;
}

std::optional<std::string> Disk::copy(const Place& p, Pick pick, SectorCopy& c) {
    // A missing sector is no error: it comes back with state missing and no reason. A reason is
    // returned only when the host could not read.
    c.state = RecordState::missing;
    c.stateless = false;
    c.status = 0;
    c.deleted = 0;
    c.records = 0;
    const TrackScan& scan = scan_track(p.track());
    if (scan.failed) {
        c.data.fill(0xFF);
        return "cannot read track " + std::to_string(p.track()) + ": the host reported a read error";
    }
    if (!is_d88()) {
        const Sector s = read_sector(p, c.data);
        if (s == Sector::failed) return "cannot read " + where(p) + ": the host reported a read error";
        c.stateless = true;
        c.state = s == Sector::ok ? RecordState::good : RecordState::missing;
        c.records = s == Sector::ok ? 1 : 0;
        return std::nullopt;
    }
    // The records of this R the walk accepted, the later ones last; the
    // later record stands when none is good. Only a sector held several
    // times needs a look at its track's records.
    const auto r = static_cast<std::size_t>(p.r - 1);
    int chosen = scan.taken[r];
    c.records = scan.of_r[r];
    // The loop keeps the last good match. If records 2 and 9 share an R and only 2 is good, taken
    // names 9, but this pick chooses 2.
    if (pick == Pick::last_good && c.records > 1)
        for (std::size_t k = 0; k < scan.records.size(); ++k) {
            const Record& rec = scan.records[k];
            if (rec.verdict == Verdict::taken && static_cast<std::int8_t>(rec.header.r) == p.r &&
                record_state(rec.header) == RecordState::good)
                chosen = static_cast<int>(k);
        }
    if (chosen < 0) {
        c.data.fill(0xFF);
        return std::nullopt;
    }
    const Record& rec = scan.records[static_cast<std::size_t>(chosen)];
    if (store_->read_at(rec.offset + d88::sector_header_size, c.data) != sector_size) {
        c.data.fill(0xFF);
        return "cannot read " + where(p) + ": the host reported a read error";
    }
    c.state = record_state(rec.header);
    c.status = rec.header.status;
    c.deleted = rec.header.deleted;
    return std::nullopt;
}

Sector Disk::write_sector(const Place& p, std::span<const std::uint8_t> from) {
    // More than a sector is cut off; less than one replaces only its first bytes and leaves the
    // rest as it was.
    from = from.first(std::min<std::size_t>(from.size(), sector_size));
    if (!is_d88()) {
        if (!store_->write_at(sector_offset(p.c, p.h, p.r), from)) {
            write_failed_ = true;
            return Sector::failed;
        }
        const std::uint64_t reached = sector_offset(p.c, p.h, p.r) + from.size();
        // A write behind the old end makes the sector exist for has_sector and later reads.
        length_ = std::max(length_, reached);
        return Sector::ok;
    }
    const auto rec = record_of(p);
    // A D88 never gains a record here: a sector without one cannot be written. A broken-off walk
    // gives failed instead, as the record may exist unseen.
    if (!rec) return scan_track(p.track()).failed ? Sector::failed : Sector::missing;
    if (!store_->write_at(*rec + d88::sector_header_size, from)) {
        write_failed_ = true;
        return Sector::failed;
    }
    // The record now holds good data: its status says so.
    TrackScan& scan = tracks_[static_cast<std::size_t>(p.track())];
    Record& r = scan.records[static_cast<std::size_t>(scan.taken[static_cast<std::size_t>(p.r - 1)])];
    // The status follows the data, so a failed data write does not leave a bad sector marked good.
    // The deleted mark is not touched; clear_marks removes it.
    if (r.header.status != d88::status_normal) {
        const std::array<std::uint8_t, 1> ok{d88::status_normal};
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
    // Rounded down, so only whole sectors are read: room for 700 bytes takes two sectors of 256
    // and leaves the last 188 bytes untouched. A bad sector does not stop the loop; each gets its
    // own state.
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
    // Rounded up, unlike the read: 700 bytes go to three sectors, the third getting 188 bytes and
    // keeping the rest of its old contents.
    io.count = static_cast<int>((from.size() + sector_size - 1) / sector_size);
    for (int k = 0; k < io.count; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * sector_size;
        io.sectors[static_cast<std::size_t>(k)] =
            write_sector(cluster_sector(n, k), from.subspan(at, std::min<std::size_t>(sector_size, from.size() - at)));
    }
    return io;
}

bool Disk::can_write_cluster(int n, std::size_t bytes) {
    // Rounds as write_cluster does, so it asks about exactly the sectors that would be written.
    // Asked beforehand, it avoids a cluster written in part for want of a record. A 2D image
    // passes, since a write can extend it.
    const int count = static_cast<int>((std::min<std::size_t>(bytes, cluster_size) + sector_size - 1) / sector_size);
    for (int k = 0; k < count; ++k)
        if (is_d88() && !has_sector(cluster_sector(n, k))) return false;
    return true;
}

bool Disk::flush() {
    // The store is flushed even when a write failed earlier, so what did succeed still goes out.
    // The failure is remembered until the next open.
    const bool ok = store_->flush();
    return ok && !write_failed_;
}

std::pair<std::uint64_t, std::uint64_t> Disk::extent() const {
    if (is_d88()) return {image_.start, image_.held};
    // A longer file that is neither form counts only up to the size of a 2D image.
    return {0, std::min<std::uint64_t>(length_, image_size)};
}

std::string open_held(Disk& d, HeldStore& held, HoldBuffer& buffer, Hold what, std::optional<int> image) {
    // The steps depend on their order: forget the last disk, hold a small file whole so that open
    // reads headers from memory, then hold the chosen image if it is not held yet. A failed hold
    // is not an error, as reads then go to the store below.
    held.reset();
    // A file of exactly 327680 bytes is a 2D image: it is read whole here only
    // when every disk is wanted in one read.
    const auto length = held.length();
    // With a later image chosen, say 3, the whole file is not read: open fetches just the headers
    // it needs, and only that image's bytes are held below.
    if (length && *length <= HeldStore::most && image.value_or(0) == 0 && (what == Hold::any || *length != image_size))
        held.hold(0, *length, buffer);
    std::string why = d.open(held, image);
    if (!why.empty()) return why;
    // The open succeeded, so the empty reason is returned; a disk of another form is merely left
    // unheld.
    if (what == Hold::d88 && !d.is_d88()) return why;
    const auto [at, count] = d.extent();
    if (!held.holds(at, count)) held.hold(at, count, buffer);
    return why;
}

}  // namespace disk
