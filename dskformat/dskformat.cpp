#include "dskformat/dskformat.hpp"

#include <algorithm>
#include <string>

#include "common/host.hpp"
#include "common/layout2d.hpp"
#include "common/tool.hpp"

namespace dskformat {

using namespace layout2d;

namespace {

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
    if (argc < 2) {
        host::print(host::Stream::out, "usage: dskformat <.2D-file>\n");
        return 1;
    }
    return tool::run_frame(host::Stream::err, "dskformat: ", [&] {
        const std::string name = argv[1];
        host::File out(name, host::Mode::create);
        if (!out) {
            if (host::file_id(name)) error(name + " exists already; it is not replaced");
            error("cannot create " + name);
        }
        const std::vector<std::uint8_t> image = blank_image();
        bool ok = out.write(image.data(), image.size());
        ok = out.close() && ok;
        if (!ok) {
            host::remove_file(name);
            error("cannot write " + name);
        }
        return 0;
    });
}

}  // namespace dskformat
