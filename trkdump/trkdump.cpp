#include "trkdump/trkdump.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/cli.hpp"
#include "common/bytes.hpp"
#include "common/cli.hpp"
#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"

namespace trkdump {

namespace {

// Entries 0 to 79 of the first disk image's track table, at file offset 32.
constexpr int listed_tracks = d88::tracks_2d;
constexpr std::size_t table_bytes = 4 * listed_tracks;

constexpr const char* usage = "usage: trkdump <D88-file>";

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "list disk image N (from 0) of the D88 file"},
};

}  // namespace

void list_image(host::File& image, std::optional<int> disk) {
    disk::FileStore store(image);
    list_store(store, disk);
}

void list_store(disk::Store& store, std::optional<int> disk) {
    // A file that is no D88 file is said so in one line; its bytes would list
    // as records of nonsense.
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) tool::fail(why);
    if (const auto why = disk::no_d88(form)) tool::fail(*why);
    // Disk image N begins where the disk sizes of those before it end; its
    // track-table entries count from its own start.
    std::uint64_t start = 0;
    if (disk) {
        const int held = static_cast<int>(form.images.size());
        if (form.shape != disk::Shape::d88)
            tool::fail("-n chooses a disk image of a D88 file, and this is no D88 file");
        if (*disk >= held)
            tool::fail(host::format("the D88 file holds %d disk image%s; there is no disk image %d", held,
                                    held == 1 ? "" : "s", *disk));
        start = form.images[static_cast<std::size_t>(*disk)].start;
    }
    std::array<std::uint8_t, table_bytes> table{};
    if (store.read_at(start + d88::track_table_offset, table) != table.size()) {
        if (store.failed()) tool::fail("cannot read the image: the host reported a read error");
        tool::fail(host::format("the file ends inside the track table: it needs %d bytes, up to offset %08lx",
                                static_cast<int>(d88::track_table_offset + table_bytes),
                                static_cast<unsigned long>(start + d88::track_table_offset + table_bytes)));
    }

    for (int t = 0; t < listed_tracks; ++t) {
        host::print(host::Stream::out, "Track %02d\n", t);
        const std::uint32_t entry = bytes::get_le32(table, 4 * static_cast<std::size_t>(t));
        // An entry of 0 marks a track that the disk image does not hold; read
        // at offset 0 it would list the D88Header as sector records.
        if (entry == 0) {
            host::print(host::Stream::out, "\n");
            continue;
        }
        // Every record the first one's secn low byte counts is listed, the
        // first one always (a count of 0 lists it alone), wherever in the
        // file the records lie: the lister shows what the file holds.
        disk::TrackWalk walk(store, start + entry, {disk::Count::listed});
        while (walk.next()) {
            const auto& rec = walk.header();
            host::print(host::Stream::out, "No.%2d %02X%02X%02X%02X", walk.index() + 1, rec.c, rec.h, rec.r, rec.n);
            host::print(host::Stream::out, "%s\n", rec.status == d88::status_crc_error ? "  CRC Error" : "");
            // A record of a bad size code holds no data to step over: the next
            // header is read right behind this one.
            if (walk.index() + 1 < *walk.count() && !d88::valid_size_code(rec.n))
                host::print(host::Stream::out, "%s", msg::trkdump_bad_size());
        }
        if (walk.end() != disk::TrackWalk::End::counted) {
            if (store.failed()) tool::fail("cannot read the image: the host reported a read error");
            tool::fail(host::format("the file ends inside the header of record No.%d of track %02d at offset %08lx",
                                    walk.index() + 1, t, static_cast<unsigned long>(walk.offset())));
        }
        host::print(host::Stream::out, "\n");
    }
}

int run(int argc, char** argv) {
    const std::string gained = cli::gained_help(
        "usage: trkdump [-n N] [--] <D88-file>\n  lists the sector IDs of one disk image; -n stands before the file\n",
        options, {});
    if (const auto status = tool::standard_option(argc, argv, "trkdump", usage, gained)) return *status;
    const cli::Leading line = cli::parse_leading(options, argc, argv);
    if (line.reason) {
        host::print(host::Stream::out, "%s\n", usage);
        return 1;
    }
    if (line.args.operands().empty()) {
        // The tool ends with what writing the usage line yields: the newline's
        // code when it went out, -1 (status 255) when it did not.
        host::print(host::Stream::out, "%s\n", usage);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 255;
        return '\n';
    }
    return tool::run_frame(host::Stream::out, "trkdump: ", [&] {
        const std::string& name = line.args.operands().front();
        host::File image(name, host::Mode::read);
        // A FIFO, a folder or a device is refused at once: it is never read.
        if (image.not_a_file()) tool::fail(name + " is not a regular file or a block device");
        // ARCHIVE::MEMBER, or an archive that holds one disk image: the
        // member's bytes, read into memory.
        const auto in_archive = [&] {
            disk::ImageFile member;
            if (const auto opened = member.open(name, false); !opened) tool::fail(opened.message);
            list_store(*member.member_store(), line.args.number('n'));
            return 0;
        };
        if (!image) {
            if (!host::exists(name) && disk::split_member(name)) return in_archive();
            tool::fail("File not found");
        }
        // Read under a shared lock: no other tool changes it meanwhile.
        if (!host::lock(image, host::Lock::shared)) tool::fail(host::in_use_message);
        {
            disk::FileStore store(image);
            disk::FileForm form;
            if (disk::classify(store, form).empty() && form.shape == disk::Shape::archive) {
                image.close();
                return in_archive();
            }
        }
        list_image(image, line.args.number('n'));
        return image.close() ? 0 : 255;
    });
}

}  // namespace trkdump
