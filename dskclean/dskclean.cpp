#include "dskclean/dskclean.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "common/messages.hpp"
#include "common/tool.hpp"

namespace dskclean {

using namespace layout2d;

namespace {

// What every cleared byte becomes: the value of a freshly formatted sector.
constexpr std::uint8_t clear_byte = 0xFF;

// Both passes move whole blocks in place. On an image that ends early a read
// would come back short and the stale rest of the buffer would be written
// behind the image's end, so such an image is refused before it is touched.
void require_whole_disk(host::File& image) {
    const auto length = image.length();
    if (!length) error("cannot tell the length of the image");
    if (*length < image_size)
        error(host::format("the image holds %lu bytes, fewer than the %lu of a 2D disk",
                           static_cast<unsigned long>(*length), static_cast<unsigned long>(image_size)));
}

// Reads the directory bytes at offset into block, frees the deleted entries
// among them and writes the block back in place, changed or not.
void clean_directory_block(std::span<std::uint8_t> block, host::File& image, std::uint32_t offset) {
    if (!image.seek(offset) || image.read(block.data(), block.size()) != block.size())
        error("cannot read the directory");
    for (std::size_t at = 0; at + dir_entry_size <= block.size(); at += dir_entry_size) {
        // Byte 0 alone decides: a deleted entry is freed whatever its other bytes say.
        const auto e = block.subspan(at, dir_entry_size);
        if (e[0] == entry_deleted) std::fill(e.begin(), e.end(), entry_free);
    }
    if (!image.seek(offset) || !image.write(block.data(), block.size()) || !image.flush())
        error("cannot write the directory");
}

// Every cluster is positioned absolutely before it is read or written, so the
// stream is always repositioned between a write and the next read. Each write
// is flushed at once, so a failure is reported for the cluster it hit.
void read_cluster(Buffer buffer, host::File& image, int n) {
    if (!image.seek(cluster_offset(n)) || image.read(buffer.data(), buffer.size()) != buffer.size())
        error(host::format("cannot read cluster %d of the image", n));
}

void write_cluster(Buffer buffer, host::File& image, int n) {
    if (!image.seek(cluster_offset(n)) || !image.write(buffer.data(), buffer.size()) || !image.flush())
        error(host::format("cannot write cluster %d of the image", n));
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

Fat clean_directory(Buffer buffer, host::File& image) {
    require_whole_disk(image);
    // The directory's 3072 bytes are more than the one-cluster buffer holds:
    // entries 0 to 127 go through it first, then entries 128 to 191.
    clean_directory_block(buffer, image, dir_offset);
    clean_directory_block(buffer.first(dir_size - cluster_size), image, dir_offset + cluster_size);

    Fat fat;
    if (!image.seek(fat_offset) || image.read(fat.data(), fat.size()) != fat.size()) error("cannot read the FAT");
    return fat;
}

void clean_clusters(Buffer buffer, host::File& image, const Fat& fat) {
    require_whole_disk(image);
    for (int n = 0; n < cluster_count; ++n) {
        const std::uint8_t code = fat[static_cast<std::size_t>(n)];
        if (is_next_cluster(code) || code == last_cluster_max || code == reserved_code) {
            continue;  // full clusters of files and reserved clusters are not read
        }
        // The directory and the FAT are never wiped, whatever a damaged FAT
        // says of their clusters; an invalid code there is still reported.
        if (on_dir_track(n) && (code == free_code || is_last_cluster(code))) continue;
        if (code == free_code) {
            std::fill(buffer.begin(), buffer.end(), clear_byte);
            write_cluster(buffer, image, n);
        } else if (is_last_cluster(code)) {
            // The file uses the first sectors of its last cluster; the rest goes.
            read_cluster(buffer, image, n);
            const std::size_t used = static_cast<std::size_t>(last_cluster_sectors(code)) * sector_size;
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(used), buffer.end(), clear_byte);
            write_cluster(buffer, image, n);
        } else {
            // Not a code of the file system: what the cluster holds is unknown,
            // so neither it nor any cluster behind it is touched.
            host::print(host::Stream::out, msg::dskclean_bad_fat, n, code);
            return;
        }
    }
}

int run(int argc, char** argv) {
    if (argc < 2) {
        host::print(host::Stream::out, "%s\n", msg::dskclean_usage);
        return 1;
    }
    return tool::run_frame(host::Stream::out, "dskclean: ", [&] {
        const std::unique_ptr<std::array<std::uint8_t, cluster_size>> buffer(
            new (std::nothrow) std::array<std::uint8_t, cluster_size>);
        if (!buffer) error("malloc error");

        // The name is taken as given: no ".2D" is added.
        host::File image(argv[1], host::Mode::update);
        if (!image) error("fopen error");

        const Fat fat = clean_directory(*buffer, image);
        clean_clusters(*buffer, image, fat);
        // Cleared clusters may still sit in the stream's buffer.
        if (!image.close()) error("cannot write the image");
        return 0;
    });
}

}  // namespace dskclean
