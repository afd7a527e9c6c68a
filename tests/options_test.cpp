// --help and --version as the only argument: every program answers on
// standard output with exit status 0 and touches no file. The six older
// tools end their lines in CR LF everywhere, the newer ones in the host's
// line end.
#include <algorithm>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

namespace {

struct Program {
    std::string name;
    bool newer;
};

// The tools of tools.txt that every host builds (those marked posix are
// built only where libfuse3 is).
std::vector<Program> listed_programs() {
    std::vector<Program> programs;
    std::string text;
    if (std::FILE* f = std::fopen(SOURCE_DIR "/tools.txt", "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t from = line.find_first_not_of(" \t\r", i);
            if (from == std::string::npos) break;
            const std::size_t to = std::min(line.find_first_of(" \t\r", from), line.size());
            words.push_back(line.substr(from, to - from));
            i = to;
        }
        if (words.empty() || std::find(words.begin(), words.end(), "posix") != words.end()) continue;
        programs.push_back({words[0], std::find(words.begin(), words.end(), "new") != words.end()});
    }
    return programs;
}

}  // namespace
using fx::Bytes;

TEST(DskEveryProgram, AnswersHelpAndVersionTouchingNoFile) {
    const std::vector<Program> programs = listed_programs();
    // The six older tools are in the list, marked as older.
    int older = 0;
    for (const auto& p : programs) older += p.newer ? 0 : 1;
    EXPECT_EQ(older, 6);
    EXPECT_GT(programs.size(), 6u);
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        fx::Sandbox box;
        const auto help = box.run(p.name, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("usage"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const auto version = box.run(p.name, {"--version"});
        EXPECT_EQ(version.status, 0);
        const std::string line = p.name + " " DISKTOOLS_VERSION "\n";
        EXPECT_EQ(version.out, p.newer ? fx::native(line) : fx::crlf(line));
        EXPECT_EQ(version.err, "");
        EXPECT_TRUE(box.list().empty());
    }
}

// Standard output on a full device: every program says so once on standard
// error (with the old tools' CR LF) and ends with exit status 1, dskcheck
// with 8, its status for work it could not do.
TEST(DskEveryProgram, SaysOnceThatStandardOutputCouldNotBeWritten) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fx::Sandbox box;
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "F", 0x00, 0x20);
    fx::chain(img, {0x20}, 0xC1);
    box.write("d.2d", img);
    box.write("d.d88", fx::d88_of(img));
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool crlf;
        int status;
        const char* prefix = nullptr;  // of the line, when not the tool's name
    } cases[] = {
        {"dskget", {"--help"}, true, 1},
        {"dskget", {"d.2d"}, true, 1},
        {"dskput", {"--help"}, true, 1},
        {"dskclean", {"--help"}, true, 1},
        {"imgconv", {"--help"}, true, 1, "imgkit"},
        {"trkdump", {"d.d88"}, true, 1},
        {"hdrstrip", {"--help"}, true, 1},
        {"dskprotect", {"d.d88"}, false, 1},
        {"dskls", {"d.2d"}, false, 1},
        {"dskls", {"--json", "d.d88"}, false, 1},
        {"dskcat", {"d.2d", "F"}, false, 1},
        {"dskrm", {"--help"}, false, 1},
        {"dskren", {"--help"}, false, 1},
        {"dskcheck", {"d.2d"}, false, 8},
        {"dskformat", {"--help"}, false, 1},
        {"dskmap", {"d.2d"}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.back());
        std::string cmd = "cd '" + box.dir() + "' && '" + fx::tool_path(c.name) + "'";
        for (const std::string& a : c.args) cmd += " '" + a + "'";
        cmd += " >/dev/full 2>err";
        const int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        const Bytes err = box.read("err");
        const std::string line = std::string(c.prefix ? c.prefix : c.name) +
                                 (std::string(c.name) == "dskcat"
                                      ? ": cannot write to standard output\n"
                                      : ": cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
        EXPECT_EQ(std::string(err.begin(), err.end()), c.crlf ? fx::crlf(line) : fx::native(line));
    }
}

// --help of the older tools: their usage text first, as it always was, then
// every form and option they have gained, each option on a line of its own.
TEST(DskEveryProgram, OlderToolsListEveryFormAndOptionAfterTheirUsage) {
    const struct {
        const char* name;
        std::vector<std::string> forms;    // the usage lines of the new forms
        std::vector<std::string> options;  // each begins a row
    } tools[] = {
        {"dskput",
         {"usage: dskput -a|-b|-x ADDR [-t] [-n N] [--name NAME] IMAGE FILE..."},
         {"IMAGE ", "FILE... ", "-a ", "-b ", "-x ADDR ", "-t ", "-n N ", "--name=NAME ", "--help ", "--version "}},
        {"dskget",
         {"usage: dskget [-d DIR] [-q] [-t] [-n N] <filename>[.2D] [NAME...]"},
         {"NAME... ", "-d DIR ", "-q ", "-t ", "-n N ", "--help ", "--version "}},
        {"dskclean", {"usage: dskclean [-n N] <filename>..."}, {"<filename>... ", "-n N ", "--help ", "--version "}},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.name);
        fx::Sandbox box;
        const auto help = box.run(t.name, {"--help"});
        const auto usage = box.run(t.name, {});  // the old usage text
        EXPECT_EQ(help.status, 0);
        ASSERT_EQ(help.out.substr(0, usage.out.size()), usage.out);
        const std::string rest = help.out.substr(usage.out.size());
        for (const std::string& f : t.forms) EXPECT_NE(rest.find(f + "\r\n"), std::string::npos) << rest;
        for (const std::string& o : t.options) EXPECT_NE(rest.find("\r\n  " + o), std::string::npos) << o << rest;
    }
}
