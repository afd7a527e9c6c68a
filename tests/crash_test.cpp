// Every writer killed at each of its writes to the image in turn (a writer
// of many writes at a spread of them), as a power cut or a kill -9 would stop
// it: on a 2D image and on a D88 file, whatever write it dies before, the
// files that were on the disk are all there byte for byte, the writer's
// change is there whole or not at all, and the only damage dskcheck finds is
// lost clusters, which dskcheck -r frees.
//
// The write shim ends the run with SIGKILL just before its Nth write reaches
// the image, so kill point N leaves the first N-1 writes on the disk; the
// clean run (all writes) closes the series.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/shim/outcome.hpp"
#include "tests/support/shim/spawn.hpp"

using fx::Bytes;

namespace {

// A disk as it is used: files of each kind stored one after another, one of
// them deleted since, so its entry stays behind as a deleted one and its
// clusters are a gap in front of the free space.
Bytes used_disk() {
    fx::Sandbox box;
    EXPECT_EQ(box.run("dskformat", {"B.2D"}).status, 0);
    struct Put {
        const char* host;
        const char* name;
        const char* kind;
        std::size_t size;
    } puts[] = {
        {"keep", "KEEP", "-a", 5000},
        {"gone", "GONE", "-b", 6000},
        {"victim", "VICTIM", "9000", 9000},
        {"tail", "TAIL  TXT", "-a", 3000},
    };
    unsigned seed = 1;
    for (const auto& p : puts) {
        box.write(p.host, fx::sample_bytes(p.size, seed++));
        const auto r = box.run("dskput", {"B.2D", p.host, p.name, p.kind});
        EXPECT_EQ(r.status, 0) << p.name << r.out << r.err;
    }
    const auto rm = box.run("dskrm", {"B.2D", "GONE"});
    EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
    return box.read("B.2D");
}

// The same disk as a D88 file, as the converter makes it, with the
// write-protect byte of its header set to `protect`.
Bytes as_d88(const Bytes& image2d, std::uint8_t protect) {
    fx::Sandbox box;
    box.write("C.2D", image2d);
    const auto r = box.run("imgconv", {"-d88", "C.2D"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Bytes d88 = box.read("C.D88");
    EXPECT_GT(d88.size(), 26u);
    if (d88.size() > 26) d88[26] = protect;
    return d88;
}

// The write numbers to die at: every one of a short run; of a long one the
// first and last few and an even spread between them, which keeps the test
// quick for the cleaner's one write per free cluster.
std::vector<long> kill_points(long writes) {
    std::vector<long> points;
    const long all = 16;
    if (writes <= all) {
        for (long n = 1; n <= writes; ++n) points.push_back(n);
        return points;
    }
    for (long n = 1; n <= 4; ++n) points.push_back(n);
    for (long k = 1; k <= all - 8; ++k) points.push_back(4 + k * (writes - 8) / (all - 7));
    for (long n = writes - 3; n <= writes; ++n) points.push_back(n);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// Line n (from 1) of the shim's log: the write's number, offset and length.
std::string log_line(const std::string& log, long n) {
    const auto lines = shim::lines_of(log);
    return n >= 1 && static_cast<std::size_t>(n) <= lines.size() ? lines[static_cast<std::size_t>(n) - 1] : "?";
}

enum class Form { raw2d, d88 };

struct Writer {
    const char* key;
    std::string tool;
    std::vector<std::string> args;              // "@" stands for the image's name
    int status = 0;                             // of the run that is not killed
    bool changes_files = false;                 // its change shows in dskget's files
    bool leaves_lost = false;                   // some kill point leaves lost clusters
    void (*prepare)(Bytes& image2d) = nullptr;  // on top of the used disk
    std::uint8_t protect = 0x00;                // the D88 header's write-protect byte
};

// The cleaner run over the disk: the deleted entry becomes a free one, so no
// entry names the gap any more.
void clean(Bytes& image2d) {
    fx::Sandbox box;
    box.write("C.2D", image2d);
    const auto r = box.run("dskclean", {"C.2D"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    image2d = box.read("C.2D");
}

// Two clusters whose FAT codes make a chain that no entry starts.
void lose_two_clusters(Bytes& image2d) {
    fx::set_fat(image2d, 120, 121);
    fx::set_fat(image2d, 121, 0xC3);
}

// Each writer with the change it makes. The new file of dskput takes 10
// clusters, the first 3 of them the gap the deleted file left; on the
// cleaned disk no entry reaches them until the new entry is written.
const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"dskput", "dskput", {"@", "new.bin", "NEWFILE", "-b"}, 0, true, true, clean},
        {"dskput over a deleted file", "dskput", {"@", "new.bin", "NEWFILE", "-b"}, 0, true},
        // Two files in one call: both data first, the FAT once, the entries.
        {"dskput of two files", "dskput", {"-b", "@", "new.bin", "two.bin"}, 0, true, true, clean},
        {"dskrm", "dskrm", {"@", "VICTIM"}, 0, true},
        {"dskren", "dskren", {"@", "VICTIM", "RENAME"}, 0, true},
        {"dskclean", "dskclean", {"@"}, 0, false},
        {"dskcheck -r", "dskcheck", {"-r", "@"}, 1, false, true, lose_two_clusters},
        {"dskprotect on", "dskprotect", {"@", "on"}, 0, false},
        {"dskprotect off", "dskprotect", {"@", "off"}, 0, false, false, nullptr, 0x10},
    };
    return all;
}

// The disk a writer starts from, in the form asked for, under its name.
Bytes start_disk(const Writer& w, Form form) {
    Bytes image2d = used_disk();
    if (w.prepare) w.prepare(image2d);
    return form == Form::d88 ? as_d88(image2d, w.protect) : image2d;
}

std::string image_name(Form form) { return form == Form::d88 ? "W.D88" : "W.2D"; }

std::vector<std::string> with_image(std::vector<std::string> args, const std::string& name) {
    for (auto& a : args)
        if (a == "@") a = name;
    return args;
}

void kill_at_every_write(const Writer& w, Form form) {
    const std::string name = image_name(form);
    const Bytes start = start_disk(w, form);
    const std::vector<std::string> args = with_image(w.args, name);
    const Bytes new_file = fx::sample_bytes(20000, 77);

    const shim::Files before = shim::files_of(start, name);
    ASSERT_EQ(before.size(), 3u) << shim::describe(before);

    // The clean run: how many writes it makes, and what it leaves.
    fx::Sandbox box;
    box.write("new.bin", new_file);
    box.write("two.bin", fx::sample_bytes(3000, 78));
    box.write(name, start);
    shim::Settings counting;
    counting.target = name;
    counting.count_file = box.path("count");
    counting.log = box.path("log");
    const auto clean = shim::run(box, w.tool, args, counting);
    ASSERT_EQ(clean.status, w.status) << clean.out << clean.err;
    const long writes = std::atol(shim::slurp(box.path("count")).c_str());
    const std::string log = shim::slurp(box.path("log"));
    ASSERT_GT(writes, 0) << "the shim saw no write of " << w.tool;
    const Bytes end = box.read(name);
    ASSERT_TRUE(end != start) << "the clean run of " << w.tool << " changed nothing";
    const shim::Files after = shim::files_of(end, name);
    EXPECT_EQ(after != before, w.changes_files) << "after the clean run " << shim::describe(after);
    const bool checker = shim::built("dskcheck");
    if (checker) {
        const shim::Check finished = shim::dskcheck(end, name);
        EXPECT_EQ(finished.status, 0) << finished.text;
    }

    bool lost_seen = false;
    for (const long n : kill_points(writes)) {
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes) +
                     " (number, offset, length: " + log_line(log, n) + ")");
        box.write(name, start);
        shim::Settings killing;
        killing.target = name;
        killing.kill_at = n;
        const auto killed = shim::run(box, w.tool, args, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << "status " << killed.status << "\n" << killed.out << killed.err;
        const Bytes left = box.read(name);

        // The old files, and the change all or nothing.
        const shim::Files files = shim::files_of(left, name);
        EXPECT_TRUE(files == before || files == after)
            << "files " << shim::describe(files) << "\nbefore " << shim::describe(before) << "\nafter "
            << shim::describe(after) << "\nbytes as neither:" << shim::matching_neither(files, before, after);

        if (!checker) continue;
        const shim::Check found = shim::expect_clean_but_for_lost_clusters(left, name);
        if (!found.repaired.empty()) {
            lost_seen = true;
            EXPECT_TRUE(shim::files_of(found.repaired, name) == files) << "dskcheck -r changed a file";
        }
    }
    if (!checker) GTEST_SKIP() << "dskcheck is not built: the files were checked, the FAT and directory not";
    if (w.leaves_lost) {
        EXPECT_TRUE(lost_seen) << "no kill point left the lost clusters it should";
    }
}

const Writer& writer(const std::string& key) {
    for (const auto& w : writers())
        if (w.key == key) return w;
    throw std::logic_error("no writer " + key);
}

void run_writer(const std::string& key, Form form) {
    const Writer& w = writer(key);
    SCOPED_TRACE(w.key);
    if (const std::string why = shim::why_unusable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"dskformat", "dskput", "dskget", "dskrm", "dskclean", "imgconv"})
        if (!shim::built(tool)) GTEST_SKIP() << tool << " is not built: no disk to start from";
    if (!shim::built(w.tool)) GTEST_SKIP() << w.tool << " is not built";
    kill_at_every_write(w, form);
}

}  // namespace

TEST(Crash, DskputOn2D) { run_writer("dskput", Form::raw2d); }
TEST(Crash, DskputOnD88) { run_writer("dskput", Form::d88); }
TEST(Crash, DskputOverADeletedFileOn2D) { run_writer("dskput over a deleted file", Form::raw2d); }
TEST(Crash, DskputOverADeletedFileOnD88) { run_writer("dskput over a deleted file", Form::d88); }
TEST(Crash, DskputOfTwoFilesOn2D) { run_writer("dskput of two files", Form::raw2d); }
TEST(Crash, DskputOfTwoFilesOnD88) { run_writer("dskput of two files", Form::d88); }
TEST(Crash, DskrmOn2D) { run_writer("dskrm", Form::raw2d); }
TEST(Crash, DskrmOnD88) { run_writer("dskrm", Form::d88); }
TEST(Crash, DskrenOn2D) { run_writer("dskren", Form::raw2d); }
TEST(Crash, DskrenOnD88) { run_writer("dskren", Form::d88); }
TEST(Crash, DskcleanOn2D) { run_writer("dskclean", Form::raw2d); }
TEST(Crash, DskcleanOnD88) { run_writer("dskclean", Form::d88); }
TEST(Crash, DskcheckRepairOn2D) { run_writer("dskcheck -r", Form::raw2d); }
// In a D88 the three FAT sectors are records apart; they must still reach
// the file in one write, or a kill between them leaves copies that differ.
TEST(Crash, DskcheckRepairOnD88) { run_writer("dskcheck -r", Form::d88); }
TEST(Crash, DskprotectOnOnD88) { run_writer("dskprotect on", Form::d88); }
TEST(Crash, DskprotectOffOnD88) { run_writer("dskprotect off", Form::d88); }

// A delete killed before its last write (the FAT) leaves the file's clusters
// used, reached by no file, only by the entry it has just marked deleted; a
// store killed before its last write (the entry) over the gap of a deleted
// file leaves its chain reached only by that deleted entry. Such clusters are
// lost ones, and dskcheck -r gives them back.
TEST(Crash, KilledBeforeTheLastWriteLeavesNoClusterThatRepairKeeps) {
    if (const std::string why = shim::why_unusable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"dskformat", "dskput", "dskget", "dskrm", "dskls", "dskcheck", "imgconv"})
        if (!shim::built(tool)) GTEST_SKIP() << tool << " is not built";
    for (const char* key : {"dskrm", "dskput over a deleted file"}) {
        for (const Form form : {Form::raw2d, Form::d88}) {
            const Writer& w = writer(key);
            SCOPED_TRACE(std::string(key) + (form == Form::d88 ? " on a D88" : " on a 2D image"));
            const std::string name = image_name(form);
            const Bytes start = start_disk(w, form);
            const std::vector<std::string> args = with_image(w.args, name);
            fx::Sandbox box;
            box.write("new.bin", fx::sample_bytes(20000, 77));
            box.write(name, start);
            shim::Settings counting;
            counting.target = name;
            counting.count_file = box.path("count");
            ASSERT_EQ(shim::run(box, w.tool, args, counting).status, 0);
            const long writes = std::atol(shim::slurp(box.path("count")).c_str());
            const shim::Files after = shim::files_of(box.read(name), name);
            // The free space of the end state whose files the killed run shows.
            const int free_before = shim::free_clusters(start, name);
            const int free_after = shim::free_clusters(box.read(name), name);

            box.write(name, start);
            shim::Settings killing;
            killing.target = name;
            killing.kill_at = writes;
            ASSERT_EQ(shim::run(box, w.tool, args, killing).signal, SIGKILL);
            const Bytes left = box.read(name);
            const shim::Files files = shim::files_of(left, name);
            const int want = files == after ? free_after : free_before;

            const shim::Check found = shim::expect_clean_but_for_lost_clusters(left, name);
            EXPECT_EQ(found.status, 4) << "the chain no file reaches is not reported lost\n" << found.text;
            const Bytes& repaired = found.repaired.empty() ? left : found.repaired;
            EXPECT_EQ(shim::free_clusters(repaired, name), want)
                << "clusters no file reaches stay used after dskcheck -r";
        }
    }
}

// ---- dskget killed while it writes host files --------------------------------

namespace {

// A disk of six files of one to four clusters, so each host file is one write.
Bytes six_file_disk() {
    Bytes img = fx::patterned_disk();
    const char* names[] = {"ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX"};
    int next = 1;
    for (int i = 0; i < 6; ++i) {
        fx::put_entry(img, i, names[i], 0x00, static_cast<std::uint8_t>(next));
        switch (i % 4) {
            case 0:
                fx::chain(img, {next}, 0xC3);
                next += 1;
                break;
            case 1:
                fx::chain(img, {next, next + 1}, 0xC8);
                next += 2;
                break;
            case 2:
                fx::chain(img, {next, next + 1, next + 2}, 0xC1);
                next += 3;
                break;
            default:
                fx::chain(img, {next, next + 1, next + 2, next + 3}, 0xC5);
                next += 4;
                break;
        }
    }
    return img;
}

// Why the tools cannot run as uid here (reach the tool, the shim and a
// folder made writable for everyone), or empty when they can.
std::string why_not_as(int uid, const fx::Sandbox& box) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
            _exit(1);
        if (access(fx::tool_path("dskget").c_str(), X_OK) != 0) _exit(2);
        if (access(shim::library().c_str(), R_OK) != 0) _exit(3);
        if (access(box.dir().c_str(), W_OK | X_OK) != 0) _exit(4);
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const std::string who = "uid " + std::to_string(uid);
    switch (code) {
        case 0: return {};
        case 1: return "cannot become " + who;
        case 2: return who + " cannot run " + fx::tool_path("dskget");
        case 3: return who + " cannot read the write shim " + shim::library();
        case 4: return who + " cannot write the sandbox " + box.dir();
        default: return "the probe of " + who + " did not end normally";
    }
}

// dskget killed with SIGKILL just before its write of each host file in
// turn, run as uid (-1: the tests' own user), into an empty folder and over
// the files of an earlier run: no temporary name is left behind, the files
// before the kill are whole, the others as they were.
void kill_dskget_at_each_file(int uid) {
    if (const std::string why = shim::why_unusable(); !why.empty()) GTEST_SKIP() << why;
    {
        fx::Sandbox probe;
        if (!probe.has_unnamed_files())
            GTEST_SKIP() << "the file system of " << probe.dir()
                         << " has no unnamed files (O_TMPFILE): there a kill may leave named temporary files";
        chmod(probe.dir().c_str(), 0777);
        if (uid >= 0) {
            if (const std::string why = why_not_as(uid, probe); !why.empty()) GTEST_SKIP() << why;
        }
    }
    const Bytes img = six_file_disk();

    // The run that is not killed: the files, and one write for each.
    fx::Sandbox box;
    chmod(box.dir().c_str(), 0777);
    box.write("D.2D", img);
    shim::Settings counting;
    counting.count_file = box.path("count");
    counting.uid = uid;
    const auto whole = shim::run(box, "dskget", {"D.2D"}, counting);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const long writes = std::atol(shim::slurp(box.path("count")).c_str());
    std::vector<std::string> names = box.list();
    names.erase(std::remove(names.begin(), names.end(), "D.2D"), names.end());
    names.erase(std::remove(names.begin(), names.end(), "count"), names.end());
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(writes, 6) << "not one write per host file";
    if (uid >= 0) {
        struct stat st {};
        ASSERT_EQ(stat(box.path(names.front()).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid)) << "dskget did not run as uid " << uid;
    }
    // In directory order, as they are written.
    const std::vector<std::string> order = {"ONE___.   ", "TWO___.   ", "THREE_.   ",
                                            "FOUR__.   ", "FIVE__.   ", "SIX___.   "};
    std::vector<Bytes> want;
    for (const auto& n : order) want.push_back(box.read(n));

    const fx::Bytes old = fx::text_bytes("an earlier run's file");
    for (const bool over_earlier : {false, true}) {
        for (long n = 1; n <= 6; ++n) {
            SCOPED_TRACE(std::string(over_earlier ? "over an earlier run's files" : "into an empty folder") +
                         ", killed before the write of host file " + std::to_string(n));
            fx::Sandbox run;
            chmod(run.dir().c_str(), 0777);
            run.write("D.2D", img);
            if (over_earlier)
                for (const auto& name : order) run.write(name, old);
            shim::Settings killing;
            killing.kill_at = n;
            killing.uid = uid;
            const auto killed = shim::run(run, "dskget", {"D.2D"}, killing);
            ASSERT_EQ(killed.signal, SIGKILL) << "status " << killed.status << "\n" << killed.out << killed.err;
            for (const auto& name : run.list()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
            for (std::size_t k = 0; k < order.size(); ++k) {
                SCOPED_TRACE(order[k]);
                if (static_cast<long>(k) + 1 < n)
                    EXPECT_EQ(run.read(order[k]), want[k]);
                else if (over_earlier)
                    EXPECT_EQ(run.read(order[k]), old);
                else
                    EXPECT_FALSE(run.exists(order[k]));
            }
            // The image and the host files, nothing else.
            EXPECT_EQ(run.list().size(), 1 + (over_earlier ? order.size() : static_cast<std::size_t>(n - 1)));
            EXPECT_EQ(run.read("D.2D"), img);
        }
    }
}

}  // namespace

TEST(Crash, DskgetKilledAtEachHostFileLeavesNoTemporaryName) { kill_dskget_at_each_file(-1); }

// The link of an unnamed file into place needs no privilege.
TEST(Crash, DskgetKilledAtEachHostFileLeavesNoTemporaryNameAsAUserOtherThanRoot) {
    // Not root already: the tests' own user is such a user.
    kill_dskget_at_each_file(geteuid() == 0 ? 65534 : -1);
}
