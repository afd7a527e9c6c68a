// Options of the newer tools' command line that take a host file's name or
// one of auto, always and never: given joined or apart, the last one taken,
// and the reasons for a value that does not fit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.hpp"
#include "common/host.hpp"

namespace {

// A 0 for the letter leaves an option with its long name only. The kind, file or when, decides
// which values are accepted and which word the help shows behind the equals sign.
constexpr cli::Option value_options[] = {
    {0, "out", cli::Value::file, "write to FILE"},
    {0, "color", cli::Value::when, "colour"},
    {'q', nullptr, cli::Value::none, "quiet"},
};
constexpr cli::Operand value_operands[] = {{"IMAGE", "an image"}};
// One operand at least and at most, then 2 as the status for a bad command line. A value mistaken
// for an operand would break the limit.
constexpr cli::Command value_command = {
    "tool", "tool does things", "[--out FILE] [--color=WHEN] IMAGE", value_options, value_operands,
    "Exit status: 0, or 2 for a bad command line.", 1, 1, 2,
};

// The unnamed namespace keeps this type apart from the Read in tests/cli_test.cpp, should both be
// linked into one program.
struct Read {
    cli::Parsed parsed;
    std::string out, err;
};

Read read(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    // The pointers stay good because args is not touched again before parse is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Read r;
    host::capture_console(&r.out, &r.err);
    r.parsed = cli::parse(value_command, static_cast<int>(args.size()), argv.data());
    // Takes the console off r's strings before r leaves the function.
    host::capture_console(nullptr, nullptr);
    return r;
}

}  // namespace

// Each case keeps A as its operand, which shows that values given apart were consumed. In the last
// one, always is replaced by auto and a=b keeps its second equals sign.
TEST(CliValues, AFileNameOrAWhenJoinedOrApartTheLastOneTaken) {
    const struct {
        std::vector<std::string> args;
        const char* out;    // nullptr: not given
        const char* color;  // nullptr: not given
    } cases[] = {
        {{"A"}, nullptr, nullptr},
        {{"--out", "M.SVG", "A"}, "M.SVG", nullptr},
        {{"A", "--out=M.SVG"}, "M.SVG", nullptr},
        {{"--out", "-q", "A"}, "-q", nullptr},  // a value given apart is taken as it stands
        {{"--out=X", "--out=Y", "A"}, "Y", nullptr},
        {{"--color=never", "A"}, nullptr, "never"},
        {{"A", "--color", "always"}, nullptr, "always"},
        {{"--color=always", "--color=auto", "-q", "A", "--out=a=b"}, "a=b", "auto"},
    };
    for (const auto& c : cases) {
        const Read r = read(c.args);
        ASSERT_FALSE(r.parsed.status.has_value()) << r.err;
        EXPECT_EQ(r.parsed.args.operands(), std::vector<std::string>{"A"});
        const auto out = r.parsed.args.text("out");
        const auto color = r.parsed.args.text("color");
        EXPECT_EQ(out.has_value(), c.out != nullptr);
        EXPECT_EQ(out.value_or("(none)"), c.out ? c.out : "(none)");
        EXPECT_EQ(color.has_value(), c.color != nullptr);
        EXPECT_EQ(color.value_or("(none)"), c.color ? c.color : "(none)");
    }
}

// A value that is present but empty gets a reason of its own kind; a missing one is reported only
// when the arguments run out.
TEST(CliValues, AValueThatDoesNotFitIsABadCommandLine) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--color=sometimes", "A"}, "--color takes auto, always or never, not sometimes"},
        {{"--color=", "A"}, "--color takes auto, always or never, not "},
        {{"A", "--color"}, "option --color needs a value"},
        {{"--out=", "A"}, "--out takes the name of a file"},
        {{"A", "--out"}, "option --out needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Read r = read(c.args);
        // The status comes from value_command's last field.
        EXPECT_EQ(r.parsed.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("tool: ") + c.reason + "\r\nusage: tool [--out FILE] [--color=WHEN] IMAGE\r\n");
    }
}

TEST(CliValues, HelpNamesTheValues) {
    const Read r = read({"--help"});
    // Help succeeds here though the required IMAGE is absent.
    EXPECT_EQ(r.parsed.status, 0);
    // Four blanks follow --out=FILE and two follow --color=WHEN, which is 2 characters longer.
    EXPECT_NE(r.out.find("\r\n  --out=FILE    write to FILE\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n  --color=WHEN  colour\r\n"), std::string::npos) << r.out;
}
