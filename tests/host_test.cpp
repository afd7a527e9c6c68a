// The host layer: the keyboard check and the terminal's mode on every way
// out, files, whole-or-nothing outputs, console errors, names shown on a
// terminal, and host names for Windows.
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

// Waits at most `seconds` for a child; one that has not ended (or stopped)
// by then is killed, and the test fails rather than hangs.
int wait_bounded(pid_t pid, int seconds = 10) {
    int st = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        const pid_t r = waitpid(pid, &st, WNOHANG | WUNTRACED);
        if (r == pid) {
            if (WIFSTOPPED(st)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            return st;
        }
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "the child did not end within " << seconds << " s";
    return st;
}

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
    } cases[] = {{SIGPIPE, true}, {SIGHUP, false}, {SIGINT, false}, {SIGTERM, false}, {SIGQUIT, false},
                 {SIGXFSZ, false}};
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
        struct pollfd p {0, POLLIN, 0};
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

// ---- Whole-or-nothing outputs ------------------------------------------------

namespace {

bool is_regular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each way an output can be made on a host, each test run under all three:
// unnamed where the host allows it, named as on a file system without
// unnamed files, and unnamed but copied into a named file at the commit as
// on a host without /proc.
struct Way {
    const char* what;
    host::OutputWay way;
};
constexpr Way ways[] = {
    {"as the tools make them", host::OutputWay::automatic},
    {"under temporary names", host::OutputWay::named},
    {"without /proc", host::OutputWay::no_proc},
};

// Sets the way for one case; back to the tools' own at its end.
class WayScope {
public:
    explicit WayScope(const Way& w) : trace_(__FILE__, __LINE__, w.what) { host::set_output_way(w.way); }
    ~WayScope() { host::set_output_way(host::OutputWay::automatic); }

private:
    testing::ScopedTrace trace_;
};

// Whether an output of this way in the sandbox is written with no name.
bool written_unnamed(const Way& w, const fx::Sandbox& box) {
    return w.way != host::OutputWay::named && box.has_unnamed_files();
}

}  // namespace

TEST(Output, CommitReplacesWhatStoodUnderTheNameWithoutFollowingOrOpeningIt) {
    const fx::Bytes victim = fx::text_bytes("someone else's file");
    const struct {
        const char* what;
        void (*make)(const fx::Sandbox&);
    } cases[] = {
        {"nothing", [](const fx::Sandbox&) {}},
        {"a file", [](const fx::Sandbox& b) { b.write("OUT", fx::text_bytes("old")); }},
        {"a symlink to another file",
         [](const fx::Sandbox& b) { ASSERT_EQ(symlink("elsewhere/victim", b.path("OUT").c_str()), 0); }},
        {"a dangling symlink", [](const fx::Sandbox& b) { ASSERT_EQ(symlink("nowhere", b.path("OUT").c_str()), 0); }},
        // Opened for writing, a FIFO without a reader would hold the tool for ever.
        {"a FIFO", [](const fx::Sandbox& b) { ASSERT_EQ(mkfifo(b.path("OUT").c_str(), 0644), 0); }},
    };
    for (const Way& w : ways) {
        for (const auto& c : cases) {
            WayScope way(w);
            SCOPED_TRACE(c.what);
            fx::Sandbox box;
            mkdir(box.path("elsewhere").c_str(), 0777);
            box.write("elsewhere/victim", victim);
            c.make(box);
            alarm(20);  // a hang ends the test binary instead of holding it
            host::Output out(box.path("OUT"));
            ASSERT_TRUE(out.is_open());
            EXPECT_EQ(out.path(), box.path("OUT"));
            const bool unnamed = written_unnamed(w, box);
            EXPECT_EQ(out.unnamed(), unnamed);
            if (unnamed) {
                EXPECT_EQ(out.temp_path(), "");
            } else {
                EXPECT_EQ(out.temp_path().rfind(box.path("OUT.tmp-"), 0), 0u) << out.temp_path();
            }
            const fx::Bytes data = fx::sample_bytes(20000, 3);  // more than one buffer block
            ASSERT_TRUE(out.file().write(data.data(), data.size()));
            EXPECT_TRUE(out.commit());
            alarm(0);
            EXPECT_TRUE(is_regular(box.path("OUT")));
            EXPECT_EQ(box.read("OUT"), data);
            EXPECT_EQ(box.read("elsewhere/victim"), victim);
            EXPECT_EQ(box.list(), (std::vector<std::string>{"OUT", "elsewhere"}));
            EXPECT_FALSE(out.is_open());
            EXPECT_FALSE(out.commit());  // once only
        }
    }
}

TEST(Output, WithoutACommitTheNameKeepsWhatItHadAndNoTemporaryFileIsLeft) {
    const fx::Bytes old = fx::text_bytes("the good old file");
    const struct {
        const char* what;
        void (*end)(host::Output&);
    } cases[] = {
        {"discard", [](host::Output& o) { o.discard(); }},
        {"destructor", [](host::Output& o) { host::Output gone = std::move(o); }},
        {"moved over", [](host::Output& o) { o = host::Output(); }},
    };
    for (const Way& w : ways) {
        for (const auto& c : cases) {
            WayScope way(w);
            SCOPED_TRACE(c.what);
            fx::Sandbox box;
            box.write("OUT", old);
            host::Output out(box.path("OUT"));
            ASSERT_TRUE(out.is_open());
            ASSERT_TRUE(out.file().write("partial", 7));
            ASSERT_TRUE(out.file().flush());
            // A named temporary file exists meanwhile; an unnamed one shows nowhere.
            EXPECT_EQ(box.list().size(), written_unnamed(w, box) ? 1u : 2u);
            c.end(out);
            EXPECT_EQ(box.read("OUT"), old);
            EXPECT_EQ(box.list(), std::vector<std::string>{"OUT"});
        }
    }
}

TEST(Output, AWriteThatFailsPartWayMakesTheCommitFailAndLeavesTheOldFile) {
    for (const Way& w : ways) {
        WayScope way(w);
        fx::Sandbox box;
        const fx::Bytes old = fx::sample_bytes(3000, 5);
        box.write("OUT", old);
        const std::string path = box.path("OUT");
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Every file of this process is held to 4096 bytes.
            const rlimit lim{4096, RLIM_INFINITY};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
            host::Output out(path);
            const fx::Bytes data = fx::sample_bytes(50000, 6);
            out.file().write(data.data(), data.size());
            _exit(out.commit() ? 1 : 0);
        }
        const int st = wait_bounded(pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(box.read("OUT"), old);
        EXPECT_EQ(box.list(), std::vector<std::string>{"OUT"});
    }
}

TEST(Output, CommitNewNeverReplacesAnything) {
    const struct {
        const char* what;
        void (*make)(const fx::Sandbox&);
        bool placed;
    } cases[] = {
        {"nothing", [](const fx::Sandbox&) {}, true},
        {"a file", [](const fx::Sandbox& b) { b.write("NEW", fx::text_bytes("old")); }, false},
        {"a dangling symlink", [](const fx::Sandbox& b) { ASSERT_EQ(symlink("nowhere", b.path("NEW").c_str()), 0); },
         false},
        {"a FIFO", [](const fx::Sandbox& b) { ASSERT_EQ(mkfifo(b.path("NEW").c_str(), 0644), 0); }, false},
    };
    for (const Way& w : ways) {
        for (const auto& c : cases) {
            WayScope way(w);
            SCOPED_TRACE(c.what);
            fx::Sandbox box;
            c.make(box);
            struct stat before {};
            const bool existed = lstat(box.path("NEW").c_str(), &before) == 0;
            EXPECT_EQ(host::name_taken(box.path("NEW")), existed);
            host::Output out(box.path("NEW"));
            ASSERT_TRUE(out.is_open());
            ASSERT_TRUE(out.file().write("fresh", 5));
            EXPECT_EQ(out.commit_new(), c.placed);
            EXPECT_EQ(box.list(), std::vector<std::string>{"NEW"});
            struct stat after {};
            ASSERT_EQ(lstat(box.path("NEW").c_str(), &after), 0);
            if (c.placed) {
                EXPECT_EQ(box.read("NEW"), fx::text_bytes("fresh"));
            } else {
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode, before.st_mode);
            }
        }
    }
}

TEST(Output, ANameTakenAfterTheOutputWasOpenedIsReplacedByCommitAndKeptByCommitNew) {
    for (const Way& w : ways) {
        WayScope way(w);
        fx::Sandbox box;
        host::Output replacing(box.path("A"));
        host::Output fresh(box.path("B"));
        ASSERT_TRUE(replacing.file().write("mine", 4));
        ASSERT_TRUE(fresh.file().write("mine", 4));
        box.write("A", fx::text_bytes("came meanwhile"));
        box.write("B", fx::text_bytes("came meanwhile"));
        EXPECT_TRUE(replacing.commit());
        EXPECT_FALSE(fresh.commit_new());
        EXPECT_EQ(box.read("A"), fx::text_bytes("mine"));
        EXPECT_EQ(box.read("B"), fx::text_bytes("came meanwhile"));
        EXPECT_EQ(box.list(), (std::vector<std::string>{"A", "B"}));
    }
}

TEST(Output, AFolderUnderTheNameIsRefusedBeforeAnythingIsWritten) {
    for (const Way& w : ways) {
        WayScope way(w);
        fx::Sandbox box;
        mkdir(box.path("DIR").c_str(), 0777);
        host::Output out(box.path("DIR"));
        EXPECT_FALSE(out.is_open());
        EXPECT_FALSE(out.commit());
        EXPECT_FALSE(out.commit_new());
        EXPECT_EQ(box.list(), std::vector<std::string>{"DIR"});
        host::Output nowhere(box.path("no/such/folder/OUT"));
        EXPECT_FALSE(nowhere.is_open());
    }
}

TEST(Output, ModeIsThatOfANewFileOrKeptFromTheOriginal) {
    for (const Way& w : ways) {
        WayScope way(w);
        fx::Sandbox box;
        const mode_t saved = umask(022);
        {
            host::Output out(box.path("NEW"));
            ASSERT_TRUE(out.commit());
        }
        umask(077);
        {
            host::Output out(box.path("PRIVATE"));
            ASSERT_TRUE(out.file().write("x", 1));
            ASSERT_TRUE(out.commit_new());
        }
        umask(saved);
        box.write("KEEP", fx::text_bytes("x"));
        chmod(box.path("KEEP").c_str(), 0750);
        {
            host::File original(box.path("KEEP"), host::Mode::read);
            host::Output out(box.path("KEEP"));
            ASSERT_TRUE(out.keep_mode_of(original));
            ASSERT_TRUE(out.commit());
        }
        const auto mode = [&](const char* name) {
            struct stat st {};
            stat(box.path(name).c_str(), &st);
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode("NEW"), 0644u);
        EXPECT_EQ(mode("PRIVATE"), 0600u);
        EXPECT_EQ(mode("KEEP"), 0750u);
    }
}

TEST(Output, AMovedOutputKeepsItsBufferedBytesAndItsTemporaryName) {
    for (const Way& w : ways) {
        WayScope way(w);
        fx::Sandbox box;
        host::Output a(box.path("OUT"));
        ASSERT_TRUE(a.file().write("buffered", 8));  // still in the file's buffer
        const std::string temp = a.temp_path();
        const bool unnamed = a.unnamed();
        host::Output b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_FALSE(a.commit());
        EXPECT_EQ(b.temp_path(), temp);
        EXPECT_EQ(b.unnamed(), unnamed);
        host::Output c;
        c = std::move(b);
        EXPECT_TRUE(c.commit());
        EXPECT_EQ(box.read("OUT"), fx::text_bytes("buffered"));
        EXPECT_EQ(box.list(), std::vector<std::string>{"OUT"});
        // Two outputs for one name never share a file: each commit puts its own bytes there.
        host::Output x(box.path("OUT")), y(box.path("OUT"));
        if (!x.unnamed()) {
            EXPECT_NE(x.temp_path(), y.temp_path());
        }
        ASSERT_TRUE(x.file().write("x", 1));
        ASSERT_TRUE(y.file().write("y", 1));
        EXPECT_TRUE(x.commit());
        EXPECT_EQ(box.read("OUT"), fx::text_bytes("x"));
        EXPECT_TRUE(y.commit());
        EXPECT_EQ(box.read("OUT"), fx::text_bytes("y"));
        EXPECT_EQ(box.list(), std::vector<std::string>{"OUT"});
    }
}

TEST(Output, ReplacesTellsWhetherCommittingWouldTakeTheNameOfAnOpenFile) {
    const struct {
        const char* what;
        void (*make)(const fx::Sandbox&);
        bool replaces;
    } cases[] = {
        {"the file's own name", [](const fx::Sandbox& b) { ASSERT_EQ(rename(b.path("IMG").c_str(), b.path("OUT").c_str()), 0); }, true},
        {"a second link to it", [](const fx::Sandbox& b) { ASSERT_EQ(link(b.path("IMG").c_str(), b.path("OUT").c_str()), 0); }, true},
        // Replacing a symlink leaves the file it leads to as it is.
        {"a symlink to it", [](const fx::Sandbox& b) { ASSERT_EQ(symlink("IMG", b.path("OUT").c_str()), 0); }, false},
        {"another file", [](const fx::Sandbox& b) { b.write("OUT", fx::text_bytes("image")); }, false},
        {"nothing", [](const fx::Sandbox&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("IMG", fx::text_bytes("image"));
        host::File image(box.path("IMG"), host::Mode::read);
        ASSERT_TRUE(image.is_open());
        c.make(box);
        host::Output out(box.path("OUT"));
        EXPECT_EQ(out.replaces(image), c.replaces);
    }
}

// ---- Console errors and names shown on a terminal ----------------------------

TEST(Console, AFailedWriteOfConsoleTextTurnsStatusZeroIntoOne) {
    const struct {
        const char* what;
        int fd;           // the stream that fails
        bool closed_pipe; // a pipe whose reader has gone, SIGPIPE ignored; else /dev/full
        int status;       // the status the tool ended with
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
    const std::string name = "A\x1b]0;owned\x07" "B\x7f\x01" "\x83\x5c";  // Shift-JIS bytes stay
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

// ---- Host names ----------------------------------------------------------------

TEST(HostNames, WindowsMapsRefusedCharactersAndDeviceNames) {
    const struct {
        const char* name;
        const char* windows;
    } cases[] = {
        {"GAME__.BAS", "GAME__.BAS"},
        {"A<B>C:D.\"|?", "A_B_C_D.___"},
        {"STAR*.X", "STAR_.X"},
        {"BACK\\.\\/", "BACK_.__"},
        {"TAB\t\x01.\x1f", "TAB__._"},
        {"CON", "CON_"},
        {"con.TXT", "con_.TXT"},
        {"NUL___.   ", "NUL___.   "},  // not a device: the name part is NUL___
        {"AUX  .BIN", "AUX  _.BIN"},
        {"PRN.", "PRN_."},
        {"COM1.BAS", "COM1_.BAS"},
        {"LPT9", "LPT9_"},
        {"COM0", "COM0_"},
        {"LPT\xb9.X", "LPT\xb9_.X"},
        {"COM10", "COM10"},
        {"COMA.X", "COMA.X"},
        {"CONSOLE", "CONSOLE"},
        {"\x83\x5c\x83\x74\x83\x67", "\x83_\x83\x74\x83\x67"},  // a '\' byte inside a double-byte character too
    };
    for (const auto& c : cases) EXPECT_EQ(host::windows_name(c.name), c.windows) << c.name;
#ifdef _WIN32
    for (const auto& c : cases) EXPECT_EQ(host::local_name(c.name), c.windows) << c.name;
#else
    // Elsewhere every name stays as the disk has it.
    for (const auto& c : cases) EXPECT_EQ(host::local_name(c.name), c.name);
#endif
}
