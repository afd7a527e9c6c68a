// The host layer's keyboard check and files, as dskget uses them.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

namespace {

// Puts fd onto standard input for the lifetime of the object.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(0)) {
        dup2(fd, 0);
        close(fd);
        host::reset_keyboard();
    }
    StdinFrom() : saved_(dup(0)) {  // no standard input at all
        close(0);
        host::reset_keyboard();
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        host::reset_keyboard();
    }

private:
    int saved_;
};

}  // namespace

TEST(Keyboard, EachWaitingByteOfAPipeIsOneKeystrokeAndItsEndIsNoKey) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    StdinFrom in(p[0]);
    EXPECT_FALSE(host::key_hit());  // nothing written yet: never waits
    ASSERT_EQ(write(p[1], "a\x1b", 2), 2);
    EXPECT_TRUE(host::key_hit());
    EXPECT_TRUE(host::key_hit());  // asking twice takes nothing away
    EXPECT_EQ(host::key_read(), 'a');
    EXPECT_TRUE(host::key_hit());
    EXPECT_EQ(host::key_read(), host::key_esc);
    EXPECT_FALSE(host::key_hit());
    close(p[1]);
    EXPECT_FALSE(host::key_hit());  // end of input
    EXPECT_FALSE(host::key_hit());
}

TEST(Keyboard, DevNullAndAClosedDescriptorGiveNoKey) {
    {
        StdinFrom in(open("/dev/null", O_RDONLY));
        EXPECT_FALSE(host::key_hit());
    }
    {
        StdinFrom in;
        EXPECT_FALSE(host::key_hit());
    }
}

namespace {

// Runs dskget on a terminal; input is typed before it starts. Gives the exit
// status and the terminal's mode after the run.
int run_on_terminal(const std::string& image_path, const std::string& typed, struct termios& after) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    if (!typed.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return -1;
    const std::string exe = fx::tool_path("dskget");
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(exe.c_str(), exe.c_str(), image_path.c_str(), static_cast<char*>(nullptr));
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    tcgetattr(slave, &after);
    close(master);
    close(slave);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Keyboard, TerminalModeIsRestoredAfterANormalEndAndAfterEsc) {
    fx::Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "A", 0x00, 1);
    fx::chain(img, {1, 2}, 0xC1);
    fx::Sandbox box;
    box.write("d.2d", img);
    const std::string image = box.path("d.2d");
    // The run writes its host files into the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(box.dir().c_str()), 0);

    struct termios after {};
    EXPECT_EQ(run_on_terminal(image, "", after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);

    EXPECT_EQ(run_on_terminal(image, "\x1b", after), 1);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_EQ(box.read("A_____.   "), fx::cluster_bytes(img, 1));  // broken off after the first cluster
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(HostFile, LengthLeavesThePositionAndCreateNeverReplaces) {
    fx::Sandbox box;
    box.write("f", fx::sample_bytes(5000));
    host::File f(box.path("f"), host::Mode::read);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.seek(1234));
    EXPECT_EQ(f.length(), 5000u);
    EXPECT_EQ(f.tell(), 1234u);

    host::File again(box.path("f"), host::Mode::create);
    EXPECT_FALSE(again);
    EXPECT_EQ(box.read("f").size(), 5000u);
    EXPECT_TRUE(host::is_same_file(box.path("./f"), f));
    EXPECT_FALSE(host::is_same_file(box.path("other"), f));
}

TEST(HostFile, BufferedReadsWritesAndPositionsAgreeWithTheFileOnDisk) {
    fx::Sandbox box;
    const fx::Bytes original = fx::sample_bytes(40000, 9);
    box.write("f", original);
    fx::Bytes want = original;
    {
        host::File f(box.path("f"), host::Mode::update);
        ASSERT_TRUE(f);
        std::uint8_t got[300];
        // Reads inside one block, across a block's end, and a large one.
        ASSERT_EQ(f.read(got, 100), 100u);
        EXPECT_TRUE(std::equal(got, got + 100, original.begin()));
        ASSERT_TRUE(f.seek(8150));
        ASSERT_EQ(f.read(got, 100), 100u);
        EXPECT_TRUE(std::equal(got, got + 100, original.begin() + 8150));
        std::vector<std::uint8_t> big(20000);
        ASSERT_TRUE(f.seek(10000));
        ASSERT_EQ(f.read(big.data(), big.size()), big.size());
        EXPECT_TRUE(std::equal(big.begin(), big.end(), original.begin() + 10000));

        // A write over bytes just read ahead, then reading them back.
        ASSERT_TRUE(f.seek(120));
        const std::uint8_t patch[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(f.write(patch, 5));
        std::copy(patch, patch + 5, want.begin() + 120);
        EXPECT_EQ(f.tell(), 125u);
        ASSERT_TRUE(f.seek(115));
        ASSERT_EQ(f.read(got, 20), 20u);
        EXPECT_TRUE(std::equal(got, got + 20, want.begin() + 115));

        // Writes that are not contiguous, one past the old end.
        ASSERT_TRUE(f.seek(30000));
        ASSERT_TRUE(f.write(patch, 3));
        std::copy(patch, patch + 3, want.begin() + 30000);
        ASSERT_TRUE(f.seek(40000));
        ASSERT_TRUE(f.write(patch, 5));
        want.insert(want.end(), patch, patch + 5);
        EXPECT_EQ(f.length(), 40005u);  // bytes still in the buffer count
        ASSERT_TRUE(f.seek(39998));
        ASSERT_EQ(f.read(got, 300), 7u);  // short at the end of the file
        EXPECT_TRUE(std::equal(got, got + 7, want.begin() + 39998));
        EXPECT_TRUE(f.close());
    }
    EXPECT_EQ(box.read("f"), want);
}

TEST(HostFile, AppendAddsAtTheEndAndAFailedWriteIsReportedByClose) {
    fx::Sandbox box;
    box.write("log", fx::text_bytes("one\r\n"));
    {
        host::File log(box.path("log"), host::Mode::append);
        ASSERT_TRUE(log);
        EXPECT_TRUE(host::print(log, "%s\n", "two"));
        EXPECT_TRUE(log.close());
    }
    EXPECT_EQ(box.read("log"), fx::text_bytes("one\r\ntwo\r\n"));

    host::File full("/dev/full", host::Mode::write);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full.write("x", 1));  // held in the buffer
    EXPECT_FALSE(full.close());       // and lost on the way out: reported
}
