// --help and --version as the only argument: every program answers on
// standard output with exit status 0 and touches no file. The six older
// tools end their lines in CR LF everywhere, the newer ones in the host's
// line end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runner.hpp"

TEST(DskEveryProgram, AnswersHelpAndVersionTouchingNoFile) {
    const struct {
        const char* name;
        bool newer;
    } programs[] = {
        {"dskget", false}, {"dskput", false},    {"dskclean", false}, {"imgconv", false}, {"trkdump", false},
        {"hdrstrip", false}, {"dskprotect", true}, {"dskls", true},     {"dskcat", true},   {"dskrm", true},
        {"dskren", true},    {"dskcheck", true},   {"dskformat", true}, {"dskmap", true},
        {"dskmerge", true},  {"dskdiff", true},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        fx::Sandbox box;
        const auto help = box.run(p.name, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("usage"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const auto version = box.run(p.name, {"--version"});
        EXPECT_EQ(version.status, 0);
        const std::string line = std::string(p.name) + " " DISKTOOLS_VERSION "\n";
        EXPECT_EQ(version.out, p.newer ? fx::native(line) : fx::crlf(line));
        EXPECT_EQ(version.err, "");
        EXPECT_TRUE(box.list().empty());
    }
}
