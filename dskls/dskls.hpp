// dskls: lists the files of disks (2D images or D88 files) in directory
// order: each file's name as the disk holds it, its kind, its size and
// clusters, a machine-language file's load range, and the damage found on the
// way; then the free space. It only reads the images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/disk.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/layout2d.hpp"

namespace dskls {

struct Options {
    bool long_form = false;    // -l: start cluster, StartAddr, GoAddr and the chain too
    bool json = false;         // --json: one JSON document
    std::optional<int> image;  // -n N: disk image N of a D88 file
};

// One file entry as the listing shows it.
struct FileInfo {
    int index = 0;  // 0 to 191
    std::array<std::uint8_t, 9> name{};
    std::uint8_t attr = 0;
    std::uint8_t start_cluster = 0;
    std::uint16_t start_addr = 0;
    std::uint16_t go_addr = 0;
    // The chain as the FAT gives it, up to where it breaks: every cluster in
    // it is listed at most once, so 160 entries always suffice.
    std::array<std::uint8_t, layout2d::cluster_count> chain{};
    int clusters = 0;
    std::uint32_t size = 0;                    // bytes of the used sectors of those clusters
    std::optional<filekind::LoadHeader> load;  // a machine-language file whose first sector was read
    std::vector<std::string> problems;         // empty: the file is whole
    bool damaged() const { return !problems.empty(); }
};

// Follows the chain of directory entry `index` through the FAT as the
// checker takes it, and looks at the state of every sector it uses; reads
// only the first sector of a machine-language file, for its load header. The
// file is damaged exactly when the file-system layer calls it hurt: its chain
// breaks, it shares a cluster with another file's chain (owners), or a
// sector it uses is missing, has a CRC error or lies past the image's end.
FileInfo inspect(disk::Disk& d, const fs::Tables& t, const fs::Owners& owners, int index);

// Clusters whose FAT code is the free code; 74 and 75, the directory track,
// are never counted, whatever a damaged FAT says of them.
int free_clusters(const fs::Tables& t);

// The listing line of one file, without its line end: given back, or
// appended to out.
std::string text_line(const FileInfo& f, bool long_form);
void text_line(const FileInfo& f, bool long_form, std::string& out);

// Bytes of the machine's one-byte character set (JIS X 0201) as the contents
// of a JSON string: ASCII, except 0x5C as U+00A5 and 0x7E as U+203E; 0xA1 to
// 0xDF as the half-width katakana U+FF61 to U+FF9F; any other byte U+FFFD.
// Written in UTF-8, with '"' and control characters escaped.
std::string jis_json(std::span<const std::uint8_t> bytes);
// Host text (a path, a message) as the contents of a JSON string: valid UTF-8
// stays, each byte of an invalid sequence becomes U+FFFD.
std::string host_json(std::string_view text);

// The JSON object of one file: given back, or written by out.
std::string json_file(const FileInfo& f);
void json_file(const FileInfo& f, json::Writer& out);

// The listing of one disk, text or JSON: the part that the image's name
// stands in front of. Gives true when anything was damaged.
bool list_disk(disk::Disk& d, const Options& o, std::string& out);

// The whole tool. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dskls
