#include "dskformat/dskformat.hpp"

#include <algorithm>
#include <string>

#include "common/host.hpp"
#include "common/layout2d.hpp"
#include "common/tool.hpp"

namespace dskformat {

using namespace layout2d;

namespace {

constexpr const char* usage = "usage: dskformat <.2D-file>";

[[noreturn]] void error(const std::string& message) { throw tool::ToolError{message}; }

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
    if (const auto status = tool::standard_option(argc, argv, "dskformat", usage)) return *status;
    if (argc != 2) {
        host::print(host::Stream::out, "%s\n", usage);
        return 1;
    }
    return tool::run_frame(host::Stream::err, "dskformat: ", [&] {
        const std::string name = argv[1];
        if (host::name_taken(name)) error(name + " exists already; it is not replaced");
        // The image is written whole under a temporary name and then linked in
        // under its own, only while nothing stands there: a failed run leaves
        // no file, and a file made meanwhile by another program is kept.
        host::Output out(name);
        if (!out.is_open()) error("cannot create " + name);
        const std::vector<std::uint8_t> image = blank_image();
        if (!out.file().write(image.data(), image.size())) error("cannot write " + name);
        if (!out.commit_new()) {
            if (host::name_taken(name)) error(name + " exists already; it is not replaced");
            error("cannot write " + name);
        }
        return 0;
    });
}

}  // namespace dskformat
