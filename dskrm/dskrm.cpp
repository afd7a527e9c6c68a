#include "dskrm/dskrm.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cli.hpp"
#include "common/fs.hpp"
#include "common/names.hpp"
#include "common/tool.hpp"

namespace dskrm {

using namespace layout2d;

namespace {

constexpr cli::Option options[] = {
    {'f', nullptr, cli::Value::none, "a NAME that matches no file is no error"},
    {'v', nullptr, cli::Value::none, "a line for each file deleted, with its size"},
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, changed in place"},
    {"NAME", "the name field (trailing blanks ignored) or the host name that\n"
             "dskget gives; * and ? match any run of bytes and any one byte;\n"
             "every match is deleted"},
};
constexpr cli::Command command = {
    "dskrm",
    "dskrm deletes files from a 2D image or a D88 file",
    "[-f] [-v] [-n N] IMAGE NAME...",
    options,
    operands,
    "Exit status: 0 when every file was deleted whole, 1 after an error or a chain\n"
    "freed only in part, 2 for a bad command line.",
    2,
    -1,
    2,
};

// The directory track, track 37, is cylinder 18, head 1: sectors 1 to 12 hold
// the directory, 16 entries each, and sectors 14 to 16 the FAT three times.
constexpr int dir_cylinder = dir_track / heads;
constexpr int dir_head = dir_track % heads;
constexpr int dir_sectors = static_cast<int>(dir_size / sector_size);
constexpr int fat_sector = 14;

constexpr disk::Place dir_place(int r) { return {dir_cylinder, dir_head, r}; }

using Fat = std::array<std::uint8_t, fat_size>;

// The clusters a delete may free of a chain walked as the checker takes it:
// up to where it breaks, without the cluster whose damaged code broke it, which
// stays as it is for the checker to judge, and never the directory track.
std::vector<int> freeable(const fs::Chain& chain) {
    return std::vector<int>(chain.clusters.begin(),
                            chain.clusters.begin() + static_cast<std::ptrdiff_t>(chain.data_clusters()));
}

std::string shown_name(std::span<const std::uint8_t> dir, int i) {
    return host::shown(names::host_name(dir_entry(dir, i)));
}

// The line that says where a chain broke and what was freed of it.
std::string break_line(const std::string& name, const fs::Chain& chain) {
    switch (chain.end) {
    case fs::End::last:
    case fs::End::too_long:
        break;
    case fs::End::outside:
        return host::format("%s: start cluster %02x is past the disk's 160 clusters; no cluster was freed\n",
                            name.c_str(), chain.at);
    case fs::End::bad_code:
        return host::format(
            "%s: cl=%02x holds FAT code %02X, which belongs in no chain; freed the clusters before it\n",
            name.c_str(), chain.at, chain.code);
    case fs::End::loop:
        return host::format("%s: the chain loops back to cl=%02x; freed the clusters up to the loop\n",
                            name.c_str(), chain.code);
    case fs::End::dir_track:
        return host::format("%s: the chain runs into the directory track at cl=%02x; freed the clusters before it\n",
                            name.c_str(), chain.at);
    }
    return "";
}

void read_sector(disk::Disk& d, const std::string& image_name, int r, std::span<std::uint8_t, sector_size> into,
                 bool& complete) {
    const disk::Place p = dir_place(r);
    const disk::Sector s = d.read_sector(p, into);
    if (s == disk::Sector::crc_error) {
        host::print(host::Stream::out, "%s: %s reports a CRC error; its data is taken as it reads\n",
                    image_name.c_str(), disk::where(p).c_str());
        complete = false;
    } else if (s != disk::Sector::ok) {
        error("cannot read " + disk::where(p) + " of " + image_name);
    }
}

void write_sector(disk::Disk& d, const std::string& image_name, int r, std::span<const std::uint8_t> from) {
    if (d.write_sector(dir_place(r), from) != disk::Sector::ok)
        error("cannot write " + disk::where(dir_place(r)) + " of " + image_name);
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

bool remove_files(disk::Disk& d, const std::string& image_name, std::span<const std::string> wanted, bool force,
                  bool verbose) {
    if (const auto why = disk::refuse_change(d, image_name)) error(*why);
    if (const auto why = fs::refuse_change(d, image_name)) error(*why);
    if (!d.whole()) error(image_name + ": the 2D image is shorter than 327680 bytes");
    // The directory is read whole and the FAT sectors may all be written; a D88
    // that lacks one of them is refused before anything is written.
    for (int r = 1; r <= sectors_per_track; ++r) {
        if (r == dir_sectors + 1) continue;  // sector 13 is unused
        if (!d.has_sector(dir_place(r)))
            error(image_name + ": the disk image has no " + disk::where(dir_place(r)) + "; nothing was deleted");
    }

    bool complete = true;
    std::array<std::uint8_t, dir_size> dir;
    for (int s = 0; s < dir_sectors; ++s) {
        const auto at = static_cast<std::size_t>(s) * sector_size;
        read_sector(d, image_name, s + 1, std::span<std::uint8_t>(dir).subspan(at).first<sector_size>(), complete);
    }
    std::array<Fat, fat_copies> fats;
    for (int copy = 0; copy < fat_copies; ++copy)
        read_sector(d, image_name, fat_sector + copy, fats[static_cast<std::size_t>(copy)], complete);
    const Fat& fat = fats[0];  // only the first copy is read for the chains
    const std::span<const std::uint8_t> entries(dir);

    const auto is_file = [&](int i) { return fs::entry_state(fs::Dir(dir), i) == fs::EntryState::file; };

    // Every name must find a file before anything is deleted.
    std::array<bool, dir_entries> doomed{};
    std::vector<std::string_view> unmatched;
    for (const std::string& name : wanted) {
        const std::vector<int> found = fs::matching_files(fs::Dir(dir), name);
        for (const int i : found) doomed[static_cast<std::size_t>(i)] = true;
        if (found.empty()) unmatched.push_back(name);
    }
    if (!unmatched.empty() && !force) {
        for (std::size_t k = 0; k + 1 < unmatched.size(); ++k)
            host::print(host::Stream::err, "dskrm: %s: no file matches %s\n", image_name.c_str(),
                        std::string(unmatched[k]).c_str());
        error(image_name + ": no file matches " + std::string(unmatched.back()));
    }

    // A cluster that the chain of a file that stays also reaches is kept:
    // freeing it would hand that file's data to the next file stored.
    std::array<int, cluster_count> kept_by;
    kept_by.fill(-1);
    for (int i = 0; i < dir_entries; ++i) {
        if (doomed[static_cast<std::size_t>(i)] || !is_file(i)) continue;
        for (const int n : freeable(fs::walk(fat, fs::entry(fs::Dir(dir), i).start_cluster, fs::as_checked)))
            if (kept_by[static_cast<std::size_t>(n)] < 0) kept_by[static_cast<std::size_t>(n)] = i;
    }

    std::array<bool, cluster_count> to_free{};
    std::array<std::uint32_t, dir_entries> sizes{};  // the bytes of each deleted file's chain
    for (int i = 0; i < dir_entries; ++i) {
        if (!doomed[static_cast<std::size_t>(i)]) continue;
        const fs::Chain chain = fs::walk(fat, fs::entry(fs::Dir(dir), i).start_cluster, fs::as_checked);
        sizes[static_cast<std::size_t>(i)] = chain.bytes;
        const std::string name = shown_name(entries, i);
        const std::string broken = break_line(name, chain);
        if (!broken.empty()) {
            host::write_text(host::Stream::out, broken);
            complete = false;
        }
        int shared = 0, first_shared = -1;
        for (const int n : freeable(chain)) {
            if (kept_by[static_cast<std::size_t>(n)] < 0) {
                to_free[static_cast<std::size_t>(n)] = true;
            } else if (shared++ == 0) {
                first_shared = n;
            }
        }
        if (shared > 0) {
            host::print(host::Stream::out, "%s: shares %d cluster%s from cl=%02x on with %s, which stays; %s kept\n",
                        name.c_str(), shared, shared == 1 ? "" : "s", first_shared,
                        shown_name(entries, kept_by[static_cast<std::size_t>(first_shared)]).c_str(),
                        shared == 1 ? "it was" : "they were");
            complete = false;
        }
    }

    // The entries first: a run cut off after them leaves clusters that no
    // entry reaches, never an entry whose clusters the FAT calls free.
    std::array<std::uint8_t, dir_size> changed = dir;
    for (int i = 0; i < dir_entries; ++i)
        if (doomed[static_cast<std::size_t>(i)]) changed[static_cast<std::size_t>(i) * dir_entry_size] = entry_deleted;
    for (int s = 0; s < dir_sectors; ++s) {
        const auto at = static_cast<std::size_t>(s) * sector_size;
        const auto sector = std::span<const std::uint8_t>(changed).subspan(at, sector_size);
        if (!std::equal(sector.begin(), sector.end(), dir.begin() + static_cast<std::ptrdiff_t>(at)))
            write_sector(d, image_name, s + 1, sector);
    }
    if (!d.flush()) error("cannot write the directory of " + image_name);

    // Then each FAT copy, where only the freed clusters' codes change.
    for (int copy = 0; copy < fat_copies; ++copy) {
        Fat& codes = fats[static_cast<std::size_t>(copy)];
        bool differs = false;
        for (int n = 0; n < cluster_count; ++n) {
            auto& code = codes[static_cast<std::size_t>(n)];
            if (to_free[static_cast<std::size_t>(n)] && code != free_code) {
                code = free_code;
                differs = true;
            }
        }
        if (differs) write_sector(d, image_name, fat_sector + copy, codes);
    }
    if (!d.flush())
        error("cannot write the FAT of " + image_name + "; the files are deleted, their clusters not yet freed");
    if (verbose)
        for (int i = 0; i < dir_entries; ++i)
            if (doomed[static_cast<std::size_t>(i)])
                host::print(host::Stream::out, "%s: deleted %s, %lu bytes\n", image_name.c_str(),
                            shown_name(entries, i).c_str(), static_cast<unsigned long>(sizes[static_cast<std::size_t>(i)]));
    return complete;
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    return tool::run_frame(host::Stream::err, "dskrm: ", [&] {
        const std::optional<int> image = line.args.number('n');
        const std::vector<std::string>& operands = line.args.operands();
        const std::string& path = operands.front();
        const std::vector<std::string> names(operands.begin() + 1, operands.end());
        disk::ImageFile file;
        if (const auto opened = file.open(path, true, image); !opened) error(opened.message);
        disk::say_which_image(file.disk(), path, image);
        const bool complete = remove_files(file.disk(), path, names, line.args.has('f'), line.args.has('v'));
        if (!file.close()) error("cannot write " + path);
        return complete ? 0 : 1;
    });
}

}  // namespace dskrm
