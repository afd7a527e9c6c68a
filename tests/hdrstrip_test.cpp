// hdrstrip run as a user runs it: the range line on the console and in
// 0000.log, the file cut to its data bytes, and what is left behind by each
// way a file can fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

Bytes header(std::uint16_t start, std::uint16_t end) {
    return {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(end),
            static_cast<std::uint8_t>(end >> 8)};
}

// A file as the extractor writes one: header, data, and the rest of the last sector.
Bytes machine_file(std::uint16_t start, std::size_t length, std::size_t tail, unsigned seed = 1) {
    return fx::concat({header(start, static_cast<std::uint16_t>(start + length)), fx::sample_bytes(length, seed),
                   Bytes(tail, 0xE5)});
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// For the duration of a scope every file the tools write is held to a size of
// limit bytes: a write past it fails, and the signal that would end the tool
// is ignored, as it stays across the start of the tool.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0 && (saved_.rlim_max == RLIM_INFINITY || saved_.rlim_max >= limit);
        if (!ok_) return;
        rlimit r = saved_;
        r.rlim_cur = limit;
        ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        if (!ok_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

}  // namespace

TEST(Hdrstrip, UsageWithoutArgumentsEndsWithStatusZeroAndNoLog) {
    fx::Sandbox box;
    const auto r = box.run("hdrstrip", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "usage: hdrstrip <filename> [files...]\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.list().empty());
}

TEST(Hdrstrip, CutsTheFileToTheDataBytesAndLogsTheRange) {
    const Bytes data_123 = fx::sample_bytes(0x123, 7);
    struct Case {
        const char* what;
        Bytes file;
        const char* range;
        Bytes data;
    } cases[] = {
        {"a 512-byte extracted file", fx::concat({header(0x1000, 0x1123), data_123, Bytes(0xD9, 0x00)}), "1000 - 1122",
         data_123},
        {"no data bytes", header(0x1000, 0x1000), "1000 - 0fff", {}},
        {"all zero header", header(0x0000, 0x0000), "0000 - ffff", {}},
        {"range past FFFF", machine_file(0xE000, 0x3000, 0x100, 2), "e000 - 0fff", fx::sample_bytes(0x3000, 2)},
        {"lower-case hex", machine_file(0xABCD, 0x22, 0, 3), "abcd - abee", fx::sample_bytes(0x22, 3)},
        {"exactly the data, no tail", machine_file(0x0100, 0x10, 0, 4), "0100 - 010f", fx::sample_bytes(0x10, 4)},
        {"the longest range", machine_file(0x0000, 0xFFFF, 0, 5), "0000 - fffe", fx::sample_bytes(0xFFFF, 5)},
        // 65546 bytes: a 16-bit count of the length would see only 10 of them.
        {"a file of 64 KB and more", machine_file(0x1000, 0x1000, 65546 - 0x1004, 6), "1000 - 1fff",
         fx::sample_bytes(0x1000, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("PROG.BIN", c.file);
        const auto r = box.run("hdrstrip", {"PROG.BIN"});
        const std::string line = std::string(c.range) + " :PROG.BIN\r\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(text(box.read("0000.log")), line);
        EXPECT_EQ(box.read("PROG.BIN"), c.data);
    }
}

TEST(Hdrstrip, LogIsInTheCurrentDirectoryAndNamesTheArgumentAsGiven) {
    fx::Sandbox box;
    std::filesystem::create_directory(box.path("Sub"));
    box.write("Sub/Prog.Bin", machine_file(0xC000, 3, 5));
    const auto r = box.run("hdrstrip", {"Sub/Prog.Bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "c000 - c002 :Sub/Prog.Bin\r\n");
    EXPECT_EQ(text(box.read("0000.log")), r.out);
    EXPECT_FALSE(box.exists("Sub/0000.log"));
    EXPECT_EQ(box.read("Sub/Prog.Bin"), fx::sample_bytes(3, 1));
}

TEST(Hdrstrip, FilesThatCannotHoldTheirDataAreRefusedBeforeAnythingIsLogged) {
    struct Case {
        const char* what;
        Bytes file;
        const char* message;
    } cases[] = {
        {"empty", {}, "cannot malloc"},
        {"one byte", {0x00}, "P.BIN is too short for a load header of 4 bytes: it holds 1"},
        {"three bytes", {0x00, 0x10, 0x00}, "P.BIN is too short for a load header of 4 bytes: it holds 3"},
        {"data cut short", fx::concat({header(0x1000, 0x1123), Bytes(0x122, 1)}),
         "P.BIN is too short for its load header 1000 - 1122: it holds 290 of the 291 data bytes"},
        {"header only, data described", header(0x2000, 0x2001),
         "P.BIN is too short for its load header 2000 - 2000: it holds 0 of the 1 data bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("P.BIN", c.file);
        const auto r = box.run("hdrstrip", {"P.BIN"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("hdrstrip: ") + c.message + "\r\n");
        EXPECT_EQ(box.read("P.BIN"), c.file);
        EXPECT_FALSE(box.exists("0000.log"));
    }
}

TEST(Hdrstrip, MissingSecondOfThreeFilesStopsTheRunWithTheFirstStripped) {
    fx::Sandbox box;
    const Bytes third = machine_file(0x3000, 8, 8, 3);
    box.write("a.bin", machine_file(0x1000, 8, 8, 1));
    box.write("c.bin", third);
    const auto r = box.run("hdrstrip", {"a.bin", "b.bin", "c.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1000 - 1007 :a.bin\r\n");
    EXPECT_EQ(r.err, "hdrstrip: cannot open file\r\n");
    EXPECT_EQ(text(box.read("0000.log")), "1000 - 1007 :a.bin\r\n");
    EXPECT_EQ(box.read("a.bin"), fx::sample_bytes(8, 1));
    EXPECT_EQ(box.read("c.bin"), third);
    EXPECT_FALSE(box.exists("b.bin"));
}

TEST(Hdrstrip, RunsAppendToTheLogInOrderBehindWhatItHolds) {
    fx::Sandbox box;
    box.write("0000.log", fx::text_bytes("0000 - 0001 :OLD\r\n"));
    box.write("x", machine_file(0x8000, 1, 0));
    box.write("y", machine_file(0x9000, 2, 0));
    box.write("z", machine_file(0xA000, 3, 0));
    EXPECT_EQ(box.run("hdrstrip", {"x", "y"}).status, 0);
    const auto r = box.run("hdrstrip", {"z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a000 - a002 :z\r\n");
    EXPECT_EQ(text(box.read("0000.log")), "0000 - 0001 :OLD\r\n8000 - 8000 :x\r\n9000 - 9001 :y\r\na000 - a002 :z\r\n");
}

TEST(Hdrstrip, LogThatCannotBeOpenedOrWrittenLeavesTheFileUntouched) {
    const Bytes file = machine_file(0x1000, 16, 4);
    {
        fx::Sandbox box;
        box.write("p", file);
        std::filesystem::create_directory(box.path("0000.log"));
        const auto r = box.run("hdrstrip", {"p"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hdrstrip: cannot open logfile\r\n");
        EXPECT_EQ(box.read("p"), file);
    }
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make the log's write fail";
    fx::Sandbox box;
    box.write("p", file);
    std::filesystem::create_symlink("/dev/full", box.path("0000.log"));
    const auto r = box.run("hdrstrip", {"p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hdrstrip: cannot write logfile\r\n");
    EXPECT_EQ(box.read("p"), file);
}

// The range line is logged and shown, then the file cannot be opened for
// writing. Root may write a read-only file, but nobody may write a program
// file while it runs, so as root the file is a copy of a running program.
TEST(Hdrstrip, FileThatCannotBeRewrittenIsLoggedAndKeptAsItWas) {
    fx::Sandbox box;
    pid_t busy = -1;
    if (geteuid() != 0) {
        box.write("p.bin", machine_file(0x1000, 16, 4));
        chmod(box.path("p.bin").c_str(), 0444);
    } else {
        if (!std::filesystem::exists("/bin/sleep")) GTEST_SKIP() << "running as root and no program to copy";
        std::filesystem::copy_file("/bin/sleep", box.path("p.bin"));
        chmod(box.path("p.bin").c_str(), 0755);
        const std::string path = box.path("p.bin");
        busy = fork();
        ASSERT_GE(busy, 0);
        if (busy == 0) {
            execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the copy is the running program, then make sure this
        // system refuses to open it for writing.
        const std::string exe = "/proc/" + std::to_string(busy) + "/exe";
        const auto real_path = std::filesystem::canonical(path);
        bool running = false;
        for (int i = 0; i < 200 && !running; ++i) {
            std::error_code ec;
            running = std::filesystem::read_symlink(exe, ec) == real_path;
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bool refused = false;
        if (running) {
            const int fd = open(path.c_str(), O_WRONLY);
            refused = fd < 0;
            if (fd >= 0) close(fd);
        }
        if (!refused) {
            kill(busy, SIGKILL);
            waitpid(busy, nullptr, 0);
            GTEST_SKIP() << "running as root and this system lets a running program's file be written";
        }
    }
    const Bytes before = box.read("p.bin");
    char line[64];
    std::snprintf(line, sizeof line, "%04x - %04x :p.bin\r\n", before[0] | before[1] << 8,
                  ((before[2] | before[3] << 8) - 1) & 0xFFFF);

    const auto r = box.run("hdrstrip", {"p.bin"});
    if (busy > 0) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "hdrstrip: cannot create file\r\n");
    EXPECT_EQ(text(box.read("0000.log")), line);
    EXPECT_EQ(box.read("p.bin"), before);
}

TEST(Hdrstrip, FailedWriteOfTheDataIsAnErrorNotASuccess) {
    fx::Sandbox box;
    box.write("big", machine_file(0x4000, 0x3000, 0x20));
    box.write("next", machine_file(0x1000, 4, 0));
    fx::RunResult r;
    {
        FileSizeLimit limit(4096);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower the file size limit";
        r = box.run("hdrstrip", {"big", "next"});
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "4000 - 6fff :big\r\n");
    EXPECT_EQ(r.err, "hdrstrip: cannot write big: the file is left incomplete\r\n");
    EXPECT_LT(box.read("big").size(), 0x3000u);
    EXPECT_EQ(text(box.read("0000.log")), "4000 - 6fff :big\r\n");
    EXPECT_EQ(box.read("next"), machine_file(0x1000, 4, 0));
}
