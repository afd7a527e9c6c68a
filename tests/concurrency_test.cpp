// Many runs on one image at once, as a script that stores files in the
// background starts them. Each run is slowed inside its lock by the write
// shim (a wait after the lock is taken, and one before every write to the
// image), so every run holds the image while others ask for it. Whatever the
// order the host gives them, every run that ends with 0 has its change on the
// disk, every reader sees the disk between two whole changes, and the disk is
// clean by dskcheck at the end.
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/shim/outcome.hpp"
#include "tests/support/shim/spawn.hpp"

using fx::Bytes;

namespace {

// The host name dskget gives an internal name: six name bytes with blanks as
// '_', a dot, three extension bytes.
std::string host_name(std::string name) {
    name.resize(9, ' ');
    std::string host = name.substr(0, 6);
    for (char& c : host)
        if (c == ' ') c = '_';
    return host + "." + name.substr(6);
}

std::string in_use(const std::string& tool, const std::string& image) {
    return tool + ": " + image + ": " + host::in_use_message + "\r\n";
}

// A file of whole sectors, which dskget gives back byte for byte.
Bytes sectors_of(int sectors, unsigned seed) { return fx::sample_bytes(static_cast<std::size_t>(sectors) * 256, seed); }

std::string why_not(std::initializer_list<const char*> tools) {
    if (const std::string why = shim::why_unusable(); !why.empty()) return why;
    for (const char* tool : tools)
        if (!shim::built(tool)) return std::string(tool) + " is not built";
    return {};
}

using Clock = std::chrono::steady_clock;

// Waits up to `ms` until another program holds the image so that not even a
// shared lock can be had.
bool held_by_another(const std::string& path, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        host::File probe(path, host::Mode::read);
        if (probe && !host::lock(probe, host::Lock::shared, 0)) return true;
        probe.close();
        usleep(2000);
    }
    return false;
}

}  // namespace

TEST(Concurrency, EightStoresAtOnceAllLandAndTakeTurnsOnTheImage) {
    if (const std::string why = why_not({"dskformat", "dskput", "dskget"}); !why.empty()) GTEST_SKIP() << why;
    fx::Sandbox box;
    ASSERT_EQ(box.run("dskformat", {"D.2D"}).status, 0);
    const int runs = 8;
    std::map<std::string, Bytes> stored;  // host name -> bytes
    for (int i = 1; i <= runs; ++i) {
        const std::string name = "F" + std::to_string(i);
        box.write("f" + std::to_string(i), sectors_of(3 + 2 * i, 100 + static_cast<unsigned>(i)));
        stored[host_name(name)] = box.read("f" + std::to_string(i));
    }

    shim::Settings slow;
    slow.target = "D.2D";
    slow.hold_us = 20000;
    slow.delay_us = 3000;
    const auto t0 = Clock::now();
    std::vector<shim::Run> started;
    for (int i = 1; i <= runs; ++i) {
        const std::string n = std::to_string(i);
        started.emplace_back(box, "dskput", std::vector<std::string>{"D.2D", "f" + n, "F" + n, i % 2 ? "-a" : "-b"},
                             slow);
    }
    std::vector<shim::Ended> ended;
    for (auto& r : started) ended.push_back(r.wait());
    const auto elapsed = Clock::now() - t0;

    const shim::Files files = shim::files_of(box.read("D.2D"), "D.2D");
    std::size_t stored_ok = 0;
    for (int i = 1; i <= runs; ++i) {
        const auto& e = ended[static_cast<std::size_t>(i - 1)];
        const std::string host = host_name("F" + std::to_string(i));
        SCOPED_TRACE(host);
        // Five seconds of waiting is far more than eight short stores need.
        EXPECT_EQ(e.status, 0) << e.out << e.err;
        if (e.status == 0) {
            ++stored_ok;
            ASSERT_EQ(files.count(host), 1u) << "reported as stored, not on the disk: " << shim::describe(files);
            EXPECT_TRUE(files.at(host) == stored.at(host)) << "the bytes on the disk differ";
        } else {
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.out, in_use("dskput", "D.2D"));
            EXPECT_EQ(files.count(host), 0u);
        }
    }
    EXPECT_EQ(files.size(), stored_ok) << shim::describe(files);
    // Each run holds the image for at least its wait inside the lock; had the
    // locks not kept them apart, the waits would have passed side by side.
    EXPECT_GE(elapsed, std::chrono::microseconds(runs * slow.hold_us)) << "the runs did not take turns on the image";

    if (!shim::built("dskcheck"))
        GTEST_SKIP() << "dskcheck is not built: the disk's FAT and directory were not checked";
    const shim::Check check = shim::dskcheck(box.read("D.2D"), "D.2D");
    EXPECT_EQ(check.status, 0) << check.text;
    EXPECT_EQ(check.text, fx::native("D.2D: summary: clean, 8 files\n"));
}

TEST(Concurrency, WritersAndReadersAtOnceSeeOnlyWholeChanges) {
    if (const std::string why = why_not({"dskformat", "dskput", "dskget", "dskclean"}); !why.empty())
        GTEST_SKIP() << why;
    const bool rm = shim::built("dskrm");
    const bool ren = shim::built("dskren");
    const bool cat = shim::built("dskcat");
    const bool check = shim::built("dskcheck");

    // The disk before: four files, and a fifth deleted for the cleaner to free.
    fx::Sandbox box;
    ASSERT_EQ(box.run("dskformat", {"M.2D"}).status, 0);
    struct Put {
        const char* host;
        const char* name;
        const char* kind;
        int sectors;
    } before[] = {{"a", "ALPHA", "-a", 8},
                  {"b", "BETA", "-b", 12},
                  {"c", "GAMMA", "-a", 16},
                  {"d", "DELTA", "-b", 5},
                  {"e", "EPSILON", "-a", 9}};
    std::map<std::string, Bytes> contents;  // internal name -> bytes
    unsigned seed = 200;
    for (const auto& p : before) {
        box.write(p.host, sectors_of(p.sectors, seed++));
        contents[p.name] = box.read(p.host);
        ASSERT_EQ(box.run("dskput", {"M.2D", p.host, p.name, p.kind}).status, 0);
    }
    if (rm) {
        ASSERT_EQ(box.run("dskrm", {"M.2D", "EPSILON"}).status, 0);
    }
    const char* new_files[][2] = {{"n1", "NEW1"}, {"n2", "NEW2"}, {"n3", "NEW3"}};
    for (const auto& n : new_files) {
        box.write(n[0], sectors_of(10, seed++));
        contents[n[1]] = box.read(n[0]);
    }

    // Every run at once; a reader works in a folder of its own.
    fx::Sandbox reader_box;
    shim::Settings slow;
    slow.target = "M.2D";
    slow.hold_us = 15000;
    slow.delay_us = 2000;
    const std::string image = box.path("M.2D");
    struct Started {
        std::string what;
        shim::Run run;
    };
    std::vector<Started> runs;
    const auto start = [&](const std::string& what, const fx::Sandbox& where, const std::string& tool,
                           const std::vector<std::string>& args) {
        runs.push_back({what, shim::Run(where, tool, args, slow)});
    };
    start("dskput NEW1", box, "dskput", {"M.2D", "n1", "NEW1", "-a"});
    start("dskget", reader_box, "dskget", {image});
    if (rm) start("dskrm ALPHA", box, "dskrm", {"M.2D", "ALPHA"});
    start("dskput NEW2", box, "dskput", {"M.2D", "n2", "NEW2", "-b"});
    if (check) start("dskcheck", box, "dskcheck", {"M.2D"});
    if (ren) start("dskren BETA", box, "dskren", {"M.2D", "BETA", "BETA2"});
    start("dskclean", box, "dskclean", {"M.2D"});
    if (cat) start("dskcat GAMMA", box, "dskcat", {"M.2D", "GAMMA"});
    start("dskput NEW3", box, "dskput", {"M.2D", "n3", "NEW3", "-a"});
    start("dskls", box, "dskls", {"M.2D"});
    std::map<std::string, shim::Ended> ended;
    for (auto& r : runs) ended[r.what] = r.run.wait();
    for (const auto& [what, e] : ended) EXPECT_EQ(e.status, 0) << what << "\n" << e.out << e.err;

    // The reader saw every file whole: each one it wrote is one of the files
    // under one of its names, and no chain was cut short.
    std::map<std::string, Bytes> by_host;
    for (const auto& [name, bytes] : contents) by_host[host_name(name)] = bytes;
    by_host[host_name("BETA2")] = contents["BETA"];
    EXPECT_EQ(ended["dskget"].out.find("cut short"), std::string::npos) << ended["dskget"].out;
    for (const auto& name : reader_box.list()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(by_host.count(name), 1u) << "dskget wrote a file the disk never held";
        EXPECT_TRUE(reader_box.read(name) == by_host.at(name)) << "dskget gave other bytes";
    }
    EXPECT_TRUE(reader_box.exists(host_name("GAMMA")));
    if (cat) {
        EXPECT_TRUE(Bytes(ended["dskcat GAMMA"].out.begin(), ended["dskcat GAMMA"].out.end()) == contents["GAMMA"])
            << "dskcat gave other bytes";
    }
    // The checker, too, saw the disk between two whole changes.
    if (check) {
        EXPECT_NE(ended["dskcheck"].out.find("M.2D: summary: clean, "), std::string::npos) << ended["dskcheck"].out;
    }

    // The disk after: every change there.
    std::map<std::string, Bytes> want;
    for (const char* name : {"GAMMA", "DELTA", "NEW1", "NEW2", "NEW3"}) want[host_name(name)] = contents[name];
    if (!rm) want[host_name("ALPHA")] = contents["ALPHA"];
    if (!rm) want[host_name("EPSILON")] = contents["EPSILON"];
    want[host_name(ren ? "BETA2" : "BETA")] = contents["BETA"];
    const Bytes after = box.read("M.2D");
    const shim::Files got = shim::files_of(after, "M.2D");
    EXPECT_TRUE(got == want) << "on the disk " << shim::describe(got) << "\nwanted " << shim::describe(want)
                             << "\nbytes that differ:" << shim::matching_neither(got, want, want);
    if (!check) GTEST_SKIP() << "dskcheck is not built: the disk's FAT and directory were not checked";
    const shim::Check c = shim::dskcheck(after, "M.2D");
    EXPECT_EQ(c.status, 0) << c.text;
    EXPECT_TRUE(c.findings.empty()) << c.text;
}

// Three stores, each holding the image for 3.5 s: the first takes it, the
// other two start and wait; one of them has its turn after 3.5 s, and the
// last, which has waited 5 s by then without its turn, gives up before that
// one is done, says so, and stores nothing. The disk holds the other two
// files and is clean.
TEST(Concurrency, ARunThatWaitsPastTheLimitSaysSoAndStoresNothing) {
    if (const std::string why = why_not({"dskformat", "dskput", "dskget"}); !why.empty()) GTEST_SKIP() << why;
    fx::Sandbox box;
    ASSERT_EQ(box.run("dskformat", {"T.2D"}).status, 0);
    shim::Settings holding;
    holding.target = "T.2D";
    holding.hold_us = 3500000;
    std::vector<shim::Run> started;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        box.write("t" + n, sectors_of(4 * i, 300 + static_cast<unsigned>(i)));
        started.emplace_back(box, "dskput", std::vector<std::string>{"T.2D", "t" + n, "T" + n, "-a"}, holding, 30);
        // The others start once the first holds the image, so that however
        // slowly the host starts programs, all of them wait from then on.
        if (i == 1) {
            ASSERT_TRUE(held_by_another(box.path("T.2D"), 10000)) << "the first store never took the image";
        }
    }
    std::vector<shim::Ended> ended;
    for (auto& r : started) ended.push_back(r.wait());

    const shim::Files files = shim::files_of(box.read("T.2D"), "T.2D");
    std::set<std::string> want;
    int failed = 0;
    for (int i = 1; i <= 3; ++i) {
        const auto& e = ended[static_cast<std::size_t>(i - 1)];
        const std::string host = host_name("T" + std::to_string(i));
        SCOPED_TRACE(host);
        if (e.status == 0) {
            want.insert(host);
            ASSERT_EQ(files.count(host), 1u) << shim::describe(files);
            EXPECT_TRUE(files.at(host) == box.read("t" + std::to_string(i))) << "the bytes on the disk differ";
        } else {
            ++failed;
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.out, in_use("dskput", "T.2D"));
            EXPECT_EQ(files.count(host), 0u);
        }
    }
    EXPECT_EQ(failed, 1);
    std::set<std::string> got;
    for (const auto& [name, bytes] : files) got.insert(name);
    EXPECT_EQ(got, want);

    if (!shim::built("dskcheck"))
        GTEST_SKIP() << "dskcheck is not built: the disk's FAT and directory were not checked";
    const shim::Check c = shim::dskcheck(box.read("T.2D"), "T.2D");
    EXPECT_EQ(c.status, 0) << c.text;
    EXPECT_TRUE(c.findings.empty()) << c.text;
}
