#include "dskprotect/dskprotect.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/tool.hpp"

namespace dskprotect {

namespace {

constexpr const char* usage =
    "dskprotect shows or sets the write-protect flag of a D88 file\n"
    "usage: dskprotect IMAGE [on|off]\n"
    "  without on or off: whether each disk image of the file is write-protected\n"
    "  on, off: sets or clears the flag of the first disk image";

std::string no_flag(const std::string& image_name) {
    return image_name + ": a 2D image, which has no write-protect flag";
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

std::string state_line(const std::string& image_name, int index, const disk::ImageInfo& info) {
    const auto& title = info.header.title;
    // The title is text up to its first zero byte, at most 16 bytes of it.
    const auto end = std::find(title.begin(), title.begin() + d88::title_max, std::uint8_t{0});
    const std::string text(title.begin(), end);
    return host::format("%s: disk %d \"%s\" %s\n", image_name.c_str(), index, host::shown(text).c_str(),
                        info.write_protected() ? "write-protected" : "not write-protected");
}

void show(disk::Store& store, const std::string& image_name) {
    disk::FileForm form;
    if (const std::string why = disk::classify(store, form); !why.empty()) error(image_name + ": " + why);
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
    if (const auto why = disk::refuse_form(d, image_name)) error(*why);
    if (!d.is_d88()) error(no_flag(image_name));
    if (d.write_protected() != on && (!d.set_write_protect(on) || !d.flush()))
        error("cannot write the header of " + image_name);
}

int run(int argc, char** argv) {
    if (const auto status = tool::standard_option(argc, argv, "dskprotect", usage)) return *status;
    const std::string_view state = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 || (argc == 3 && state != "on" && state != "off")) {
        host::print(host::Stream::out, "%s\n", usage);
        return 1;
    }
    return tool::run_frame(host::Stream::err, "dskprotect: ", [&] {
        const std::string path = argv[1];
        disk::ImageFile file;
        // Reading the flags needs a shared lock only; changing one, the exclusive lock.
        if (const auto opened = file.open(path, argc == 3); !opened) error(opened.message);
        if (argc == 2) {
            disk::FileStore store(file.file());
            show(store, path);
            return 0;
        }
        set(file.disk(), path, state == "on");
        if (!file.close()) error("cannot write the header of " + path);
        host::write_text(host::Stream::out, state_line(path, 0, file.disk().image()));
        return 0;
    });
}

}  // namespace dskprotect
