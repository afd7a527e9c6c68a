// A disk image on a block device (a 2D image put on a loop device, as a user
// does to reach it as a drive): its size is the device's, so every tool takes
// it as it takes the file. A D88 file on one reads as cut short, since a loop
// device rounds its size down to whole 512-byte blocks.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// A loop device over a file of the sandbox, detached when it goes; empty
// when this host cannot make one (not root, no loop driver, no losetup).
class Loop {
public:
    explicit Loop(const std::string& file) {
        if (geteuid() != 0) return;
        const std::string cmd = "losetup -f --show '" + file + "' 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return;
        char buf[256] = {};
        if (std::fgets(buf, sizeof buf, p)) device_ = buf;
        if (pclose(p) != 0) device_.clear();
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == '\r')) device_.pop_back();
    }
    ~Loop() { detach(); }
    // Writes the device's cached blocks out to the file (a tool's writes to a
    // block device stay in its cache until then, as any program's do) and
    // detaches it.
    void detach() {
        if (device_.empty()) return;
        const int fd = open(device_.c_str(), O_RDONLY);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        std::system(("losetup -d '" + device_ + "' 2>/dev/null").c_str());
        device_.clear();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

}  // namespace

TEST(BlockDevice, A2DImageOnALoopDeviceIsReadAndWrittenByEveryTool) {
    fx::Sandbox box;
    box.write("W.2D", fx::blank_disk());
    box.write("h.txt", fx::text_bytes("hello\r\n"));
    Loop loop(box.path("W.2D"));
    if (loop.device().empty()) GTEST_SKIP() << "no loop device can be made here (root and losetup are needed)";
    const std::string dev = loop.device();

    const auto put = box.run("dskput", {dev, "h.txt", "HI    TXT", "-a"});
    EXPECT_EQ(put.status, 0) << put.out;
    const auto ls = box.run("dskls", {dev});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("HI    TXT"), std::string::npos) << ls.out;
    const auto cat = box.run("dskcat", {dev, "HI    TXT"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out.substr(0, 7), "hello\r\n");
    const auto check = box.run("dskcheck", {"-q", dev});
    EXPECT_EQ(check.status, 0) << check.out;
    const auto clean = box.run("dskclean", {dev});
    EXPECT_EQ(clean.status, 0) << clean.out;
    loop.detach();
    EXPECT_EQ(box.run("dskls", {box.path("W.2D")}).out, ls.out);
}

TEST(BlockDevice, AD88FileOnALoopDeviceReadsAsCutShortAndIsNeverWritten) {
    // 348848 bytes: the device holds the first 348672, the records of track
    // 79's last sector lost.
    Bytes d88 = fx::writable_d88_of(fx::blank_disk());
    ASSERT_EQ(d88.size(), 348848u);
    fx::Sandbox box;
    box.write("W.D88", d88);
    box.write("h.txt", fx::text_bytes("hello\r\n"));
    Loop loop(box.path("W.D88"));
    if (loop.device().empty()) GTEST_SKIP() << "no loop device can be made here (root and losetup are needed)";
    const std::string dev = loop.device();

    const auto ls = box.run("dskls", {dev});
    EXPECT_EQ(ls.status, 0) << ls.err;
    const auto put = box.run("dskput", {dev, "h.txt", "HI    TXT", "-a"});
    EXPECT_EQ(put.status, 1);
    EXPECT_NE(put.out.find("a D88 file cut short: its header gives 348848 bytes, the file has 348672"),
              std::string::npos)
        << put.out;
    loop.detach();
    EXPECT_EQ(box.read("W.D88"), d88);
}
