// dskmerge's frame: the command line, reading each input, the one-disk check,
// the vote, writing the new D88 file whole or not at all, and the report.
#include "dskmerge/dskmerge.hpp"

#include <algorithm>

#include "common/cli.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"

namespace dskmerge {

namespace {

constexpr cli::Option options[] = {
    {'o', nullptr, cli::Value::file, "the new D88 file; it must not exist (required)"},
    {0, "json", cli::Value::none, "the report as one JSON document for scripts"},
    {0, "title", cli::Value::text,
     "the title of the new disk image (at most 16 bytes); else the\n"
     "first D88 read's"},
    {0, "force", cli::Value::none, "merge reads that look like reads of two disks"},
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of the D88 file named right after it;\n"
     "without it, the first"},
};
constexpr cli::Operand operands[] = {
    {"DUMP", "a read of the disk, a 2D image or a D88 file, only read; two or more"},
};
constexpr cli::Command command = {
    "dskmerge",
    "dskmerge merges several reads of one disk into the best disk they hold",
    "-o OUT.D88 [--json] [--title T] [--force] [-n N] DUMP [-n N] DUMP...",
    options,
    operands,
    "Exit status: 0 when no sector a file uses (nor a directory or FAT sector) is\n"
    "contested, reconstructed, kept bad, from 2D reads only or missing; 1 when one is;\n"
    "2 for a bad command line, an input that cannot be read, reads of two disks, or\n"
    "an output that cannot be written (nothing is written then).",
    2,
    -1,
    2,
};

// Carries a message out of any step to the handler in run, which prints it and gives exit status
// 2.
struct Failure {
    std::string message;
};

// Opens one input, copies its sectors into a Read and closes it again, so no input is still open
// when the vote starts. Either step that fails throws a Failure naming the path.
Read read_input(const std::string& path, std::optional<int> image, disk::HoldBuffer& buffer) {
    disk::ImageFile file;
    const auto opened = file.open(path, false, image, &buffer, disk::Hold::any);
    if (!opened) throw Failure{opened.message};
    Read r;
    // The disk number joins the name only when -n gave one, so that two images of the same D88
    // file can be told apart in messages.
    if (const auto why = read_disk(file.disk(), image ? host::format("%s disk %d", path.c_str(), *image) : path, r))
        throw Failure{path + ": " + *why};
    file.close();
    return r;
}

}  // namespace

// Gives nothing on success, else the reason. The fields before the copies are set either way, so
// after a failure r is only partly filled and must not be used. The header is taken from a D88
// input only.
std::optional<std::string> read_disk(disk::Disk& d, const std::string& name, Read& r) {
    r.name = name;
    r.d88 = d.is_d88();
    r.image = d.image_index();
    r.image_count = d.image_count();
    if (r.d88) r.header = d.image().header;
    return d.copies(disk::Pick::last_good, r.copies);
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    // A status here means that parsing has already settled the outcome, and the run ends with it.
    if (line.status) return *line.status;
    const cli::Args& args = line.args;
    const auto out_name = args.text('o');
    if (!out_name) return cli::bad_usage(command, "-o OUT.D88 is required");
    const std::vector<std::string>& dumps = args.operands();
    // Asks for an -n standing after the last DUMP: the index equals the number of operands, one
    // past the last that read_input is given a number for.
    if (args.number_before('n', dumps.size()))
        return cli::bad_usage(command, "-n chooses a disk image of the DUMP after it, and none follows");
    std::array<std::uint8_t, d88::title_size> title{};
    const auto given_title = args.text("title");
    // Checked before any input is read; the copy into the fixed title array further down relies on
    // this limit.
    if (given_title && given_title->size() > d88::title_max)
        return cli::bad_usage(command, "--title takes at most 16 bytes");
    const bool json_out = args.has("json");

    try {
        // The output is never an input and never replaces anything.
        if (host::name_taken(*out_name)) throw Failure{*out_name + ": exists already; dskmerge writes a new file only"};
        std::vector<Read> reads;
        // One buffer, declared outside the loop, serves the inputs one after another.
        disk::HoldBuffer buffer;
        for (std::size_t i = 0; i < dumps.size(); ++i)
            reads.push_back(read_input(dumps[i], args.number_before('n', i), buffer));
        if (!args.has("force"))
            if (const auto why = not_one_disk(reads)) throw Failure{*why + " (--force merges them all the same)"};

        const Merge m = merge(reads);
        // The first D88 read in command-line order, not the first input: with a 2D image before
        // it, the title and flag still come from the D88.
        const auto first_d88 = std::find_if(reads.begin(), reads.end(), [](const Read& r) { return r.d88; });
        // This value stands only when all the reads are 2D images, which have no header to take a
        // flag from.
        std::uint8_t flag = d88::write_protected;
        if (first_d88 != reads.end()) {
            title = first_d88->header.title;
            flag = first_d88->header.write_protect;
        } else {
            std::copy(d88::default_title.begin(), d88::default_title.end(), title.begin());
        }
        // --title replaces the title alone; the write-protect flag stays as chosen above. The
        // array is cleared first, or "AB" over "88Disk" would leave "ABDisk".
        if (given_title) {
            title.fill(0);
            std::copy(given_title->begin(), given_title->end(), title.begin());
        }
        std::vector<std::uint8_t> merged = build_d88(m, title, flag);

        // The output is created only once the inputs are read, compared and merged, so a failure
        // in those steps leaves no new file behind.
        host::Output out(*out_name);
        if (!out.is_open()) throw Failure{*out_name + ": cannot create: " + host::reason(out.open_error())};
        const bool written = out.file().write(merged.data(), merged.size());
        // The commit is tried only after a full write. If either fails the output is discarded,
        // and the name is looked up again to tell a file that has appeared there since the first
        // check from a failed write.
        if (!written || !out.commit_new()) {
            out.discard();
            throw Failure{*out_name + (host::name_taken(*out_name) && written ? ": exists already; nothing written"
                                                                              : ": a write failed; nothing written")};
        }
        // report takes merged by a reference it may write through, so it comes after the bytes
        // have gone to the file.
        const Report r = report(m, reads, merged);
        host::write_text(host::Stream::out, json_out ? json(m, r, reads, *out_name) : text(m, r, reads, *out_name));
        // Status 1 still means the new file was written; it says only that a sector in use may not
        // read true.
        return r.exit_one ? 1 : 0;
    } catch (const Failure& f) {
        // Errors go to the error stream, apart from the report, so a script reading the JSON from
        // standard output does not get them mixed in.
        host::print(host::Stream::err, "dskmerge: %s\n", f.message.c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        host::print(host::Stream::err, "dskmerge: out of memory\n");
        return 2;
    }
}

}  // namespace dskmerge
