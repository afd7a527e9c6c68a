// The disk layer: a 2D disk of 1280 sectors of 256 bytes (40 cylinders, 2
// heads, sectors R 1 to 16), held either as a 2D file (the sectors' data
// alone, track after track) or as one disk image inside a D88 file (a header
// whose track table points at runs of sector records, each found by its ID).
// It is the only code that tells the two forms apart: a tool asks for sector
// (c, h, r) or cluster n and never computes an offset in a file. It runs over
// a host file or over bytes in memory, so tests and fuzzers need no files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/archive.hpp"
#include "common/d88.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"

namespace disk {

// ---- What holds the bytes ------------------------------------------------

// Bytes addressed by their offset: a host file, or bytes in memory.
class Store {
public:
    virtual ~Store() = default;
    virtual std::optional<std::uint64_t> length() = 0;
    // Bytes actually read; fewer at the end, or when a read failed (failed()
    // then tells it apart from the end).
    virtual std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) = 0;
    // True when all the bytes were taken; they reach the file at the latest
    // with flush().
    virtual bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) = 0;
    virtual bool flush() = 0;
    virtual bool failed() const = 0;
    // The bytes from `at` on that the store has in memory, as reads would
    // give them, up to the end of what it has; empty where it has none. A
    // walk over a track's record headers reads them in place.
    virtual std::span<const std::uint8_t> held_from(std::uint64_t) { return {}; }
};

// An open host file; the file stays the caller's.
class FileStore final : public Store {
public:
    explicit FileStore(host::File& file) : file_(file) {}
    std::optional<std::uint64_t> length() override { return file_.length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override;
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override;
    bool flush() override { return file_.flush(); }
    bool failed() const override { return file_.failed(); }

private:
    host::File& file_;
};

// Bytes in memory, read and written in place; a write past the end grows them
// as it would grow a file.
class MemoryStore final : public Store {
public:
    explicit MemoryStore(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::optional<std::uint64_t> length() override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override;
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override;
    bool flush() override { return true; }
    bool failed() const override { return false; }

private:
    std::vector<std::uint8_t>& bytes_;
};

// One disk image's bytes read in one host read and served from memory, for
// the tools that look at most of a disk: a D88 check walks the header of every
// sector record, and those lie all over the disk image, and an extraction reads
// most sectors. One read of the byte range costs far less than one per block of
// the file's buffer. It never holds more than `most` bytes, so a file of many
// disk images or a device is never read whole, and the buffer (the caller's,
// kept from one image to the next) stays the same size over a whole run.
//
// Reads outside what it holds go to the store below. Writes inside it are kept
// there and go out at flush() as one write of the run of bytes they span: the
// three FAT sectors of a D88 lie records apart, and written one by one, a crash
// between them would leave copies that differ. A write elsewhere first sends
// out what is kept.
// Room for the bytes a HeldStore holds, kept from disk image to disk image.
// It grows without setting its bytes, which one host read fills at once: set
// to zero first, the 350 KB of a D88 disk image cost a good part of the
// time a small tool spends on a disk.
class HoldBuffer {
public:
    // Room for at least n bytes; what it held is lost when it grows.
    std::uint8_t* room(std::size_t n) {
        if (n > size_) {
            bytes_.reset();
            bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            size_ = n;
        }
        return bytes_.get();
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

class HeldStore final : public Store {
public:
    static constexpr std::size_t most = 384 * 1024;  // a 2D disk image in a D88 file is 348848 bytes
    explicit HeldStore(Store& under) : under_(under) {}

    // Holds the store's bytes [at, at + n) in `buffer`, read in one host read,
    // in place of what it held; false, holding nothing, when n is above `most`
    // or the read came short (the store below then serves every read, and
    // reports what went wrong the usual way). Bytes kept from writes go out first.
    bool hold(std::uint64_t at, std::uint64_t n, HoldBuffer& buffer);
    // The bytes it holds; they lie inside the buffer hold() was given, not
    // necessarily at its start.
    std::span<const std::uint8_t> bytes() const { return {bytes_, len_}; }
    // True when it holds all of [at, at + n).
    bool holds(std::uint64_t at, std::uint64_t n) const {
        return len_ > 0 && at >= pos_ && n <= len_ && at - pos_ <= len_ - n;
    }
    // Holds nothing and forgets the length; what writes kept is lost, so flush() first.
    void reset();

    // The length is taken once: a change in place never changes it.
    std::optional<std::uint64_t> length() override;
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override;
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override;
    bool flush() override { return write_out() && under_.flush(); }
    bool failed() const override { return under_.failed(); }
    // Writes inside what it holds are kept there, so its bytes read as the
    // store's.
    std::span<const std::uint8_t> held_from(std::uint64_t at) override {
        if (len_ == 0 || at < pos_ || at - pos_ >= len_) return {};
        return {bytes_ + (at - pos_), len_ - static_cast<std::size_t>(at - pos_)};
    }

private:
    bool write_out();

    Store& under_;
    std::uint8_t* bytes_ = nullptr;
    std::uint64_t pos_ = 0;
    std::size_t len_ = 0;
    std::optional<std::uint64_t> length_;
    bool dirty_ = false;
    std::size_t dirty_lo_ = 0, dirty_hi_ = 0;
};

// Reads a store through one window of `window` bytes, for a walk that goes
// through a file front to back, such as the look at every record header of a
// D88 file: a read the window does not hold moves the window to start there,
// read in one host read. The file's bytes pass through the same few pages
// instead of all lying in memory at once. It only reads: write_at fails.
class WindowStore final : public Store {
public:
    WindowStore(Store& under, std::size_t window) : under_(under), window_(window) {}

    std::optional<std::uint64_t> length() override;
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override;
    bool write_at(std::uint64_t, std::span<const std::uint8_t>) override { return false; }
    bool flush() override { return true; }
    bool failed() const override { return under_.failed(); }

private:
    Store& under_;
    std::size_t window_;
    HoldBuffer room_;
    std::uint64_t pos_ = 0;
    std::size_t len_ = 0;
    std::optional<std::uint64_t> length_;
};

// ---- The two forms -----------------------------------------------------------

// How the disk's sectors are read: from a 2D file, or from a D88 disk image.
enum class Form : std::uint8_t { raw2d, d88 };

// What a file is, from its length and the 688 bytes it begins with.
enum class Shape : std::uint8_t {
    image_2d,   // exactly 327680 bytes and no D88 header: a 2D image
    d88,        // any other length that begins with a D88 header
    header_2d,  // 327680 bytes that begin with a D88 header: read as a 2D image, never written
    other,      // another length, no D88 header: read as a 2D image as far as it goes, never written
    archive,    // neither, and an archive or a compressed file: its members are read, it is never written
};

// How one disk image of a D88 file stands, from its header alone.
enum class ImageState : std::uint8_t {
    whole,       // the 2D media byte, and the disk size within the file
    cut_short,   // the disk size runs past the end of the file
    other_disk,  // a D88 of another kind of disk (its media byte is not the 2D one)
};

// The disk images of a D88 file lie one after another, each as long as its
// header's disk size says.
struct ImageInfo {
    std::uint64_t start = 0;  // offset of its header in the file
    d88::D88Header header;
    ImageState state = ImageState::whole;
    std::uint64_t held = 0;  // bytes of it the file holds: the disk size, or fewer when cut short
    bool write_protected() const { return header.write_protect != 0; }
};

// The largest disk size a D88 header may give: the largest disk a D88 file
// holds, a 1.44 MB one, is 1 521 328 bytes. A cut dump keeps its whole disk
// size, so it still passes.
inline constexpr std::uint32_t d88_most = 4u * 1024 * 1024;

// True when the 688 bytes are a D88 header: the disk size holds at least the
// header and at most d88_most bytes, and every track-table entry is 0 or lies
// past the header and inside the disk size, and one at least is not 0. The
// bound on the disk size keeps random bytes out (a compressed file's header
// would otherwise pass about once in 165 files). The media byte, the title and the
// file's length do not count: a D88 of another kind of disk, one cut short, or
// one whose title runs past its field is still a D88 file. The first sectors
// of a 2D image meet all 164 entries' bounds by chance only when they are
// mostly zeros, and then no entry points at a track.
bool is_d88_header(const d88::D88Header& h);

// The most disk images of one D88 file the tools read: a D88 disk image is at
// least its 688-byte header, so a file of a few megabytes could claim
// thousands; the ones past the bound are named in a line, never dropped
// silently, and no tool reads or changes them.
inline constexpr int max_d88_images = 4096;

struct FileForm {
    Shape shape = Shape::other;
    std::uint64_t length = 0;
    // A D88 file: its disk images, from the first on, each behind the one
    // before as its disk size says, up to the first that is no D88 header or
    // is cut short, and at most max_d88_images.
    std::vector<ImageInfo> images;
    // Where a further disk image begins past max_d88_images: those from there
    // on are not read, and every tool says so. 0 when there is none.
    std::uint64_t unread_from = 0;
    Form form() const { return shape == Shape::d88 ? Form::d88 : Form::raw2d; }
};

// Tells what the file in store is. A length the host cannot give or a read
// that fails gives its reason (a plain English phrase): it is an error, never
// a hint about the form. Empty on success.
std::string classify(Store& store, FileForm& form);

// Why a file is no D88 file, for the tools that read D88 files only: it is a
// 2D image. Nothing for any other file: those tools read the track table of
// whatever they are given, and a file too short for one is an error of its own.
std::optional<std::string> no_d88(const FileForm& form);

// ---- Sectors and clusters ------------------------------------------------------

// How a sector was found.
enum class Sector : std::uint8_t {
    ok,
    crc_error,  // a D88 record whose status reports an error (0xB0: a CRC error); its data is read all the same
    missing,    // the D88 disk image holds no record of this sector
    past_end,   // the 2D file ends before the sector does
    failed,     // the host could not read or write it
};

// What one read of a disk gave for a sector, as the tools that weigh reads
// against each other (dskmerge, dskcheck's dump findings, the converter) take
// it: good is a D88 record with status 0x00 and no deleted-data mark; bad is
// any other status (a CRC error, or any error a reader recorded) or a deleted
// mark, whose data may not be what the disk holds; missing is no record at all.
enum class RecordState : std::uint8_t { good, bad, missing };
// A status other than 0x00: the reader could not read the sector cleanly.
constexpr bool error_status(const d88::D88SectorHeader& h) { return h.status != d88::status_normal; }
// A deleted-data mark.
constexpr bool deleted_mark(const d88::D88SectorHeader& h) { return h.deleted != 0; }
constexpr RecordState record_state(const d88::D88SectorHeader& h) {
    return error_status(h) || deleted_mark(h) ? RecordState::bad : RecordState::good;
}

// One read's copy of a sector, with what the read says of it.
struct SectorCopy {
    RecordState state = RecordState::missing;
    // From a 2D image, whose sectors have no state: good only means the file
    // holds the sector, not that its maker read it.
    bool stateless = false;
    std::uint8_t status = 0;   // of the record taken (0 for a 2D image)
    std::uint8_t deleted = 0;  // its deleted-data mark
    int records = 0;           // records of the sector in its D88 track (2 or more: several)
    std::array<std::uint8_t, layout2d::sector_size> data{};  // 0xFF when missing
};

// Which record of a D88 track stands for a sector that has several.
enum class Pick : std::uint8_t {
    taken,      // the later one, as every tool reads the sector
    last_good,  // the last good one, else the later one: the best a read holds
};

// The sector that holds sector k (0 to 7) of cluster n: track n / 2, R 1 to 8
// for an even n, 9 to 16 for an odd one.
struct Place {
    int c = 0, h = 0, r = 1;
    constexpr int track() const { return c * layout2d::heads + h; }
};
constexpr Place cluster_sector(int n, int k) {
    const int t = n / 2;
    return {t / layout2d::heads, t % layout2d::heads, (n % 2) * layout2d::sectors_per_cluster + k + 1};
}
// The cluster a sector belongs to, and the sector's place (0 to 7) in it.
constexpr int sector_cluster(const Place& p) { return p.track() * 2 + (p.r - 1) / layout2d::sectors_per_cluster; }
constexpr int sector_in_cluster(const Place& p) { return (p.r - 1) % layout2d::sectors_per_cluster; }

// The states of the sectors of one cluster that a read or write touched.
struct ClusterIo {
    std::array<Sector, layout2d::sectors_per_cluster> sectors{};
    int count = 0;  // sectors touched, from the cluster's first on
    // The first sector touched (0 to 7) whose state is s, or -1.
    int first(Sector s) const;
    bool all_ok() const { return first_not_ok() < 0; }
    int first_not_ok() const;
};

// ---- The one walk of a D88 track ------------------------------------------------

// How a walk of a track counts its records, from the low byte of the first
// record's secn.
enum class Count : std::uint8_t {
    signed_byte,  // as a signed value: 0 or less holds no record, so at most 127 (the disk, the converter)
    listed,       // as an unsigned value, the first record met whatever it says: 1 to 255 (the track lister)
};

// The choices of a walk of one track.
struct WalkRules {
    Count count = Count::signed_byte;
    // A header is read only when it ends at or before this offset of the
    // file: the end of the disk image for the disk, the file's end for the
    // converter; the lister reads up to wherever the store ends.
    std::uint64_t limit = UINT64_MAX;
};

// The records of one D88 track, one header at a time, from the track-table
// entry on: each record is stepped over by its header and the data its size
// code N gives (an N outside 1 to 6 has none, so the next header lies right
// behind its own), as many as the first record's count says. It reads the
// headers only; a tool reads what data it wants, and lists or keeps the
// records as it goes.
class TrackWalk {
public:
    enum class End : std::uint8_t {
        counted,     // every record the count gives was met
        limit,       // the next header would run past the rules' limit
        short_read,  // the store gave fewer bytes than a header: its end, or a failed read (the store says which)
    };

    // Where the store has the track's bytes in memory, the headers are read
    // in place.
    TrackWalk(Store& store, std::uint64_t first, const WalkRules& rules)
        : store_(store), pos_(first), rules_(rules), first_(first), held_(store.held_from(first)) {}

    // Reads the next record's header; false at the end of the walk, and
    // end() says why.
    bool next();
    // The record met: its place in the track's run (0 for the first), the
    // offset of its header in the file, and the header. At the end, the
    // place and offset of the header that was not read.
    int index() const { return k_; }
    std::uint64_t offset() const { return pos_; }
    const d88::D88SectorHeader& header() const { return header_; }
    // The offset behind the record met: its header and its data.
    std::uint64_t behind() const { return pos_ + d88::sector_header_size + d88::data_length(header_.n); }
    // The records the first one says the track holds; nothing until the
    // first header was read.
    std::optional<int> count() const { return known_ ? std::optional<int>(count_) : std::nullopt; }
    End end() const { return end_; }

private:
    bool finish(End why) {
        end_ = why;
        done_ = true;
        return false;
    }

    Store& store_;
    std::uint64_t pos_;
    WalkRules rules_;
    std::uint64_t first_;
    std::span<const std::uint8_t> held_;
    int k_ = 0;
    bool started_ = false, done_ = false, known_ = false;
    int count_ = 0;
    d88::D88SectorHeader header_{};
    End end_ = End::counted;
};

// One sector record of a D88 track as the walk of the track met it.
enum class Verdict : std::uint8_t {
    taken,           // the record of sector (c, h, r) of this track
    wrong_cylinder,  // C x 2 + H is not the track's index
    wrong_sector,    // R outside 1 to 16, or N other than 1
    cut,             // its header or data runs past the disk image's end (or the file's)
};
struct Record {
    std::uint64_t offset = 0;  // of its header, in the file
    d88::D88SectorHeader header;
    Verdict verdict = Verdict::taken;
};

// The records of one track as the disk keeps them, walked (TrackWalk) the way
// the converter walks it: from the track-table entry, as many records as the
// first record's secn low byte (taken as a signed value) says, each record's
// ID checked, a later record of the same R taking the place of an earlier
// one. It never leaves the disk image.
struct TrackScan {
    bool no_entry = false;  // the track-table entry is 0: the track is not there
    bool failed = false;    // a read of its records failed: what the walk found is not the track
    int secn = 0;           // signed low byte of the first record's secn; 0 when none was read
    std::vector<Record> records;
    // For each R from 1 to 16, the index in records of the record taken for it, or -1.
    std::array<int, layout2d::sectors_per_track> taken{};
    // For each R, how many records the walk accepted for it (2 or more: the
    // sector is held several times), so a read of every sector need not look
    // at every record of its track again.
    std::array<std::uint8_t, layout2d::sectors_per_track> of_r{};
};

class Disk {
public:
    // Opens the disk held in store. For a D88 file, image chooses its disk
    // image (0 for the first, which is also what no choice means); choosing one
    // of a 2D image, or one the file does not hold, is an error. Gives an empty
    // text on success, else the reason (a plain English phrase).
    std::string open(Store& store, std::optional<int> image = std::nullopt);

    Form form() const { return form_.form(); }
    Shape shape() const { return form_.shape; }
    bool is_d88() const { return form() == Form::d88; }

    // A 2D file: its length (the disk ends there). A D88 disk: 327680.
    std::uint64_t length() const { return length_; }
    // A D88 disk, or a 2D file that holds all 1280 sectors.
    bool whole() const { return length_ >= layout2d::image_size; }

    // The disk images of the file: those of a D88 file, 1 for a 2D image.
    // Known once open() has read the file, also when it refused the image.
    int image_count() const { return is_d88() ? static_cast<int>(form_.images.size()) : 1; }
    // The line that names the disk images past max_d88_images, when the file
    // holds more; nothing otherwise.
    std::optional<std::string> unread_images() const;
    // The D88 disk image: which one, and its header.
    int image_index() const { return image_index_; }
    const ImageInfo& image() const { return image_; }
    bool write_protected() const { return is_d88() && image_.write_protected(); }
    // Why the disk may not be written, whatever the change, or nothing: only
    // a 2D image, or a D88 disk image this layer understands whole, is
    // written. For a D88 disk image it walks every track first and checks that
    // each record it steps over lies inside the disk image and the file, that
    // its data-size field agrees with its N, and that no two records share a
    // byte; a read that fails on the way is reported too. The reason is a
    // plain English phrase.
    std::optional<std::string> unwritable();
    // Two tracks (the lower first; the same one twice when a track's own
    // records overlap) of a D88 disk image whose records share bytes: a write
    // to one would change the other. Nothing for a 2D disk or sound records.
    std::optional<std::pair<int, int>> overlapping_tracks();
    // Sets or clears the write-protect flag: the one header byte changes.
    bool set_write_protect(bool on);

    // Reads sector (c, h, r) into `into` (256 bytes). On `missing`,
    // `past_end` and `failed` the bytes are 0xFF.
    Sector read_sector(const Place& p, std::span<std::uint8_t, layout2d::sector_size> into);
    // Writes from.size() bytes (at most 256) over the start of sector
    // (c, h, r); the rest of the sector keeps its bytes. In a D88 only the
    // record's data changes, and its status becomes 0x00: it now holds good
    // data. Gives ok, missing (nothing written) or failed.
    Sector write_sector(const Place& p, std::span<const std::uint8_t> from);
    // True when sector (c, h, r) can be read and written as a whole sector:
    // a D88 has its record, a 2D file reaches past its end.
    bool has_sector(const Place& p);
    // What read_sector would say of sector (c, h, r), without reading its
    // data: ok, crc_error, missing or past_end.
    Sector sector_state(const Place& p);

    // The first into.size() bytes of cluster n (0 to 159), sector by sector:
    // a whole number of sectors, at most 2048 bytes.
    ClusterIo read_cluster(int n, std::span<std::uint8_t> into);
    // from.size() bytes (at most 2048) over the start of cluster n; the sector
    // holding the last of them keeps its bytes behind them.
    ClusterIo write_cluster(int n, std::span<const std::uint8_t> from);
    // True when every sector that write_cluster(n, bytes) would write is there.
    bool can_write_cluster(int n, std::size_t bytes);

    // Why the record of sector (c, h, r) of a D88 disk image cannot be
    // believed to hold what the disk held there, or nothing: its status is
    // not 0x00 (a CRC or other read error the dump kept), its deleted-data
    // mark is set, its track holds a second record of that R, or a record of
    // that R whose cylinder, head or size names another place. A 2D image
    // holds no marks; a missing sector is sector_state's to tell. The reason
    // is a plain English phrase: "its status is B0".
    std::optional<std::string> record_mark(const Place& p);
    // The reason record_mark gives for a second record: no mark to clear,
    // and no record is taken out of a D88 in place.
    static constexpr const char* second_record =
        "its track holds more than one record of it, or one whose ID names another place";
    // Clears the status and the deleted-data mark of sector (c, h, r)'s
    // record in a D88 disk image, its data kept; true on a 2D image, which
    // holds none. False when the record is missing or a write failed.
    bool clear_marks(const Place& p);
    // Every one of the 1280 sectors as this read holds it, index track x 16
    // + R - 1, into copies (resized to 1280). A failed host read gives its
    // reason (a plain English phrase), and the copies are not to be used.
    std::optional<std::string> copies(Pick pick, std::vector<SectorCopy>& out);
    // The same for sector p alone, into out.
    std::optional<std::string> copy(const Place& p, Pick pick, SectorCopy& out);

    // The walk of track t (0 to 79) of a D88 disk; for a 2D disk, empty.
    // Walked once, when first asked for: every sector read asks again.
    const TrackScan& scan_track(int t) {
        const auto i = static_cast<std::size_t>(t);
        return scanned_[i] ? tracks_[i] : walk_track(t);
    }

    // Hands everything written to the host; false when any write failed.
    bool flush();

    // Where the disk's bytes lie in the file, as {offset, count}: the disk
    // image of a D88 (as much of it as the file holds), the first 327680 bytes
    // (or fewer) of a 2D file.
    std::pair<std::uint64_t, std::uint64_t> extent() const;

private:
    const TrackScan& walk_track(int t);
    // File offset of the data of sector p's record in a D88, or nothing.
    std::optional<std::uint64_t> record_of(const Place& p);
    // The end of the disk image's bytes in the file: a cut one ends with the file.
    std::uint64_t end() const { return image_.start + image_.held; }

    Store* store_ = nullptr;
    FileForm form_;
    std::uint64_t length_ = 0;
    int image_index_ = 0;
    ImageInfo image_;
    // Each track is walked once, when first asked for; a disk opened again
    // (the next image of a run) reuses the walks' memory.
    std::array<TrackScan, layout2d::tracks> tracks_;
    std::array<bool, layout2d::tracks> scanned_{};
    bool write_failed_ = false;
};

// ---- A disk image as a 2D image -------------------------------------------------

// The 327680 bytes the converter writes for one disk image of a D88 file, as
// it walks it: track by track, from the track-table entry, as many records as
// the first record's secn low byte (a signed value) says, each record's ID
// checked (C x 2 + H the track's index, R from 1 to 16, N = 1), a later record
// of one R replacing an earlier one's data. A sector no record holds stays
// 0xFF. Records are read wherever the file holds them, not only inside the
// disk size. What it meets goes to the events, in the order met; the tool
// prints it. The bytes themselves go out a run of whole tracks at a time.
class To2dEvents {
public:
    virtual ~To2dEvents() = default;
    // The track's first record says it holds secn records, not 16.
    virtual void secn(int, int) {}
    // A record the walk steps over: its ID names another track (wrong_cylinder),
    // or another R or N (wrong_sector). k is its place in the track's run.
    virtual void rejected(Verdict, std::uint64_t, int, int, const d88::D88SectorHeader&) {}
    // No record of sector s (0 to 15) of track t was taken.
    virtual void missing(int, int) {}
    // Tracks first, first + 1, ... built whole; the bytes are the caller's
    // buffer, used again for the next run.
    virtual void tracks(int first, std::span<const std::uint8_t> bytes) = 0;
};

struct To2d {
    // A record's header or data runs past the end of the file (or a read
    // failed: the store says which): the walk stopped there, and the track it
    // was in, with those behind it, never went out.
    bool ends_early = false;
    // Where the reading of the last track read ended; the disk image's start
    // when no track was read. The converter takes the next disk image from
    // there.
    std::uint64_t end = 0;
    int missing = 0;  // sectors no record was taken for (0xFF in the bytes)
    // Sectors taken from a record whose status is not 0x00 or that carries
    // the deleted-data mark: their bytes are what the dump read, not what the
    // disk held.
    int bad = 0;
};

// Converts the disk image whose header (decoded) lies at `start` in the file
// held by `store`, `length` bytes long. A track the store does not hold is
// held from its first record on, `window` bytes of it where the file has them,
// in `held`. `buffer` is a whole number of tracks (4096 bytes each), at least one.
To2d image_to_2d(HeldStore& store, HoldBuffer& held, std::size_t window, std::uint64_t length, std::uint64_t start,
                 const d88::D88Header& header, std::span<std::uint8_t> buffer, To2dEvents& events);

// A record holds good data: its status byte is 0x00 and it has no
// deleted-data mark.
constexpr bool clean_record(const d88::D88SectorHeader& h) { return h.status == 0x00 && h.deleted == 0x00; }

// What a D88 file holds that a 2D image cannot give back, so that a D88 file
// made again from one would lose it: a second disk image, bytes behind its
// disk image, a record that is not clean, a record with no place on a 2D disk
// (an ID outside cylinders 0-39, heads 0-1, R 1-16, N other than 1, or a
// second record of one sector), a sector no record holds, or bytes of the
// disk image in no record. A plain English phrase that follows the file's
// name ("holds 2 disk images"); nothing for a D88 file of exactly the 1280
// sectors of a 2D disk, each in one clean record, and for a file that is no
// D88 file. A read that fails gives its reason too.
std::optional<std::string> beyond_2d(Store& store);

// "track 37 sector 14": where a sector lies, for messages.
std::string where(const Place& p);

// Sectors as runs, for reports: indices track x 16 + R - 1, ascending, as
// "track 36 sectors 3-4, track 37 sector 1".
std::string sector_runs(std::span<const int> sectors);
// The same runs one by one, for the JSON documents: track 36, R 3 to 4.
struct SectorRun {
    int track, first, last;
};
std::vector<SectorRun> sector_run_list(std::span<const int> sectors);

// Why the disk may not be written, whatever the change, or nothing: a file
// this layer does not understand whole (Disk::unwritable). The message
// names the image. The tools' refusal of a change as a whole, the
// write-protect flag included, is fs::refuse_change.
std::optional<std::string> refuse_form(Disk& d, const std::string& image_name);

// Which disks a tool wants read in one host read (HeldStore): every one, or
// only a D88 disk image, whose record headers lie all over it, where a 2D
// image's directory track and a few sectors are read by themselves.
enum class Hold : std::uint8_t { d88, any };

// Opens the disk in held as Disk::open does, with the chosen disk image's
// bytes read into buffer in one host read where they fit: a file no larger
// than HeldStore::most whose first disk image is wanted is read whole before
// it is classified, so a single D88 disk costs one read; otherwise the disk
// image's range alone is read once it is known.
std::string open_held(Disk& d, HeldStore& held, HoldBuffer& buffer, Hold what, std::optional<int> image = std::nullopt);

// The line of a writer handed an archive.
inline constexpr const char* archive_only_read = "an archive: it is only read; unpack the member to change it";
// The line a tool that works on one disk image gives when it took disk image 0
// of a D88 file of several because no -n chose one: "T.D88: 3 disk images;
// this is disk 0 (-n N for another)". Nothing for a file of one disk image, or
// when -n was given.
std::optional<std::string> several_images_notice(const Disk& d, const std::string& path, std::optional<int> chosen);
// Prints that line, when there is one, on standard error.
void say_which_image(const Disk& d, const std::string& path, std::optional<int> chosen);

// An image file as a tool opens it: the host file, locked, and the disk in it.
// An archive stands for the disk-image members it holds, each read into memory
// when its turn comes and named ARCHIVE::MEMBER; such a disk is only read.
class ImageFile {
public:
    enum class Problem : std::uint8_t { none, cannot_open, not_a_file, in_use, not_a_disk, archive };
    struct Opened {
        Problem problem = Problem::none;
        std::string message;   // a plain English line naming the image; empty on success
        std::string why = {};  // not_a_disk of a host file: the reason alone, without the name
        explicit operator bool() const { return problem == Problem::none; }
    };
    // A line about a member passed over: "ARCHIVE::MEMBER: why", and whether
    // it is shown only under -v.
    struct Note {
        std::string text;
        bool verbose = false;
    };

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens path for reading under a shared lock, or for update under an
    // exclusive one, then the disk in it (image: as Disk::open). With a
    // buffer, the disk's bytes are read into it in one host read (open_held).
    // A path that names no file but ARCHIVE::MEMBER opens that member. An
    // archive opened for update is refused (Problem::archive); one that is
    // read stands for its one disk-image member, and one of several or none
    // gives Problem::archive with a line that lists them.
    Opened open(const std::string& path, bool update, std::optional<int> image = std::nullopt,
                HoldBuffer* buffer = nullptr, Hold what = Hold::d88);
    // Opens path for reading as open() does, but an archive stands for every
    // disk-image member: the first here, the next ones through next_member().
    // An archive that holds none gives Problem::archive.
    Opened open_each(const std::string& path, std::optional<int> image = std::nullopt, HoldBuffer* buffer = nullptr,
                     Hold what = Hold::d88);
    // Opens the archive's next disk-image member, as open_each() opened the
    // first; false when none is left (archive_error() then tells whether the
    // archive could not be read to its end).
    bool next_member(Opened& opened);
    // The archive could not be read to its end: why; empty otherwise.
    const std::string& archive_error() const { return archive_error_; }
    // Lines about members passed over since the last call.
    std::vector<Note> take_notes() { return std::exchange(notes_, {}); }

    // The name of the disk as the output gives it: the path, or ARCHIVE::MEMBER.
    const std::string& name() const { return name_; }
    // The host file open: the image, or the archive that holds the member.
    const std::string& file_name() const { return path_; }
    // The member's name in the archive, for a disk read from one.
    const std::optional<std::string>& member() const { return member_; }

    // Opens another disk image of the file already open, under the same lock
    // and in the same way (held or not): the reason as Disk::open gives it,
    // or an empty text. What writes were kept goes out first.
    std::string select(int image);
    Disk& disk() { return disk_; }
    host::File& file() { return file_; }
    // The bytes of the member open, for a disk read from an archive; else nothing.
    Store* member_store() { return member_ ? &member_store_ : nullptr; }
    // The same bytes as they stand (the whole member, all its disk images),
    // for a tool that hashes or compares whole files; empty for a host file.
    std::span<const std::uint8_t> member_bytes() const {
        return member_ ? std::span<const std::uint8_t>(now_.bytes) : std::span<const std::uint8_t>();
    }
    // Writes out and closes (the lock goes with it); false when a write failed.
    bool close();

private:
    enum class Each : std::uint8_t { one, every };
    Opened open_file(const std::string& path, bool update, std::optional<int> image, HoldBuffer* buffer, Hold what,
                     Each each);
    Opened open_archive(const std::string& path, bool update, std::optional<int> image, Each each,
                        const std::optional<std::string>& wanted);
    // Reads members up to the next disk image (or the one named wanted);
    // false when none is left.
    bool next_image(const std::optional<std::string>& wanted);
    Opened open_member_disk();
    Store& archive_store() { return buffer_ ? static_cast<Store&>(held_) : static_cast<Store&>(store_); }

    host::File file_;
    FileStore store_{file_};
    HeldStore held_{store_};
    Disk disk_;
    HoldBuffer* buffer_ = nullptr;  // as open() was given them
    Hold what_ = Hold::d88;
    std::string name_;
    std::string path_;
    std::optional<int> image_;
    // The archive read so far, and its member now open.
    std::unique_ptr<Archive> archive_;
    Member now_;
    MemoryStore member_store_{now_.bytes};
    std::optional<std::string> member_;
    std::string archive_error_;
    std::vector<Note> notes_;
};

}  // namespace disk
