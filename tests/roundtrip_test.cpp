// Round trips through the built tools with random inputs from a fixed seed:
// 2D -> D88 -> 2D gives the same image, and host files stored with dskput
// come back out of dskget (and hdrstrip for machine-language files) as they
// went in.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// The generator is taken by reference, so each call goes on where the last one stopped and no two
// files in a round share their bytes by design. Only the low 8 bits of each draw are kept. Adding
// or dropping a draw anywhere shifts all later data.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

}  // namespace

TEST(RoundTrip, RandomImagesComeBackFromD88ByteForByte) {
    std::mt19937 rng(20261220);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string title(1, static_cast<char>('A' + i));
        // 80 tracks of 16 sectors of 256 bytes make 327680 bytes, the whole range that d88_of
        // copies from the image.
        const Bytes image = random_bytes(rng, 327680);
        fx::Sandbox box;
        box.write("R.2D", image);
        ASSERT_EQ(box.run("imgconv", {"-d88", "R.2D", title}).status, 0);
        // The expected file comes from d88_of, which lays out the bytes by itself, so an error
        // made both ways by imgconv cannot cancel out here.
        ASSERT_EQ(box.read("R.D88"), fx::d88_of(image, title));
        box.write("R.2D", Bytes(10, 0));  // so that the split cannot pass by leaving the original alone
        const auto r = box.run("imgconv", {"-2d", "R.D88"});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fx::crlf("Converting ->" + title + "\n"));
        // The split image is looked for under R.2D0; R.2D still holds the ten zero bytes.
        EXPECT_EQ(box.read("R.2D0"), image);
    }
}

TEST(RoundTrip, RandomHostFilesComeBackOutOfTheDisk) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fx::Sandbox box;
        ASSERT_EQ(box.run("dskformat", {"W.2D"}).status, 0);

        struct Stored {
            std::string host;  // the name dskget gives it
            Bytes bytes;
            bool machine;
            unsigned start;
        };
        std::vector<Stored> files;
        std::size_t clusters = 0;
        for (int i = 0; i < 12; ++i) {
            const int kind = static_cast<int>(rng() % 3);
            const std::size_t length = 1 + rng() % (kind == 2 ? 20000 : 30000);
            const std::size_t stored = length + (kind == 2 ? 4 : 0);
            if (clusters + (stored + 2047) / 2048 > 158) break;
            clusters += (stored + 2047) / 2048;
            char name[8], internal[16], host[16];
            std::snprintf(name, sizeof name, "F%02d", i);
            std::snprintf(internal, sizeof internal, "%s   DAT", name);
            std::snprintf(host, sizeof host, "%s___.DAT", name);
            const Bytes bytes = random_bytes(rng, length);
            box.write(name, bytes);
            char addr[8];
            const unsigned start = static_cast<unsigned>(rng() % 0x10000);
            std::snprintf(addr, sizeof addr, "%04x", start);
            const std::string kind_arg = kind == 0 ? "-a" : kind == 1 ? "-b" : addr;
            ASSERT_EQ(box.run("dskput", {"W.2D", name, internal, kind_arg}).status, 0);
            files.push_back({host, bytes, kind == 2, start});
        }
        ASSERT_GE(files.size(), 3u);

        ASSERT_EQ(box.run("dskclean", {"W.2D"}).status, 0);
        const auto got = box.run("dskget", {"W.2D"});
        ASSERT_EQ(got.status, 0) << got.out;
        for (const auto& f : files) {
            SCOPED_TRACE(f.host);
            Bytes out = box.read(f.host);
            const std::size_t stored = f.bytes.size() + (f.machine ? 4 : 0);
            ASSERT_EQ(out.size(), (stored + 255) / 256 * 256);  // whole sectors
            if (f.machine) {
                const auto strip = box.run("hdrstrip", {f.host});
                ASSERT_EQ(strip.status, 0);
                char line[64];
                std::snprintf(line, sizeof line, "%04x - %04x :%s\r\n", f.start,
                              static_cast<unsigned>((f.start + f.bytes.size() - 1) & 0xFFFF), f.host.c_str());
                EXPECT_EQ(strip.out, line);  // the load header named the address it was stored at
                EXPECT_EQ(box.read(f.host), f.bytes);
            } else {
                out.resize(f.bytes.size());
                EXPECT_EQ(out, f.bytes);
            }
        }
    }
}
