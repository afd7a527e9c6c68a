// --help and --version as the only argument: every program answers on
// standard output with exit status 0 and touches no file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runner.hpp"

TEST(DskEveryProgram, AnswersHelpAndVersionTouchingNoFile) {
    const char* programs[] = {"dskget", "dskput", "dskclean", "dskprotect", "dskls",    "dskcat",  "dskrm",
                              "dskren", "dskcheck", "imgconv", "trkdump",  "hdrstrip", "dskformat"};
    for (const char* p : programs) {
        SCOPED_TRACE(p);
        fx::Sandbox box;
        const auto help = box.run(p, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("usage"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const auto version = box.run(p, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(p) + " " DISKTOOLS_VERSION "\r\n");
        EXPECT_EQ(version.err, "");
        EXPECT_TRUE(box.list().empty());
    }
}
