#include "dskput/dskput.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/fs.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskput {

using namespace layout2d;
using filekind::FileKind;
using filekind::LoadHeader;

namespace {

// The most data bytes a load header can describe: its end address is the start
// address plus the length modulo 0x10000.
constexpr std::uint64_t max_machine_data = 0xFFFF;

// The directory track: sectors 1 to 12 the directory, 14 to 16 the FAT.
constexpr int dir_c = dir_track / heads;
constexpr int dir_h = dir_track % heads;
constexpr int dir_sectors = dir_size / sector_size;
constexpr int fat_sector = 14;
constexpr int entries_per_sector = sector_size / dir_entry_size;

using SectorBytes = std::array<std::uint8_t, sector_size>;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void check_name(std::string_view name) {
    if (const auto problem = names::name_problem(name)) error(*problem);
}

void read_table_sector(disk::Disk& image, int r, std::span<std::uint8_t, sector_size> into) {
    const disk::Place p{dir_c, dir_h, r};
    switch (image.read_sector(p, into)) {
        case disk::Sector::ok:
        case disk::Sector::crc_error: return;
        case disk::Sector::missing:
            error("the D88 image lacks " + disk::where(p) + " of the directory track; nothing was written");
        default: error("cannot read the 2D file");
    }
}

void write_table_sector(disk::Disk& image, int r, std::span<const std::uint8_t> from) {
    if (image.write_sector({dir_c, dir_h, r}, from) != disk::Sector::ok) error("cannot write the 2D file");
}

// Reads the host file's bytes in order, never past the length it said it had.
class SourceReader {
public:
    explicit SourceReader(disk::Store& s) : s_(s) {}
    void read(std::span<std::uint8_t> into) {
        if (s_.read_at(pos_, into) != into.size()) error("cannot read the Store-File");
        pos_ += into.size();
    }
    // After the last byte that the file's length promised the file must end; a
    // file that goes on (one that grew meanwhile) would be stored cut.
    void check_end() {
        std::array<std::uint8_t, 1> extra{};
        if (s_.read_at(pos_, extra) != 0) error("the Store-File holds more bytes than its length says");
        if (s_.failed()) error("cannot read the Store-File");
    }

private:
    disk::Store& s_;
    std::uint64_t pos_ = 0;
};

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

void store_file(disk::Store& source, disk::Disk& image, std::string_view typed, FileKind kind,
                std::uint16_t start_addr) {
    const std::string name = names::typed_name(typed);
    check_name(name);

    const std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[cluster_size]);
    if (!transfer) error(msg::dskput_no_memory);
    const std::span<std::uint8_t, cluster_size> buffer(transfer.get(), cluster_size);

    if (!image.whole()) error("the 2D file is shorter than 327680 bytes");

    // All three FAT copies are kept, so a store that fails can give them back.
    std::array<SectorBytes, fat_copies> old_fat;
    for (int copy = 0; copy < fat_copies; ++copy) read_table_sector(image, fat_sector + copy, old_fat[copy]);
    SectorBytes fat = old_fat[0];

    // The free clusters in ascending order: the file takes the lowest ones, so
    // its chain runs from lower to higher numbers.
    const std::vector<std::uint8_t> free_clusters = fs::free_clusters(fat);
    const std::size_t free_count = free_clusters.size();

    SourceReader reader(source);
    const auto source_length = source.length();
    if (!source_length) error("cannot take the length of the Store-File");
    const std::uint64_t length = *source_length;
    const bool machine = kind == FileKind::machine;
    if (machine && length > max_machine_data)
        error("the Store-File is longer than 65535 bytes, more than a load header can describe");
    if (!machine && length == 0) {
        reader.check_end();
        error("the Store-File is empty; an ASCII or BASIC file needs at least one byte");
    }
    const std::uint64_t stored = length + (machine ? filekind::load_header_size : 0);
    const std::uint64_t needed = (stored + cluster_size - 1) / cluster_size;
    if (free_count < needed) error(msg::dskput_no_space);

    // The first free entry; a deleted one is not free.
    std::array<std::uint8_t, dir_size> dir;
    for (int r = 1; r <= dir_sectors; ++r)
        read_table_sector(image, r,
                          std::span(dir).subspan(static_cast<std::size_t>(r - 1) * sector_size).first<sector_size>());
    int index = 0;
    while (index < dir_entries && fs::entry_state(fs::Dir(dir), index) != fs::EntryState::free) ++index;
    if (index == dir_entries) error(msg::dskput_dir_full);

    // Chunk i fills cluster i of the chain; a machine-language file's first one
    // opens with the load header and holds at most 2044 of the file's bytes.
    const auto chunk_length = [&](std::uint64_t i) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(stored - i * cluster_size, cluster_size));
    };
    // A D88 must hold every sector the store would write.
    for (std::uint64_t i = 0; i < needed; ++i) {
        const int cluster = free_clusters[i];
        if (image.can_write_cluster(cluster, chunk_length(i))) continue;
        for (int k = 0; k < sectors_per_cluster; ++k)
            if (!image.has_sector(disk::cluster_sector(cluster, k)))
                error(host::format("the D88 image lacks %s, which the file would take as cluster %02x; nothing was "
                                   "written",
                                   disk::where(disk::cluster_sector(cluster, k)).c_str(), cluster));
    }

    const auto fill_chunk = [&](std::uint64_t i) {
        const std::size_t n = chunk_length(i);
        std::size_t at = 0;
        if (i == 0 && machine) {
            const auto header = LoadHeader::make(start_addr, static_cast<std::uint32_t>(length)).encode();
            std::copy(header.begin(), header.end(), buffer.begin());
            at = header.size();
        }
        reader.read(buffer.subspan(at, n - at));
        if (i + 1 == needed) reader.check_end();
        return n;
    };

    // The data first: until the FAT names them, its clusters are free space.
    for (std::uint64_t i = 0; i < needed; ++i) {
        const std::size_t n = fill_chunk(i);
        const std::uint8_t cluster = free_clusters[i];
        // Only the chunk's bytes: the rest of a last cluster keeps its old bytes.
        if (!image.write_cluster(cluster, buffer.first(n)).all_ok()) error("cannot write the 2D file");
        fat[cluster] = i + 1 < needed ? free_clusters[i + 1]
                                      : last_cluster_code(static_cast<int>((n + sector_size - 1) / sector_size));
    }
    if (!image.flush()) error("cannot write the 2D file");

    // Then the FAT, all three copies from the first, bytes 160 to 255 zero;
    // then the entry. A failure on the way gives back what was there.
    std::fill(fat.begin() + cluster_count, fat.end(), std::uint8_t{0x00});
    const int sector = 1 + index / entries_per_sector;
    const SectorBytes old_dir_sector = [&] {
        SectorBytes s;
        std::copy_n(dir.begin() + (sector - 1) * static_cast<int>(sector_size), sector_size, s.begin());
        return s;
    }();
    try {
        for (int copy = 0; copy < fat_copies; ++copy) write_table_sector(image, fat_sector + copy, fat);
        if (!image.flush()) error("cannot write the 2D file");

        // The name field is nine blanks with the name's bytes over its start;
        // the addresses and the spare byte keep what the free entry held.
        const auto raw = dir_entry(std::span<std::uint8_t>(dir), index);
        DirEnt e = DirEnt::decode(raw);
        e.name.fill(' ');
        std::copy(name.begin(), name.end(), e.name.begin());
        e.attr = static_cast<std::uint8_t>(kind);
        e.start_cluster = needed > 0 ? free_clusters[0] : 0;
        e.encode(raw);
        write_table_sector(image, sector,
                           std::span<const std::uint8_t>(dir).subspan((sector - 1) * static_cast<std::size_t>(sector_size),
                                                                      sector_size));
        if (!image.flush()) error("cannot write the 2D file");
    } catch (const tool::ToolError&) {
        image.write_sector({dir_c, dir_h, sector}, old_dir_sector);
        for (int copy = 0; copy < fat_copies; ++copy) image.write_sector({dir_c, dir_h, fat_sector + copy}, old_fat[copy]);
        image.flush();
        throw;
    }
}

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "dskput", msg::dskput_usage)) return *status;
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
        if (!source) error(source.not_a_file() ? "the Store-File is not a regular file" : msg::dskput_host_open);
        disk::ImageFile image;
        const auto opened = image.open(argv[1], true);
        if (opened.problem == disk::ImageFile::Problem::cannot_open) error(msg::dskput_image_open);
        if (opened.problem == disk::ImageFile::Problem::not_a_file) error("the 2D file is not a regular file");
        if (!opened) error(opened.message);
        if (host::is_same_file(argv[2], image.file())) error("the Store-File is the 2D file itself");
        if (const auto refusal = disk::refuse_change(image.disk(), argv[1])) error(*refusal);
        if (const auto refusal = fs::refuse_change(image.disk(), argv[1])) error(*refusal);

        disk::FileStore source_store(source);
        store_file(source_store, image.disk(), argv[3], kind, start_addr);
        source.close();
        if (!image.close()) error("cannot write the 2D file");
        return 0;
    });
}

}  // namespace dskput
