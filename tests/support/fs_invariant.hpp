// What every change to a disk must keep, checked from the bytes before and
// after it (by the writers' fuzz target and the tests):
//  - a store, rename, kind change or fill writes no byte of a cluster that
//    any FAT copy gives to a file's chain (a fill: of a sector that chain
//    uses), the directory track apart, which every change rewrites;
//  - a delete changes only the deleted entries' byte 0 and, in each copy,
//    the codes of clusters that the deleted files' chains reach and no other
//    file's chain reaches under any copy, each made free;
//  - every file that read whole before (as dskcat reads it) and that the
//    change did not name reads the same bytes after.
// A chain here is walked by its plainest rule: from the start cluster, every
// cluster a next-cluster code names, up to a repeat or a code of 160 or more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/fs.hpp"

namespace fsinv {

using Bytes = std::vector<std::uint8_t>;

enum class Change : std::uint8_t { store, rename, fill, remove, repair };

inline constexpr std::size_t dir_at = 0x25000;  // track 37
inline constexpr std::size_t fat_at = dir_at + 13 * 256;

inline bool is_file(const Bytes& img, int i) {
    const std::uint8_t b = img[dir_at + 16 * static_cast<std::size_t>(i)];
    return b != 0x00 && b != 0xFF;
}

// The 2D image that a 2D image or a D88 file (its first disk image) holds,
// read through the disk layer; a sector it cannot read is 0xFF.
inline Bytes image_2d(const Bytes& file) {
    if (file.size() == 327680) return file;
    Bytes copy = file;
    disk::MemoryStore s(copy);
    disk::Disk d;
    Bytes img(327680, 0xFF);
    if (!d.open(s).empty()) return img;
    for (int t = 0; t < 80; ++t)
        for (int r = 1; r <= 16; ++r)
            d.read_sector({t / 2, t % 2, r}, std::span<std::uint8_t, 256>(
                                                 img.data() + (static_cast<std::size_t>(t) * 16 + r - 1) * 256, 256));
    return img;
}

// For each cluster, the sectors of it some file's chain uses under some copy
// (8 for a cluster its chain passes or that ends it on a code that is no
// last code), and which files reach it.
struct Reach {
    std::array<int, 160> used{};
    std::array<std::vector<int>, 160> files;
};

inline Reach reach(const Bytes& img) {
    Reach r;
    for (int i = 0; i < 192; ++i) {
        if (!is_file(img, i)) continue;
        for (int k = 0; k < 3; ++k) {
            std::array<bool, 160> seen{};
            for (int n = img[dir_at + 16 * static_cast<std::size_t>(i) + 10];
                 n < 160 && !seen[static_cast<std::size_t>(n)];) {
                seen[static_cast<std::size_t>(n)] = true;
                const std::uint8_t code = img[fat_at + 256 * static_cast<std::size_t>(k) + static_cast<std::size_t>(n)];
                const int used = code >= 0xC1 && code <= 0xC8 ? code - 0xC0 : 8;
                auto& u = r.used[static_cast<std::size_t>(n)];
                if (used > u) u = used;
                auto& f = r.files[static_cast<std::size_t>(n)];
                if (f.empty() || f.back() != i) f.push_back(i);
                n = code;
            }
        }
    }
    return r;
}

// The first fault of the change from before to after (2D images), or nothing.
inline std::optional<std::string> invariant(const Bytes& before, const Bytes& after, Change change,
                                            std::span<const int> named) {
    if (before.size() != 327680 || after.size() != 327680) return std::nullopt;
    const Reach r = reach(before);
    const auto is_named = [&](int i) {
        for (const int x : named)
            if (x == i) return true;
        return false;
    };
    if (change == Change::remove) {
        for (std::size_t at = 0; at < before.size(); ++at) {
            if (before[at] == after[at]) continue;
            if (at < dir_at || at >= dir_at + 16 * 256)
                return "a delete changed byte " + std::to_string(at) + " of a data sector";
            const std::size_t off = at - dir_at;
            if (off < 12 * 256) {
                const int i = static_cast<int>(off / 16);
                if (!is_named(i) || off % 16 != 0 || after[at] != 0x00)
                    return "a delete changed entry " + std::to_string(i) + " beyond byte 0 of a deleted file";
                continue;
            }
            if (off < 13 * 256) return std::string("a delete changed sector 13");
            const int n = static_cast<int>((off - 13 * 256) % 256);
            if (n >= 160 || n == 74 || n == 75 || after[at] != 0xFF)
                return "a delete changed FAT byte " + std::to_string(n) + " to something other than free";
            bool others = false, own = false;
            for (const int i : r.files[static_cast<std::size_t>(n)]) (is_named(i) ? own : others) = true;
            if (!own || others)
                return "a delete freed cluster " + std::to_string(n) + ", which is not the deleted files' alone";
        }
        return std::nullopt;
    }
    if (change == Change::repair) return std::nullopt;
    for (int n = 0; n < 160; ++n) {
        if (n == 74 || n == 75) continue;
        int keep = r.used[static_cast<std::size_t>(n)];
        if (keep == 0) continue;
        if (change != Change::fill) keep = 8;
        for (std::size_t at = static_cast<std::size_t>(n) * 2048;
             at < static_cast<std::size_t>(n) * 2048 + 256u * static_cast<std::size_t>(keep); ++at)
            if (before[at] != after[at])
                return "cluster " + std::to_string(n) + ", which a file's chain holds, was written";
    }
    return std::nullopt;
}

// Every file entry (by index) that reads whole from `file` as dskcat reads
// it, with its bytes.
inline std::vector<std::pair<int, Bytes>> whole_files(const Bytes& file) {
    std::vector<std::pair<int, Bytes>> list;
    Bytes copy = file;
    disk::MemoryStore store(copy);
    disk::Disk d;
    if (!d.open(store).empty()) return list;
    fs::Tables t;
    if (fs::read_tables(d, t)) return list;
    class Collect final : public fs::ReadEvents {
    public:
        Bytes got;
        bool bytes(std::span<const std::uint8_t> b) override {
            got.insert(got.end(), b.begin(), b.end());
            return true;
        }
    };
    for (const int i : fs::files(fs::Dir(t.dir))) {
        Collect c;
        const fs::FileRead fr = fs::read_file(d, t.fat, fs::entry(fs::Dir(t.dir), i).start_cluster, c);
        // A chain through the directory track reads the directory and the
        // FAT as its bytes, which every change rewrites: that file is hurt
        // (the checker says so), and no change can keep its bytes.
        if (fr.whole() && !fr.chain.dir_track) list.emplace_back(i, std::move(c.got));
    }
    return list;
}

// The first file that read whole before, is not named, and reads otherwise
// after (the disk image as the files hold it), or nothing.
inline std::optional<std::string> files_kept(const Bytes& before_file, const Bytes& after_file,
                                             std::span<const int> named) {
    const auto before = whole_files(before_file);
    const auto after = whole_files(after_file);
    for (const auto& [i, bytes] : before) {
        bool is_named = false;
        for (const int x : named) is_named |= x == i;
        if (is_named) continue;
        bool same = false;
        for (const auto& [j, now] : after)
            if (j == i) same = now == bytes;
        if (!same) return "file entry " + std::to_string(i) + " read whole before and reads otherwise after";
    }
    return std::nullopt;
}

}  // namespace fsinv
