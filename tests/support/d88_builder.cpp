#include "tests/support/d88_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace fx {

namespace {

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The fields before the data add up to 4 + 2 + 3 + 5 + 2 = 16 bytes. data_size is written as its
// own field and may differ from the number of data bytes that follow, which d88_overlapping relies
// on.
Bytes D88Record::bytes() const {
    Bytes out{c, h, r, n};
    put16(out, secn);
    out.push_back(density);
    out.push_back(deleted);
    out.push_back(status);
    out.insert(out.end(), 5, 0);
    put16(out, data_size);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

D88Record rec_with(int c, int h, int r, Bytes data, int n, int secn) {
    D88Record x;
    x.c = static_cast<std::uint8_t>(c);
    x.h = static_cast<std::uint8_t>(h);
    x.r = static_cast<std::uint8_t>(r);
    x.n = static_cast<std::uint8_t>(n);
    x.secn = static_cast<std::uint16_t>(secn);
    // The size is taken before data is moved from. It is kept in 16 bits, so 65536 bytes would be
    // recorded as 0.
    x.data_size = static_cast<std::uint16_t>(data.size());
    x.data = std::move(data);
    return x;
}

D88Record rec(int c, int h, int r, int n, int secn, unsigned seed) {
    // Size code 1 gives 128 << 1 = 256 bytes and 6 gives 8192.
    const std::size_t length = n >= 1 && n <= 6 ? std::size_t{128} << n : 0;
    // Seed 0 stands for a seed made from the ID, so that sectors differ in content: (1, 0, 2)
    // gives 4096 + 0 + 2 + 1 = 4099.
    const unsigned s = seed != 0 ? seed : static_cast<unsigned>((c & 0xFF) * 4096 + (h & 0xFF) * 256 + (r & 0xFF) + 1);
    return rec_with(c, h, r, sample_bytes(length, s), n, secn);
}

std::vector<D88Record> track_of(const Bytes& image2d, int t) {
    std::vector<D88Record> records;
    for (int r = 1; r <= 16; ++r) {
        const std::size_t at = (static_cast<std::size_t>(t) * 16 + static_cast<std::size_t>(r) - 1) * 256;
        if (at + 256 > image2d.size()) throw std::logic_error("track_of: the 2D image is too short");
        records.push_back(rec_with(t / 2, t % 2, r,
                                   Bytes(image2d.begin() + static_cast<std::ptrdiff_t>(at),
                                         image2d.begin() + static_cast<std::ptrdiff_t>(at + 256))));
    }
    return records;
}

D88Disk::D88Disk(std::string_view title) : title_(title.begin(), title.end()) {}

D88Disk& D88Disk::track(int t, const std::vector<D88Record>& records) {
    // The entry must be set before the records are appended, while end() is still their start. t
    // has to be 0 to 163. An empty list leaves the entry at the place where the next piece will
    // begin, and a second call for the same t redirects the entry but keeps the earlier records in
    // the body.
    table_[t] = end();
    for (const auto& r : records) {
        const Bytes b = r.bytes();
        body_.insert(body_.end(), b.begin(), b.end());
    }
    return *this;
}

D88Disk& D88Disk::raw(const Bytes& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

D88Disk& D88Disk::set_entry(int t, std::uint32_t value) {
    // The last call for an entry wins, so this has to follow track(t, ...) to override it.
    table_[t] = value;
    return *this;
}

D88Disk& D88Disk::disk_size(std::uint32_t value) {
    disk_size_ = value;
    return *this;
}

D88Disk& D88Disk::write_protect(std::uint8_t value) {
    write_protect_ = value;
    return *this;
}

D88Disk& D88Disk::media_type(std::uint8_t value) {
    media_type_ = value;
    return *this;
}

D88Disk& D88Disk::patch_header(std::size_t at, const Bytes& bytes) {
    patches_.emplace_back(at, bytes);
    return *this;
}

Bytes D88Disk::bytes() const {
    Bytes out(688, 0);
    std::copy_n(title_.begin(), std::min<std::size_t>(title_.size(), 17), out.begin());
    out[26] = write_protect_;
    out[27] = media_type_;
    const Bytes size = le32(disk_size_.value_or(end()));
    std::copy(size.begin(), size.end(), out.begin() + 28);
    // All 164 entries are written, filling bytes 32 to 687; tracks never set stay 0.
    for (int k = 0; k < 164; ++k) {
        const Bytes e = le32(table_[k]);
        std::copy(e.begin(), e.end(), out.begin() + 32 + 4 * k);
    }
    // Patches go on in the order they were added, so a later one wins where they overlap. They are
    // limited to the header and cannot reach the body.
    for (const auto& [at, b] : patches_) {
        if (at + b.size() > out.size()) throw std::logic_error("patch_header: past the header");
        std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

D88Disk d88_disk_of(const Bytes& image2d, std::string_view title) {
    D88Disk disk(title);
    for (int t = 0; t < 80; ++t) disk.track(t, track_of(image2d, t));
    return disk;
}

Bytes d88_file(const std::vector<D88Disk>& disks) {
    Bytes out;
    for (const auto& d : disks) {
        // Table entries count from the start of their own disk image, so nothing needs adjusting
        // when images are joined.
        const Bytes b = d.bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes d88_overlapping(const Bytes& image2d, std::uint8_t write_protect) {
    D88Disk d = D88Disk().write_protect(write_protect);
    for (int t = 0; t < 80; ++t) {
        std::vector<D88Record> recs = track_of(image2d, t);
        // Only the data shrinks, to 156 bytes, while data_size stays 256. A reader that takes 256
        // bytes therefore runs 100 bytes into track 37: its first 16-byte header and 84 bytes of
        // data.
        if (t == 36) recs.back().data.resize(156);
        d.track(t, recs);
    }
    return d.bytes();
}

Bytes d88_edited(const Bytes& image2d, const std::function<void(int, std::vector<D88Record>&)>& edit) {
    D88Disk disk;
    for (int t = 0; t < 80; ++t) {
        std::vector<D88Record> records = track_of(image2d, t);
        edit(t, records);
        // This runs after edit, so a secn set by edit is overwritten, while its other changes
        // stand.
        for (auto& r : records) r.secn = static_cast<std::uint16_t>(records.size());
        disk.track(t, records);
    }
    return d88_file({disk});
}

}  // namespace fx
