// dskdiff's frame: the command line, the two images opened and held, the
// comparison and its report, the exit status of cmp and diff.
#include "dskdiff/dskdiff.hpp"

#include "common/cli.hpp"
#include "common/host.hpp"

namespace dskdiff {

namespace {

constexpr cli::Option options[] = {
    {0, "json", cli::Value::none, "one JSON document for scripts instead of the text"},
    {0, "files", cli::Value::none, "compare only the files, whatever clusters and form hold them"},
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of the D88 file named right after it;\n"
     "without it, the first"},
};
constexpr cli::Operand operands[] = {
    {"A", "the first image, a 2D image or a D88 file, only read"},
    {"B", "the second image, of either form, only read"},
};
constexpr cli::Command command = {
    "dskdiff",
    "dskdiff tells what two images of a disk disagree on: sectors, header fields, files",
    "[--json] [--files] [-n N] A [-n N] B",
    options,
    operands,
    "Exit status: 0 when the two are the same, 1 when they differ, 2 for a bad\n"
    "command line or an image that cannot be read (with --files: whose files cannot\n"
    "be listed).",
    2,
    2,
    2,
};

struct Failure {
    std::string message;
};

}  // namespace

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const cli::Args& args = line.args;
    const std::vector<std::string>& names = args.operands();
    if (args.number_before('n', names.size()))
        return cli::bad_usage(command, "-n chooses a disk image of the image after it, and none follows");
    const bool files_only = args.has("files");
    try {
        // Both images are read through the files' own block buffers: the
        // walk goes track by track, and two disk images held whole would cost
        // more in fresh memory than the reads they save.
        disk::ImageFile fa, fb;
        Side sides[2];
        disk::ImageFile* files[2] = {&fa, &fb};
        for (int i = 0; i < 2; ++i) {
            const auto image = args.number_before('n', static_cast<std::size_t>(i));
            const auto opened = files[i]->open(names[static_cast<std::size_t>(i)], false, image, nullptr);
            if (!opened) throw Failure{opened.message};
            Side& s = sides[i];
            s.name = image ? host::format("%s disk %d", names[static_cast<std::size_t>(i)].c_str(), *image)
                           : names[static_cast<std::size_t>(i)];
            s.disk = &files[i]->disk();
        }
        Result r;
        if (const auto why = compare(sides[0], sides[1], files_only, r)) throw Failure{*why};
        if (files_only && !r.files_compared) throw Failure{r.files_why};
        host::write_text(host::Stream::out, args.has("json") ? json(r, sides[0], sides[1], files_only)
                                                             : text(r, sides[0], sides[1], files_only));
        return r.same() ? 0 : 1;
    } catch (const Failure& f) {
        host::print(host::Stream::err, "dskdiff: %s\n", f.message.c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        host::print(host::Stream::err, "dskdiff: out of memory\n");
        return 2;
    }
}

}  // namespace dskdiff
