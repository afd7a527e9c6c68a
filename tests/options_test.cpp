// --help and --version as the only argument: every program answers on
// standard output with exit status 0 and touches no file. The six older
// tools end their lines in CR LF everywhere, the newer ones in the host's
// line end.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
