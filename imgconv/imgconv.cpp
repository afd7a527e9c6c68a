#include "imgconv/imgconv.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/cli.hpp"
#include "common/disk.hpp"
#include "common/layout2d.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"

namespace imgconv {

namespace {

// to_2d keeps the first 368 bytes of each disk image's header: the title, the
// flags, the disk size and track-table entries 0 to 83, of which 0 to 79 are
// used.
constexpr std::size_t header_copy_size = d88::track_table_offset + 4 * 84;

// The usage text, then exit status 1.
int show_usage() {
    host::print(host::Stream::out, "%s\n", msg::imgconv_usage());
    return 1;
}

// The output must never be created over the file being read, whatever path
// spells it.
void refuse_input_as_output(const std::string& name, const host::File& input) {
    if (host::is_same_file(name, input))
        tool::fail("Write-File cannot create: " + name + " is the image file being read");
}

// A D88 file of the output's name is replaced only when the new one holds
// all it held: one disk image of the 1280 sectors, each in a clean record.
// Anything else (a second disk image, a CRC mark, a deleted-data mark, a sector
// that is not there) would be lost to the rebuilt file. A file of that name that
// is no D88 file is replaced as before.
void refuse_richer_d88(const std::string& name) {
    host::File old(name, host::Mode::read);
    if (!old) return;
    if (!host::lock(old, host::Lock::shared))
        tool::fail("Write-File cannot create: " + name + ": " + host::in_use_message);
    // The look walks every record header of the file, front to back: the
    // file is read in windows of the size of the conversion's own buffer.
    disk::FileStore file_store(old);
    disk::WindowStore store(file_store, buffer_size);
    if (const auto why = disk::beyond_2d(store))
        tool::fail("Write-File cannot create: " + name + " " + *why +
                   ", which a D88 file made from one 2D image cannot hold; it is left as it is");
}

void write_or_fail(host::File& out, const void* p, std::size_t n, const std::string& name) {
    if (!out.write(p, n)) tool::fail("cannot write " + name);
}

// Puts a whole output under its name; one that cannot be written out leaves
// the name as it was and no temporary file.
void commit_or_fail(host::Output& out) {
    if (!out.commit()) tool::fail("cannot write " + out.path());
}

[[noreturn]] void read_failed() { tool::fail("cannot read the image file: the host reported a read error"); }

// A read that came up short because the host failed is an error of its own,
// never the end of a short file.
[[noreturn]] void file_ends_early(const host::File& in) {
    if (in.failed()) read_failed();
    tool::fail(msg::imgconv_file_ends_early());
}

// Prints a rejected record's line: which message, where its header lies in
// the file, the track, its place in the track's run, and its ID as signed
// values.
void report_record(const char* message, std::uint64_t fpos, int t, int k, const d88::D88SectorHeader& rec) {
    host::print(host::Stream::out, message, static_cast<unsigned long>(static_cast<std::uint32_t>(fpos)), t, k);
    host::print(host::Stream::out, "C=%d H=%d R=%d N=%d\n", static_cast<std::int8_t>(rec.c),
                static_cast<std::int8_t>(rec.h), static_cast<std::int8_t>(rec.r), static_cast<std::int8_t>(rec.n));
}

// What -2d prints of a disk image as it splits it, and each group of tracks
// written out in one write.
class Split final : public disk::To2dEvents {
public:
    Split(host::File& out, const std::string& name) : out_(out), name_(name) {}
    void secn(int t, int secn) override { host::print(host::Stream::out, msg::imgconv_bad_secn(), t, secn); }
    void rejected(disk::Verdict why, std::uint64_t fpos, int t, int k, const d88::D88SectorHeader& rec) override {
        report_record(why == disk::Verdict::wrong_cylinder ? msg::imgconv_bad_cylinder() : msg::imgconv_bad_sector(),
                      fpos, t, k, rec);
    }
    void missing(int t, int s) override { host::print(host::Stream::out, msg::imgconv_sector_missing(), t, s); }
    void tracks(int, std::span<const std::uint8_t> bytes) override {
        write_or_fail(out_, bytes.data(), bytes.size(), name_);
    }

private:
    host::File& out_;
    const std::string& name_;
};

}  // namespace

std::string base_name(std::string_view image_arg) {
    // The folder part ends at the last separator; on Windows a drive's ':'
    // ends it too (A:GAME.2D).
    const std::size_t from = image_arg.size() - host::last_component(image_arg).size();
    return std::string(image_arg.substr(0, image_arg.find('.', from)));
}

std::string d88_name(const std::string& base) { return base + ".D88"; }

std::optional<std::string> disk_name(const std::string& base, int disk) {
    if (disk < 0) return std::nullopt;
    if (disk < 10) return base + ".2D" + static_cast<char>('0' + disk);
    const char c = static_cast<char>(static_cast<unsigned char>(disk + 55));
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    return base + ".2D" + c;
}

void to_d88(host::File& image, const std::string& base, Buffer buffer, std::string_view title) {
    // A D88 file wrapped as if it were a 2D image would be a D88 of nonsense.
    disk::FileStore store(image);
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) {
        if (image.failed()) read_failed();
        tool::fail(why);
    }
    if (form.shape == disk::Shape::d88) tool::fail("the file is a D88 file, not a 2D image: imgconv -2d splits it");
    if (form.shape == disk::Shape::archive) tool::fail("the file is an archive, not a 2D image");
    const std::string name = d88_name(base);
    refuse_input_as_output(name, image);
    refuse_richer_d88(name);
    // Written under a temporary name and put in place when whole.
    host::Output output(name);
    if (!output.is_open()) tool::fail("Write-File cannot create.");
    host::File& out = output.file();

    // A short image still gets the full disk size and all 80 track offsets.
    const auto header = d88::D88Header::for_2d(title).bytes();
    std::copy(header.begin(), header.end(), buffer.begin());
    std::size_t at = header.size();

    d88::D88SectorHeader rec;
    rec.c = 0;
    rec.h = 0;
    rec.r = 1;
    rec.n = d88::size_code_2d;
    rec.secn = d88::records_per_track_2d;
    rec.data_size = d88::sector_data_2d;

    // The 2D image's own order is cylinder by cylinder, head 0 before head 1,
    // R from 1 to 16, so each record's ID names the place of its bytes.
    // Each group of tracks is read in one read into the buffer's tail, each
    // sector then moves forward to behind its record's header, and the group
    // goes out in one write: a sector's new place never lies past where a
    // later sector of the group still waits.
    constexpr std::size_t group_bytes = group_tracks * layout2d::track_size;
    constexpr std::size_t tail = buffer_size - group_bytes;
    image.seek(0);
    bool whole = true;
    for (int g = 0; whole && g < layout2d::tracks / group_tracks; ++g) {
        const std::size_t got = image.read(buffer.data() + tail, group_bytes);
        if (got < group_bytes) {
            if (image.failed()) read_failed();
            whole = false;
        }
        for (std::size_t k = 0; k < got / layout2d::sector_size; ++k) {
            const auto raw = rec.bytes();
            std::copy(raw.begin(), raw.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
            at += raw.size();
            std::memmove(buffer.data() + at, buffer.data() + tail + k * layout2d::sector_size, layout2d::sector_size);
            at += layout2d::sector_size;
            if (++rec.r > layout2d::sectors_per_track) {
                rec.r = 1;
                if (++rec.h >= layout2d::heads) {
                    rec.h = 0;
                    ++rec.c;
                }
            }
        }
        write_or_fail(out, buffer.data(), at, name);
        at = 0;
    }
    // A short image still gives the D88 of the sectors it had.
    if (!whole) host::print(host::Stream::out, "%s\n", msg::imgconv_image_unreadable());
    commit_or_fail(output);
}

void to_2d(host::File& d88file, const std::string& base, Buffer buffer) {
    disk::FileStore file_store(d88file);
    to_2d(file_store, d88file, base, buffer);
}

void to_2d(disk::Store& file_store, const host::File& d88file, const std::string& base, Buffer buffer) {
    // Only a D88 file of 2D disks is split: a 2D image, a file too short for
    // a header or one that begins with none is said so in one line, and so is
    // a disk image of another kind of disk, before its output is made.
    // The file is read in windows of a header's and a group of tracks'
    // records' size, each in one read: the first before the file is looked
    // at, then one from each track's records on that the window does not
    // hold. Records elsewhere are read from the file itself.
    constexpr std::size_t window = buffer_size;
    disk::HeldStore store(file_store);
    disk::HoldBuffer held;
    const std::uint64_t length = store.length().value_or(0);
    const auto hold_from = [&](std::uint64_t at) {
        if (at < length) store.hold(at, std::min<std::uint64_t>(window, length - at), held);
    };
    hold_from(0);
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) {
        if (d88file.failed()) read_failed();
        tool::fail(why);
    }
    if (const auto why = disk::no_d88(form)) tool::fail(*why);
    const auto other_disk = [&](std::uint64_t start) {
        for (std::size_t k = 0; k < form.images.size(); ++k)
            if (form.images[k].start == start && form.images[k].state == disk::ImageState::other_disk)
                tool::fail(host::format("disk image %d is a D88 of another kind of disk: its media type is 0x%02X, not "
                                        "the 0x00 of a 2D disk",
                                        static_cast<int>(k), form.images[k].header.media_type));
    };
    std::uint64_t disk_start = 0;
    for (int disk = 0;; ++disk) {
        if (disk_start >= length) return;

        const std::optional<std::string> name = disk_name(base, disk);
        if (!name)
            tool::fail(host::format("no output name for disk image %d at offset %08lx: it would need the byte %02X "
                                    "after .2D; the %d disk images before it are written",
                                    disk, static_cast<unsigned long>(static_cast<std::uint32_t>(disk_start)),
                                    (disk + 55) & 0xFF, disk));
        // Only the first 368 bytes of the header are kept; the rest stay zero.
        // They are read before the output is created, so that bytes behind
        // the last disk image too few for a header leave no empty 2D file.
        std::array<std::uint8_t, d88::header_size> raw{};
        if (store.read_at(disk_start, std::span(raw).first(header_copy_size)) != header_copy_size)
            file_ends_early(d88file);
        const d88::D88Header header = d88::D88Header::decode(raw);
        other_disk(disk_start);

        refuse_input_as_output(*name, d88file);
        // Each 2D image is put in place once whole; a fatal error while it is
        // written leaves its name as it was, and those before stay complete.
        host::Output output(*name);
        if (!output.is_open()) tool::fail("Write-File cannot create.");
        host::File& out = output.file();

        // The title goes out up to its first zero byte, which a file from
        // another program may hold past the 17-byte field; never past the
        // bytes read.
        const auto title_end = std::find(raw.begin(), raw.begin() + header_copy_size, std::uint8_t{0});
        host::print(host::Stream::out, "Converting ->%s\n",
                    host::shown_title(std::string(raw.begin(), title_end)).c_str());

        // Each group of tracks is built in the buffer and goes out in one write.
        Split split(out, *name);
        const disk::To2d done = disk::image_to_2d(store, held, window, length, disk_start, header,
                                                  std::span(buffer).first(group_tracks * layout2d::track_size), split);
        if (done.ends_early) file_ends_early(d88file);
        const std::uint64_t next_start = done.end;
        commit_or_fail(output);

        // The next disk image begins where the reading of the last track read
        // ended; one that would not lie past this disk's start ends the walk.
        if (next_start <= disk_start) return;
        disk_start = next_start;
    }
}

int run(int argc, char** argv) {
    if (const auto status =
            tool::standard_option(argc, argv, "imgconv", msg::imgconv_usage, cli::gained_help("", {}, {})))
        return *status;
    return tool::run_frame(host::Stream::out, "imgkit: ", [&] {
        if (argc != 3 && argc != 4) return show_usage();
        const std::string_view option = argv[1];
        const bool make_d88 = option == "-d88";
        if (!make_d88 && option != "-2d") return show_usage();

        // The image is opened before the title is looked at.
        host::File image(argv[2], host::Mode::read);
        if (image.not_a_file())
            tool::fail(std::string("Read-file cannot open: ") + argv[2] + " is not a regular file or a block device");
        // A D88 file inside an archive is split from memory: ARCHIVE::MEMBER,
        // or an archive that holds one disk image. The 2D images are named
        // after the member's own name and written beside the archive.
        const auto in_archive = [&] {
            if (make_d88) tool::fail(std::string("Read-file cannot open: ") + argv[2] + " is in an archive");
            disk::ImageFile member;
            if (const auto opened = member.open(argv[2], false); !opened) tool::fail(opened.message);
            const std::string archive = member.file_name();
            const std::string folder = archive.substr(0, archive.size() - host::last_component(archive).size());
            const std::string& name = *member.member();
            const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[buffer_size]);
            if (!buffer) tool::fail("malloc error");
            to_2d(*member.member_store(), member.file(), base_name(folder + name.substr(name.rfind('/') + 1)),
                  Buffer(buffer.get(), buffer_size));
            return 0;
        };
        if (!image) {
            if (!host::exists(argv[2]) && disk::split_member(argv[2])) return in_archive();
            tool::fail("Read-file cannot open");
        }
        // Read under a shared lock: no other tool changes it meanwhile.
        if (!host::lock(image, host::Lock::shared)) tool::fail(host::in_use_message);

        std::string_view title = d88::default_title;
        if (argc == 4) {
            title = argv[3];
            if (title.size() > d88::title_max) tool::fail(msg::imgconv_title_too_long());
        }

        const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[buffer_size]);
        if (!buffer) tool::fail("malloc error");

        {
            disk::FileStore store(image);
            disk::FileForm form;
            if (!make_d88 && disk::classify(store, form).empty() && form.shape == disk::Shape::archive) {
                image.close();
                return in_archive();
            }
        }
        const std::string base = base_name(argv[2]);
        const Buffer track(buffer.get(), buffer_size);
        if (make_d88) {
            to_d88(image, base, track, title);
        } else {
            to_2d(image, base, track);
        }
        image.close();
        return 0;
    });
}

}  // namespace imgconv
