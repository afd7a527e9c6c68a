#include "dskclean/dskclean.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "common/cli.hpp"
#include "common/fs_change.hpp"
#include "common/names.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"

namespace dskclean {

using namespace layout2d;

namespace {

// What every cleared byte becomes: the value of a freshly formatted sector.
constexpr std::uint8_t clear_byte = 0xFF;

// Both passes rewrite sectors in place. On a 2D image that ends early a read
// would come back short, so such an image is refused before it is touched.
void require_whole_disk(disk::Disk& image) {
    if (!image.whole())
        tool::fail(host::format("the image holds %lu bytes, fewer than the %lu of a 2D disk",
                                static_cast<unsigned long>(image.length()), static_cast<unsigned long>(image_size)));
}

void read_table_sector(disk::Disk& image, int r, std::span<std::uint8_t, sector_size> into, const char* what) {
    const disk::Place p = fs::dir_sector(r);
    const disk::Sector s = image.read_sector(p, into);
    if (s == disk::Sector::missing)
        tool::fail("the D88 image lacks " + disk::where(p) + ", which holds the " + what + "; nothing was written");
    if (s != disk::Sector::ok && s != disk::Sector::crc_error) tool::fail(std::string("cannot read the ") + what);
}

}  // namespace

Fat clean_directory(Buffer buffer, disk::Disk& image) {
    require_whole_disk(image);
    // Everything either pass needs is known before the first write.
    if (const fs::Change c = fs::free_deleted_entries(image); !c)
        tool::fail(c.refusal == fs::Refusal::unreadable ? "cannot read the directory" : c.message);
    Fat fat;
    read_table_sector(image, first_fat_sector, buffer.first<sector_size>(), "FAT");
    std::copy_n(buffer.begin(), fat.size(), fat.begin());
    return fat;
}

bool clean_clusters(Buffer, disk::Disk& image, const Fat&, std::string_view label) {
    require_whole_disk(image);
    // Full clusters of files and reserved clusters stay as they are; a free
    // cluster goes whole, a last cluster keeps the sectors its file uses.
    fs::UnusedScan scan;
    if (const fs::Change c = fs::fill_unused(image, clear_byte, scan); !c) tool::fail(c.message);
    // A free cluster that a file's chain reaches may hold that file's bytes:
    // it keeps them, and the checker is the one to judge the chain.
    for (const fs::ReachedFree& x : scan.reached) {
        std::array<std::uint8_t, dir_entry_size> e{};
        const disk::Place p = fs::dir_sector(1 + x.entry / static_cast<int>(sector_size / dir_entry_size));
        std::array<std::uint8_t, sector_size> sector{};
        read_table_sector(image, p.r, sector, "directory");
        const auto at =
            static_cast<std::size_t>(x.entry % static_cast<int>(sector_size / dir_entry_size)) * dir_entry_size;
        std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(at), e.size(), e.begin());
        host::write_text(host::Stream::out, label);
        host::print(host::Stream::out,
                    "cluster %02x is free in the FAT, but the chain of %s reaches it; it was left as it is\n",
                    x.cluster, host::shown(names::host_name(e)).c_str());
    }
    if (scan.stopped < 0) return scan.reached.empty();
    // Not a code of the file system: what the cluster holds is unknown, so
    // neither it nor any cluster behind it was touched.
    host::write_text(host::Stream::out, label);
    host::print(host::Stream::out, msg::dskclean_bad_fat(), scan.stopped, scan.code);
    return false;
}

namespace {

// Options stand before the images; the images are cleaned one after another.
constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N of each D88 file"},
};

int clean_one(const std::string& path, std::optional<int> n, const std::string& label);

// With several images, every line about one begins with its name: after the
// prefix on an error line (a message that names the image first already
// stays as it is), first on the others.
std::string labelled(const std::string& path, const std::string& message) {
    if (message.starts_with(path + ": ") || message.starts_with(path + " ")) return message;
    return path + ": " + message;
}

int clean_image(const std::string& path, std::optional<int> n, bool several) {
    const std::string label = several ? path + ": " : "";
    return tool::run_frame(host::Stream::out, "dskclean: ", [&] {
        try {
            return clean_one(path, n, label);
        } catch (const tool::ToolError& e) {
            if (!several) throw;
            throw tool::ToolError{labelled(path, e.message), e.detail};
        }
    });
}

int clean_one(const std::string& path, std::optional<int> n, const std::string& label) {
    {
        const std::unique_ptr<std::array<std::uint8_t, cluster_size>> buffer(
            new (std::nothrow) std::array<std::uint8_t, cluster_size>);
        if (!buffer) tool::fail("malloc error");

        // The name is taken as given: no ".2D" is added.
        disk::ImageFile image;
        const auto opened = image.open(path, true, n);
        if (opened) disk::say_which_image(image.disk(), path, n);
        if (opened.problem == disk::ImageFile::Problem::cannot_open)
            throw tool::ToolError{"fopen error", path + ": cannot open: " + host::reason(image.file().open_error())};
        if (!opened) tool::fail(opened.message);
        if (const auto refusal = fs::refuse_change(image.disk(), path)) tool::fail(*refusal);

        const Fat fat = clean_directory(*buffer, image.disk());
        const bool whole = clean_clusters(*buffer, image.disk(), fat, label);
        if (!image.close()) tool::fail("cannot write the image");
        return whole ? 0 : 1;
    }
}

}  // namespace

int run(int argc, char** argv) {
    constexpr cli::Operand operands[] = {
        {"<filename>...", "images, each used as it is named, cleaned one after another"}};
    const std::string gained = cli::gained_help(
        "usage: dskclean [-n N] <filename>...\n  cleans every image given; -n stands before the first\n", options,
        operands);
    if (const auto status = tool::standard_option(argc, argv, "dskclean", msg::dskclean_usage, gained)) return *status;
    const cli::Leading line = cli::parse_leading(options, argc, argv);
    if (line.reason || line.args.operands().empty()) {
        // Without any argument the usage text alone, as always; a line with
        // options says first what was wrong with it.
        if (argc > 1)
            host::print(host::Stream::out, "dskclean: %s\n", line.reason ? line.reason->c_str() : "no image is given");
        host::print(host::Stream::out, "%s\n", msg::dskclean_usage());
        return 1;
    }
    // An image that fails does not keep the ones after it from being cleaned.
    int status = 0;
    const bool several = line.args.operands().size() > 1;
    for (const std::string& path : line.args.operands())
        status = std::max(status, clean_image(path, line.args.number('n'), several));
    return status;
}

}  // namespace dskclean
