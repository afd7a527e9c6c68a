#include "dskput/dskput.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/cli.hpp"
#include "common/fs_change.hpp"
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

// Reads the host file's bytes in order, never past the length it said it had.
class SourceReader {
public:
    explicit SourceReader(disk::Store& s) : s_(s) {}
    void read(std::span<std::uint8_t> into) {
        if (s_.read_at(pos_, into) != into.size()) tool::fail("cannot read the Store-File");
        pos_ += into.size();
    }
    // After the last byte that the file's length promised the file must end; a
    // file that goes on (one that grew meanwhile) would be stored cut.
    void check_end() {
        std::array<std::uint8_t, 1> extra{};
        if (s_.read_at(pos_, extra) != 0) tool::fail("the Store-File holds more bytes than its length says");
        if (s_.failed()) tool::fail("cannot read the Store-File");
    }

private:
    disk::Store& s_;
    std::uint64_t pos_ = 0;
};

}  // namespace

std::optional<std::uint16_t> parse_start_addr(std::string_view text) {
    return filekind::parse_load_address(text, filekind::AddressDigits::any);
}

void store_file(disk::Store& source, disk::Disk& image, std::string_view typed, FileKind kind,
                std::uint16_t start_addr) {
    Item item{&source, names::typed_name(typed), kind, start_addr, "", ""};
    store_files(std::span(&item, 1), image, false);
}

void store_files(std::span<const Item> items, disk::Disk& image, bool unique_names) {
    // Each message about one file names it (the one-file form has no label).
    const auto fail = [](const Item& item, const std::string& message) { tool::fail(item.label + message); };
    for (const Item& item : items)
        if (const auto problem = names::name_problem(item.name)) fail(item, *problem);

    const std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[cluster_size]);
    if (!transfer) tool::fail(msg::dskput_no_memory());

    if (!image.whole()) tool::fail("the 2D file is shorter than 327680 bytes");

    // In the many-file form a name may stand on the disk once only: under
    // any form the name was typed in (store_files checks the fields again,
    // and that no two files of the call share one). Only a directory that
    // can be believed is looked at: of a marked or missing sector store_files
    // gives its own refusal.
    if (unique_names && !fs::doubt(image, fs::Relies::entries)) {
        const fs::DirTrack t = fs::read_dir_track(image);
        const auto dir = std::span<const std::uint8_t>(t.dir);
        for (const Item& item : items) {
            std::string field = item.name;
            field.resize(names::name_field_size, ' ');
            const std::string& typed = item.typed.empty() ? field : item.typed;
            if (names::taken_by(dir, fs::files(fs::Dir(t.dir)), typed, field, std::nullopt))
                fail(item, "a file of this name is on the disk already");
        }
    }

    // What each file needs: its length, and the bytes stored (a machine-
    // language file's with the load header in front).
    std::vector<SourceReader> readers;
    readers.reserve(items.size());
    std::vector<fs::NewFile> files(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        const auto source_length = item.source->length();
        if (!source_length) fail(item, "cannot take the length of the Store-File");
        const std::uint64_t length = *source_length;
        const bool machine = item.kind == FileKind::machine;
        if (machine && length > max_machine_data)
            fail(item, "the Store-File is longer than 65535 bytes, more than a load header can describe");
        if (!machine && length == 0) {
            SourceReader(*item.source).check_end();
            fail(item, "the Store-File is empty; an ASCII or BASIC file needs at least one byte");
        }
        readers.emplace_back(*item.source);
        fs::NewFile& f = files[k];
        f.name.fill(' ');
        std::copy(item.name.begin(), item.name.end(), f.name.begin());
        f.attr = static_cast<std::uint8_t>(item.kind);
        f.size = length + (machine ? filekind::load_header_size : 0);
        // A machine-language file's first cluster opens with the load header
        // and holds at most 2044 of its bytes.
        SourceReader* reader = &readers.back();
        f.bytes = [&item, reader, length, size = f.size, fail](std::uint64_t at, std::span<std::uint8_t> into) {
            std::size_t from = 0;
            if (at == 0 && item.kind == FileKind::machine) {
                const auto header = LoadHeader::make(item.start_addr, static_cast<std::uint32_t>(length)).encode();
                std::copy(header.begin(), header.end(), into.begin());
                from = header.size();
            }
            try {
                reader->read(into.subspan(from));
                if (at + into.size() == size) reader->check_end();
            } catch (const tool::ToolError& e) {
                fail(item, e.message);
            }
        };
    }

    fs::StoreOptions options;
    options.unique_names = unique_names;
    options.buffer = std::span<std::uint8_t>(transfer.get(), cluster_size);
    const fs::Change c = fs::store_files(image, files, options);
    const auto item_of = [&](int k) -> const Item& { return items[static_cast<std::size_t>(k)]; };
    switch (c.refusal) {
        case fs::Refusal::none: return;
        case fs::Refusal::no_space: {
            // The machine's line, then what the files need and what is free.
            std::uint64_t needed = 0;
            for (const fs::NewFile& f : files) needed += fs::clusters_for(f.size);
            const fs::DirTrack t = fs::read_dir_track(image);
            const auto free_count = static_cast<int>(fs::free_clusters(fs::Dir(t.dir), t.fat[0]).size());
            throw tool::ToolError{msg::dskput_no_space(),
                                  host::format("no room: %s %d cluster%s, and %d %s free",
                                               items.size() == 1 ? "the file needs" : "the files need",
                                               static_cast<int>(needed), needed == 1 ? "" : "s", free_count,
                                               free_count == 1 ? "is" : "are")};
        }
        case fs::Refusal::dir_full: tool::fail(msg::dskput_dir_full());
        case fs::Refusal::name_taken: {
            if (!c.in_call) fail(item_of(c.entry), "a file of this name is on the disk already");
            const std::string& first = item_of(c.other).label;
            fail(item_of(c.entry), "its name is that of " + first.substr(0, first.size() - 2) + " too");
            break;
        }
        case fs::Refusal::missing_sector:
        case fs::Refusal::untrusted: tool::fail(c.message);
        case fs::Refusal::no_file:
        case fs::Refusal::unreadable:
        case fs::Refusal::write_failed: break;
    }
    tool::fail("cannot write the 2D file");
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
    if (file.failed()) tool::fail(label + "cannot read the Store-File");
}

// The host's reason a file could not be opened, as the second line gives it.
std::string cannot_open(const std::string& path, int error) { return path + ": cannot open: " + host::reason(error); }

void open_image(disk::ImageFile& image, const std::string& path, std::optional<int> n) {
    const auto opened = image.open(path, true, n);
    if (opened) disk::say_which_image(image.disk(), path, n);
    if (opened.problem == disk::ImageFile::Problem::cannot_open)
        throw tool::ToolError{msg::dskput_image_open(), cannot_open(path, image.file().open_error())};
    if (opened.problem == disk::ImageFile::Problem::not_a_file) tool::fail("the 2D file is not a regular file");
    if (!opened) tool::fail(opened.message);
}

// A disk that may not be changed is refused before anything is written.
void refuse_change(disk::ImageFile& image, const std::string& path) {
    if (const auto refusal = fs::refuse_change(image.disk(), path)) tool::fail(*refusal);
}

int run_many(int argc, char** argv) {
    const cli::Leading line = cli::parse_leading(many_options, argc, argv);
    const int kinds = static_cast<int>(line.args.has('a')) + static_cast<int>(line.args.has('b')) +
                      static_cast<int>(line.args.has('x'));
    if (line.reason || kinds != 1 || line.args.operands().size() < 2) {
        // What was wrong comes first, then the usage text as always.
        const std::string why = line.reason                    ? *line.reason
                                : kinds == 0                   ? "one of -a, -b and -x ADDR is needed"
                                : kinds > 1                    ? "only one of -a, -b and -x ADDR may be given"
                                : line.args.operands().empty() ? "no image is given"
                                                               : "no FILE is given after the image";
        host::print(host::Stream::out, "dskput: %s\n%s\n", why.c_str(), msg::dskput_usage());
        return 1;
    }
    return tool::run_frame(host::Stream::out, "dskput: ", [&] {
        FileKind kind = line.args.has('a') ? FileKind::ascii : line.args.has('b') ? FileKind::basic : FileKind::machine;
        std::uint16_t start_addr = 0;
        if (kind == FileKind::machine) {
            const auto addr = parse_start_addr(*line.args.text('x'));
            if (!addr) tool::fail(msg::dskput_bad_address());
            start_addr = *addr;
        }
        const std::vector<std::string>& operands = line.args.operands();
        const std::string& image_path = operands[0];
        const std::optional<std::string> stdin_name = line.args.text("name");
        const auto from_stdin = std::count(operands.begin() + 1, operands.end(), "-");
        if (from_stdin > 1) tool::fail("standard input (-) can be stored once only");
        if (from_stdin == 1 && !stdin_name) tool::fail("the file from standard input (-) needs --name NAME");
        if (from_stdin == 0 && stdin_name)
            tool::fail("--name names the file from standard input (-), and none is given");

        // Every name first, then every host file: nothing is opened for a
        // call that cannot store all its files.
        std::vector<Item> items;
        for (auto it = operands.begin() + 1; it != operands.end(); ++it) {
            Item item;
            item.label = *it + ": ";
            item.kind = kind;
            item.start_addr = start_addr;
            const names::HostField f = *it == "-" ? names::stored_name(*stdin_name) : names::field_of_host_name(*it);
            if (*it == "-") item.label = "-: ";
            if (!f) tool::fail(item.label + f.problem);
            item.name = f.field;
            item.typed = *it == "-" ? *stdin_name : std::string(host::last_component(*it));
            if (const auto problem = names::name_problem(item.name)) tool::fail(item.label + *problem);
            items.push_back(item);
        }
        const bool text = line.args.has('t');
        std::vector<std::unique_ptr<Source>> sources;
        for (std::size_t k = 0; k < items.size(); ++k) {
            auto source = std::make_unique<Source>();
            source->path = operands[k + 1];
            if (source->path == "-") {
                const auto bytes = host::read_standard_input(max_store_bytes);
                if (!bytes) tool::fail("-: cannot read standard input");
                source->bytes.assign(bytes->begin(), bytes->end());
            } else {
                source->file = host::File(source->path, host::Mode::read);
                if (!source->file) {
                    if (source->file.not_a_file()) tool::fail(items[k].label + "the Store-File is not a regular file");
                    throw tool::ToolError{items[k].label + msg::dskput_host_open(),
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
                tool::fail(source->path + ": the Store-File is the 2D file itself");
        refuse_change(image, image_path);
        store_files(items, image.disk(), true);
        if (!image.close()) tool::fail("cannot write the 2D file");
        return 0;
    });
}

}  // namespace

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "dskput", msg::dskput_usage, gained_help()))
        return *status;
    if (many_file_form(argc, argv)) return run_many(argc, argv);
    if (argc != 5) {
        host::print(host::Stream::out, "%s\n", msg::dskput_usage());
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
            if (!addr) tool::fail(msg::dskput_bad_address());
            start_addr = *addr;
        }

        host::File source(argv[2], host::Mode::read);
        if (!source) {
            if (source.not_a_file()) tool::fail("the Store-File is not a regular file");
            throw tool::ToolError{msg::dskput_host_open(), cannot_open(argv[2], source.open_error())};
        }
        disk::ImageFile image;
        open_image(image, argv[1], std::nullopt);
        if (host::is_same_file(argv[2], image.file())) tool::fail("the Store-File is the 2D file itself");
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
        if (!image.close()) tool::fail("cannot write the 2D file");
        return 0;
    });
}

}  // namespace dskput
