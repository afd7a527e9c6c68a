#include "trkdump/trkdump.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/cli.hpp"
#include "common/bytes.hpp"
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

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

void list_image(host::File& image) {
    // A file that is no D88 file is said so in one line; its bytes would list
    // as records of nonsense.
    disk::FileStore store(image);
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) error(why);
    if (const auto why = disk::no_d88(form)) error(*why);
    std::array<std::uint8_t, table_bytes> table{};
    if (!image.seek(d88::track_table_offset) || image.read(table.data(), table.size()) != table.size()) {
        if (image.failed()) error("cannot read the image: the host reported a read error");
        error(host::format("the file ends inside the track table: it needs %d bytes, up to offset %08lx",
                           static_cast<int>(d88::track_table_offset + table_bytes),
                           static_cast<unsigned long>(d88::track_table_offset + table_bytes)));
    }

    std::array<std::uint8_t, d88::sector_header_size> head{};
    for (int t = 0; t < listed_tracks; ++t) {
        host::print(host::Stream::out, "Track %02d\n", t);
        const std::uint32_t entry = bytes::get_le32(table, 4 * static_cast<std::size_t>(t));
        // An entry of 0 marks a track that the disk image does not hold; read
        // at offset 0 it would list the D88Header as sector records.
        if (entry == 0) {
            host::print(host::Stream::out, "\n");
            continue;
        }
        std::uint64_t pos = entry;
        int count = -1;  // not yet taken: the first record's secn low byte fixes it
        std::uint16_t number = 1;
        for (;;) {
            if (!image.seek(pos) || image.read(head.data(), head.size()) != head.size()) {
                if (image.failed()) error("cannot read the image: the host reported a read error");
                error(host::format("the file ends inside the header of record No.%d of track %02d at offset %08lx",
                                   number, t, static_cast<unsigned long>(pos)));
            }
            const auto rec = d88::D88SectorHeader::decode(head);
            if (count < 0) count = rec.secn & 0xFF;
            host::print(host::Stream::out, "No.%2d %02X%02X%02X%02X", number, rec.c, rec.h, rec.r, rec.n);
            host::print(host::Stream::out, "%s\n", rec.status == d88::status_crc_error ? "  CRC Error" : "");
            // A count of 0 would end the track only when the record number
            // wraps, after 65536 lines: that track ends after its first record.
            if (number == count || count == 0) break;
            pos += d88::sector_header_size;
            if (d88::valid_size_code(rec.n)) {
                pos += d88::data_length(rec.n);
            } else {
                // The next header is read right behind this one.
                host::print(host::Stream::out, "%s", msg::trkdump_bad_size);
            }
            ++number;
        }
        host::print(host::Stream::out, "\n");
    }
}

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "trkdump", usage, cli::gained_help("", {}, {})))
        return *status;
    if (argc < 2) {
        // The tool ends with what writing the usage line yields: the newline's
        // code when it went out, -1 (status 255) when it did not.
        host::print(host::Stream::out, "%s\n", usage);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 255;
        return '\n';
    }
    return tool::run_frame(host::Stream::out, "trkdump: ", [&] {
        host::File image(argv[1], host::Mode::read);
        // A FIFO, a folder or a device is refused at once: it is never read.
        if (image.not_a_file()) error(std::string(argv[1]) + " is not a regular file or a block device");
        if (!image) error("File not found");
        // Read under a shared lock: no other tool changes it meanwhile.
        if (!host::lock(image, host::Lock::shared)) error(host::in_use_message);
        list_image(image);
        return image.close() ? 0 : 255;
    });
}

}  // namespace trkdump
