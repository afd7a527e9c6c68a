#include "dskren/dskren.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/cli.hpp"
#include "common/fs_change.hpp"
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
// The operand counts here must stay at three: run takes operands 0, 1 and 2 without a check of its
// own.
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

}  // namespace

void rename_file(disk::Disk& d, const std::string& image_name, std::string_view old_name, std::string_view new_name) {
    const names::HostField stored = names::stored_name(new_name);
    if (!stored) tool::fail(stored.problem);
    const std::string& new_field = stored.field;
    // A rename relies on the directory alone: the FAT copies may disagree.
    if (const auto why = fs::refuse_change(d, image_name, fs::Relies::entries)) tool::fail(*why);
    if (!d.whole()) tool::fail(image_name + ": the 2D image is shorter than 327680 bytes");
    const fs::DirTrack t = fs::read_dir_track(d);
    for (int r = 1; r <= static_cast<int>(dir_size / sector_size); ++r)
        if (!t.readable(r)) tool::fail("cannot read " + disk::where(fs::dir_sector(r)) + " of " + image_name);
    const fs::Dir dir(t.dir);
    const auto found = fs::find_file(dir, old_name);
    if (!found) tool::fail(image_name + ": no file matches " + std::string(old_name));
    const int target = *found;

    fs::NameField field;
    field.fill(' ');
    std::copy(new_field.begin(), new_field.end(), field.begin());
    // Two entries one name would find make the second unreachable by name.
    const int except[] = {target};
    if (const auto other = fs::name_taken(dir, field, new_name, except))
        tool::fail(
            image_name + ": " + std::string(new_name) + " already names another file, " +
            host::shown(names::host_name(dir_entry(std::span<const std::uint8_t>(t.dir), *other)), host::Stream::err));
    const fs::Change c = fs::rename_file(d, target, field);
    if (c.refusal == fs::Refusal::write_failed) {
        const int entries_per_sector = static_cast<int>(sector_size / dir_entry_size);
        const disk::Place p = c.sector.value_or(fs::dir_sector(1 + target / entries_per_sector));
        tool::fail("cannot write " + disk::where(p) + " of " + image_name);
    }
    if (!c) tool::fail(image_name + ": " + c.message);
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
        if (const names::HostField stored = names::stored_name(new_name); !stored) tool::fail(stored.problem);
        disk::ImageFile file;
        if (const auto opened = file.open(path, true, image); !opened) tool::fail(opened.message);
        disk::say_which_image(file.disk(), path, image);
        rename_file(file.disk(), path, old_name, new_name);
        if (!file.close()) tool::fail("cannot write " + path);
        return 0;
    });
}

}  // namespace dskren
