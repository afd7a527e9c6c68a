// The tools that only read an image hold a shared lock while they read: they
// run beside one another, and wait for a tool that is changing the image,
// then give up with a clear line and change nothing.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

TEST(Locks, ReadersShareTheImageAndGiveUpOnAWritersLock) {
    const Bytes d88 = fx::d88_of(fx::blank_disk());
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        std::string line;  // on its error stream, after the wait
    } cases[] = {
        {"dskget", {"L.D88"}, "dskget: the image is in use by another program\r\n"},
        {"trkdump", {"L.D88"}, "trkdump: the image is in use by another program\r\n"},
        {"imgconv", {"-2d", "L.D88"}, "imgkit: the image is in use by another program\r\n"},
    };
    fx::Sandbox box;
    box.write("L.D88", d88);
    {
        host::File reader(box.path("L.D88"), host::Mode::read);
        ASSERT_TRUE(host::lock(reader, host::Lock::shared, 0));
        for (const auto& c : cases) EXPECT_EQ(box.run(c.tool, c.args).status, 0) << c.tool;
    }
    host::File writer(box.path("L.D88"), host::Mode::update);
    ASSERT_TRUE(host::lock(writer, host::Lock::exclusive, 0));
    // The three wait out their few seconds side by side.
    std::vector<std::future<fx::RunResult>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&box, &c] { return box.run(c.tool, c.args); }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].tool);
        const fx::RunResult r = runs[i].get();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::string(cases[i].tool) == "dskget" ? r.err : r.out, cases[i].line);
    }
    EXPECT_EQ(box.read("L.D88"), d88);
}

// A mount's lock: shared for its life, exclusive for each change. A
// conversion that has to wait keeps the file held shared, so no writer gets
// in while readers finish; the stamp tells whether anyone wrote meanwhile.
TEST(Locks, ARelockWaitsForReadersHoldingTheFileSharedAndTheStampSeesAWrite) {
    fx::Sandbox box;
    box.write("L.2D", fx::blank_disk());
    host::File mount(box.path("L.2D"), host::Mode::update);
    ASSERT_TRUE(host::lock(mount, host::Lock::shared, 0));
    const auto before = host::file_stamp(mount);
    ASSERT_TRUE(before);
    {
        host::File reader(box.path("L.2D"), host::Mode::read);
        ASSERT_TRUE(host::lock(reader, host::Lock::shared, 0));
        EXPECT_FALSE(host::relock(mount, host::Lock::exclusive, 50));
        // Still held shared: a writer is refused, another reader is not.
        host::File writer(box.path("L.2D"), host::Mode::update);
        EXPECT_FALSE(host::lock(writer, host::Lock::exclusive, 0));
        host::File other(box.path("L.2D"), host::Mode::read);
        EXPECT_TRUE(host::lock(other, host::Lock::shared, 0));
    }
    ASSERT_TRUE(host::relock(mount, host::Lock::exclusive, 50));
    host::File reader(box.path("L.2D"), host::Mode::read);
    EXPECT_FALSE(host::lock(reader, host::Lock::shared, 0));
    EXPECT_EQ(host::file_stamp(mount), before);
    ASSERT_TRUE(host::relock(mount, host::Lock::shared, 0));
    EXPECT_TRUE(host::lock(reader, host::Lock::shared, 0));
    // Another program's write moves the stamp.
    {
        host::File other(box.path("L.2D"), host::Mode::update);
        ASSERT_TRUE(other.seek(100));
        const std::uint8_t b = 0xE5;
        ASSERT_TRUE(other.write(&b, 1));
        ASSERT_TRUE(other.close());
    }
    EXPECT_NE(host::file_stamp(mount), before);
}
