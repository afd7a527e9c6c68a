// The host layer's files: lengths, positions and appends, whole-or-nothing
// outputs, and host names for Windows.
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

using fx::wait_bounded;

// length() is asked between seek(1234) and tell(), so a length found by moving to the end and not
// moving back would show up as a changed position. The second half opens the same name in create
// mode: that must yield a file that tests false, and the 5000 bytes must still be there.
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
    // The spelling "./f" differs from the one the file was opened under, so comparing the path
    // text would fail here. A name that doesn't exist gives false.
    EXPECT_TRUE(host::is_same_file(box.path("./f"), f));
    EXPECT_FALSE(host::is_same_file(box.path("other"), f));
}

TEST(HostFile, BufferedReadsWritesAndPositionsAgreeWithTheFileOnDisk) {
    fx::Sandbox box;
    const fx::Bytes original = fx::sample_bytes(40000, 9);
    box.write("f", original);
    // A model of what the file should hold. Each write below is repeated on it, and the bytes on
    // disk are compared with it once the file is closed, so a new write needs its matching change
    // here.
    fx::Bytes want = original;
    {
        host::File f(box.path("f"), host::Mode::update);
        ASSERT_TRUE(f);
        std::uint8_t got[300];
        // Reads inside one block, across a block's end, and a large one.
        ASSERT_EQ(f.read(got, 100), 100u);
        EXPECT_TRUE(std::equal(got, got + 100, original.begin()));
        // Bytes 8150 to 8249 straddle offset 8192, so the read crosses a block's end whether
        // blocks are 4096 or 8192 bytes long.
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
        // Twenty bytes from 115 take in 5 untouched ones, the 5 patched at 120 to 124, and 10
        // untouched ones after them. Stale read-ahead or a write put at the wrong place would both
        // show.
        ASSERT_TRUE(f.seek(115));
        ASSERT_EQ(f.read(got, 20), 20u);
        EXPECT_TRUE(std::equal(got, got + 20, want.begin() + 115));

        // Writes that are not contiguous, one past the old end.
        ASSERT_TRUE(f.seek(30000));
        ASSERT_TRUE(f.write(patch, 3));
        std::copy(patch, patch + 3, want.begin() + 30000);
        // 40000 is exactly the old length, so these 5 bytes extend the file instead of replacing
        // anything, and the model grows by insert where the earlier writes used copy.
        ASSERT_TRUE(f.seek(40000));
        ASSERT_TRUE(f.write(patch, 5));
        want.insert(want.end(), patch, patch + 5);
        EXPECT_EQ(f.length(), 40005u);  // bytes still in the buffer count
        ASSERT_TRUE(f.seek(39998));
        // Of the 300 bytes asked for, 40005 - 39998 = 7 exist: the last 2 original bytes and the 5
        // just appended.
        ASSERT_EQ(f.read(got, 300), 7u);  // short at the end of the file
        EXPECT_TRUE(std::equal(got, got + 7, want.begin() + 39998));
        // The file must be closed before the sandbox reads it by name below, since buffered bytes
        // reach the disk by then at the latest. The result is checked because a late write failure
        // is reported here.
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
        // The single \n in the format is expected on disk as CR LF, matching the line already in
        // the log.
        EXPECT_TRUE(host::print(log, "%s\n", "two"));
        EXPECT_TRUE(log.close());
    }
    EXPECT_EQ(box.read("log"), fx::text_bytes("one\r\ntwo\r\n"));

    // On Linux /dev/full opens normally and refuses each write with "no space left", which gives a
    // failing disk without filling one.
    host::File full("/dev/full", host::Mode::write);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full.write("x", 1));  // held in the buffer
    EXPECT_FALSE(full.close());       // and lost on the way out: reported
}

// ---- Whole-or-nothing outputs ------------------------------------------------

namespace {

bool is_regular(const std::string& path) {
    // lstat, not stat, so a symlink to a regular file counts as not regular. A name that doesn't
    // exist gives false, as st is looked at only when the call succeeded.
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
    // Declare this before the Output it is meant for: the way is then set when the output is made,
    // and still set when the output is destroyed, as locals go in reverse order.
    explicit WayScope(const Way& w) : trace_(__FILE__, __LINE__, w.what) { host::set_output_way(w.way); }
    // Runs also when a failed ASSERT returns from the test early, so the way chosen for one case
    // can't carry over into later tests.
    ~WayScope() { host::set_output_way(host::OutputWay::automatic); }

private:
    // Held as a member so that the name of the way is added to each failure reported while the
    // scope lives.
    testing::ScopedTrace trace_;
};

// Whether an output of this way in the sandbox is written with no name.
bool written_unnamed(const Way& w, const fx::Sandbox& box) {
    // The no_proc way counts as unnamed too, since it takes a name only at the commit. For both
    // other ways the answer still depends on the file system under the sandbox.
    return w.way != host::OutputWay::named && box.has_unnamed_files();
}

}  // namespace

TEST(Output, CommitReplacesWhatStoodUnderTheNameWithoutFollowingOrOpeningIt) {
    const fx::Bytes victim = fx::text_bytes("someone else's file");
    const struct {
        const char* what;
        // Captureless lambdas convert to this plain function pointer, and the void return is what
        // lets them use ASSERT_EQ.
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
                // rfind with position 0 tries the match only at the start, so this tests for a
                // prefix. The temporary file thus stands beside its target, in the same folder.
                EXPECT_EQ(out.temp_path().rfind(box.path("OUT.tmp-"), 0), 0u) << out.temp_path();
            }
            const fx::Bytes data = fx::sample_bytes(20000, 3);  // more than one buffer block
            ASSERT_TRUE(out.file().write(data.data(), data.size()));
            EXPECT_TRUE(out.commit());
            // Cancels the pending alarm, which would otherwise go off during a later test.
            alarm(0);
            EXPECT_TRUE(is_regular(box.path("OUT")));
            EXPECT_EQ(box.read("OUT"), data);
            EXPECT_EQ(box.read("elsewhere/victim"), victim);
            // The full listing shows that no temporary file stayed behind and, for the dangling
            // symlink, that no file "nowhere" was created through it.
            EXPECT_EQ(box.list(), (std::vector<std::string>{"OUT", "elsewhere"}));
            EXPECT_FALSE(out.is_open());
            EXPECT_FALSE(out.commit());  // once only
        }
    }
}

TEST(Output, WithoutACommitTheNameKeepsWhatItHadAndNoTemporaryFileIsLeft) {
    const fx::Bytes old = fx::text_bytes("the good old file");
    // Three ways for an output to end without a commit. The destructor case moves it into a local
    // that dies when the lambda returns; the last one assigns an empty output over it, which has
    // to drop the pending one first.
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
            // Pushes the 7 bytes out of the buffer, so that what gets abandoned is a file with
            // content and not only bytes in memory.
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
        // The size limit holds for a whole process, so the failing write happens in a child and
        // the test binary keeps its own limits. The parent then inspects the sandbox.
        const pid_t pid = fork();
        if (pid == 0) {
            // Every file of this process is held to 4096 bytes.
            const rlimit lim{4096, RLIM_INFINITY};
            // By default this signal kills the process at the limit. Ignored, it lets the write
            // fail with an error, which is the case under test.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
            host::Output out(path);
            const fx::Bytes data = fx::sample_bytes(50000, 6);
            // The result is left unused on purpose: 50000 bytes can't fit in 4096, and the commit
            // itself has to remember that a write failed.
            out.file().write(data.data(), data.size());
            // Exit code 0 means the commit failed as expected, 1 that it succeeded, 2 that the
            // limit couldn't be set. _exit runs no destructors, so the child's copy of the sandbox
            // object does nothing to the folder, and the temporary file must already be gone
            // through the failed commit alone.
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
            // lstat finds a dangling symlink where stat would report nothing, and name_taken has
            // to agree with it: such a link does occupy the name.
            const bool existed = lstat(box.path("NEW").c_str(), &before) == 0;
            EXPECT_EQ(host::name_taken(box.path("NEW")), existed);
            host::Output out(box.path("NEW"));
            // Opening succeeds even when the name is taken; the refusal comes only from
            // commit_new.
            ASSERT_TRUE(out.is_open());
            ASSERT_TRUE(out.file().write("fresh", 5));
            EXPECT_EQ(out.commit_new(), c.placed);
            EXPECT_EQ(box.list(), std::vector<std::string>{"NEW"});
            struct stat after {};
            ASSERT_EQ(lstat(box.path("NEW").c_str(), &after), 0);
            if (c.placed) {
                EXPECT_EQ(box.read("NEW"), fx::text_bytes("fresh"));
            } else {
                // Inode and mode, which includes the file type, are compared instead of content: a
                // FIFO or a dangling link has none to read back.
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
        // Both outputs are opened while their names are still free, and the files appear only
        // afterwards. A check made just at opening would therefore miss them; commit_new has to
        // decide at the moment it places the file.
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
        // An output that never opened refuses both kinds of commit, so a caller that checks only
        // the commit still learns of the failure.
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
        // New files start from 0666 less the umask: 022 gives 0644, and 077 below gives 0600. The
        // umask belongs to the whole process, so the old value is saved and put back.
        const mode_t saved = umask(022);
        {
            host::Output out(box.path("NEW"));
            // Nothing was written, and the commit still has to succeed and leave an empty file.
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
        // 0750 has execute bits, which no umask can produce from 0666, so finding it afterwards
        // proves the mode was taken from the original.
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
            // Drops the file type bits and keeps the permissions. If stat fails, st stays zeroed
            // and the result 0 matches none of the expected modes.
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
        // Taken before the move, because afterwards a no longer owns the temporary file. The
        // output goes through a move construction and then a move assignment before it is
        // committed.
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
        // Unnamed outputs both report an empty temporary path, so the two can be told apart this
        // way only when they are named.
        if (!x.unnamed()) {
            EXPECT_NE(x.temp_path(), y.temp_path());
        }
        ASSERT_TRUE(x.file().write("x", 1));
        ASSERT_TRUE(y.file().write("y", 1));
        EXPECT_TRUE(x.commit());
        EXPECT_EQ(box.read("OUT"), fx::text_bytes("x"));
        // y was opened before x's commit and stays valid after it. The last commit wins.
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
        {"the file's own name",
         [](const fx::Sandbox& b) { ASSERT_EQ(rename(b.path("IMG").c_str(), b.path("OUT").c_str()), 0); }, true},
        {"a second link to it",
         [](const fx::Sandbox& b) { ASSERT_EQ(link(b.path("IMG").c_str(), b.path("OUT").c_str()), 0); }, true},
        // Replacing a symlink leaves the file it leads to as it is.
        {"a symlink to it", [](const fx::Sandbox& b) { ASSERT_EQ(symlink("IMG", b.path("OUT").c_str()), 0); }, false},
        {"another file", [](const fx::Sandbox& b) { b.write("OUT", fx::text_bytes("image")); }, false},
        {"nothing", [](const fx::Sandbox&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("IMG", fx::text_bytes("image"));
        // Opened before make runs, since the first case renames IMG away. The open file stays the
        // same one whatever happens to its name, so replaces has to compare files and not paths.
        host::File image(box.path("IMG"), host::Mode::read);
        ASSERT_TRUE(image.is_open());
        c.make(box);
        host::Output out(box.path("OUT"));
        EXPECT_EQ(out.replaces(image), c.replaces);
    }
}

// ---- Host names ----------------------------------------------------------------

TEST(HostNames, WindowsMapsRefusedCharactersAndDeviceNames) {
    // A refused character becomes one underscore, so the length stays the same. A device name
    // gains an underscore at the end of the part before the dot, in either letter case: con.TXT
    // becomes con_.TXT. Spaces before the dot don't hide a device and are kept, as with AUX. COM
    // and LPT count with exactly one digit after them, so COM0 is changed and COM10 is not.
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
    // windows_name works on text alone, so its whole table is checked on each platform; only
    // local_name depends on the host.
    for (const auto& c : cases) EXPECT_EQ(host::windows_name(c.name), c.windows) << c.name;
#ifdef _WIN32
    for (const auto& c : cases) EXPECT_EQ(host::local_name(c.name), c.windows) << c.name;
#else
    // Elsewhere every name stays as the disk has it.
    for (const auto& c : cases) EXPECT_EQ(host::local_name(c.name), c.name);
#endif
}
