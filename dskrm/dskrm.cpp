/*
 * Deletes the files that the given names match and reports each chain that was not freed whole.
 * run opens the image, hands the chosen disk to remove_files and closes the image before it gives
 * a status. remove_files first checks the disk and looks up the names without writing, then leaves
 * all the writing to one call of fs::remove_files, and last builds its messages from the Freed
 * records that call fills. Errors leave through tool::fail, while broken or shared chains only
 * turn the result to false.
 */
#include "dskrm/dskrm.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cli.hpp"
#include "common/fs_change.hpp"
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

std::string shown_name(std::span<const std::uint8_t> dir, int i) {
    return host::shown(names::host_name(dir_entry(dir, i)));
}

// The line that says where a chain broke and what was freed of it.
std::string break_line(const std::string& name, const fs::Chain& chain) {
    // last and too_long count as no break and drop out to the empty string, which remove_files
    // takes as nothing to report. The loop case prints chain.code instead of chain.at, because the
    // code held by the last cluster names the cluster the chain returns to: if cl=12 holds 10, the
    // line says cl=10.
    switch (chain.end) {
        case fs::End::last:
        case fs::End::too_long: break;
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
            return host::format(
                "%s: the chain runs into the directory track at cl=%02x; freed the clusters before it\n", name.c_str(),
                chain.at);
    }
    return "";
}

}  // namespace

bool remove_files(disk::Disk& d, const std::string& image_name, std::span<const std::string> wanted, bool force,
                  bool verbose) {
    if (const auto why = fs::refuse_change(d, image_name)) tool::fail(*why);
    if (!d.whole()) tool::fail(image_name + ": the 2D image is shorter than 327680 bytes");
    fs::Tables t;
    if (const auto why = fs::read_tables(d, t)) tool::fail(image_name + ": " + *why);
    const fs::Dir dir(t.dir);
    const std::span<const std::uint8_t> entries(t.dir);

    // Every name must find a file before anything is deleted.
    std::array<bool, dir_entries> doomed{};
    std::vector<std::string_view> unmatched;
    for (const std::string& name : wanted) {
        const std::vector<int> found = fs::matching_files(dir, name);
        for (const int i : found) doomed[static_cast<std::size_t>(i)] = true;
        if (found.empty()) unmatched.push_back(name);
    }
    if (!unmatched.empty() && !force) {
        // tool::fail does not come back, so it gets the last unmatched name and this loop prints
        // those before it. With three such names two are printed here and the third ends the run.
        for (std::size_t k = 0; k + 1 < unmatched.size(); ++k)
            host::print(host::Stream::err, "dskrm: %s: no file matches %s\n", image_name.c_str(),
                        std::string(unmatched[k]).c_str());
        tool::fail(image_name + ": no file matches " + std::string(unmatched.back()));
    }
    std::vector<int> list;
    for (int i = 0; i < dir_entries; ++i)
        if (doomed[static_cast<std::size_t>(i)]) list.push_back(i);
    // Reached with force when no name matched, or when wanted is empty: success, with nothing
    // written.
    if (list.empty()) return true;

    std::vector<fs::Freed> freed;
    const fs::Change c = fs::remove_files(d, list, {}, &freed);
    // The tests narrow down how far the writing came. A known sector is named; without one,
    // entries_written tells the directory step from the FAT step, and in the latter the entries
    // are already gone.
    if (c.refusal == fs::Refusal::write_failed) {
        if (c.sector) tool::fail("cannot write " + disk::where(*c.sector) + " of " + image_name);
        if (!c.entries_written) tool::fail("cannot write the directory of " + image_name);
        tool::fail("cannot write the FAT of " + image_name + "; the files are deleted, their clusters not yet freed");
    }
    if (!c) tool::fail(image_name + ": " + c.message);
    bool complete = true;
    for (const fs::Freed& f : freed) {
        // entries views the directory as it was read before the deletion, so the names and the
        // kept file's name can still be taken from it.
        const std::string name = shown_name(entries, f.entry);
        const std::string broken = break_line(name, f.chain);
        if (!broken.empty()) {
            host::write_text(host::Stream::out, broken);
            complete = false;
        }
        // Independent of a break: one file can get both lines, and either makes the result false.
        if (f.shared > 0) {
            host::print(host::Stream::out, "%s: shares %d cluster%s from cl=%02x on with %s, which stays; %s kept\n",
                        name.c_str(), f.shared, f.shared == 1 ? "" : "s", f.first_shared,
                        shown_name(entries, f.kept_by).c_str(), f.shared == 1 ? "it was" : "they were");
            complete = false;
        }
    }
    if (verbose)
        for (const fs::Freed& f : freed)
            host::print(host::Stream::out, "%s: deleted %s, %lu bytes\n", image_name.c_str(),
                        shown_name(entries, f.entry).c_str(), static_cast<unsigned long>(f.chain.bytes));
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
        if (const auto opened = file.open(path, true, image); !opened) tool::fail(opened.message);
        disk::say_which_image(file.disk(), path, image);
        const bool complete = remove_files(file.disk(), path, names, line.args.has('f'), line.args.has('v'));
        // A failed close must not pass as success, so it is checked before the status is given,
        // even when remove_files found nothing wrong.
        if (!file.close()) tool::fail("cannot write " + path);
        return complete ? 0 : 1;
    });
}

}  // namespace dskrm
