/*
 * Turns the command line into maps: the options choose text, JSON or SVG, and each image named is
 * opened, built into a Map and rendered from that plain data. The images share one status that
 * starts at 0 and goes to 1 on damage or failure, so a later whole image cannot hide an earlier
 * bad one. Where a tool::ToolError is caught decides how much is given up: the inner catch can
 * drop one archive member, the outer one drops the rest of that path.
 */
#include "dskmap/dskmap.hpp"

#include <cstdio>
#include <algorithm>

#include "common/cli.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"

namespace dskmap {

using namespace layout2d;

namespace {

// run() looks these options up by the same letters and words, so a change here needs the same
// change there.
constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
    {0, "color", cli::Value::when,
     "colour the text map: auto (the default: on a terminal only,\n"
     "and never when NO_COLOR is set), always or never; alone, always"},
    {0, "svg", cli::Value::file,
     "write the map of one image as one standalone SVG picture to\n"
     "FILE instead; - is standard output"},
    {0, "json", cli::Value::none,
     "one JSON document for each image, with every sector, instead of\n"
     "the text map"},
    {'v', nullptr, cli::Value::none, "also a line for each member of an archive that is no disk image"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file, only read; or an archive (the text map and JSON\n"
              "of each disk image in it, named ARCHIVE::MEMBER; --svg takes one that\n"
              "holds one) or ARCHIVE::MEMBER; of several, one map after another, each\n"
              "headed with the image's name"},
};
constexpr cli::Command command = {
    "dskmap",
    "dskmap draws a map of a disk: where every file lies and where a dump is damaged",
    "[-n N] [--color[=WHEN]] [--svg FILE | --json] [-v] IMAGE...",
    options,
    operands,
    "Exit status: 0 when the map is drawn and nothing is damaged, 1 for damage (a bad\n"
    "sector, a hurt file, a lost cluster), a disk with no file system of this machine\n"
    "or an image that cannot be read (any of the images), 2 for a bad command line.",
    1,
    -1,
    2,
};

}  // namespace

// ---- The tool ----------------------------------------------------------------

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    // The parser has settled the run already; no image is opened.
    if (line.status) return *line.status;
    const std::optional<std::string> svg_file = line.args.text("svg");
    const bool as_json = line.args.has("json");
    if (svg_file && as_json) return cli::bad_usage(command, "--svg and --json cannot be given together");
    // Without --color the word is "auto", which asks the host about the terminal. Apart from
    // "auto" and "always", a word such as "never" leaves colour off.
    const std::string when = line.args.text("color").value_or("auto");
    const bool colour = when == "always" || (when == "auto" && host::colour_wanted(host::Stream::out));
    const std::vector<std::string>& images = line.args.operands();
    // This counts operands, not disks: one archive passes here, and file.open() below deals with
    // how many disks it holds.
    if (svg_file && images.size() > 1) return cli::bad_usage(command, "--svg draws the map of one image");
    const bool to_stdout = svg_file && *svg_file == "-";

    const bool verbose = line.args.has('v');

    return tool::run_frame(host::Stream::err, "dskmap: ", [&] {
        // An image that cannot be mapped does not keep the ones after it from
        // being mapped.
        int status = 0;
        int drawn = 0;
        for (const std::string& path : images) {
            try {
                disk::ImageFile file;
                // A picture is of one disk: an archive must hold exactly one. The
                // text map and the JSON are drawn for every disk image of an
                // archive in turn.
                disk::ImageFile::Opened opened = svg_file ? file.open(path, false, line.args.number('n'))
                                                          : file.open_each(path, line.args.number('n'));
                // Takes the notes gathered since the last call, so they are printed ahead of the
                // map or message of the member they came with. Those marked verbose are dropped
                // without -v.
                const auto notes = [&] {
                    for (const disk::ImageFile::Note& n : file.take_notes())
                        if (verbose || !n.verbose) host::print(host::Stream::err, "dskmap: %s\n", n.text.c_str());
                };
                // A continue in the body still runs next_member(), which is how a member that
                // gives no map is passed over.
                for (bool more = true; more; more = file.next_member(opened)) {
                    notes();
                    if (!opened) {
                        // Two cases end this path through the outer catch: a plain image that does
                        // not open, and a member that fails for another reason than being no disk.
                        // A member that is no disk is reported and the next one is tried.
                        if (!file.member() || opened.problem != disk::ImageFile::Problem::not_a_disk)
                            tool::fail(opened.message);
                        host::print(host::Stream::err, "dskmap: %s\n", opened.message.c_str());
                        status = 1;
                        continue;
                    }
                    const std::string name = file.name();
                    // A picture written over the image would take its place.
                    if (svg_file && !to_stdout && host::is_same_file(*svg_file, file.file()))
                        tool::fail(*svg_file + " is the image; it is not replaced");
                    Map m;
                    try {
                        m = build(file.disk());
                    } catch (const tool::ToolError& e) {
                        // A plain image has nothing after it, so its error goes to the outer catch
                        // with the name put in front; a member's error is printed here and the
                        // loop goes on.
                        if (!file.member()) tool::fail(name + ": " + e.message);
                        host::print(host::Stream::err, "dskmap: %s: %s\n", name.c_str(), e.message.c_str());
                        status = 1;
                        continue;
                    }
                    if (m.damaged()) status = 1;
                    if (svg_file) {
                        // The Map and the name are held apart from the open file, so the image can
                        // be closed before the picture is drawn and written.
                        file.close();
                        const std::string picture = svg(m, name);
                        // fwrite may do no more than fill a buffer, so the fflush is needed for a
                        // write failure to show while it can still be reported.
                        if (to_stdout) {
                            // The picture is a file's bytes, not console text:
                            // its line ends stay LF on every host.
                            if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size() ||
                                std::fflush(stdout) != 0) {
                                host::stdout_failure_said();
                                tool::fail("cannot write the picture to standard output");
                            }
                            return status;
                        }
                        // The picture counts as written once commit() succeeds too, so both
                        // results are tested together.
                        host::Output out(*svg_file);
                        if (!out.is_open()) tool::fail(*svg_file + ": " + host::reason(out.open_error()));
                        if (!out.file().write(picture.data(), picture.size()) || !out.commit())
                            tool::fail("cannot write " + *svg_file);
                        return status;
                    }
                    if (as_json) {
                        host::write_text(host::Stream::out, json(m, name));
                    } else {
                        // Several maps are headed as dskls heads several images.
                        const std::string head =
                            images.size() > 1 ? (drawn ? "\n" : "") + host::shown_text(name) + ":\n" : "";
                        // Counted per map rather than per path, so the blank line stands between
                        // maps: the first head is "A.D88:", the next one begins with an empty
                        // line.
                        ++drawn;
                        host::write_text(host::Stream::out, head + text(m, name, colour));
                    }
                }
                // The last next_member() call ends the loop without entering its body, so notes it
                // left are printed here.
                notes();
                // Tested after the loop, so members read before the archive failed have had their
                // maps drawn; the error then sets status 1.
                if (!file.archive_error().empty()) tool::fail(path + ": " + file.archive_error());
                file.close();
            } catch (const tool::ToolError& e) {
                host::print(host::Stream::err, "dskmap: %s\n", e.message.c_str());
                status = 1;
            }
            // Once standard output takes no more, the images left are not read in vain.
            if (host::console_failed()) break;
        }
        return status;
    });
}

}  // namespace dskmap
