// A FIFO given as the image: every tool refuses it at once, with a line that
// says what it is, and never waits on it for a writer that never comes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runner.hpp"

TEST(Fifo, EveryToolRefusesAFifoImageAtOnce) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"dskget", {"F.2D"}, 1},
        {"dskput", {"F.2D", "host", "N", "-a"}, 1},
        {"dskclean", {"F.2D"}, 1},
        {"dskls", {"F.2D"}, 1},
        {"dskcat", {"F.2D", "N"}, 1},
        {"dskrm", {"F.2D", "N"}, 1},
        {"dskren", {"F.2D", "N", "M"}, 1},
        {"dskprotect", {"F.2D"}, 1},
        {"dskprotect", {"F.2D", "off"}, 1},
        {"dskcheck", {"F.2D"}, 8},
        {"dskcheck", {"-r", "F.2D"}, 8},
        {"imgconv", {"-2d", "F.2D"}, 1},
        {"imgconv", {"-d88", "F.2D"}, 1},
        {"trkdump", {"F.2D"}, 1},
        {"hdrstrip", {"F.2D"}, 1},
    };
    fx::Sandbox box;
    ASSERT_EQ(mkfifo(box.path("F.2D").c_str(), 0666), 0);
    box.write("host", fx::Bytes(10, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.front());
        // Ten seconds is plenty for a refusal and ends a run that would hang.
        const fx::RunResult r = box.run(c.tool, c.args, fx::Sandbox::Bounds{10, 0});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"F.2D", "host"}));
}
