// What the dskcheck tests share: a disk of two files, the files dskget
// extracts from an image, and the checker run on bytes in memory.
#pragma once

#include "dskcheck/dskcheck.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "common/disk.hpp"
#include "common/fs_change.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

namespace dskcheck_fixture {

using fx::Bytes;

constexpr std::size_t fat1 = fx::fat_at, fat2 = fx::fat_at + 256, fat3 = fx::fat_at + 512;

// Two sound files: ONE in clusters 1 and 2, TWO in cluster 10.
inline Bytes two_files() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC3);
    fx::put_entry(img, 1, "TWO", 0x80, 10);
    fx::chain(img, {10}, 0xC8);
    return img;
}

// A D88 of the 2D image whose records pass through edit first, track by track.
Bytes d88_with(const Bytes& img, const std::function<void(int, std::vector<fx::D88Record>&)>& edit,
               std::uint8_t protect = 0x00) {
    fx::D88Disk disk;
    disk.write_protect(protect);
    for (int t = 0; t < 80; ++t) {
        std::vector<fx::D88Record> records = fx::track_of(img, t);
        edit(t, records);
        disk.track(t, records);
    }
    return disk.bytes();
}

// What dskget copies out of an image: every host file it makes, by name.
inline std::vector<std::pair<std::string, Bytes>> extracted(const Bytes& image) {
    fx::Sandbox box;
    box.write("img", image);
    box.run("dskget", {"img"});
    std::vector<std::pair<std::string, Bytes>> files;
    for (const std::string& name : box.list())
        if (name != "img") files.emplace_back(name, box.read(name));
    return files;
}

inline dskcheck::Report check_bytes(Bytes& image) {
    disk::MemoryStore store(image);
    disk::Disk d;
    EXPECT_EQ(d.open(store), "");
    return dskcheck::check_disk(d);
}

}  // namespace dskcheck_fixture
