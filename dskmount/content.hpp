// What the mount makes of a file's bytes and names, apart from the folder:
// the kinds, the load header, the host names, the bytes of a chain as the
// extractor gives them, and the volume's record of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/disk.hpp"
#include "common/filekind.hpp"
#include "common/fs.hpp"
#include "common/fs_change.hpp"
#include "dskmount/volume.hpp"

namespace dskmount {
namespace content {

inline constexpr auto machine_attr = static_cast<std::uint8_t>(filekind::FileKind::machine);
inline constexpr auto ascii_attr = static_cast<std::uint8_t>(filekind::FileKind::ascii);
// The most data bytes a load header can describe.
inline constexpr std::uint64_t max_machine_data = 0xFFFF;
// The most bytes a file of this disk can hold.
inline constexpr std::uint64_t max_file = std::uint64_t{layout2d::cluster_count - 2} * layout2d::cluster_size;

// Up to four hexadecimal digits; nothing for any other text.
std::optional<std::uint16_t> parse_hex(std::string_view digits);
// "ascii", "basic", "machine": the attribute byte.
std::optional<std::uint8_t> kind_attr(std::string_view word);
fs::NameField to_field(const std::string& bytes);
// The name field a host name is stored as; nothing for a name the disk
// cannot hold.
std::optional<fs::NameField> storable(const std::string& host_name);
// The host name dskget gives a stored name.
std::string made_name(const fs::NameField& field);
// A stored name is shown as dskget names the file; a name the disk cannot
// hold, as the program gave it.
std::string folder_name(const std::string& given, const std::optional<fs::NameField>& field);
// True when bytes open with a load header whose data they hold.
bool machine_shaped(std::span<const std::uint8_t> bytes);

struct Content {
    std::vector<std::uint8_t> bytes;
    std::uint64_t good = 0;  // bytes before the first that cannot be read as the chain says
    bool whole = true;
};
// The bytes of the file whose chain starts at `start`, as the extractor
// writes them, and how far they read as the chain says.
Content read_content(disk::Disk& d, const fs::Fat& fat, int start);

}  // namespace content

// A file of the folder, or one that left it while a program holds it open.
struct Volume::Node {
    std::string name;                    // its name in the folder
    std::optional<fs::NameField> field;  // the entry its name is stored as; none: held aside in memory
    int entry = -1;                      // the entry holding its bytes as last stored
    std::vector<int> replaces;           // entries its next store replaces (files it was renamed over)
    std::uint8_t attr = 0;
    std::optional<std::uint16_t> load;  // the load header put before its bytes when stored
    std::vector<std::uint8_t> bytes;    // as the folder shows them, once loaded
    bool loaded = false;
    bool dirty = false;      // bytes that the entry does not hold
    bool gone = false;       // it left the folder: nothing of it is stored
    int refused = 0;         // a write refused for room: the next store gives it
    bool failed = false;     // its last store failed
    std::uint64_t size = 0;  // of the stored file as dskget gives it (the bytes view)
    std::uint64_t good = 0;  // bytes that read as the chain says; size when whole
    int writers = 0;
    int opens = 0;
};

}  // namespace dskmount
