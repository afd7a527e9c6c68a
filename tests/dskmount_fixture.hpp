// The disk and the in-memory folder that both the in-process tests of the
// mount's folder (dskmount_folder_test.cpp) and the tests through a real
// mount (dskmount_test.cpp) start from.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/disk.hpp"
#include "dskmount/dskmount.hpp"
#include "tests/support/fixtures.hpp"

namespace mount_fx {

using fx::Bytes;

// Files of every kind, two that share a host name, and a damaged one.
inline Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10);
    fx::chain(img, {0x10, 0x11}, 0xC3);
    fx::put_entry(img, 1, "PROG  BIN", 0x01, 0x20);
    fx::chain(img, {0x20}, 0xC2);
    const Bytes header = {0x00, 0xC0, 0x00, 0xC1};  // c000 - c0ff
    std::copy(header.begin(), header.end(), fx::cluster(img, 0x20).begin());
    fx::put_entry(img, 2, "NOTE  TXT", 0x00, 0x21);
    fx::chain(img, {0x21}, 0xC1);
    fx::put_entry(img, 3, "NOTE  TXT", 0x00, 0x22);  // the same host name
    fx::chain(img, {0x22}, 0xC1);
    fx::put_entry(img, 4, "BROKE DAT", 0x00, 0x30);  // its chain ends on a free cluster
    fx::set_fat(img, 0x30, 0x31);
    return img;
}

// A disk in memory and the folder over it.
struct InMemory {
    explicit InMemory(Bytes b, bool writable = true, dskmount::NewKind kind = {},
                      dskmount::View view = dskmount::View::bytes)
        : bytes(std::move(b)), store(bytes) {
        EXPECT_EQ(disk.open(store), "");
        volume = std::make_unique<dskmount::Volume>(disk, writable, kind, view);
    }
    Bytes bytes;
    disk::MemoryStore store;
    disk::Disk disk;
    std::unique_ptr<dskmount::Volume> volume;

    // The whole file as a program reads it, or the errno that stopped it.
    int read_all(const std::string& name, Bytes& out) {
        std::uint64_t h = 0;
        if (const int r = volume->open(name, false, false, h); r != 0) return r;
        out.clear();
        int status = 0;
        for (;;) {
            std::uint8_t buf[4096];
            const long n = volume->read(h, out.size(), buf);
            if (n < 0) status = static_cast<int>(n);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        volume->release(h);
        return status;
    }
    // Creates name and writes data, leaving it open: the handle.
    std::uint64_t start(const std::string& name, const Bytes& data) {
        std::uint64_t h = 0;
        EXPECT_EQ(volume->create(name, h), 0) << name;
        EXPECT_EQ(volume->write(h, 0, data), static_cast<long>(data.size())) << name;
        return h;
    }
    Bytes read(const std::string& name) {
        Bytes out;
        EXPECT_EQ(read_all(name, out), 0) << name;
        return out;
    }
    // Creates or overwrites name with data, as cp does; the errno of the
    // first call that failed.
    int put(const std::string& name, const Bytes& data) {
        std::uint64_t h = 0;
        int r = volume->create(name, h);
        if (r == -EEXIST) r = volume->open(name, true, true, h);
        if (r != 0) return r;
        const long n = volume->write(h, 0, data);
        const int flushed = volume->flush(h);
        volume->release(h);
        return n < 0 ? static_cast<int>(n) : flushed;
    }
};

}  // namespace mount_fx
