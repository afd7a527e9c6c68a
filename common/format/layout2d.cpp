/*
 * Converts a directory entry between its 16 raw bytes and a DirEnt; both directions use the same
 * offsets and carry the spare byte along, so an entry decoded and encoded again keeps its bytes.
 */
#include "common/layout2d.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace layout2d {

DirEnt DirEnt::decode(std::span<const std::uint8_t> raw) {
    DirEnt e;
    std::copy_n(raw.begin(), e.name.size(), e.name.begin());
    e.attr = raw[9];
    e.start_cluster = raw[10];
    e.start_addr = bytes::get_le16(raw, 11);
    e.go_addr = bytes::get_le16(raw, 13);
    e.spare = raw[15];
    return e;
}

void DirEnt::encode(std::span<std::uint8_t> raw) const {
    std::copy(name.begin(), name.end(), raw.begin());
    raw[9] = attr;
    raw[10] = start_cluster;
    bytes::put_le16(raw, 11, start_addr);
    bytes::put_le16(raw, 13, go_addr);
    raw[15] = spare;
}

}  // namespace layout2d
