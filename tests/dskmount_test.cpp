// dskmount: through a real mount of 2D images and D88 files, compared with
// what dskls, dskcat, dskget and dskcheck make of the same disk after
// unmounting; and its command line. Where /dev/fuse cannot be opened the
// mount tests say so and are skipped. The folder in-process is tested in
// dskmount_folder_test.cpp.
#include "dskmount/dskmount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/dskmount_fixture.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;
using fx::dir_at;
using mount_fx::InMemory;
using mount_fx::sample_disk;

// ---- Through a real mount -----------------------------------------------------------------------

namespace {

// Why this host cannot mount, or nothing.
std::optional<std::string> no_fuse() {
    const int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + "): mount tests skipped";
    ::close(fd);
    if (access("/usr/bin/fusermount3", X_OK) != 0 && std::system("command -v fusermount3 >/dev/null 2>&1") != 0)
        return std::string("fusermount3 is not installed: mount tests skipped");
    return std::nullopt;
}

#define SKIP_WITHOUT_FUSE()                                                                                            \
    do {                                                                                                               \
        if (const auto why = no_fuse()) GTEST_SKIP() << *why;                                                          \
    } while (0)

// A shell command in dir, held to 30 seconds; its status and output.
struct Shell {
    int status = -1;
    std::string out;
};
Shell shell(const std::string& dir, const std::string& command) {
    const std::string out = dir + "/.shell-out";
    // The command stands between single quotes, so it must not contain one itself; use double
    // quotes, and write \$ inside them where the inner shell must not expand. The time limit keeps
    // a mount that stopped answering from hanging the whole test run.
    const std::string line = "cd '" + dir + "' && timeout 30 sh -c '" + command + "' >'" + out + "' 2>&1";
    Shell s;
    const int r = std::system(line.c_str());
    // -1 means the shell did not end by itself. A command that ran out of time gives 124, the
    // status of timeout.
    s.status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    std::ifstream in(out, std::ios::binary);
    s.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    return s;
}

// dskmount -f on IMAGE in the sandbox's folder "mnt", as a child of the test.
class Mount {
public:
    Mount(const fx::Sandbox& sb, const std::vector<std::string>& args) : sb_(sb), dir_(sb.path("mnt")) {
        ::mkdir(dir_.c_str(), 0755);
        std::vector<std::string> all = {"-f"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("mnt");
        const fx::ToolArgv argv("dskmount", all);
        pid_ = fork();
        // The child leaves with _exit so that it does not run the test program's exit handlers or
        // write out its copied buffers. 127 is the shell's value for a program that could not be
        // started.
        if (pid_ == 0) {
            if (chdir(sb.dir().c_str()) != 0) _exit(127);
            const int log = ::open(sb.path("mount.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execv(argv.path(), argv.argv());
            _exit(127);
        }
        // Ready when the folder is another file system than the sandbox.
        struct stat top {};
        ::stat(sb.dir().c_str(), &top);
        // Up to 1000 looks 10 ms apart, about 10 seconds. If they run out, ready_ stays false but
        // pid_ is kept, so the destructor still ends the child.
        for (int i = 0; i < 1000; ++i) {
            struct stat st {};
            if (::stat(dir_.c_str(), &st) == 0 && st.st_dev != top.st_dev) {
                ready_ = true;
                return;
            }
            int status = 0;
            // The child may end before it mounts, for example on a bad image. Reaping it here
            // stops the wait early and keeps its status for unmount() to return.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Also runs when an ASSERT leaves a test early, so a failed test leaves no mount behind. The
    // unmount is lazy (-z) because files may still be open then; a child that does not end within
    // 10 seconds is killed and reaped.
    ~Mount() {
        if (pid_ <= 0) return;
        shell(sb_.dir(), "fusermount3 -uz mnt");
        if (!wait_exit(10)) {
            kill(pid_, SIGKILL);
            wait_exit(10);
        }
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool ready() const { return ready_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string log() const {
        std::ifstream in(sb_.path("mount.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // fusermount3 -u, then dskmount's exit status.
    int unmount() {
        if (pid_ <= 0) return status_;
        if (shell(sb_.dir(), "fusermount3 -u mnt").status != 0) return -2;
        return wait_exit(10) ? status_ : -3;
    }
    // A signal (SIGTERM: what a shutdown sends), then dskmount's exit status.
    int terminate(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        return wait_exit(10) ? status_ : -3;
    }
    // kill -9, and the dead mount cleared as a user would.
    void kill9() {
        kill(pid_, SIGKILL);
        wait_exit(10);
        shell(sb_.dir(), "fusermount3 -uz mnt");
    }

private:
    // Polls so that the wait has a limit, which a blocking waitpid does not offer. Once the child
    // is reaped pid_ becomes -1, so no later signal can reach another process that got the same
    // number. A child ended by a signal leaves status_ at -1.
    bool wait_exit(int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A reference, so the sandbox has to outlive the mount. The tests declare it first, which
    // destroys it last.
    const fx::Sandbox& sb_;
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ready_ = false;
};

// The same disk as a raw 2D image or wrapped as D88. of() builds the expected file as well as the
// input, so one test body serves both forms.
struct Form {
    const char* file;
    bool d88;
    Bytes of(const Bytes& img) const { return d88 ? fx::writable_d88_of(img) : img; }
};
const Form forms[] = {{"W.2D", false}, {"W.D88", true}};

// A failure comes back as text, so a comparison that does not match prints the errno in place of a
// value.
std::string xattr(const std::string& path, const char* name) {
    char buf[64];
    const ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("errno ") + std::to_string(errno) : std::string(buf, static_cast<std::size_t>(n));
}

// dskcheck finds the disk clean.
void expect_clean(const fx::Sandbox& sb, const std::string& image) {
    const fx::RunResult r = sb.run("dskcheck", {image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

TEST(Mount, TheFolderShowsWhatDskgetAndDskcatGiveOnBothForms) {
    SKIP_WITHOUT_FUSE();
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        fx::Sandbox sb;
        sb.write(form.file, form.of(sample_disk()));
        // dskcat reads before the mount holds the image.
        const char* const whole[] = {"GAME__.BAS", "PROG__.BIN", "NOTE__.TXT"};
        std::vector<Bytes> cat;
        for (const char* name : whole) cat.push_back(fx::text_bytes(sb.run("dskcat", {form.file, name}).out));
        Mount m(sb, {form.file});
        ASSERT_TRUE(m.ready()) << m.log();

        // ls -l: the sizes dskget writes; the damaged file's up to and
        // including its first sector that cannot be read.
        const Shell ls = shell(sb.dir(), "ls -l mnt | awk \"NR > 1 { print \\$5, \\$9 }\"");
        EXPECT_EQ(ls.out, "2304 BROKE_.DAT\n2816 GAME__.BAS\n256 NOTE__.TXT\n256 NOTE__.TXT~2\n512 PROG__.BIN\n");
        // Every whole file as dskcat writes it; the damaged one fails to copy.
        for (std::size_t k = 0; k < std::size(whole); ++k) {
            SCOPED_TRACE(whole[k]);
            const Shell cp = shell(sb.dir(), std::string("cp mnt/") + whole[k] + " out.bin");
            EXPECT_EQ(cp.status, 0) << cp.out;
            EXPECT_FALSE(cat[k].empty());
            EXPECT_EQ(sb.read("out.bin"), cat[k]);
        }
        const Shell broken = shell(sb.dir(), "cp mnt/BROKE_.DAT out.bin");
        EXPECT_NE(broken.status, 0);
        EXPECT_NE(broken.out.find("Input/output error"), std::string::npos) << broken.out;
        EXPECT_EQ(sb.read("out.bin"), fx::cluster_bytes(sample_disk(), 0x30));  // as far as it reads
        EXPECT_EQ(xattr(m.path("PROG__.BIN"), "user.kind"), "machine");
        EXPECT_EQ(xattr(m.path("PROG__.BIN"), "user.load"), "c000 - c0ff");
        EXPECT_EQ(xattr(m.path("GAME__.BAS"), "user.kind"), "basic");
        struct statvfs vfs {};
        ASSERT_EQ(statvfs(m.path("").c_str(), &vfs), 0);
        EXPECT_EQ(vfs.f_frsize, 2048u);
        EXPECT_EQ(vfs.f_blocks, 158u);
        // GAME 2, PROG, NOTE twice, BROKE's first, and the free cluster
        // BROKE's chain runs into, which may hold its bytes.
        EXPECT_EQ(vfs.f_bfree, 158u - 7);
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(sb.read(form.file), form.of(sample_disk()));
    }
}

TEST(Mount, ChangesThroughTheFolderAreWholeOnTheDiskAndDskcheckFindsItClean) {
    SKIP_WITHOUT_FUSE();
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        fx::Sandbox sb;
        Bytes img = fx::blank_disk();
        sb.write(form.file, form.of(img));
        const Bytes data = fx::sample_bytes(9000, 5);
        sb.write("data.bin", data);
        const char* steps[] = {
            "cp data.bin mnt/data.txt",
            "cp data.bin mnt/two.bas && setfattr -n user.kind -v basic mnt/two.bas",
            "mv mnt/two_.bas mnt/three.bas",
            "rm mnt/data_.txt",
            "printf abc > mnt/three.bas",
            // Files are whole sectors, as dskget writes them: the text goes behind the first.
            "printf xyz >> mnt/three.bas",
        };
        for (const char* step : steps) {
            SCOPED_TRACE(step);
            Mount m(sb, {form.file});
            ASSERT_TRUE(m.ready()) << m.log();
            const Shell s = shell(sb.dir(), step);
            if (std::string(step).find("setfattr") != std::string::npos && s.out.find("not found") != std::string::npos)
                GTEST_SKIP() << "setfattr is not installed (the attr package)";
            EXPECT_EQ(s.status, 0) << s.out;
            EXPECT_EQ(m.unmount(), 0) << m.log();
            expect_clean(sb, form.file);
        }
        // What the disk holds now, as the other tools see it.
        const fx::RunResult ls = sb.run("dskls", {form.file});
        EXPECT_NE(ls.out.find("three bas"), std::string::npos) << ls.out;
        EXPECT_EQ(ls.out.find("data"), std::string::npos) << ls.out;
        EXPECT_NE(ls.out.find("BASIC"), std::string::npos) << ls.out;  // the kind survives rename and rewrite
        const fx::RunResult cat = sb.run("dskcat", {form.file, "three_.bas"});
        ASSERT_EQ(cat.out.size(), 512u);
        EXPECT_EQ(cat.out.substr(0, 3), "abc");
        EXPECT_EQ(cat.out.substr(256, 3), "xyz");
    }
}

TEST(Mount, CopyInAndOutGivesTheBytesBackAndMatchesDskget) {
    SKIP_WITHOUT_FUSE();
    for (const Form& form : forms) {
        SCOPED_TRACE(form.file);
        fx::Sandbox sb;
        sb.write(form.file, form.of(fx::blank_disk()));
        Bytes text = fx::sample_bytes(4096 * 3, 9);  // whole sectors come back as they went in
        sb.write("t.txt", text);
        {
            Mount m(sb, {form.file});
            ASSERT_TRUE(m.ready()) << m.log();
            EXPECT_EQ(shell(sb.dir(), "cp t.txt mnt/t.txt && cp mnt/t.txt back.txt").status, 0);
            EXPECT_EQ(sb.read("back.txt"), text);
            // A stored file ends at a whole sector, seen at once.
            sb.write("odd.txt", fx::sample_bytes(1000));
            const Shell odd = shell(
                sb.dir(),
                "cp odd.txt mnt/ && stat -c %s mnt/odd_.txt mnt/odd.txt && head -c 1000 mnt/odd.txt | cmp - odd.txt");
            EXPECT_EQ(odd.out, "1024\n1024\n");
            EXPECT_EQ(odd.status, 0);
            EXPECT_EQ(m.unmount(), 0);
        }
        ::mkdir(sb.path("get").c_str(), 0755);
        const Shell get = shell(sb.dir(), std::string("cd get && ") + fx::tool_path("dskget") + " ../" + form.file);
        EXPECT_EQ(get.status, 0) << get.out;
        EXPECT_EQ(sb.read("get/t_____.txt"), text);
        expect_clean(sb, form.file);
    }
}

TEST(Mount, AKillDuringALargeCopyLeavesTheDiskAsBefore) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    Bytes img = sample_disk();
    fx::set_fat(img, 0x30, 0xC1);  // mended, and the second NOTE renamed, so that dskcheck finds the disk clean
    img[dir_at + 3 * 16] = 'M';
    sb.write("W.2D", img);
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    const int fd = ::open(m.path("big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes data = fx::sample_bytes(100 * 2048);
    ASSERT_EQ(::write(fd, data.data(), data.size() / 2), static_cast<ssize_t>(data.size() / 2));
    // The kill comes before the close, since closing would flush the half-written file and store
    // it. 50 clusters have been handed over by then, and none of them may be in the image.
    m.kill9();
    ::close(fd);
    EXPECT_EQ(sb.read("W.2D"), img);
    expect_clean(sb, "W.2D");
}

// A disk with DATA.TXT of 50 records of 64 bytes and FILE3.BIN.
Bytes records_disk(Bytes& records, Bytes& file3) {
    Bytes img = fx::blank_disk();
    InMemory m(img);
    records.clear();
    for (int i = 0; i < 50; ++i) {
        const std::string r = "record " + std::to_string(i) + std::string(60, '.');
        records.insert(records.end(), r.begin(), r.begin() + 64);
    }
    file3 = fx::sample_bytes(1500, 3);
    EXPECT_EQ(m.put("DATA.TXT", records), 0);
    EXPECT_EQ(m.put("FILE3.BIN", file3), 0);
    return m.bytes;
}

// However the mount ends while files are being written (a signal, a
// kill), or a writer is killed, the disk keeps what it had: a file overwritten is whole
// and old, a new one is not there, a rename over a file not yet closed has
// not happened.
TEST(Mount, NothingIsStoredAtASignalAKilledWriterOrAKill) {
    SKIP_WITHOUT_FUSE();
    Bytes records, file3;
    const Bytes img = records_disk(records, file3);
    enum End { term, intr, hup, writer_killed, kill9 };
    for (const End end : {term, intr, hup, writer_killed, kill9}) {
        // Steps: 0 opened, 1 part written, 2 all written, 3 renamed over FILE3.
        for (int step = 0; step < 4; ++step) {
            SCOPED_TRACE(std::to_string(end) + " at step " + std::to_string(step));
            fx::Sandbox sb;
            sb.write("W.2D", img);
            Mount m(sb, {"W.2D"});
            ASSERT_TRUE(m.ready()) << m.log();
            // The writer: false when a call failed.
            int over = -1, fresh = -1;
            const auto work = [&] {
                over = ::open(m.path("DATA.TXT").c_str(), O_WRONLY | O_TRUNC);
                fresh = ::open(m.path("TMP.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (over < 0 || fresh < 0) return false;
                if (step >= 1 && (::write(over, records.data(), 21 * 64) != 21 * 64 || ::write(fresh, "new", 3) != 3))
                    return false;
                if (step >= 2 && ::write(over, records.data(), 29 * 64) != 29 * 64) return false;
                if (step >= 3 && ::rename(m.path("TMP.BIN").c_str(), m.path("FILE3.BIN").c_str()) != 0) return false;
                return true;
            };
            if (end == writer_killed) {
                // A writer ended by a signal: the host closes its files for it.
                const pid_t child = fork();
                if (child == 0) {
                    if (!work()) _exit(1);
                    raise(SIGKILL);
                    _exit(2);
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status)) << status;
                // Its new file stays only as the empty file it made at first.
                EXPECT_EQ(shell(sb.dir(), "ls mnt").out,
                          step == 0 ? "DATA__.TXT\nFILE3_.BIN\nTMP___.BIN\n" : "DATA__.TXT\nFILE3_.BIN\n");
                EXPECT_EQ(m.unmount(), 0) << m.log();
                EXPECT_EQ(sb.read("W.2D"), img);
                continue;
            }
            ASSERT_TRUE(work());
            int status = 0;
            switch (end) {
                case term: status = m.terminate(SIGTERM); break;
                case intr: status = m.terminate(SIGINT); break;
                case hup: status = m.terminate(SIGHUP); break;
                case writer_killed: break;
                case kill9: m.kill9(); break;
            }
            EXPECT_EQ(status, 0) << m.log();
            ::close(over);
            ::close(fresh);
            shell(sb.dir(), "fusermount3 -uz mnt");
            EXPECT_EQ(sb.read("W.2D"), img);
            if (end != kill9) {
                EXPECT_NE(m.log().find("DATA__.TXT: still open at the end; dropped"), std::string::npos) << m.log();
                const char* fresh_name = step >= 3 ? "FILE3_.BIN: still open" : "TMP___.BIN: ";
                EXPECT_NE(m.log().find(fresh_name), std::string::npos) << m.log();
            }
        }
    }
}

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The editors people point at a folder, in the text view: each edit through
// the mount gives what the same edit gives in a plain folder, and the disk
// then holds that text.
TEST(Mount, EditorsSedPerlVimAndEmacsSaveThroughTheTextView) {
    SKIP_WITHOUT_FUSE();
    struct Editor {
        const char* program;
        const char* command;  // F: the file
    };
    const Editor editors[] = {
        {"sed", "sed -i s/two/TWO/ F"},
        {"perl", "perl -pi -e s/alpha/ALPHA/ F"},
        // vim's default rewrites files under /tmp in place: backupskip= makes
        // it save as it does elsewhere, through its backup file.
        {"vim", "vim -u NONE -N -es -c \"set backup writebackup backupskip=\" -c %s/one/ONE/ -c wq F </dev/null"},
        {"vim", "vim -u NONE -N -es -c \"set nobackup writebackup backupskip=\" -c %s/ONE/1/ -c wq F </dev/null"},
        {"cp", "cp --backup=numbered ../edit.txt F"},
        {"emacs",
         "emacs -Q --batch F --eval \"(progn (goto-char (point-max)) (insert \\\"added\\n\\\") (save-buffer))\""},
    };
    fx::Sandbox sb;
    sb.write("W.2D", fx::blank_disk());
    const std::string text = "line one\nline two\nalpha beta\n";
    sb.write("edit.txt", Bytes(text.begin(), text.end()));
    ::mkdir(sb.path("plain").c_str(), 0755);
    Mount m(sb, {"-o", "text", "W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    ASSERT_EQ(shell(sb.dir(), "cp edit.txt plain/README.TXT && cp edit.txt mnt/README.TXT").status, 0);
    for (const Editor& e : editors) {
        SCOPED_TRACE(e.command);
        if (!have(e.program)) {
            std::printf("%s is not installed: its edit is skipped\n", e.program);
            continue;
        }
        std::string cmd = e.command;
        const std::size_t f = cmd.find(" F");
        const std::string on_plain = "cd plain && " + std::string(cmd).replace(f, 2, " README.TXT");
        const std::string on_mount = "cd mnt && " + std::string(cmd).replace(f, 2, " README.TXT");
        const Shell plain = shell(sb.dir(), on_plain);
        ASSERT_EQ(plain.status, 0) << plain.out;
        const Shell mounted = shell(sb.dir(), on_mount);
        EXPECT_EQ(mounted.status, 0) << mounted.out;
        EXPECT_EQ(mounted.out, plain.out);
        EXPECT_EQ(sb.read("mnt/README.TXT"), sb.read("plain/README.TXT"));
    }
    EXPECT_EQ(m.unmount(), 0) << m.log();
    const Bytes want = sb.read("plain/README.TXT");
    if (have("emacs")) {
        EXPECT_EQ(std::string(want.begin(), want.end()), text + "added\n");
    }
    const fx::RunResult cat = sb.run("dskcat", {"-t", "W.2D", "README.TXT"});
    EXPECT_EQ(cat.out, std::string(want.begin(), want.end()));
    const fx::RunResult ls = sb.run("dskls", {"W.2D"});
    EXPECT_NE(ls.out.find("1 file,"), std::string::npos) << ls.out;  // no temporary file is left on the disk
    expect_clean(sb, "W.2D");
}

// A reader that opened a file before another program saved over it (cp and
// mv) or deleted it goes on reading the bytes it had.
TEST(Mount, AReaderOfAReplacedOrDeletedFileReadsItsBytes) {
    SKIP_WITHOUT_FUSE();
    Bytes records, file3;
    const Bytes img = records_disk(records, file3);
    fx::Sandbox sb;
    sb.write("W.2D", img);
    sb.write("new.bin", fx::sample_bytes(4000, 9));
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    const int a = ::open(m.path("FILE3.BIN").c_str(), O_RDONLY);
    const int b = ::open(m.path("DATA.TXT").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(shell(sb.dir(), "cp new.bin mnt/FILE3.TMP && mv mnt/FILE3.TMP mnt/FILE3.BIN && rm mnt/DATA.TXT").status,
              0);
    std::vector<char> buf(8192);
    EXPECT_EQ(::pread(a, buf.data(), buf.size(), 0), 1536);
    EXPECT_EQ(std::memcmp(file3.data(), buf.data(), file3.size()), 0);
    EXPECT_EQ(::pread(b, buf.data(), buf.size(), 0), 3328);
    EXPECT_EQ(std::memcmp(records.data(), buf.data(), records.size()), 0);
    ::close(a);
    ::close(b);
    EXPECT_EQ(m.unmount(), 0) << m.log();
    const fx::RunResult cat = sb.run("dskcat", {"W.2D", "FILE3_.BIN"});
    EXPECT_EQ(cat.out.substr(0, 4000),
              std::string(reinterpret_cast<const char*>(fx::sample_bytes(4000, 9).data()), 4000));
    expect_clean(sb, "W.2D");
}

// The kernel keeps the folder's names, sizes and bytes between calls: each
// change through the folder shows at once, in a listing with sizes (ls -l),
// a stat and a read, though the old ones were just read. Done in one quick
// run, so that nothing the kernel keeps has timed out.
TEST(Mount, WhatTheKernelKeepsOfTheFolderFollowsEveryChangeAtOnce) {
    SKIP_WITHOUT_FUSE();
    const std::string old_text = "10 PRINT \"OLD\"\r\n";
    Bytes img = fx::blank_disk();
    {
        InMemory m(img);
        std::string text;
        for (int i = 0; i < 40; ++i) text += old_text;
        text += '\x1a';
        EXPECT_EQ(m.put("NOTE.TXT", Bytes(text.begin(), text.end())), 0);  // 641 bytes: 3 sectors
        img = m.bytes;
    }
    // Each file's size as a listing with sizes gives it.
    const auto listing = [](const std::string& dir) {
        std::string out;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return std::string("no listing");
        while (const struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || e->d_name[1] == '.')) continue;
            struct stat st {};
            if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_size = -1;
            out += std::string(e->d_name) + " " + std::to_string(st.st_size) + "\n";
        }
        ::closedir(d);
        return out;
    };
    const auto size_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
    };
    const auto text_of = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    for (const bool text_view : {false, true}) {
        SCOPED_TRACE(text_view ? "text view" : "bytes view");
        fx::Sandbox sb;
        sb.write("W.2D", img);
        std::vector<std::string> args;
        if (text_view) args = {"-o", "text"};
        args.push_back("W.2D");
        Mount m(sb, args);
        ASSERT_TRUE(m.ready()) << m.log();
        const std::string note = m.path("NOTE__.TXT");
        // What a file written with `text` shows: the text itself, or the
        // bytes stored, whole sectors.
        const auto shown_size = [&](std::size_t text_size) {
            return static_cast<long>(text_view ? text_size : (text_size + 255) / 256 * 256);
        };
        const Bytes first = sb.read("mnt/NOTE__.TXT");
        EXPECT_EQ(listing(m.path("")), "NOTE__.TXT " + std::to_string(first.size()) + "\n");
        EXPECT_EQ(first.size(), text_view ? 40 * (old_text.size() - 1) : 768u);

        // Rewritten in place, shorter, right after it was read and its size
        // seen under another spelling.
        EXPECT_EQ(size_of(m.path("NOTE.TXT")), static_cast<long>(first.size()));
        const int fd = ::open(note.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "short\n", 6), 6);
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_EQ(size_of(note), shown_size(6));
        EXPECT_EQ(size_of(m.path("NOTE.TXT")), shown_size(6));
        EXPECT_EQ(text_of(sb.read("mnt/NOTE__.TXT")).substr(0, 6), "short\n");
        EXPECT_EQ(listing(m.path("")), "NOTE__.TXT " + std::to_string(shown_size(6)) + "\n");

        // Saved over by rename, as an editor saves, longer.
        std::string longer;
        for (int i = 0; i < 30; ++i) longer += "a longer line\n";
        sb.write("mnt/.NOTE__.TXT.1", Bytes(longer.begin(), longer.end()));
        ASSERT_EQ(::rename(m.path(".NOTE__.TXT.1").c_str(), note.c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(size_of(note), shown_size(longer.size()));
        EXPECT_EQ(text_of(sb.read("mnt/NOTE__.TXT")).substr(0, longer.size()), longer);
        EXPECT_EQ(listing(m.path("")), "NOTE__.TXT " + std::to_string(shown_size(longer.size())) + "\n");

        // Overwritten in part under another spelling of its name (one file
        // to the folder, another to the kernel), the size the same, after
        // both were read: each name then reads the new bytes.
        const auto overwrite = [&](const std::string& name, const char* six) {
            sb.read("mnt/NOTE__.TXT");
            sb.read("mnt/NOTE.TXT");
            const int w = ::open(m.path(name).c_str(), O_WRONLY);
            ASSERT_GE(w, 0) << std::strerror(errno);
            ASSERT_EQ(::pwrite(w, six, 6, 0), 6);
            ASSERT_EQ(::close(w), 0) << std::strerror(errno);
            longer.replace(0, 6, six);
            for (const char* read_as : {"NOTE__.TXT", "NOTE.TXT"}) {
                SCOPED_TRACE(std::string("written as ") + name + ", read as " + read_as);
                EXPECT_EQ(size_of(m.path(read_as)), shown_size(longer.size()));
                EXPECT_EQ(text_of(sb.read(std::string("mnt/") + read_as)).substr(0, longer.size()), longer);
            }
        };
        overwrite("NOTE.TXT", "A LONG");
        overwrite("NOTE__.TXT", "B LONG");

        // A kind changed: in the text view the file shows the bytes stored
        // for it now (whole sectors) at once, as a listing does.
        if (::setxattr(note.c_str(), "user.kind", "basic", 5, 0) != 0) FAIL() << std::strerror(errno);
        EXPECT_EQ(size_of(note), 512);
        EXPECT_EQ(text_of(sb.read("mnt/NOTE__.TXT")).substr(0, longer.size()), longer);
        EXPECT_EQ(listing(m.path("")), "NOTE__.TXT 512\n");
        EXPECT_EQ(xattr(note, "user.kind"), "basic");

        // No attribute outside the user namespace, on a file or the folder
        // (ls and cp then ask no more); user.kind is still answered after.
        char value[64];
        for (const std::string& path : {note, m.path("")}) {
            errno = 0;
            EXPECT_EQ(::getxattr(path.c_str(), "security.selinux", value, sizeof value), -1) << path;
            EXPECT_EQ(errno, ENOTSUP) << path;
            errno = 0;
            EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value), -1) << path;
            EXPECT_EQ(errno, ENOTSUP) << path;
        }
        EXPECT_EQ(xattr(note, "user.kind"), "basic");
        EXPECT_EQ(m.unmount(), 0) << m.log();
        const fx::RunResult cat = sb.run("dskcat", {"W.2D", "NOTE.TXT"});
        EXPECT_EQ(cat.out.size(), 512u);
        EXPECT_EQ(cat.out.substr(0, longer.size()), longer);
        expect_clean(sb, "W.2D");
    }
}

// A listing longer than one reply of the folder, read while files are
// deleted (as a program that deletes what it reads): every file that stays
// is listed once, none skipped for the ones gone.
TEST(Mount, ALongListingReadWhileFilesGoShowsEveryOtherFileOnce) {
    SKIP_WITHOUT_FUSE();
    Bytes img = fx::blank_disk();
    std::vector<std::string> names;
    {
        InMemory m(img);
        for (int i = 0; i < 60; ++i) {
            const std::string name = "F" + std::to_string(100 + i) + ".TXT";
            names.push_back("F" + std::to_string(100 + i) + "__.TXT");
            EXPECT_EQ(m.put(name, Bytes{'x', '\r', '\n', 0x1a}), 0) << name;
        }
        img = m.bytes;
    }
    fx::Sandbox sb;
    sb.write("W.2D", img);
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    // Read in small parts, each a request of its own to the folder.
    const int d = ::open(m.path("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    std::map<std::string, int> seen;
    bool deleted = false;
    int parts = 0;
    for (;;) {
        alignas(8) char buf[1024];
        const long n = ::syscall(SYS_getdents64, d, buf, sizeof buf);
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        ++parts;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode 8, offset 8, record length 2, type 1, the name
            std::uint16_t length = 0;
            std::memcpy(&length, buf + at + 16, sizeof length);
            const std::string name(buf + at + 19);
            if (name != "." && name != "..") ++seen[name];
            at += length;
        }
        if (deleted) continue;
        // The first files go once the first part of the listing is in.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(::unlink(m.path(names[static_cast<std::size_t>(i)]).c_str()), 0);
        deleted = true;
    }
    ::close(d);
    EXPECT_GE(parts, 2);  // the first part held less than the whole listing
    for (std::size_t i = 20; i < names.size(); ++i) EXPECT_EQ(seen[names[i]], 1) << names[i];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(m.unmount(), 0) << m.log();
    const fx::RunResult ls = sb.run("dskls", {"W.2D"});
    EXPECT_NE(ls.out.find("40 files"), std::string::npos) << ls.out;
    expect_clean(sb, "W.2D");
}

TEST(Mount, AFileDeletedWhileOpenIsStillItsProgramsAndNeverStored) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    sb.write("W.2D", fx::blank_disk());
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    const int fd = ::open(m.path("GONE.TXT").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ASSERT_EQ(::unlink(m.path("GONE.TXT").c_str()), 0);
    // The descriptor must go on working without a name: "abc" is cut to "a", then "xy" written at
    // offset 1 gives "axy". Reading 4 bytes gives 3, as the size is rounded to a sector only when
    // a file is stored.
    EXPECT_EQ(::ftruncate(fd, 1), 0);
    EXPECT_EQ(::pwrite(fd, "xy", 2, 1), 2);
    char back[4] = {};
    EXPECT_EQ(::pread(fd, back, sizeof back, 0), 3);
    EXPECT_EQ(std::string(back, 3), "axy");
    EXPECT_EQ(::close(fd), 0);
    // -A lists names with a leading dot too, so a file merely renamed to a hidden name on deletion
    // would show up here.
    EXPECT_EQ(shell(sb.dir(), "ls -A mnt").out, "");
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(sb.read("W.2D"), fx::blank_disk());
}

TEST(Mount, AFullDiskGivesEnospcAndStoresNothing) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    Bytes img = sample_disk();
    fx::set_fat(img, 0x30, 0xC1);
    img[dir_at + 3 * 16] = 'M';
    sb.write("W.2D", img);
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    const Bytes data = fx::sample_bytes(153 * 2048);  // 152 clusters are free
    const int fd = ::open(m.path("big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t written = 0;
    int error = 0;
    while (written < data.size()) {
        // Each piece is 2 clusters, so 76 writes fill the 152 free ones. The 77th has the last
        // 2048 bytes and is the one that fails, which makes the count below exact.
        const ssize_t n = ::write(fd, data.data() + written, std::min<std::size_t>(4096, data.size() - written));
        if (n < 0) {
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(written, 152u * 2048);
    // The close says it too, and nothing of the file is stored.
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(sb.read("W.2D"), img);
    expect_clean(sb, "W.2D");
}

TEST(Mount, AnEditorsSaveHundredsOfTimesNeverFillsTheDirectory) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    sb.write("W.D88", fx::writable_d88_of(fx::blank_disk()));
    Mount m(sb, {"W.D88"});
    ASSERT_TRUE(m.ready()) << m.log();
    for (int i = 0; i < 300; ++i) {
        const std::string text = "version " + std::to_string(i) + "\n";
        const int fd = ::open(m.path("notes.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::close(fd), 0) << i;
        ASSERT_EQ(::rename(m.path("notes.tmp").c_str(), m.path("notes.txt").c_str()), 0)
            << i << ": " << std::strerror(errno);
    }
    EXPECT_EQ(shell(sb.dir(), "ls mnt").out, "notes_.txt\n");
    EXPECT_EQ(m.unmount(), 0);
    expect_clean(sb, "W.D88");
    const fx::RunResult cat = sb.run("dskcat", {"W.D88", "notes_.txt"});
    EXPECT_EQ(cat.out.substr(0, 12), "version 299\n");
}

TEST(Mount, ImagesTheWritersRefuseMountReadOnlyAndRefuseEveryWrite) {
    SKIP_WITHOUT_FUSE();
    Bytes cpm = fx::blank_disk();
    std::fill_n(cpm.begin() + dir_at, 4096, std::uint8_t{0xE5});
    Bytes cut = fx::writable_d88_of(sample_disk());
    cut.resize(cut.size() - 5000);
    // FAT copy 1 cuts GAME's chain short at 10; copies 2 and 3 go on to 11.
    Bytes torn = sample_disk();
    torn[dir_at + 13 * 256 + 0x10] = 0xFF;
    // Directory sector 1 of the D88 reports a CRC error.
    Bytes marked = fx::d88_edited(sample_disk(), [](int t, std::vector<fx::D88Record>& rs) {
        if (t == 37) rs[0].status = 0xB0;
    });
    marked[26] = 0x00;
    struct Case {
        const char* what;
        const char* file;
        Bytes bytes;
        std::vector<std::string> options;
        const char* line;  // in the mount's line, or nullptr: none
    } cases[] = {
        {"a write-protected D88", "P.D88", fx::d88_of(sample_disk()), {}, "write-protected"},
        {"a D88 cut short", "C.D88", cut, {}, "read-only"},
        {"another machine's disk", "F.2D", cpm, {}, "no file system"},
        {"FAT copies that disagree", "T.2D", torn, {}, "the FAT copies disagree on cluster 10"},
        {"a marked directory sector", "M.D88", marked, {}, "track 37 sector 1 of the directory track is marked"},
        {"-r", "R.2D", sample_disk(), {"-r"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox sb;
        sb.write(c.file, c.bytes);
        std::vector<std::string> args = c.options;
        args.push_back(c.file);
        Mount m(sb, args);
        ASSERT_TRUE(m.ready()) << m.log();
        if (c.line) {
            EXPECT_NE(m.log().find(c.line), std::string::npos) << m.log();
        }
        errno = 0;
        EXPECT_LT(::open(m.path("NEW.TXT").c_str(), O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        const std::vector<std::string> names = [&] {
            std::vector<std::string> v;
            const Shell ls = shell(sb.dir(), "ls -1 mnt");
            std::size_t at = 0;
            while (at < ls.out.size()) {
                const std::size_t nl = ls.out.find('\n', at);
                v.push_back(ls.out.substr(at, nl - at));
                at = nl + 1;
            }
            return v;
        }();
        if (!names.empty()) {
            const std::string first = m.path(names.front());
            errno = 0;
            EXPECT_LT(::open(first.c_str(), O_WRONLY), 0);
            EXPECT_EQ(errno, EROFS);
            EXPECT_NE(::unlink(first.c_str()), 0);
            EXPECT_EQ(errno, EROFS);
            EXPECT_NE(::rename(first.c_str(), m.path("X").c_str()), 0);
            EXPECT_EQ(errno, EROFS);
            EXPECT_NE(setxattr(first.c_str(), "user.kind", "ascii", 5, 0), 0);
            EXPECT_EQ(errno, EROFS);
        }
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(sb.read(c.file), c.bytes);
    }
}

TEST(Mount, InTheBackgroundUntilDskmountMinusU) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    sb.write("W.2D", sample_disk());
    ::mkdir(sb.path("mnt").c_str(), 0755);
    const fx::RunResult r = sb.run("dskmount", {"W.2D", "mnt"}, fx::Sandbox::Bounds{10});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shell(sb.dir(), "ls mnt | wc -l").out, "5\n");
    // Changes work in the background too (where the mount runs in the root
    // folder), and readers see them.
    sb.write("new.txt", fx::sample_bytes(3000, 8));
    EXPECT_EQ(shell(sb.dir(), "cp new.txt mnt/T.TMP && mv mnt/T.TMP mnt/NEW.TXT").status, 0);
    EXPECT_EQ(sb.run("dskcat", {"W.2D", "NEW___.TXT"}).status, 0);
    // The image is held: a writer says it is in use.
    const fx::RunResult rm = sb.run("dskrm", {"W.2D", "GAME.BAS"}, fx::Sandbox::Bounds{20});
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("in use"), std::string::npos) << rm.err;
    const fx::RunResult u = sb.run("dskmount", {"-u", "mnt"});
    EXPECT_EQ(u.status, 0) << u.err;
    if (u.status != 0) shell(sb.dir(), "fusermount3 -uz mnt");
    EXPECT_EQ(shell(sb.dir(), "ls mnt | wc -l").out, "0\n");
}

// What the folder shows, it takes back: a file copied out and in again
// under another name with its attributes is stored with the same kind, load
// address and bytes, in every view.
TEST(Mount, CopiesOutAndBackWithTheirAttributesRoundTripInEveryView) {
    SKIP_WITHOUT_FUSE();
    if (!have("setfattr")) GTEST_SKIP() << "the attr package is not installed";
    Bytes img = fx::blank_disk();
    {
        InMemory m(img);
        Bytes mon = {0x00, 0xC0, 0x00, 0xC1};
        const Bytes code = fx::sample_bytes(256, 4);
        mon.insert(mon.end(), code.begin(), code.end());
        EXPECT_EQ(m.put("MON.BIN", mon), 0);
        EXPECT_EQ(m.volume->set_attribute("MON.BIN", "user.kind", "machine"), 0);
        EXPECT_EQ(m.put("GAME.BAS", fx::sample_bytes(700, 5)), 0);
        EXPECT_EQ(m.volume->set_attribute("GAME.BAS", "user.kind", "basic"), 0);
        const std::string text = "10 PRINT\r\n20 END\r\n\x1a";
        EXPECT_EQ(m.put("NOTE.TXT", Bytes(text.begin(), text.end())), 0);
        img = m.bytes;
    }
    const std::vector<std::vector<std::string>> views = {
        {}, {"-o", "kind=machine:C000"}, {"-o", "data"}, {"-o", "text"}};
    for (const auto& view : views) {
        SCOPED_TRACE(view.empty() ? "bytes" : view[1]);
        fx::Sandbox sb;
        sb.write("W.2D", img);
        ::mkdir(sb.path("out").c_str(), 0755);
        std::vector<std::string> args = view;
        args.push_back("W.2D");
        Mount m(sb, args);
        ASSERT_TRUE(m.ready()) << m.log();
        const Shell cp =
            shell(sb.dir(), "for f in MON GAME NOTE; do for g in mnt/$f*; do cp --preserve=xattr $g out/$f && "
                            "cp --preserve=xattr out/$f mnt/C$f.${g##*.} || exit 1; done; done");
        EXPECT_EQ(cp.status, 0) << cp.out;
        EXPECT_EQ(m.unmount(), 0) << m.log();
        const fx::RunResult ls = sb.run("dskls", {"W.2D"});
        for (const auto& [f, copy] : {std::pair{"MON___.BIN", "CMON__.BIN"}, std::pair{"GAME__.BAS", "CGAME_.BAS"},
                                      std::pair{"NOTE__.TXT", "CNOTE_.TXT"}}) {
            SCOPED_TRACE(f);
            const fx::RunResult a = sb.run("dskcat", {"W.2D", f});
            const fx::RunResult b = sb.run("dskcat", {"W.2D", copy});
            EXPECT_EQ(a.status, 0) << a.err;
            EXPECT_EQ(b.status, 0) << b.err << ls.out;
            EXPECT_TRUE(a.out == b.out) << a.out.size() << " and " << b.out.size() << " bytes";
        }
        // Each copy has the kind of its original: two of each.
        for (const char* kind : {"machine", "BASIC", "ASCII"}) {
            std::size_t count = 0;
            for (std::size_t at = ls.out.find(kind); at != std::string::npos; at = ls.out.find(kind, at + 1)) ++count;
            EXPECT_EQ(count, 2u) << kind << "\n" << ls.out;
        }
        expect_clean(sb, "W.2D");
    }
}

// Readers run beside a read-write mount and see the disk as last stored,
// while programs change it through the folder; a writer still waits and
// refuses.
TEST(Mount, ReadersRunBesideAMountUnderLoadAndWritersRefuse) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    sb.write("W.D88", fx::writable_d88_of(fx::blank_disk()));
    sb.write("data.bin", fx::sample_bytes(20000, 7));
    Mount m(sb, {"W.D88"});
    ASSERT_TRUE(m.ready()) << m.log();
    // The load: files stored, replaced and deleted through the folder.
    const pid_t load = fork();
    if (load == 0) {
        const std::string loop =
            "i=0; while [ $i -lt 60 ]; do cp data.bin mnt/F$((i % 5)).BIN && cp data.bin mnt/T.TMP && "
            "mv mnt/T.TMP mnt/G.BIN && rm -f mnt/F$(((i + 2) % 5)).BIN || exit 1; i=$((i + 1)); done";
        _exit(shell(sb.dir(), loop).status);
    }
    int rounds = 0;
    for (;; ++rounds) {
        int status = 0;
        const bool done = waitpid(load, &status, WNOHANG) == load;
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"dskls", "W.D88"}, {"dskcheck", "W.D88"}, {"dskmap", "W.D88"}, {"dskcat", "W.D88", "G_____.BIN"}}) {
            const fx::RunResult r = sb.run(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
            // dskcat before the first G.BIN is stored finds no file.
            if (args[0] == "dskcat" && r.status == 1 && r.err.find("no file") != std::string::npos) continue;
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
            EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
        }
        if (rounds == 0) {
            // A writer waits while the mount goes on changing the disk, then refuses.
            const fx::RunResult rm = sb.run("dskrm", {"W.D88", "G_____.BIN"}, fx::Sandbox::Bounds{20});
            EXPECT_EQ(rm.status, 1);
            EXPECT_NE(rm.err.find("in use"), std::string::npos) << rm.err;
        }
        if (done) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            break;
        }
    }
    EXPECT_GT(rounds, 0);
    ::mkdir(sb.path("out").c_str(), 0755);
    const fx::RunResult get = sb.run("dskget", {"-q", "-d", "out", "W.D88", "G_____.BIN"});
    EXPECT_EQ(get.status, 0) << get.err;
    const Bytes g = sb.read("out/G_____.BIN");
    ASSERT_GE(g.size(), 20000u);
    EXPECT_EQ(Bytes(g.begin(), g.begin() + 20000), fx::sample_bytes(20000, 7));
    EXPECT_EQ(m.unmount(), 0) << m.log();
    expect_clean(sb, "W.D88");
}

// A program that writes the image past its lock: the mount sees the image
// changed at its next change and takes no further one.
TEST(Mount, AnImageChangedBehindTheMountTakesNoFurtherChange) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    sb.write("W.2D", fx::blank_disk());
    Mount m(sb, {"W.2D"});
    ASSERT_TRUE(m.ready()) << m.log();
    EXPECT_EQ(shell(sb.dir(), "printf a > mnt/A.TXT").status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(shell(sb.dir(), "printf x | dd of=W.2D bs=1 seek=1000 conv=notrunc status=none").status, 0);
    const Bytes changed = sb.read("W.2D");
    EXPECT_NE(shell(sb.dir(), "echo b > b.txt && cp b.txt mnt/B.TXT").status, 0);
    EXPECT_NE(shell(sb.dir(), "rm mnt/A__.TXT").status, 0);
    EXPECT_EQ(m.unmount(), 0) << m.log();
    EXPECT_NE(m.log().find("W.2D: another program changed the image; no further change through the folder"),
              std::string::npos)
        << m.log();
    EXPECT_EQ(sb.read("W.2D"), changed);
}

// The image's name is one value to FUSE, whatever it holds; -u unmounts
// only a folder of dskmount.
TEST(Mount, TheImageNameIsNoOptionAndMinusUUnmountsOnlyDskmount) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    for (const char* name : {"game,1.2D", "x.2D,allow_other", "back\\slash.2D"}) {
        SCOPED_TRACE(name);
        sb.write(name, sample_disk());
        Mount m(sb, {name});
        ASSERT_TRUE(m.ready()) << m.log();
        // The mount table's type and options of the folder.
        const Shell table = shell(sb.dir(), "grep \" $(pwd)/mnt \" /proc/self/mounts | awk \"{ print \\$3, \\$4 }\"");
        EXPECT_NE(table.out.find("fuse.dskmount"), std::string::npos) << table.out;
        EXPECT_EQ(table.out.find("allow_other"), std::string::npos) << table.out;
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    if (geteuid() == 0 && shell(sb.dir(), "mount -t tmpfs none mnt").status == 0) {
        const fx::RunResult u = sb.run("dskmount", {"-u", "mnt"});
        EXPECT_EQ(u.status, 1);
        EXPECT_NE(u.err.find("mnt: not a folder of dskmount; left mounted"), std::string::npos) << u.err;
        EXPECT_NE(shell(sb.dir(), "grep \" $(pwd)/mnt \" /proc/self/mounts").out.find("tmpfs"), std::string::npos);
        shell(sb.dir(), "umount mnt");
    } else {
        std::printf("not root, or no tmpfs: -u beside another file system is not tried\n");
    }
}

TEST(MountLine, BadCommandLinesAndImagesThatCannotServe) {
    fx::Sandbox sb;
    sb.write("W.2D", sample_disk());
    ::mkdir(sb.path("mnt").c_str(), 0755);
    ::mkdir(sb.path("full").c_str(), 0755);
    sb.write("full/kept", Bytes{1});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{}, 2, "usage: dskmount"},
        {{"W.2D"}, 2, "2 operands expected"},
        {{"-u"}, 2, "usage: dskmount"},
        {{"-u", "mnt", "x"}, 2, "-u takes the folder alone"},
        {{"-o", "kind=text", "W.2D", "mnt"}, 2, "-o takes kind="},
        {{"-x", "W.2D", "mnt"}, 2, "unknown option -x"},
        {{"NONE.2D", "mnt"}, 1, "NONE.2D"},
        {{"W.2D", "W.2D"}, 1, "Not a directory"},
        {{"W.2D", "nothere"}, 1, "nothere: No such file or directory"},
        {{"-n", "1", "W.2D", "mnt"}, 1, "dskmount: "},
        {{"-o", "data,kind=machine", "W.2D", "mnt"}, 2, "-o data takes kind=machine:ADDR"},
        {{"-o", "data", "-o", "kind=machine", "W.2D", "mnt"}, 2, "-o data takes kind=machine:ADDR"},
        {{"-o", "text,data", "W.2D", "mnt"}, 2, "exclude each other"},
        {{"-o", "allow_other", "W.2D", "mnt"}, 2, "-o takes text, data and kind=K, not allow_other"},
        {{"W.2D", "full"}, 1, "full: the folder is not empty (--nonempty"},
        {{"-u", "mnt"}, 1, "mnt: nothing is mounted there"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const fx::RunResult r = sb.run("dskmount", c.args, fx::Sandbox::Bounds{10});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const fx::RunResult help = sb.run("dskmount", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("kind=machine:ADDR"), std::string::npos);
    EXPECT_EQ(sb.read("W.2D"), sample_disk());
}

// A disk image inside an archive is mounted read-only, with the line the
// writers give, and shows the files of the member; the archive is unchanged.
TEST(Mount, AMemberOfAnArchiveMountsReadOnly) {
    SKIP_WITHOUT_FUSE();
    fx::Sandbox sb;
    const Bytes archive = fx::lzh_stored({{"README.TXT", fx::text_bytes("x\n")}, {"A.2D", sample_disk()}});
    sb.write("W.lzh", archive);
    {
        Mount m(sb, {"W.lzh::A.2D"});
        ASSERT_TRUE(m.ready()) << m.log();
        EXPECT_NE(m.log().find("W.lzh: an archive: it is only read; unpack the member to change it; mounted read-only"),
                  std::string::npos)
            << m.log();
        const std::string files = shell(sb.dir(), "ls -1 mnt").out;
        EXPECT_NE(files.find("PROG"), std::string::npos) << files;
        errno = 0;
        EXPECT_LT(::open(m.path("NEW.TXT").c_str(), O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(m.unmount(), 0);
    }
    EXPECT_EQ(sb.read("W.lzh"), archive);
}
