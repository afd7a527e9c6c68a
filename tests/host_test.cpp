// The host layer: the keyboard check and the terminal's mode on every way
// out, console errors and names shown on a terminal. Its files, outputs and
// host names are tested in host_files_test.cpp.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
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

TEST(Keyboard, StandardInputThatIsNoTerminalIsNeverRead) {
    const std::string bytes = "ab\x1b\r\ncd\x1b";
    {
        // A script's pipe: every byte is still there for the next reader.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(p[1]);
        StdinFrom in(p[0]);
        {
            host::KeyboardSession keyboard;
            for (int i = 0; i < 20; ++i) EXPECT_FALSE(host::key_hit());
        }
        std::string left(64, '\0');
        const ssize_t n = read(0, left.data(), left.size());
        ASSERT_GE(n, 0);
        left.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(left, bytes);
    }
    {
        // A file: its position stays at its start.
        fx::Sandbox box;
        box.write("keys", fx::text_bytes(bytes));
        StdinFrom in(open(box.path("keys").c_str(), O_RDONLY));
        {
            host::KeyboardSession keyboard;
            EXPECT_FALSE(host::key_hit());
        }
        EXPECT_EQ(lseek(0, 0, SEEK_CUR), 0);
    }
    {
        StdinFrom in(open("/dev/null", O_RDONLY));
        EXPECT_FALSE(host::key_hit());
    }
    {
        StdinFrom in;  // no standard input at all
        EXPECT_FALSE(host::key_hit());
    }
}

TEST(Keyboard, FedKeysComeFirstAndResetForgetsThem) {
    StdinFrom in(open("/dev/null", O_RDONLY));
    host::feed_keys("a\x1b");
    EXPECT_TRUE(host::key_hit());
    EXPECT_EQ(host::key_read(), 'a');
    EXPECT_TRUE(host::key_hit());
    EXPECT_EQ(host::key_read(), host::key_esc);
    EXPECT_FALSE(host::key_hit());
    host::feed_keys("z");
    host::reset_keyboard();
    EXPECT_FALSE(host::key_hit());
}

namespace {

using fx::wait_bounded;

std::string read_all(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

bool is_raw(int fd) {
    struct termios t {};
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

// A pseudo-terminal and a child process whose controlling terminal and
// standard input it is, in its foreground, as for a person at the console.
// The child writes what it wants the test to know to `report`.
class Terminal {
public:
    Terminal() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return master_ >= 0; }
    void type(const std::string& keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // True while the terminal has its line editing and echo, as a shell leaves it.
    bool cooked() const {
        struct termios t {};
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }

    struct Ended {
        int wstatus = 0;
        std::string report;
    };
    template <class Body>
    Ended run(Body body) const {
        int rep[2];
        if (pipe(rep) != 0) return {};
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(rep[0]);
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
            host::reset_keyboard();
            body(rep[1]);
            _exit(0);
        }
        close(rep[1]);
        Ended e;
        e.report = read_all(rep[0]);  // until the child has ended
        close(rep[0]);
        e.wstatus = wait_bounded(pid);
        return e;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

void report(int fd, const std::string& s) {
    if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(90);
}

}  // namespace

TEST(KeyboardTerminal, KeysTypedInTheForegroundAreReadInRawMode) {
    Terminal term;
    if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
    term.type("k");
    const auto e = term.run([](int rep) {
        host::KeyboardSession keyboard;
        report(rep, is_raw(0) ? "raw " : "cooked ");
        // A key typed before the start may need a moment to be readable.
        for (int i = 0; i < 200 && !host::key_hit(); ++i) usleep(5000);
        report(rep, host::key_hit() ? std::string(1, static_cast<char>(host::key_read())) : "-");
    });
    EXPECT_TRUE(WIFEXITED(e.wstatus) && WEXITSTATUS(e.wstatus) == 0);
    EXPECT_EQ(e.report, "raw k");
    EXPECT_TRUE(term.cooked());
}

TEST(KeyboardTerminal, ModeIsRestoredWhenASignalEndsTheToolAndTemporaryFilesGo) {
    // SIGPIPE comes as it does to `dskget BIG.2D | head`: a write to a pipe
    // whose reader has gone; the others as from a kill, a closed terminal or
    // a file size limit (`ulimit -f`).
    const struct {
        int sig;
        bool by_write;
    } cases[] = {{SIGPIPE, true},  {SIGHUP, false},  {SIGINT, false},
                 {SIGTERM, false}, {SIGQUIT, false}, {SIGXFSZ, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        Terminal term;
        if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
        fx::Sandbox box;
        box.write("OUT.2D", fx::text_bytes("old"));
        const std::string out_path = box.path("OUT.2D");
        const auto e = term.run([&](int rep) {
            // A named temporary file, as on a file system without unnamed
            // files: the handler must remove it.
            host::set_output_way(host::OutputWay::named);
            host::KeyboardSession keyboard;
            host::Output out(out_path);
            out.file().write("new bytes", 9);
            out.file().flush();
            report(rep, is_raw(0) && out.is_open() && !out.temp_path().empty() ? "raw " : "cooked ");
            if (c.by_write) {
                int p[2];
                if (pipe(p) != 0) _exit(91);
                close(p[0]);
                if (write(p[1], "x", 1) < 0) report(rep, "survived");
            } else {
                kill(getpid(), c.sig);
            }
            report(rep, "survived");
            _exit(3);
        });
        EXPECT_EQ(e.report, "raw ");
        EXPECT_TRUE(WIFSIGNALED(e.wstatus) && WTERMSIG(e.wstatus) == c.sig) << e.wstatus;
        EXPECT_TRUE(term.cooked());
        EXPECT_EQ(box.read("OUT.2D"), fx::text_bytes("old"));
        EXPECT_EQ(box.list(), std::vector<std::string>{"OUT.2D"});
    }
}

TEST(KeyboardTerminal, SignalsIgnoredAtTheStartStayIgnored) {
    Terminal term;
    if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
    fx::Sandbox box;
    const std::string out_path = box.path("KEPT");
    const auto e = term.run([&](int rep) {
        // As under nohup, and a writer that handles EPIPE itself.
        signal(SIGHUP, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        host::KeyboardSession keyboard;
        host::Output out(out_path);
        out.file().write("kept", 4);
        kill(getpid(), SIGHUP);
        int p[2];
        if (pipe(p) != 0) _exit(91);
        close(p[0]);
        const bool epipe = write(p[1], "x", 1) < 0 && errno == EPIPE;
        report(rep, epipe && is_raw(0) && out.commit() ? "went on" : "broken");
    });
    EXPECT_TRUE(WIFEXITED(e.wstatus) && WEXITSTATUS(e.wstatus) == 0) << e.wstatus;
    EXPECT_EQ(e.report, "went on");
    EXPECT_TRUE(term.cooked());
    EXPECT_EQ(box.read("KEPT"), fx::text_bytes("kept"));
}

TEST(KeyboardTerminal, ModeIsRestoredWhenAnErrorUnwindsTheSession) {
    Terminal term;
    if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
    const auto e = term.run([](int rep) {
        try {
            host::KeyboardSession keyboard;
            report(rep, is_raw(0) ? "raw " : "cooked ");
            throw std::runtime_error("a fatal error");
        } catch (const std::runtime_error&) {
            report(rep, is_raw(0) ? "raw" : "cooked");
        }
    });
    EXPECT_EQ(e.report, "raw cooked");
    EXPECT_TRUE(term.cooked());
}

TEST(KeyboardTerminal, InTheBackgroundTheTerminalIsNeitherReadNorChanged) {
    Terminal term;
    if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
    term.type("x\n");
    const auto e = term.run([](int rep) {
        // `tool &`: a process group of its own, not the terminal's foreground.
        const pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            host::reset_keyboard();
            host::KeyboardSession keyboard;
            const bool hit = host::key_hit();
            _exit(hit || is_raw(0) ? 1 : 0);
        }
        int st = 0;
        waitpid(bg, &st, WUNTRACED);
        if (WIFSTOPPED(st)) {
            report(rep, "stopped ");
            kill(bg, SIGKILL);
            waitpid(bg, nullptr, 0);
        } else {
            report(rep, WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "untouched " : "touched ");
        }
        // The line typed is still there for the foreground.
        struct pollfd p {
            0, POLLIN, 0
        };
        std::string line(16, '\0');
        const ssize_t n = poll(&p, 1, 1000) == 1 ? read(0, line.data(), line.size()) : -1;
        report(rep, n > 0 ? line.substr(0, static_cast<std::size_t>(n)) : "gone");
    });
    EXPECT_EQ(e.report, "untouched x\n");
    EXPECT_TRUE(term.cooked());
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

// ---- Console errors and names shown on a terminal ----------------------------

TEST(Console, AFailedWriteOfConsoleTextTurnsStatusZeroIntoOne) {
    const struct {
        const char* what;
        int fd;            // the stream that fails
        bool closed_pipe;  // a pipe whose reader has gone, SIGPIPE ignored; else /dev/full
        int status;        // the status the tool ended with
        int want;
    } cases[] = {
        {"standard output on a full disk", 1, false, 0, 1},
        {"standard output into a closed pipe", 1, true, 0, 1},
        {"standard error on a full disk", 2, false, 0, 1},
        {"another status stays", 1, false, 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.closed_pipe && access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            int target;
            if (c.closed_pipe) {
                int p[2];
                if (pipe(p) != 0) _exit(90);
                close(p[0]);
                signal(SIGPIPE, SIG_IGN);
                target = p[1];
            } else {
                target = open("/dev/full", O_WRONLY);
            }
            dup2(target, c.fd);
            // A short listing, held in the stream's buffer until the end.
            host::print(c.fd == 1 ? host::Stream::out : host::Stream::err, "Track %02d\n", 0);
            _exit(host::finish_console(c.status));
        }
        const int st = wait_bounded(pid);
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.want);
    }
    // And text that went out leaves status 0 as it was.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(open("/dev/null", O_WRONLY), 1);
        host::print(host::Stream::out, "fine\n");
        _exit(host::finish_console(0));
    }
    const int st = wait_bounded(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Console, ControlBytesInNamesAreQuestionMarksOnATerminalOnly) {
    const std::string name = "A\x1b]0;owned\x07"
                             "B\x7f\x01"
                             "\x83\x5c";  // Shift-JIS bytes stay
    const std::string on_terminal = "A?]0;owned?B??\x83\x5c";
    Terminal term;
    if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
    // A run asks once what standard output is, so each case is a run of its own.
    const auto tty = term.run([&](int rep) {
        dup2(0, 1);  // standard output on the terminal too
        report(rep, host::shown(name));
    });
    EXPECT_EQ(tty.report, on_terminal);
    const auto piped = term.run([&](int rep) {
        const int p = open("/dev/null", O_WRONLY);
        dup2(p, 1);
        report(rep, host::shown(name));
    });
    EXPECT_EQ(piped.report, name);
    // Standard error is asked of itself: a name sent there beside a piped
    // standard output still reaches a terminal.
    const auto err_on_terminal = term.run([&](int rep) {
        const int p = open("/dev/null", O_WRONLY);
        dup2(p, 1);
        dup2(0, 2);
        report(rep, host::shown(name, host::Stream::err) + "|" + host::shown(name));
    });
    EXPECT_EQ(err_on_terminal.report, on_terminal + "|" + name);
}

TEST(Console, WhatATerminalShowsFollowsTheLocale) {
    const struct {
        const char* what;
        std::string text;
        std::string name_c, name_utf8;    // the text as a name from a disk
        std::string title_c, title_utf8;  // the text as a D88 title
    } cases[] = {
        {"ASCII", "GAME  BAS", "GAME  BAS", "GAME  BAS", "GAME  BAS", "GAME  BAS"},
        {"katakana", "\xB6\xDE\xD1", "\xB6\xDE\xD1", "ｶﾞﾑ", "\xB6\xDE\xD1", "ｶﾞﾑ"},
        {"yen sign and overline", "\\~", "\\~", "¥‾", "\\~", "¥‾"},
        {"control bytes", "A\x1B[2J\x7F", "A?[2J?", "A?[2J?", "A?[2J?", "A?[2J?"},
        // 0x80, 0xA0 and 0xE0-0xFF are no JIS X 0201; in a title 0x81-0x9F
        // and 0xE0-0xEF lead a double-byte character.
        {"bytes JIS X 0201 lacks", "\x80\xA0\xE0\xFF", "\x80\xA0\xE0\xFF", "????", "\x80\xA0\xE0\xFF", "????"},
        {"kanji", "\x93\xFA\x96\x7B", "\x93\xFA\x96\x7B", "???{", "\x93\xFA\x96\x7B", "日本"},
        {"a lead byte at the end", "A\x93", "A\x93", "A?", "A\x93", "A?"},
        {"empty", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host::terminal_name(c.text, false), c.name_c);
        EXPECT_EQ(host::terminal_name(c.text, true), c.name_utf8);
        EXPECT_EQ(host::terminal_title(c.text, false), c.title_c);
        EXPECT_EQ(host::terminal_title(c.text, true), c.title_utf8);
    }
    // Text of this host is UTF-8 already: only its control bytes change.
    EXPECT_EQ(host::terminal_text("ｱ%E0\x1B."), "ｱ%E0?.");
}
