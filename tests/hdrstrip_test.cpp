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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Builds the 4-byte load header: start address, then end address, low byte first. The end is one
// past the last data byte, so header(0x1000, 0x1123) gives 00 10 23 11 and describes 0x123 bytes,
// which hdrstrip shows as 1000 - 1122.
Bytes header(std::uint16_t start, std::uint16_t end) {
    return {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(end),
            static_cast<std::uint8_t>(end >> 8)};
}

// A file as the extractor writes one: header, data, and the rest of the last sector.
Bytes machine_file(std::uint16_t start, std::size_t length, std::size_t tail, unsigned seed = 1) {
    return fx::concat(
        {header(start, static_cast<std::uint16_t>(start + length)), fx::sample_bytes(length, seed), Bytes(tail, 0xE5)});
}

// Lets log contents be compared with string literals, so that a mismatch is shown as readable
// text. The length comes from the bytes, so a zero byte does not end the string early.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// A call without arguments asks for the usage text: it goes to standard output, not standard
// error, and counts as success. The empty listing shows that the log is not created before there
// is something to do.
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
        {"a whole sector behind the range", machine_file(0x2000, 0x20, 256, 6), "2000 - 201f",
         fx::sample_bytes(0x20, 6)},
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

// More than one sector behind the range is no file dskget wrote: the ASCII
// BASIC listing whose "10 P" reads as 3031 - 501f, and files that only look
// like one. Each is left byte for byte with its line, the run goes on to the
// next file and ends with status 1; -f before the files strips them.
TEST(Hdrstrip, AFileLongerThanDskgetWritesIsLeftAloneUnlessForced) {
    Bytes listing;
    for (int n = 10; listing.size() < 22528; n += 10) {
        const std::string line = std::to_string(n) + " PRINT \"LINE " + std::to_string(n) + "\"\r\n";
        listing.insert(listing.end(), line.begin(), line.end());
    }
    listing.resize(22528);
    // A D88 header whose first track lies past its disk size is no D88 file;
    // its title "88Disk" reads as 3838 - 6943.
    Bytes not_d88 = fx::d88_of(fx::blank_disk());
    for (std::size_t i = 0x20; i < 0x24; ++i) not_d88[i] = 0xFF;
    struct Case {
        const char* what;
        Bytes file;
        const char* why;
        const char* range;
    } cases[] = {
        {"a BASIC listing", listing, "22528 bytes, but its header gives a range of 8175 bytes", "3031 - 501f"},
        {"257 bytes behind the range", machine_file(0x2000, 0x20, 257, 6),
         "293 bytes, but its header gives a range of 32 bytes", "2000 - 201f"},
        // 65546 bytes: a 16-bit count of the length would see only 10 of them.
        {"a file of 64 KB and more", machine_file(0x1000, 0x1000, 65546 - 0x1004, 6),
         "65546 bytes, but its header gives a range of 4096 bytes", "1000 - 1fff"},
        {"one byte longer than a 2D image", machine_file(0x1000, 0x10, 327681 - 0x14, 8),
         "327681 bytes, but its header gives a range of 16 bytes", "1000 - 100f"},
        {"no D88 header", not_d88, "348848 bytes, but its header gives a range of 12556 bytes", "3838 - 6943"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t start = c.file[0] | c.file[1] << 8;
        const std::uint16_t end = c.file[2] | c.file[3] << 8;
        const Bytes data(c.file.begin() + 4, c.file.begin() + 4 + static_cast<std::uint16_t>(end - start));
        fx::Sandbox box;
        box.write("T.BAS", c.file);
        box.write("B.BIN", machine_file(0x9000, 8, 8, 2));
        const auto r = box.run("hdrstrip", {"T.BAS", "B.BIN"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "9000 - 9007 :B.BIN\r\n");
        EXPECT_EQ(r.err, std::string("hdrstrip: T.BAS: ") + c.why +
                             ": not a machine-language file as dskget writes it; -f strips it anyway\r\n");
        EXPECT_EQ(box.read("T.BAS"), c.file);
        EXPECT_EQ(text(box.read("0000.log")), r.out);

        const auto forced = box.run("hdrstrip", {"-f", "T.BAS"});
        EXPECT_EQ(forced.status, 0);
        EXPECT_EQ(forced.out, std::string(c.range) + " :T.BAS\r\n");
        EXPECT_EQ(forced.err, "");
        EXPECT_EQ(box.read("T.BAS"), data);
    }
}

TEST(Hdrstrip, OptionsStandBeforeTheFilesAndABadOneIsAUsageError) {
    fx::Sandbox box;
    const Bytes long_file = machine_file(0x1000, 8, 300);
    box.write("-f", machine_file(0x2000, 8, 8, 2));
    box.write("L.BIN", long_file);
    // After the first file, or after --, "-f" is a file.
    const auto r = box.run("hdrstrip", {"--", "-f", "L.BIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "2000 - 2007 :-f\r\n");
    EXPECT_EQ(box.read("L.BIN"), long_file);
    for (const auto& args : {std::vector<std::string>{"-x", "L.BIN"}, {"-fx", "L.BIN"}}) {
        const auto bad = box.run("hdrstrip", args);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "usage: hdrstrip <filename> [files...]\r\n");
        EXPECT_EQ(box.read("L.BIN"), long_file);
    }
    const auto alone = box.run("hdrstrip", {"-f"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, "usage: hdrstrip <filename> [files...]\r\n");
    EXPECT_EQ(text(box.read("0000.log")), "2000 - 2007 :-f\r\n");
}

// The log belongs to the folder the tool is run in, not to the folder of the file it strips. Its
// line repeats the argument with its path and letter case, without reducing it to a bare name.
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

// A file too short for its header or for the range it gives is left byte
// for byte, with its line, -f or not; the files after it are stripped.
TEST(Hdrstrip, FilesThatCannotHoldTheirRangeAreLeftAloneEvenForced) {
    const Bytes blank_d88 = fx::D88Disk().bytes();
    const Bytes table_160 = fx::D88Disk().track(0, {fx::rec(0, 0, 1)}).set_entry(0, 0x2A0).bytes();
    struct Case {
        const char* what;
        Bytes file;
        const char* why;
    } cases[] = {
        {"empty", {}, "0 bytes, too short for a load header of 4 bytes"},
        {"one byte", {0x00}, "1 bytes, too short for a load header of 4 bytes"},
        {"three bytes", {0x00, 0x10, 0x00}, "3 bytes, too short for a load header of 4 bytes"},
        {"data cut short", fx::concat({header(0x1000, 0x1123), Bytes(0x122, 1)}),
         "294 bytes, too short for its load header 1000 - 1122, which gives a range of 291 bytes"},
        {"header only, data described", header(0x2000, 0x2001),
         "4 bytes, too short for its load header 2000 - 2000, which gives a range of 1 bytes"},
        // No track at all, or a table of 160 entries: no D88 file for any of
        // the tools, and the title "88Disk" gives a range of 12556 bytes.
        {"a D88 header of unformatted tracks alone", blank_d88,
         "688 bytes, too short for its load header 3838 - 6943, which gives a range of 12556 bytes"},
        {"a D88 whose table has 160 entries", table_160,
         "960 bytes, too short for its load header 3838 - 6943, which gives a range of 12556 bytes"},
    };
    for (const auto& c : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (force ? ", -f" : ""));
            fx::Sandbox box;
            box.write("P.BIN", c.file);
            box.write("Q.BIN", machine_file(0x4000, 2, 0));
            std::vector<std::string> args{"P.BIN", "Q.BIN"};
            if (force) args.insert(args.begin(), "-f");
            const auto r = box.run("hdrstrip", args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "4000 - 4001 :Q.BIN\r\n");
            EXPECT_EQ(r.err, std::string("hdrstrip: P.BIN: ") + c.why + "; it is left as it is\r\n");
            EXPECT_EQ(box.read("P.BIN"), c.file);
            EXPECT_EQ(text(box.read("0000.log")), r.out);
            EXPECT_EQ(box.read("Q.BIN"), fx::sample_bytes(2, 1));
        }
    }
}

// Files are handled one at a time in argument order, and a file that cannot be opened ends the
// run. What was done before it stands, with its log line; what comes after it is not touched, even
// though it could be stripped.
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

// Both the files of one run and separate runs add to the end of the log, and lines already there
// stay as they are. A single data byte has the same start and end in its line: 8000 - 8000.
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

// The log line has to be written before the file is cut, because the range is lost with the
// header. If the log fails, the file must therefore still have its header, and no range may be
// shown on the console.
TEST(Hdrstrip, LogThatCannotBeOpenedOrWrittenLeavesTheFileUntouched) {
    const Bytes file = machine_file(0x1000, 16, 4);
    // A folder, and a FIFO that would hold the tool until a reader came.
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        fx::Sandbox box;
        box.write("p", file);
        // Both stand in the log's place, but they fail differently: a folder cannot be opened for
        // writing at all, while a plain open of a FIFO for writing waits until something reads
        // from it.
        if (fifo) {
            ASSERT_EQ(mkfifo(box.path("0000.log").c_str(), 0666), 0);
        } else {
            std::filesystem::create_directory(box.path("0000.log"));
        }
        const auto r = box.run("hdrstrip", {"p"}, fx::Sandbox::Bounds{10, 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hdrstrip: cannot open logfile\r\n");
        EXPECT_EQ(box.read("p"), file);
        // Whatever stood in the log's place is still there, and no other file was left behind.
        EXPECT_EQ(box.list(), (std::vector<std::string>{"0000.log", "p"}));
    }
    // /dev/full can be opened like a file but refuses each write as if the disk were full. It
    // reaches the failure after a successful open, which the folder and the FIFO cannot.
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

    // A copy of a program is far longer than its "load range": -f.
    const auto r = box.run("hdrstrip", {"-f", "p.bin"});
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

// A failure while writing the data comes before the log and console line, unlike the refused open
// in the test above, which comes after them. It also ends the run, so the file named next keeps
// its header.
TEST(Hdrstrip, AFailedWriteLeavesTheFileByteForByteAndLogsNothing) {
    fx::Sandbox box;
    const Bytes big = machine_file(0x4000, 0x3000, 0x20);
    box.write("big", big);
    box.write("next", machine_file(0x1000, 4, 0));
    // Every file is held to 4096 bytes: the 0x3000 data bytes do not fit.
    const auto r = box.run("hdrstrip", {"big", "next"}, fx::Sandbox::Bounds{10, 4096});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hdrstrip: cannot write big: the file is left as it was\r\n");
    EXPECT_EQ(box.read("big"), big);
    EXPECT_FALSE(box.exists("0000.log"));
    EXPECT_EQ(box.read("next"), machine_file(0x1000, 4, 0));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"big", "next"}));  // no temporary file
}

TEST(Hdrstrip, HelpAndVersionAsTheOnlyArgumentTouchNothing) {
    fx::Sandbox box;
    const auto help = box.run("hdrstrip", {"--help"});
    EXPECT_EQ(help.status, 0);
    // The usage line, the form with its option, then --help and --version.
    EXPECT_EQ(help.out, "usage: hdrstrip <filename> [files...]\r\n"
                        "\r\n"
                        "usage: hdrstrip [-f] [--] <filename> [files...]\r\n"
                        "  strips the load header of each file; -f stands before the files\r\n"
                        "  -f         strip files longer than a machine-language file as dskget writes it\r\n"
                        "  --help     this text (as the only argument)\r\n"
                        "  --version  the tool's name and version (as the only argument)\r\n");
    const auto version = box.run("hdrstrip", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("hdrstrip ") + DISKTOOLS_VERSION + "\r\n");
    EXPECT_TRUE(box.list().empty());
}

// The type of the path is checked before its contents are wanted. A plain open of a FIFO for
// reading would wait for a writer, and nothing here ever writes to it.
TEST(Hdrstrip, AnythingButAFileIsRefusedAtOnceAndNothingIsLogged) {
    fx::Sandbox box;
    ASSERT_EQ(mkfifo(box.path("FIFO").c_str(), 0666), 0);
    std::filesystem::create_directory(box.path("DIR"));
    for (const std::string name : {"FIFO", "DIR"}) {
        SCOPED_TRACE(name);
        const auto r = box.run("hdrstrip", {name}, fx::Sandbox::Bounds{10, 0});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hdrstrip: cannot open file: " + name + " is not a regular file or a block device\r\n");
    }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"DIR", "FIFO"}));
}

// A file made anew gets its mode from the creating call and the umask, so the old mode has to be
// carried over on purpose. 0755 and 0666 hold bits that a common umask or default mode would lose.
TEST(Hdrstrip, TheRewrittenFileKeepsItsPermissionBits) {
    for (const mode_t mode : {0644, 0600, 0755, 0640, 0666}) {
        SCOPED_TRACE(mode);
        fx::Sandbox box;
        box.write("p", machine_file(0x1000, 16, 4));
        // Set by chmod because the umask does not apply to it; the file then has exactly this mode
        // before the run.
        ASSERT_EQ(chmod(box.path("p").c_str(), mode), 0);
        EXPECT_EQ(box.run("hdrstrip", {"p"}).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(box.path("p").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(box.read("p"), fx::sample_bytes(16, 1));
    }
}

// Files are told apart by what they are, not by how they are spelled: a path with dots and a
// symbolic link both lead back to H.BIN. A second pass would take the first four data bytes for a
// header. O.BIN in between shows that more than the last file is remembered. A repeat is reported
// on standard output, is not logged, and does not change the status.
TEST(Hdrstrip, AFileNamedTwiceIsStrippedOnce) {
    fx::Sandbox box;
    std::filesystem::create_directory(box.path("sub"));
    const Bytes other = machine_file(0x2000, 8, 0, 2);
    box.write("H.BIN", machine_file(0x1000, 8, 8));
    box.write("O.BIN", other);
    ASSERT_EQ(symlink("H.BIN", box.path("L.BIN").c_str()), 0);
    const auto r = box.run("hdrstrip", {"H.BIN", "./H.BIN", "O.BIN", "sub/../H.BIN", "L.BIN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fx::crlf("1000 - 1007 :H.BIN\n"
                              "./H.BIN is the file H.BIN, stripped already; it is left as it is\n"
                              "2000 - 2007 :O.BIN\n"
                              "sub/../H.BIN is the file H.BIN, stripped already; it is left as it is\n"
                              "L.BIN is the file H.BIN, stripped already; it is left as it is\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(text(box.read("0000.log")), "1000 - 1007 :H.BIN\r\n2000 - 2007 :O.BIN\r\n");
    EXPECT_EQ(box.read("H.BIN"), fx::sample_bytes(8, 1));  // its first data bytes are still there
    EXPECT_EQ(box.read("O.BIN"), fx::sample_bytes(8, 2));
}

TEST(Hdrstrip, AHugeFileIsStrippedWithoutBeingReadWhole) {
    // 3 GB, sparse: only the header and its data bytes are ever read.
    fx::Sandbox box;
    box.write("HUGE", machine_file(0xC000, 0x100, 0));
    std::error_code ec;
    std::filesystem::resize_file(box.path("HUGE"), 3ull << 30, ec);
    if (ec) GTEST_SKIP() << "cannot make a 3 GB sparse file here";
    const auto r = box.run("hdrstrip", {"-f", "HUGE"}, fx::Sandbox::Bounds{30, 0});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "c000 - c0ff :HUGE\r\n");
    EXPECT_EQ(box.read("HUGE"), fx::sample_bytes(0x100, 1));
}

TEST(Hdrstrip, ARunEndedByTheFileSizeLimitLeavesTheFileAndNoTemporaryFile) {
    // As under `ulimit -f`: SIGXFSZ ends the tool in the middle of its write.
    fx::Sandbox box;
    const Bytes big = machine_file(0x4000, 0x5000, 0);
    box.write("BIG.BIN", big);
    const std::string cmd =
        "cd '" + box.dir() + "' && ulimit -f 4 && exec '" + fx::tool_path("hdrstrip") + "' BIG.BIN >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    ASSERT_NE(st, -1);
    EXPECT_NE(st, 0);
    EXPECT_EQ(box.read("BIG.BIN"), big);
    EXPECT_EQ(box.list(), std::vector<std::string>{"BIG.BIN"});
}

// `dskget WORK; hdrstrip *` hands the tool the disk image too: a 2D image (by
// its length) and a D88 file of any kind, whole or cut short (by its header),
// are left byte for byte, with a line on standard error and nothing logged;
// the files around them are stripped, and the run ends with status 1.
TEST(Hdrstrip, DiskImagesAreLeftAsTheyAreAndTheOtherFilesStripped) {
    const Bytes d88 = fx::d88_of(fx::blank_disk());
    struct Case {
        const char* what;
        Bytes image;
        const char* why;
    } cases[] = {
        {"a blank 2D image", fx::blank_disk(), "a 2D disk image (327680 bytes)"},
        {"a patterned 2D image", fx::patterned_disk(), "a 2D disk image (327680 bytes)"},
        {"a D88 file", d88, "a D88 disk image (it begins with a D88 header)"},
        {"a D88 file cut short", Bytes(d88.begin(), d88.end() - 100), "a D88 disk image (it begins with a D88 header)"},
        {"a D88 of another kind of disk", fx::D88Disk().media_type(0x20).track(0, {fx::rec(0, 0, 1, 2)}).bytes(),
         "a D88 disk image (it begins with a D88 header)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("A.BIN", machine_file(0x1000, 8, 8, 1));
        box.write("WORK.IMG", c.image);
        box.write("B.BIN", machine_file(0x2000, 8, 8, 2));
        const auto r = box.run("hdrstrip", {"A.BIN", "WORK.IMG", "B.BIN"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, fx::crlf("1000 - 1007 :A.BIN\n2000 - 2007 :B.BIN\n"));
        EXPECT_EQ(r.err, fx::crlf(std::string("hdrstrip: WORK.IMG: ") + c.why + "; it is left as it is\n"));
        EXPECT_EQ(box.read("WORK.IMG"), c.image);
        EXPECT_EQ(text(box.read("0000.log")), r.out);
        EXPECT_EQ(box.read("A.BIN"), fx::sample_bytes(8, 1));
        EXPECT_EQ(box.read("B.BIN"), fx::sample_bytes(8, 2));
        EXPECT_EQ(box.list(), (std::vector<std::string>{"0000.log", "A.BIN", "B.BIN", "WORK.IMG"}));
    }
}

// The range log is known by what it is, however the argument spells it, and
// also when this very run created it: stripping it would cut the log's first
// line into a "load range".
TEST(Hdrstrip, TheRangeLogIsLeftAsItIsByAnySpellingOfIt) {
    // The second and third spellings name the same file by another path, so comparing the argument
    // with the text 0000.log would not be enough.
    for (const std::string spelling : {"0000.log", "./0000.log", "sub/../0000.log"}) {
        SCOPED_TRACE(spelling);
        fx::Sandbox box;
        std::filesystem::create_directory(box.path("sub"));
        const Bytes old = fx::text_bytes("c000 - c004 :PROG__.BIN\r\n");
        box.write("0000.log", old);
        box.write("P.BIN", machine_file(0x1000, 8, 8));
        const auto r = box.run("hdrstrip", {spelling, "P.BIN"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "1000 - 1007 :P.BIN\r\n");
        EXPECT_EQ(r.err, "hdrstrip: " + spelling + ": the range log 0000.log of this folder; it is left as it is\r\n");
        // The log is protected from being stripped but still used as the log: the line for P.BIN
        // is added behind the old one.
        EXPECT_EQ(text(box.read("0000.log")), text(old) + r.out);
        EXPECT_EQ(box.read("P.BIN"), fx::sample_bytes(8, 1));
    }
    // Here no log exists at the start; stripping A.BIN creates it. The tool must recognise it when
    // its turn comes, so a check made only once before the first file would not do. B.BIN is still
    // logged afterwards.
    fx::Sandbox box;
    box.write("A.BIN", machine_file(0x1000, 8, 8, 1));
    box.write("B.BIN", machine_file(0x2000, 8, 8, 2));
    const auto r = box.run("hdrstrip", {"A.BIN", "0000.log", "B.BIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fx::crlf("1000 - 1007 :A.BIN\n2000 - 2007 :B.BIN\n"));
    EXPECT_EQ(r.err, "hdrstrip: 0000.log: the range log 0000.log of this folder; it is left as it is\r\n");
    EXPECT_EQ(text(box.read("0000.log")), r.out);
}

// The link has a name unlike the log's, so only following it to its target can tell what it is.
// With no other file to strip, the log keeps exactly its old bytes, and the skipped argument alone
// makes the status 1.
TEST(Hdrstrip, TheRangeLogThroughASymbolicLinkIsLeftAsItIs) {
    fx::Sandbox box;
    const Bytes old = fx::text_bytes("c000 - c004 :PROG__.BIN\r\n");
    box.write("0000.log", old);
    ASSERT_EQ(symlink("0000.log", box.path("RANGES").c_str()), 0);
    const auto r = box.run("hdrstrip", {"RANGES"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hdrstrip: RANGES: the range log 0000.log of this folder; it is left as it is\r\n");
    EXPECT_EQ(box.read("0000.log"), old);
}
