#include "dskprotect/dskprotect.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/cli.hpp"
#include "common/tool.hpp"

namespace dskprotect {

namespace {

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number,
     "disk image N (from 0) of each D88 file: only its flag is shown or\n"
     "changed; without it on and off change the first"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a D88 file (or a 2D image, which has no flag); several are handled\n"
              "one after another"},
    {"on, off", "last: set or clear the flag of every IMAGE; without it, whether\n"
                "each disk image of each file is write-protected"},
};
constexpr cli::Command command = {
    "dskprotect",
    "dskprotect shows or sets the write-protect flag of a D88 file",
    "[-n N] IMAGE... [on|off]",
    options,
    operands,
    "Exit status: 0 when the flags were shown or set, 1 after an error (with any of\n"
    "the images), 2 for a bad command line.",
    1,
    -1,
    2,
};

// One wording for two outcomes: show prints it as a plain answer and the run ends with 0, while
// set raises it as an error.
std::string no_flag(const std::string& image_name) {
    return image_name + ": a 2D image, which has no write-protect flag";
}

}  // namespace

std::string state_line(const std::string& image_name, int index, const disk::ImageInfo& info) {
    const auto& title = info.header.title;
    // The title is text up to its first zero byte, at most 16 bytes of it.
    const auto end = std::find(title.begin(), title.begin() + d88::title_max, std::uint8_t{0});
    const std::string text(title.begin(), end);
    return host::format("%s: disk %d \"%s\" %s\n", image_name.c_str(), index, host::shown_title(text).c_str(),
                        info.write_protected() ? "write-protected" : "not write-protected");
}

void show(disk::Store& store, const std::string& image_name) {
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) tool::fail(image_name + ": " + why);
    if (form.form() != disk::Form::d88) {
        host::print(host::Stream::out, "%s\n", no_flag(image_name).c_str());
        return;
    }
    const std::vector<disk::ImageInfo>& images = form.images;
    for (std::size_t i = 0; i < images.size(); ++i)
        host::write_text(host::Stream::out, state_line(image_name, static_cast<int>(i), images[i]));
}

void set(disk::Disk& d, const std::string& image_name, bool on) {
    // The flag is one byte of the header, but a file the other writers
    // refuse is refused here too: it is not the disk it seems.
    if (const auto why = disk::refuse_form(d, image_name)) tool::fail(*why);
    if (!d.is_d88()) tool::fail(no_flag(image_name));
    if (d.write_protected() != on && (!d.set_write_protect(on) || !d.flush()))
        tool::fail("cannot write the header of " + image_name);
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const std::vector<std::string>& operands = line.args.operands();
    // The state stands last; with one operand alone, that is the image.
    const std::string& last = operands.back();
    const bool change = operands.size() >= 2 && (last == "on" || last == "off");
    const std::vector<std::string> images(operands.begin(), change ? operands.end() - 1 : operands.end());
    // A mistyped state ("ON", "yes") or a second one is no image: the whole
    // line is refused before any flag is shown or changed. A file of that
    // name is an image all the same.
    const auto no_file = [](const std::string& s) { return !host::file_id(s) && !host::is_folder(s); };
    if (operands.size() >= 2 && !change && no_file(last))
        return cli::bad_usage(command, "the state is on or off, not " + last);
    for (const std::string& path : images)
        if ((path == "on" || path == "off") && no_file(path))
            return cli::bad_usage(command, "the state is given once, after the images, not " + path);
    const std::optional<int> image = line.args.number('n');
    return tool::run_frame(host::Stream::err, "dskprotect: ", [&] {
        // An image that fails does not keep the ones after it from being shown or set.
        int status = 0;
        for (const std::string& path : images) {
            try {
                disk::ImageFile file;
                // Reading the flags needs a shared lock only; changing one, the exclusive lock.
                if (const auto opened = file.open(path, change, image); !opened) tool::fail(opened.message);
                if (!change && !image) {
                    disk::FileStore store(file.file());
                    show(store, path);
                    continue;
                }
                if (change) {
                    set(file.disk(), path, last == "on");
                    if (!file.close()) tool::fail("cannot write the header of " + path);
                }
                host::write_text(host::Stream::out, state_line(path, image.value_or(0), file.disk().image()));
            } catch (const tool::ToolError& e) {
                host::print(host::Stream::err, "dskprotect: %s\n", e.message.c_str());
                status = 1;
            }
        }
        return status;
    });
}

}  // namespace dskprotect
