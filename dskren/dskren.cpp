#include "dskren/dskren.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/cli.hpp"
#include "common/fs.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskren {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, changed in place"},
    {"OLD", "the name field (trailing blanks ignored) or the host name that\n"
            "dskget gives"},
    {"NEW", "the new name: at most 9 bytes, not beginning with byte 00 or FF"},
};
constexpr cli::Command command = {
    "dskren",
    "dskren renames a file of a 2D image or a D88 file",
    "[-n N] IMAGE OLD NEW",
    options,
    operands,
    "Exit status: 0 when the file was renamed, 1 after an error, 2 for a bad command\n"
    "line.",
    3,
    3,
    2,
};

// The directory fills sectors 1 to 12 of track 37 (cylinder 18, head 1), 16
// entries to a sector.
constexpr int dir_cylinder = dir_track / heads;
constexpr int dir_head = dir_track % heads;
constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);
constexpr int entries_per_sector = static_cast<int>(sector_size / dir_entry_size);

constexpr disk::Place dir_place(int r) { return {dir_cylinder, dir_head, r}; }

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

void rename_file(disk::Disk& d, const std::string& image_name, std::string_view old_name, std::string_view new_name) {
    const names::HostField stored = names::stored_name(new_name);
    if (!stored) error(stored.problem);
    const std::string& new_field = stored.field;
    if (const auto why = disk::refuse_change(d, image_name)) error(*why);
    if (const auto why = fs::refuse_change(d, image_name)) error(*why);
    if (!d.whole()) error(image_name + ": the 2D image is shorter than 327680 bytes");
    for (int r = 1; r <= dir_sectors; ++r)
        if (!d.has_sector(dir_place(r)))
            error(image_name + ": the disk image has no " + disk::where(dir_place(r)) + "; nothing was renamed");

    std::array<std::uint8_t, dir_size> dir;
    for (int s = 0; s < dir_sectors; ++s) {
        const auto sector =
            std::span<std::uint8_t>(dir).subspan(static_cast<std::size_t>(s) * sector_size).first<sector_size>();
        const disk::Sector state = d.read_sector(dir_place(s + 1), sector);
        // A CRC error still gives the sector's bytes, and the rename keeps them.
        if (state != disk::Sector::ok && state != disk::Sector::crc_error)
            error("cannot read " + disk::where(dir_place(s + 1)) + " of " + image_name);
    }
    const std::span<const std::uint8_t> entries(dir);
    const auto found = fs::find_file(fs::Dir(dir), old_name);
    if (!found) error(image_name + ": no file matches " + std::string(old_name));
    const int target = *found;

    // Two entries one name would find make the second unreachable by name.
    if (const auto other = names::taken_by(entries, fs::files(fs::Dir(dir)), new_name, new_field, target))
        error(image_name + ": " + std::string(new_name) + " already names another file, " +
              host::shown(names::host_name(dir_entry(entries, *other)), host::Stream::err));

    const int s = target / entries_per_sector;
    const auto sector = std::span<std::uint8_t>(dir).subspan(static_cast<std::size_t>(s) * sector_size, sector_size);
    const auto field = sector.subspan(static_cast<std::size_t>(target % entries_per_sector) * dir_entry_size,
                                      names::name_field_size);
    std::fill(field.begin(), field.end(), std::uint8_t{' '});
    std::copy(new_field.begin(), new_field.end(), field.begin());
    if (d.write_sector(dir_place(s + 1), sector) != disk::Sector::ok || !d.flush())
        error("cannot write " + disk::where(dir_place(s + 1)) + " of " + image_name);
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    return tool::run_frame(host::Stream::err, "dskren: ", [&] {
        const std::optional<int> image = line.args.number('n');
        const std::string& path = line.args.operands()[0];
        const std::string& old_name = line.args.operands()[1];
        const std::string& new_name = line.args.operands()[2];
        // The new name is judged before the image is opened.
        if (const names::HostField stored = names::stored_name(new_name); !stored) error(stored.problem);
        disk::ImageFile file;
        if (const auto opened = file.open(path, true, image); !opened) error(opened.message);
        disk::say_which_image(file.disk(), path, image);
        rename_file(file.disk(), path, old_name, new_name);
        if (!file.close()) error("cannot write " + path);
        return 0;
    });
}

}  // namespace dskren
