/*
 * Converts the headers of D88 disk images and of their sector records between structs and file
 * bytes, field by field at fixed offsets. Both bytes() methods run encode over a zeroed array.
 * Values are not checked on the way: decode keeps flags, sizes and reserved bytes as they stand,
 * and encode writes them back.
 */
#include "common/d88.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace d88 {

D88Header D88Header::for_2d(std::string_view title) {
    D88Header h;
    // h.title starts zeroed and takes at most 16 bytes, so byte 16 stays zero even for a longer
    // title.
    std::copy_n(title.begin(), std::min(title.size(), title_max), h.title.begin());
    h.write_protect = write_protected;
    h.media_type = media_2d;
    h.disk_size = disk_size_2d;
    // Track 0 starts right behind the header at 688, track 1 at 688 + 4352 = 5040. Entries 80 to
    // 163 keep their 0.
    for (int k = 0; k < tracks_2d; ++k) h.track_table[k] = header_size + track_size_2d * static_cast<std::uint32_t>(k);
    return h;
}

D88Header D88Header::decode(std::span<const std::uint8_t, header_size> raw) {
    D88Header h;
    std::copy_n(raw.begin(), title_size, h.title.begin());
    std::copy_n(raw.begin() + reserved_offset, reserved_size, h.reserved.begin());
    h.write_protect = raw[write_protect_offset];
    h.media_type = raw[media_type_offset];
    h.disk_size = bytes::get_le32(raw, disk_size_offset);
    for (int k = 0; k < track_table_entries; ++k)
        h.track_table[k] = bytes::get_le32(raw, track_table_offset + 4 * static_cast<std::size_t>(k));
    return h;
}

void D88Header::encode(std::span<std::uint8_t, header_size> raw) const {
    std::copy(title.begin(), title.end(), raw.begin());
    std::copy(reserved.begin(), reserved.end(), raw.begin() + reserved_offset);
    raw[write_protect_offset] = write_protect;
    raw[media_type_offset] = media_type;
    bytes::put_le32(raw, disk_size_offset, disk_size);
    for (int k = 0; k < track_table_entries; ++k)
        bytes::put_le32(raw, track_table_offset + 4 * static_cast<std::size_t>(k), track_table[k]);
}

std::array<std::uint8_t, header_size> D88Header::bytes() const {
    std::array<std::uint8_t, header_size> raw{};
    encode(raw);
    return raw;
}

void D88SectorHeader::encode(std::span<std::uint8_t, sector_header_size> raw) const {
    raw[0] = c;
    raw[1] = h;
    raw[2] = r;
    raw[3] = n;
    bytes::put_le16(raw, 4, secn);
    raw[6] = density;
    raw[7] = deleted;
    raw[8] = status;
    std::copy(reserved.begin(), reserved.end(), raw.begin() + 9);
    bytes::put_le16(raw, 14, data_size);
}

std::array<std::uint8_t, sector_header_size> D88SectorHeader::bytes() const {
    std::array<std::uint8_t, sector_header_size> raw{};
    encode(raw);
    return raw;
}

}  // namespace d88
