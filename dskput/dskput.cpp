#include "dskput/dskput.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <span>

#include "common/messages.hpp"
#include "common/tool.hpp"

namespace dskput {

using namespace layout2d;
using filekind::FileKind;
using filekind::LoadHeader;

namespace {

constexpr std::size_t name_field_size = 9;
// The most data bytes a load header can describe: its end address is the start
// address plus the length modulo 0x10000.
constexpr std::uint64_t max_machine_data = 0xFFFF;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void check_name(std::string_view name) {
    if (name.size() > name_field_size) error("the internal name is longer than 9 bytes");
    // Byte 0 decides the entry's state: an entry that began with FF or 00 would
    // read as free or deleted, and the file's clusters would be lost.
    if (!name.empty()) {
        const auto first = static_cast<std::uint8_t>(name[0]);
        if (first == entry_free || first == entry_deleted)
            error(host::format("the internal name begins with byte %02X, which marks a free or deleted entry",
                               static_cast<unsigned>(first)));
    }
}

void read_image(host::File& image, std::uint32_t offset, std::span<std::uint8_t> into) {
    if (!image.seek(offset) || image.read(into.data(), into.size()) != into.size())
        error("cannot read the 2D file");
}

void write_image(host::File& image, std::uint32_t offset, std::span<const std::uint8_t> from) {
    if (!image.seek(offset) || !image.write(from.data(), from.size())) error("cannot write the 2D file");
}

void read_source(host::File& source, std::span<std::uint8_t> into) {
    if (source.read(into.data(), into.size()) != into.size()) error("cannot read the Store-File");
}

// After the last byte that the file's length promised the file must end; a
// file that goes on (a device, or one that grew meanwhile) would be stored cut.
void check_source_end(host::File& source) {
    std::uint8_t extra;
    if (source.read(&extra, 1) != 0) error("the Store-File holds more bytes than its length says");
    if (source.failed()) error("cannot read the Store-File");
}

// Puts back the 16 bytes that the filled entry held, so an image whose store
// failed part-way lists no file whose chain was never written.
void give_back_entry(host::File& image, const DirSlot& slot) {
    if (image.seek(dir_offset + static_cast<std::uint32_t>(slot.index) * dir_entry_size))
        image.write(slot.before.data(), slot.before.size());
    image.flush();
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

std::optional<std::uint16_t> parse_start_addr(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        // Digits in front of the last four shift out of the 16 bits.
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

DirSlot add_dir_ent(host::File& image, std::string_view name, FileKind kind, std::uint8_t start_cluster) {
    check_name(name);
    std::array<std::uint8_t, dir_size> dir;
    read_image(image, dir_offset, dir);

    int index = 0;
    while (index < dir_entries && dir_entry(std::span<const std::uint8_t>(dir), index)[0] != entry_free) ++index;
    if (index == dir_entries) error(msg::dskput_dir_full);

    const auto raw = dir_entry(std::span<std::uint8_t>(dir), index);
    DirSlot slot;
    slot.index = index;
    std::copy(raw.begin(), raw.end(), slot.before.begin());

    // The name field is nine blanks with the name's bytes over its start; the
    // addresses and the spare byte keep what the free entry held.
    DirEnt e = DirEnt::decode(raw);
    e.name.fill(' ');
    std::copy(name.begin(), name.end(), e.name.begin());
    e.attr = static_cast<std::uint8_t>(kind);
    e.start_cluster = start_cluster;
    e.encode(raw);

    write_image(image, dir_offset, dir);
    return slot;
}

void store_file(host::File& source, host::File& image, std::string_view name, FileKind kind,
                std::uint16_t start_addr) {
    check_name(name);
    const auto source_id = host::file_id(source);
    if (source_id && source_id == host::file_id(image)) error("the Store-File is the 2D file itself");

    const std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[cluster_size]);
    if (!transfer) error(msg::dskput_no_memory);
    const std::span<std::uint8_t, cluster_size> buffer(transfer.get(), cluster_size);

    const auto image_length = image.length();
    if (!image_length) error("cannot take the length of the 2D file");
    if (*image_length < image_size) error("the 2D file is shorter than 327680 bytes");

    std::array<std::uint8_t, fat_size> fat;
    read_image(image, fat_offset, fat);

    // The free clusters in ascending order: the file takes the lowest ones, so
    // its chain runs from lower to higher numbers.
    std::array<std::uint8_t, cluster_count> free_clusters;
    std::size_t free_count = 0;
    for (int n = 0; n < cluster_count; ++n)
        if (fat[static_cast<std::size_t>(n)] == free_code && !on_dir_track(n))
            free_clusters[free_count++] = static_cast<std::uint8_t>(n);

    const auto source_length = source.length();
    if (!source_length) error("cannot take the length of the Store-File");
    const std::uint64_t length = *source_length;
    const bool machine = kind == FileKind::machine;
    if (machine && length > max_machine_data)
        error("the Store-File is longer than 65535 bytes, more than a load header can describe");
    if (!machine && length == 0) {
        check_source_end(source);
        error("the Store-File is empty; an ASCII or BASIC file needs at least one byte");
    }
    const std::uint64_t stored = length + (machine ? filekind::load_header_size : 0);
    const std::uint64_t needed = (stored + cluster_size - 1) / cluster_size;
    if (free_count < needed) error(msg::dskput_no_space);

    // Chunk i fills cluster i of the chain; a machine-language file's first one
    // opens with the load header and holds at most 2044 of the file's bytes.
    const auto fill_chunk = [&](std::uint64_t i) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(stored - i * cluster_size, cluster_size));
        std::size_t at = 0;
        if (i == 0 && machine) {
            const auto header = LoadHeader::make(start_addr, static_cast<std::uint32_t>(length)).encode();
            std::copy(header.begin(), header.end(), buffer.begin());
            at = header.size();
        }
        read_source(source, buffer.subspan(at, n - at));
        if (i + 1 == needed) check_source_end(source);
        return n;
    };

    // The first chunk is read before anything is written, so a host file that
    // cannot be read at all leaves the image as it was.
    std::size_t n = fill_chunk(0);
    const DirSlot slot = add_dir_ent(image, name, kind, free_clusters[0]);
    try {
        for (std::uint64_t i = 0; i < needed; ++i) {
            if (i > 0) n = fill_chunk(i);
            const std::uint8_t cluster = free_clusters[i];
            // Only the chunk's bytes: the rest of a last cluster keeps its old bytes.
            write_image(image, cluster_offset(cluster), buffer.first(n));
            fat[cluster] = i + 1 < needed ? free_clusters[i + 1]
                                          : last_cluster_code(static_cast<int>((n + sector_size - 1) / sector_size));
        }
        std::fill(fat.begin() + cluster_count, fat.end(), std::uint8_t{0x00});
        if (!image.seek(fat_offset)) error("cannot write the 2D file");
        for (int copy = 0; copy < fat_copies; ++copy)
            if (!image.write(fat.data(), fat.size())) error("cannot write the 2D file");
        if (!image.flush()) error("cannot write the 2D file");
    } catch (const tool::ToolError&) {
        give_back_entry(image, slot);
        throw;
    }
}

int run(int argc, char** argv) {
    if (argc != 5) {
        host::print(host::Stream::out, "%s\n", msg::dskput_usage);
        return 1;
    }
    return tool::run_frame(host::Stream::out, "dskput: ", [&] {
        // The kind is judged before any file is opened, by exact comparison.
        const std::string_view kind_arg = argv[4];
        FileKind kind = FileKind::machine;
        std::uint16_t start_addr = 0;
        if (kind_arg == "-b") {
            kind = FileKind::basic;
        } else if (kind_arg == "-a") {
            kind = FileKind::ascii;
        } else {
            const auto addr = parse_start_addr(kind_arg);
            if (!addr) error(msg::dskput_bad_address);
            start_addr = *addr;
        }

        host::File source(argv[2], host::Mode::read);
        if (!source) error(msg::dskput_host_open);
        host::File image(argv[1], host::Mode::update);
        if (!image) error(msg::dskput_image_open);

        store_file(source, image, argv[3], kind, start_addr);
        source.close();
        if (!image.close()) error("cannot write the 2D file");
        return 0;
    });
}

}  // namespace dskput
