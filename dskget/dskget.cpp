#include "dskget/dskget.hpp"

#include "common/messages.hpp"
#include "common/tool.hpp"

namespace dskget {

using namespace layout2d;

namespace {

// A chain of a valid disk visits each of the 160 clusters at most once; one
// that runs longer has a loop in it.
constexpr int max_chain = cluster_count;

char host_char(std::uint8_t b) {
    // A name from the disk must never reach outside the current directory.
    if (b == '/' || b == '\\') return '_';
    return static_cast<char>(b);
}

}  // namespace

void error(const std::string& message) { throw tool::ToolError{message}; }

std::string host_file_name(std::span<const std::uint8_t, dir_entry_size> entry) {
    std::string name;
    for (int i = 0; i < 6; ++i) {
        if (entry[i] == 0) return name;
        name.push_back(entry[i] == ' ' ? '_' : host_char(entry[i]));
    }
    name.push_back('.');
    for (int i = 6; i < 9; ++i) {
        if (entry[i] == 0) return name;
        name.push_back(host_char(entry[i]));
    }
    return name;
}

std::vector<Slot> scan_directory(std::span<const std::uint8_t> dir) {
    std::vector<Slot> table;
    table.reserve(dir_entries);
    for (int i = 0; i < dir_entries; ++i) {
        const auto raw = dir_entry(dir, i);
        const DirEnt e = DirEnt::decode(raw);
        if (!e.is_file()) continue;  // a free entry does not end the directory
        table.push_back({host_file_name(raw), e.start_cluster});
        host::print(host::Stream::out, "File:%s StartAddr:%04x GoAddr:%04x\n", table.back().host_name.c_str(),
                    e.start_addr, e.go_addr);
    }
    host::print(host::Stream::out, "\n");
    return table;
}

std::uint8_t seek_cluster(host::File& image, std::span<const std::uint8_t> fat, int n) {
    const std::uint32_t offset = cluster_offset(n);
    if (!image.seek(offset)) error(host::format("cannot seek to cluster %02x of the image", n));
    host::print(host::Stream::out, "cl=%02x offs=%08lx\n", n, static_cast<unsigned long>(offset));
    return fat[static_cast<std::size_t>(n)];
}

bool extract_file(host::File& image, std::span<const std::uint8_t> fat, host::File& out,
                  const std::string& host_name, int start_cluster) {
    std::array<std::uint8_t, cluster_size> buffer;
    int cluster = start_cluster;
    for (int copied = 0;; ++copied) {
        if (copied == max_chain) {
            host::print(host::Stream::out, "%s: cut short at cl=%02x, the chain runs past %d clusters\n",
                        host_name.c_str(), cluster, max_chain);
            return false;
        }
        // Only a start cluster can name no cluster: next-cluster codes are below 160.
        if (cluster >= cluster_count) {
            host::print(host::Stream::out, "%s: cut short at cl=%02x, the disk has no such cluster\n",
                        host_name.c_str(), cluster);
            return false;
        }
        const std::uint8_t code = seek_cluster(image, fat, cluster);
        std::size_t length;
        if (is_last_cluster(code)) {
            length = static_cast<std::size_t>(last_cluster_sectors(code)) * sector_size;
        } else if (is_next_cluster(code)) {
            length = cluster_size;
        } else {
            host::print(host::Stream::out, "%s: cut short at cl=%02x, FAT code %02X belongs in no chain\n",
                        host_name.c_str(), cluster, code);
            return false;
        }
        if (image.read(buffer.data(), length) != length)
            error(host::format("the image ends inside cluster %02x", cluster));
        if (!out.write(buffer.data(), length)) error("cannot write " + host_name);

        if (host::key_hit() && host::key_read() == host::key_esc) throw tool::ToolBreak{1};
        if (is_last_cluster(code)) return true;
        cluster = code;
    }
}

int run(int argc, char** argv) {
    if (argc < 2) {
        host::print(host::Stream::out, "%s\n", msg::dskget_usage);
        return 1;
    }
    return tool::run_frame(host::Stream::err, "dskget: ", [&] {
        std::string image_name = argv[1];
        if (image_name.find('.') == std::string::npos) image_name += ".2D";

        host::File image(image_name, host::Mode::read);
        if (!image) error("File not found");

        std::array<std::uint8_t, dir_size> dir;
        std::array<std::uint8_t, fat_size> fat;
        if (!image.seek(dir_offset) || image.read(dir.data(), dir.size()) != dir.size() ||
            !image.seek(fat_offset) || image.read(fat.data(), fat.size()) != fat.size())
            error("the image is too short to hold a directory and a FAT");

        const std::vector<Slot> table = scan_directory(dir);

        host::KeyboardSession keyboard;
        bool all_complete = true;
        for (const Slot& slot : table) {
            host::print(host::Stream::out, "Creating %s\n", slot.host_name.c_str());
            if (host::is_same_file(slot.host_name, image))
                error("cannot create " + slot.host_name + ": it is the image being read");
            host::File out(slot.host_name, host::Mode::write);
            if (!out) error("cannot create " + slot.host_name);
            try {
                all_complete &= extract_file(image, fat, out, slot.host_name, slot.start_cluster);
                if (!out.close()) error("cannot write " + slot.host_name);
            } catch (const tool::ToolError&) {
                // A host file that stopped part-way must not pass for a whole one.
                out.close();
                host::remove_file(slot.host_name);
                throw;
            }
        }
        return all_complete ? 0 : 1;
    });
}

}  // namespace dskget
