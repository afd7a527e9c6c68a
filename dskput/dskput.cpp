#include "dskput/dskput.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/cli.hpp"
#include "common/fs.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskput {

using namespace layout2d;
using filekind::FileKind;
using filekind::LoadHeader;

namespace {

// More than a disk can hold: standard input is read no further.
constexpr std::size_t max_store_bytes = static_cast<std::size_t>(cluster_count) * cluster_size;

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
    Item item{&source, names::typed_name(typed), kind, start_addr, "", ""};
    store_files(std::span(&item, 1), image, false);
}

void store_files(std::span<const Item> items, disk::Disk& image, bool unique_names) {
    // Each message about one file names it (the one-file form has no label).
    const auto fail = [](const Item& item, const std::string& message) { error(item.label + message); };
    for (const Item& item : items)
        if (const auto problem = names::name_problem(item.name)) fail(item, *problem);

    const std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[cluster_size]);
    if (!transfer) error(msg::dskput_no_memory);
    const std::span<std::uint8_t, cluster_size> buffer(transfer.get(), cluster_size);

    if (!image.whole()) error("the 2D file is shorter than 327680 bytes");

    // All three FAT copies are kept, so a store that fails can give them back.
    std::array<SectorBytes, fat_copies> old_fat;
    for (int copy = 0; copy < fat_copies; ++copy) read_table_sector(image, fat_sector + copy, old_fat[copy]);
    SectorBytes fat = old_fat[0];

    // The free clusters in ascending order: the files take the lowest ones,
    // one after another, so each chain runs from lower to higher numbers.
    const std::vector<std::uint8_t> free_clusters = fs::free_clusters(fat);
    const std::size_t free_count = free_clusters.size();

    // What each file needs: its length, the bytes stored (a machine-language
    // file's with the load header in front), and its clusters.
    struct Plan {
        std::uint64_t length = 0, stored = 0, needed = 0, first = 0;  // first: its first cluster in free_clusters
    };
    std::vector<Plan> plans(items.size());
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        const auto source_length = item.source->length();
        if (!source_length) fail(item, "cannot take the length of the Store-File");
        Plan& p = plans[k];
        p.length = *source_length;
        const bool machine = item.kind == FileKind::machine;
        if (machine && p.length > max_machine_data)
            fail(item, "the Store-File is longer than 65535 bytes, more than a load header can describe");
        if (!machine && p.length == 0) {
            SourceReader(*item.source).check_end();
            fail(item, "the Store-File is empty; an ASCII or BASIC file needs at least one byte");
        }
        p.stored = p.length + (machine ? filekind::load_header_size : 0);
        p.needed = (p.stored + cluster_size - 1) / cluster_size;
        p.first = total;
        total += p.needed;
    }
    if (free_count < total)
        throw tool::ToolError{msg::dskput_no_space,
                              host::format("no room: %s %d cluster%s, and %d %s free",
                                           items.size() == 1 ? "the file needs" : "the files need",
                                           static_cast<int>(total), total == 1 ? "" : "s",
                                           static_cast<int>(free_count), free_count == 1 ? "is" : "are")};

    // The first free entries, one for each file; a deleted one is not free.
    std::array<std::uint8_t, dir_size> dir;
    for (int r = 1; r <= dir_sectors; ++r)
        read_table_sector(image, r,
                          std::span(dir).subspan(static_cast<std::size_t>(r - 1) * sector_size).first<sector_size>());
    std::vector<int> slots;
    for (int i = 0; i < dir_entries && slots.size() < items.size(); ++i)
        if (fs::entry_state(fs::Dir(dir), i) == fs::EntryState::free) slots.push_back(i);
    if (slots.size() < items.size()) error(msg::dskput_dir_full);

    // In the many-file form a name may stand on the disk, and in the call,
    // once only.
    if (unique_names)
        for (std::size_t k = 0; k < items.size(); ++k) {
            std::string field = items[k].name;
            field.resize(names::name_field_size, ' ');
            const std::string& typed = items[k].typed.empty() ? field : items[k].typed;
            if (names::taken_by(dir, fs::files(fs::Dir(dir)), typed, field, std::nullopt))
                fail(items[k], "a file of this name is on the disk already");
            for (std::size_t j = 0; j < k; ++j) {
                std::string other = items[j].name;
                other.resize(names::name_field_size, ' ');
                if (other == field) {
                    const std::string& first = items[j].label;
                    fail(items[k], "its name is that of " + first.substr(0, first.size() - 2) + " too");
                }
            }
        }

    // Chunk i fills cluster i of a file's chain; a machine-language file's
    // first one opens with the load header and holds at most 2044 of its bytes.
    const auto chunk_length = [](const Plan& p, std::uint64_t i) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(p.stored - i * cluster_size, cluster_size));
    };
    // A D88 must hold every sector the store would write.
    for (std::size_t k = 0; k < items.size(); ++k)
        for (std::uint64_t i = 0; i < plans[k].needed; ++i) {
            const int cluster = free_clusters[plans[k].first + i];
            if (image.can_write_cluster(cluster, chunk_length(plans[k], i))) continue;
            for (int s = 0; s < sectors_per_cluster; ++s)
                if (!image.has_sector(disk::cluster_sector(cluster, s)))
                    error(host::format("the D88 image lacks %s, which the file would take as cluster %02x; nothing "
                                       "was written",
                                       disk::where(disk::cluster_sector(cluster, s)).c_str(), cluster));
        }

    // The data of every file first: until the FAT names them, its clusters
    // are free space.
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        const Plan& p = plans[k];
        SourceReader reader(*item.source);
        for (std::uint64_t i = 0; i < p.needed; ++i) {
            const std::size_t n = chunk_length(p, i);
            std::size_t at = 0;
            if (i == 0 && item.kind == FileKind::machine) {
                const auto header = LoadHeader::make(item.start_addr, static_cast<std::uint32_t>(p.length)).encode();
                std::copy(header.begin(), header.end(), buffer.begin());
                at = header.size();
            }
            try {
                reader.read(buffer.subspan(at, n - at));
                if (i + 1 == p.needed) reader.check_end();
            } catch (const tool::ToolError& e) {
                fail(item, e.message);
            }
            const std::uint8_t cluster = free_clusters[p.first + i];
            // Only the chunk's bytes: the rest of a last cluster keeps its old bytes.
            if (!image.write_cluster(cluster, buffer.first(n)).all_ok()) error("cannot write the 2D file");
            fat[cluster] = i + 1 < p.needed ? free_clusters[p.first + i + 1]
                                            : last_cluster_code(static_cast<int>((n + sector_size - 1) / sector_size));
        }
    }
    if (!image.flush()) error("cannot write the 2D file");

    // Then the FAT once, all three copies from the first, bytes 160 to 255
    // zero; then the entries. A failure on the way gives back what was there.
    std::fill(fat.begin() + cluster_count, fat.end(), std::uint8_t{0x00});
    const std::array<std::uint8_t, dir_size> old_dir = dir;
    std::array<bool, dir_sectors + 1> changed{};  // by R
    try {
        for (int copy = 0; copy < fat_copies; ++copy) write_table_sector(image, fat_sector + copy, fat);
        if (!image.flush()) error("cannot write the 2D file");

        for (std::size_t k = 0; k < items.size(); ++k) {
            // The name field is nine blanks with the name's bytes over its
            // start; the addresses and the spare byte keep what the free
            // entry held.
            const auto raw = dir_entry(std::span<std::uint8_t>(dir), slots[k]);
            DirEnt e = DirEnt::decode(raw);
            e.name.fill(' ');
            std::copy(items[k].name.begin(), items[k].name.end(), e.name.begin());
            e.attr = static_cast<std::uint8_t>(items[k].kind);
            e.start_cluster = free_clusters[plans[k].first];
            e.encode(raw);
            changed[static_cast<std::size_t>(1 + slots[k] / entries_per_sector)] = true;
        }
        for (int r = 1; r <= dir_sectors; ++r) {
            if (!changed[static_cast<std::size_t>(r)]) continue;
            write_table_sector(image, r,
                               std::span<const std::uint8_t>(dir).subspan((r - 1) * static_cast<std::size_t>(sector_size),
                                                                          sector_size));
        }
        if (!image.flush()) error("cannot write the 2D file");
    } catch (const tool::ToolError&) {
        for (int r = 1; r <= dir_sectors; ++r)
            if (changed[static_cast<std::size_t>(r)])
                image.write_sector({dir_c, dir_h, r}, std::span<const std::uint8_t>(old_dir).subspan(
                                                          (r - 1) * static_cast<std::size_t>(sector_size), sector_size));
        for (int copy = 0; copy < fat_copies; ++copy) image.write_sector({dir_c, dir_h, fat_sector + copy}, old_fat[copy]);
        image.flush();
        throw;
    }
}

namespace {

// The many-file form: its options stand before the image.
constexpr cli::Option many_options[] = {
    {'a', nullptr, cli::Value::none, "ASCII files"},
    {'b', nullptr, cli::Value::none, "BASIC files"},
    {'x', nullptr, cli::Value::address, "machine-language files loaded at ADDR"},
    {'t', nullptr, cli::Value::none, "text mode"},
    {'n', nullptr, cli::Value::image_number, "disk image N of a D88 file"},
    {0, "name", cli::Value::name, "the internal name of the file read from standard input"},
};

constexpr cli::Operand many_operands[] = {
    {"IMAGE", "the 2D image or D88 file stored into"},
    {"FILE...", "host files, stored in order under names made from their host\n"
                "names (T.TXT, GAME_.BAS); - reads standard input (with --name)"},
};

std::string gained_help() {
    return cli::gained_help("usage: dskput -a|-b|-x ADDR [-t] [-n N] [--name NAME] IMAGE FILE...\n"
                            "  stores every FILE as a file of one kind, all or nothing; the options\n"
                            "  stand before IMAGE, and exactly one of -a, -b and -x is given\n",
                            many_options, many_operands);
}

// The many-file form is taken only when the first argument is one of its
// options as they are written apart: every other command line is the
// one-file form.
bool many_file_form(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    for (const char* word : {"-a", "-b", "-x", "-t", "-n", "--name"})
        if (first == word) return true;
    return false;
}

// A host file opened for the store: its bytes in memory (standard input),
// or the open file.
struct Source {
    std::string path;
    host::File file;
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<disk::Store> store;
};

// All the bytes of a host file, no more than a disk holds.
void read_whole(host::File& file, std::vector<std::uint8_t>& bytes, const std::string& label) {
    std::array<std::uint8_t, host::File::block_size> block;
    for (;;) {
        const std::size_t n = file.read(block.data(), block.size());
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < block.size() || bytes.size() > max_store_bytes) break;
    }
    if (file.failed()) error(label + "cannot read the Store-File");
}

// The host's reason a file could not be opened, as the second line gives it.
std::string cannot_open(const std::string& path, int error) {
    return path + ": cannot open: " + host::reason(error);
}

void open_image(disk::ImageFile& image, const std::string& path, std::optional<int> n) {
    const auto opened = image.open(path, true, n);
    if (opened) disk::say_which_image(image.disk(), path, n);
    if (opened.problem == disk::ImageFile::Problem::cannot_open)
        throw tool::ToolError{msg::dskput_image_open, cannot_open(path, image.file().open_error())};
    if (opened.problem == disk::ImageFile::Problem::not_a_file) error("the 2D file is not a regular file");
    if (!opened) error(opened.message);
}

// A disk that may not be changed is refused before anything is written.
void refuse_change(disk::ImageFile& image, const std::string& path) {
    if (const auto refusal = disk::refuse_change(image.disk(), path)) error(*refusal);
    if (const auto refusal = fs::refuse_change(image.disk(), path)) error(*refusal);
}

int run_many(int argc, char** argv) {
    const cli::Leading line = cli::parse_leading(many_options, argc, argv);
    const int kinds = static_cast<int>(line.args.has('a')) + static_cast<int>(line.args.has('b')) +
                      static_cast<int>(line.args.has('x'));
    if (line.reason || kinds != 1 || line.args.operands().size() < 2) {
        // What was wrong comes first, then the usage text as always.
        const std::string why = line.reason ? *line.reason
                                : kinds == 0 ? "one of -a, -b and -x ADDR is needed"
                                : kinds > 1  ? "only one of -a, -b and -x ADDR may be given"
                                : line.args.operands().empty() ? "no image is given"
                                                               : "no FILE is given after the image";
        host::print(host::Stream::out, "dskput: %s\n%s\n", why.c_str(), msg::dskput_usage);
        return 1;
    }
    return tool::run_frame(host::Stream::out, "dskput: ", [&] {
        FileKind kind = line.args.has('a') ? FileKind::ascii : line.args.has('b') ? FileKind::basic : FileKind::machine;
        std::uint16_t start_addr = 0;
        if (kind == FileKind::machine) {
            const auto addr = parse_start_addr(*line.args.text('x'));
            if (!addr) error(msg::dskput_bad_address);
            start_addr = *addr;
        }
        const std::vector<std::string>& operands = line.args.operands();
        const std::string& image_path = operands[0];
        const std::optional<std::string> stdin_name = line.args.text("name");
        const auto from_stdin = std::count(operands.begin() + 1, operands.end(), "-");
        if (from_stdin > 1) error("standard input (-) can be stored once only");
        if (from_stdin == 1 && !stdin_name) error("the file from standard input (-) needs --name NAME");
        if (from_stdin == 0 && stdin_name) error("--name names the file from standard input (-), and none is given");

        // Every name first, then every host file: nothing is opened for a
        // call that cannot store all its files.
        std::vector<Item> items;
        for (auto it = operands.begin() + 1; it != operands.end(); ++it) {
            Item item;
            item.label = *it + ": ";
            item.kind = kind;
            item.start_addr = start_addr;
            const names::HostField f =
                *it == "-" ? names::stored_name(*stdin_name) : names::field_of_host_name(*it);
            if (*it == "-") item.label = "-: ";
            if (!f) error(item.label + f.problem);
            item.name = f.field;
            item.typed = *it == "-" ? *stdin_name : std::string(host::last_component(*it));
            if (const auto problem = names::name_problem(item.name)) error(item.label + *problem);
            items.push_back(item);
        }
        const bool text = line.args.has('t');
        std::vector<std::unique_ptr<Source>> sources;
        for (std::size_t k = 0; k < items.size(); ++k) {
            auto source = std::make_unique<Source>();
            source->path = operands[k + 1];
            if (source->path == "-") {
                const auto bytes = host::read_standard_input(max_store_bytes);
                if (!bytes) error("-: cannot read standard input");
                source->bytes.assign(bytes->begin(), bytes->end());
            } else {
                source->file = host::File(source->path, host::Mode::read);
                if (!source->file) {
                    if (source->file.not_a_file()) error(items[k].label + "the Store-File is not a regular file");
                    throw tool::ToolError{items[k].label + msg::dskput_host_open,
                                          cannot_open(source->path, source->file.open_error())};
                }
                // A text is converted as a whole, so it is read as a whole.
                if (text && kind == FileKind::ascii) read_whole(source->file, source->bytes, items[k].label);
            }
            if (text && kind != FileKind::ascii) {
                host::print(host::Stream::err, "dskput: %sonly ASCII files are converted as texts; stored as it is\n",
                            items[k].label.c_str());
            } else if (text) {
                const std::vector<std::uint8_t> converted = filekind::text_to_disk(source->bytes);
                source->bytes = converted;
            }
            if (source->file && !(text && kind == FileKind::ascii))
                source->store = std::make_unique<disk::FileStore>(source->file);
            else
                source->store = std::make_unique<disk::MemoryStore>(source->bytes);
            items[k].source = source->store.get();
            sources.push_back(std::move(source));
        }

        disk::ImageFile image;
        open_image(image, image_path, line.args.number('n'));
        for (const auto& source : sources)
            if (source->file && host::is_same_file(source->path, image.file()))
                error(source->path + ": the Store-File is the 2D file itself");
        refuse_change(image, image_path);
        store_files(items, image.disk(), true);
        if (!image.close()) error("cannot write the 2D file");
        return 0;
    });
}

}  // namespace

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "dskput", msg::dskput_usage, gained_help()))
        return *status;
    if (many_file_form(argc, argv)) return run_many(argc, argv);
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
        if (!source) {
            if (source.not_a_file()) error("the Store-File is not a regular file");
            throw tool::ToolError{msg::dskput_host_open, cannot_open(argv[2], source.open_error())};
        }
        disk::ImageFile image;
        open_image(image, argv[1], std::nullopt);
        if (host::is_same_file(argv[2], image.file())) error("the Store-File is the 2D file itself");
        refuse_change(image, argv[1]);

        disk::FileStore source_store(source);
        try {
            store_file(source_store, image.disk(), argv[3], kind, start_addr);
        } catch (tool::ToolError& e) {
            // The one file's second line names it.
            if (!e.detail.empty()) e.detail = std::string(argv[2]) + ": " + e.detail;
            throw;
        }
        source.close();
        if (!image.close()) error("cannot write the 2D file");
        return 0;
    });
}

}  // namespace dskput
