#include "dskformat/dskformat.hpp"

#include <algorithm>
#include <string>

#include "common/cli.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"
#include "common/tool.hpp"

namespace dskformat {

using namespace layout2d;

namespace {

constexpr cli::Operand operands[] = {
    {"IMAGE", "the new 2D image; nothing that stands under this name is replaced.\n"
              "A name that begins with - is given after --"},
};
constexpr cli::Command command = {
    "dskformat",
    "dskformat makes a new, empty 2D image",
    "[--] IMAGE",
    {},
    operands,
    "Exit status: 0 when the image was made, 1 after an error, 2 for a bad command\n"
    "line.",
    1,
    1,
    2,
};

}  // namespace

std::vector<std::uint8_t> blank_image() {
    std::vector<std::uint8_t> image(image_size, 0xFF);
    // The directory (all entries free) and sector 13 stay 0xFF; each FAT copy
    // marks the directory track reserved and every other cluster free.
    for (int copy = 0; copy < fat_copies; ++copy) {
        auto fat = image.begin() + fat_offset + copy * fat_size;
        std::fill(fat, fat + cluster_count, free_code);
        std::fill(fat + cluster_count, fat + fat_size, 0x00);
        for (int c : dir_clusters) fat[c] = reserved_code;
    }
    return image;
}

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    return tool::run_frame(host::Stream::err, "dskformat: ", [&] {
        const std::string& name = line.args.operands()[0];
        if (host::name_taken(name)) tool::fail(name + " exists already; it is not replaced");
        // The image is written whole under a temporary name and then linked in
        // under its own, only while nothing stands there: a failed run leaves
        // no file, and a file made meanwhile by another program is kept.
        host::Output out(name);
        if (!out.is_open()) tool::fail(name + ": " + host::reason(out.open_error()));
        const std::vector<std::uint8_t> image = blank_image();
        if (!out.file().write(image.data(), image.size())) tool::fail("cannot write " + name);
        if (!out.commit_new()) {
            if (host::name_taken(name)) tool::fail(name + " exists already; it is not replaced");
            tool::fail("cannot write " + name);
        }
        return 0;
    });
}

}  // namespace dskformat
