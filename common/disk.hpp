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
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
class HeldStore final : public Store {
public:
    static constexpr std::size_t most = 384 * 1024;  // a 2D disk image in a D88 file is 348848 bytes
    explicit HeldStore(Store& under) : under_(under) {}

    // Holds the store's bytes [at, at + n) in `buffer`, read in one host read,
    // in place of what it held; false, holding nothing, when n is above `most`
    // or the read came short (the store below then serves every read, and
    // reports what went wrong the usual way). Bytes kept from writes go out first.
    bool hold(std::uint64_t at, std::uint64_t n, std::vector<std::uint8_t>& buffer);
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

// ---- The two forms -----------------------------------------------------------

// How the disk's sectors are read: from a 2D file, or from a D88 disk image.
enum class Form : std::uint8_t { raw2d, d88 };

// What a file is, from its length and the 688 bytes it begins with.
enum class Shape : std::uint8_t {
    image_2d,   // exactly 327680 bytes and no D88 header: a 2D image
    d88,        // any other length that begins with a D88 header
    header_2d,  // 327680 bytes that begin with a D88 header: read as a 2D image, never written
    other,      // another length, no D88 header: read as a 2D image as far as it goes, never written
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

// True when the 688 bytes are a D88 header: the disk size holds at least the
// header, and every track-table entry is 0 or lies past the header and inside
// the disk size, and one at least is not 0. The media byte, the title and the
// file's length do not count: a D88 of another kind of disk, one cut short, or
// one whose title runs past its field is still a D88 file. The first sectors
// of a 2D image meet all 164 entries' bounds by chance only when they are
// mostly zeros, and then no entry points at a track.
bool is_d88_header(const d88::D88Header& h);

struct FileForm {
    Shape shape = Shape::other;
    std::uint64_t length = 0;
    // A D88 file: its disk images, from the first on, each behind the one
    // before as its disk size says, up to the first that is no D88 header or
    // is cut short (at most 256).
    std::vector<ImageInfo> images;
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
    crc_error,  // a D88 record whose status reports a CRC error; its data is read all the same
    missing,    // the D88 disk image holds no record of this sector
    past_end,   // the 2D file ends before the sector does
    failed,     // the host could not read or write it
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

// The walk of one track the way the converter walks it: from the track-table
// entry, as many records as the first record's secn low byte (taken as a
// signed value) says, each record's ID checked, a later record of the same R
// taking the place of an earlier one. It never leaves the disk image.
struct TrackScan {
    bool no_entry = false;  // the track-table entry is 0: the track is not there
    bool failed = false;    // a read of its records failed: what the walk found is not the track
    int secn = 0;           // signed low byte of the first record's secn; 0 when none was read
    std::vector<Record> records;
    // For each R from 1 to 16, the index in records of the record taken for it, or -1.
    std::array<int, layout2d::sectors_per_track> taken{};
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

// "track 37 sector 14": where a sector lies, for messages.
std::string where(const Place& p);

// The file system's tables as the tools that only read take them: the
// directory (sectors 1 to 12 of the directory track) and the first FAT copy
// (sector 14).
struct Tables {
    std::array<std::uint8_t, layout2d::dir_size> dir{};
    std::array<std::uint8_t, layout2d::fat_size> fat{};
    // A line for each of their sectors whose record reports a CRC error; such
    // a sector is read as it stands.
    std::vector<std::string> crc_lines;
};

// Reads the tables. A 2D image that ends before its FAT, a D88 disk image
// that lacks one of their sectors, or a failed read gives its reason, and the
// tables are not to be used.
std::optional<std::string> read_tables(Disk& d, Tables& t);

// Why the disk may not be changed at all, or nothing: a file it does not
// understand whole (Disk::unwritable), or a write-protected D88 disk image
// (the message tells how to lift the protection). The message names the
// image.
std::optional<std::string> refuse_change(Disk& d, const std::string& image_name);
// The same without the write-protect flag, for the tool that sets it.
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
std::string open_held(Disk& d, HeldStore& held, std::vector<std::uint8_t>& buffer, Hold what,
                      std::optional<int> image = std::nullopt);

// An image file as a tool opens it: the host file, locked, and the disk in it.
class ImageFile {
public:
    enum class Problem : std::uint8_t { none, cannot_open, not_a_file, in_use, not_a_disk };
    struct Opened {
        Problem problem = Problem::none;
        std::string message;  // a plain English line naming the image; empty on success
        explicit operator bool() const { return problem == Problem::none; }
    };

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens path for reading under a shared lock, or for update under an
    // exclusive one, then the disk in it (image: as Disk::open). With a
    // buffer, the disk's bytes are read into it in one host read (open_held).
    Opened open(const std::string& path, bool update, std::optional<int> image = std::nullopt,
                std::vector<std::uint8_t>* buffer = nullptr, Hold what = Hold::d88);
    // Opens another disk image of the file already open, under the same lock
    // and in the same way (held or not): the reason as Disk::open gives it,
    // or an empty text. What writes were kept goes out first.
    std::string select(int image);
    Disk& disk() { return disk_; }
    host::File& file() { return file_; }
    // Writes out and closes (the lock goes with it); false when a write failed.
    bool close();

private:
    host::File file_;
    FileStore store_{file_};
    HeldStore held_{store_};
    Disk disk_;
    std::vector<std::uint8_t>* buffer_ = nullptr;  // as open() was given them
    Hold what_ = Hold::d88;
};

}  // namespace disk
