// The vote over the reads, sector by sector, and the D88 file it makes.
#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "common/host.hpp"
#include "dskmerge/dskmerge.hpp"

namespace dskmerge {

using namespace layout2d;

namespace {

using Data = std::array<std::uint8_t, sector_size>;

bool same(const Data& a, const Data& b) { return std::memcmp(a.data(), b.data(), a.size()) == 0; }

// Of the copies (reads, in input order), the one a strict majority holds,
// else the earliest; tells whether they all agree and whether a majority held.
struct Vote {
    int winner = -1;
    bool all_equal = true;
    bool majority = false;
};
Vote vote(const std::vector<Read>& reads, const std::vector<int>& from, int s) {
    Vote v;
    if (from.empty()) return v;
    const auto data = [&](int i) -> const Data& {
        return reads[static_cast<std::size_t>(i)].copies[static_cast<std::size_t>(s)].data;
    };
    v.winner = from.front();
    for (std::size_t k = 1; k < from.size() && v.all_equal; ++k)
        if (!same(data(from[k]), data(from.front()))) v.all_equal = false;
    if (v.all_equal) {
        v.majority = true;
        return v;
    }
    for (const int i : from) {
        const auto holders = std::count_if(from.begin(), from.end(), [&](int j) { return same(data(i), data(j)); });
        if (holders * 2 > static_cast<long>(from.size())) {
            v.winner = i;
            v.majority = true;
            break;
        }
    }
    return v;
}

}  // namespace

const char* class_word(Class c) {
    switch (c) {
        case Class::confirmed: return "confirmed";
        case Class::single: return "single-read";
        case Class::contested: return "contested";
        case Class::from_2d: return "from 2D only";
        case Class::reconstructed: return "reconstructed";
        case Class::kept_bad: return "kept bad";
        case Class::missing: return "missing";
    }
    return "";
}

std::optional<std::string> not_one_disk(const std::vector<Read>& reads) {
    for (std::size_t a = 0; a < reads.size(); ++a)
        for (std::size_t b = a + 1; b < reads.size(); ++b) {
            int both = 0, differ = 0;
            for (int s = 0; s < sector_count; ++s) {
                if (!reads[a].usable(s) || !reads[b].usable(s)) continue;
                ++both;
                if (!same(reads[a].copies[static_cast<std::size_t>(s)].data,
                          reads[b].copies[static_cast<std::size_t>(s)].data))
                    ++differ;
            }
            if (both > 0 && differ * 100 > other_disk_percent * both)
                return host::format("%s and %s differ in %d of %d sectors both read well: not one disk",
                                    reads[a].name.c_str(), reads[b].name.c_str(), differ, both);
        }
    return std::nullopt;
}

Merge merge(const std::vector<Read>& reads) {
    Merge m;
    merge(reads, m);
    return m;
}

void merge(const std::vector<Read>& reads, Merge& m) {
    // Every field of each sector is set below: the storage of a merge made
    // before is taken as it is.
    m.sectors.resize(sector_count);
    m.counts = {};
    m.unique.assign(reads.size(), 0);
    m.several.assign(reads.size(), 0);
    const bool any_d88 = std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.d88; });
    std::vector<int> good, plain, bad;
    for (int s = 0; s < sector_count; ++s) {
        good.clear();
        plain.clear();
        bad.clear();
        int usable = 0, last_usable = -1;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const disk::SectorCopy& c = reads[i].copies[static_cast<std::size_t>(s)];
            if (c.records > 1) ++m.several[i];
            if (c.state == disk::RecordState::missing) continue;
            if (c.state == disk::RecordState::bad) {
                bad.push_back(static_cast<int>(i));
                continue;
            }
            ++usable;
            last_usable = static_cast<int>(i);
            (c.stateless ? plain : good).push_back(static_cast<int>(i));
        }
        if (usable == 1) ++m.unique[static_cast<std::size_t>(last_usable)];

        Sector& out = m.sectors[static_cast<std::size_t>(s)];
        out.contested = false;
        out.majority = false;
        out.source = -1;
        out.copies = 0;
        out.status = 0;
        out.deleted = 0;
        const auto take = [&](int i) {
            const disk::SectorCopy& c = reads[static_cast<std::size_t>(i)].copies[static_cast<std::size_t>(s)];
            out.source = i;
            out.data = c.data;
        };
        if (!good.empty()) {
            // A good copy is what a read of the disk gave without an error:
            // only other good copies can outvote it.
            const Vote v = vote(reads, good, s);
            take(v.winner);
            out.copies = static_cast<int>(good.size());
            out.contested = !v.all_equal;
            out.majority = v.majority;
            out.cls = !v.all_equal ? Class::contested : good.size() > 1 ? Class::confirmed : Class::single;
        } else if (!plain.empty()) {
            // A 2D image holds every sector, read or not: its copy is the
            // best there is, but no read vouches for it. Where a D88 read has
            // it bad or missing, the record says so.
            const Vote v = vote(reads, plain, s);
            take(v.winner);
            out.copies = static_cast<int>(plain.size());
            out.contested = !v.all_equal;
            out.majority = v.majority;
            out.cls = Class::from_2d;
            out.status = any_d88 ? d88::status_crc_error : d88::status_normal;
        } else if (!bad.empty()) {
            const disk::SectorCopy& first =
                reads[static_cast<std::size_t>(bad.front())].copies[static_cast<std::size_t>(s)];
            out.copies = static_cast<int>(bad.size());
            // The record keeps a bad status: the earliest read's, or a CRC
            // error where only its deleted mark made it bad.
            out.status = first.status;
            out.deleted = first.deleted;
            if (bad.size() >= 3) {
                // Each byte as most of the bad copies read it; a tie goes to
                // the earliest read's byte. A read error garbles a few bytes
                // of each read, rarely the same ones.
                out.cls = Class::reconstructed;
                for (std::size_t k = 0; k < sector_size; ++k) {
                    std::uint8_t best = first.data[k];
                    std::size_t best_count = 0;
                    for (const int i : bad) {
                        const std::uint8_t b =
                            reads[static_cast<std::size_t>(i)].copies[static_cast<std::size_t>(s)].data[k];
                        std::size_t n = 0;
                        for (const int j : bad)
                            if (reads[static_cast<std::size_t>(j)].copies[static_cast<std::size_t>(s)].data[k] == b)
                                ++n;
                        if (n > best_count) {
                            best = b;
                            best_count = n;
                        }
                    }
                    out.data[k] = best;
                }
            } else {
                out.cls = Class::kept_bad;
                take(bad.front());
            }
        } else {
            out.cls = Class::missing;
            out.data.fill(0xFF);
        }
        ++m.counts[static_cast<std::size_t>(out.cls)];
    }
}

std::vector<std::uint8_t> build_d88(const Merge& m, const std::array<std::uint8_t, d88::title_size>& title,
                                    std::uint8_t write_protect) {
    std::vector<std::uint8_t> out;
    build_d88(m, title, write_protect, out);
    return out;
}

void build_d88(const Merge& m, const std::array<std::uint8_t, d88::title_size>& title, std::uint8_t write_protect,
               std::vector<std::uint8_t>& out) {
    d88::D88Header h;
    h.title = title;
    h.title[d88::title_max] = 0;
    h.write_protect = write_protect;
    h.media_type = d88::media_2d;
    constexpr std::size_t record_size = d88::sector_header_size + sector_size;
    const auto present = static_cast<std::size_t>(sector_count - m.count(Class::missing));
    // The file's length is known from the counts: each record is written in
    // place, none appended.
    out.resize(d88::header_size + present * record_size);
    std::uint8_t* at = out.data() + d88::header_size;
    for (int t = 0; t < tracks; ++t) {
        int on_track = 0;
        for (int r = 1; r <= sectors_per_track; ++r)
            if (m.sectors[static_cast<std::size_t>(t * sectors_per_track + r - 1)].cls != Class::missing) ++on_track;
        if (on_track == 0) continue;  // the table entry stays 0: the track is not there
        h.track_table[static_cast<std::size_t>(t)] = static_cast<std::uint32_t>(at - out.data());
        for (int r = 1; r <= sectors_per_track; ++r) {
            const Sector& s = m.sectors[static_cast<std::size_t>(t * sectors_per_track + r - 1)];
            if (s.cls == Class::missing) continue;
            d88::D88SectorHeader rec;
            rec.c = static_cast<std::uint8_t>(t / heads);
            rec.h = static_cast<std::uint8_t>(t % heads);
            rec.r = static_cast<std::uint8_t>(r);
            rec.n = d88::size_code_2d;
            rec.secn = static_cast<std::uint16_t>(on_track);
            rec.deleted = s.deleted;
            rec.status = s.status;
            rec.data_size = static_cast<std::uint16_t>(sector_size);
            rec.encode(std::span<std::uint8_t, d88::sector_header_size>(at, d88::sector_header_size));
            std::memcpy(at + d88::sector_header_size, s.data.data(), sector_size);
            at += record_size;
        }
    }
    h.disk_size = static_cast<std::uint32_t>(out.size());
    h.encode(std::span<std::uint8_t, d88::header_size>(out.data(), d88::header_size));
}

}  // namespace dskmerge
