// The command line of the newer tools: the reader itself in-process, and one
// table of command lines run against every newer tool, with the statuses and
// streams a user sees.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.hpp"
#include "common/host.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Between them the rows cover the forms a name can take: a letter without a word (nullptr in
// second place), a word without a letter (0 in first place), and one option that takes a value.
// The tests ask for the first kind by character and for the second by string.
constexpr cli::Option test_options[] = {
    {'r', nullptr, cli::Value::none, "repair"},
    {'q', nullptr, cli::Value::none, "quiet"},
    {0, "json", cli::Value::none, "json"},
    {'n', nullptr, cli::Value::image_number, "disk image N"},
};
constexpr cli::Operand test_operands[] = {{"IMAGE", "an image"}, {"NAME", "a name"}};
// The three numbers at the end are the fewest operands, the most operands and the status of a bad
// command line. The status 7 differs from the 2 of value_command, so a status fixed inside the
// parser would fail one of the two tables.
constexpr cli::Command test_command = {
    "tool",
    "tool does things",
    "[-rq] [--json] [-n N] IMAGE [NAME]",
    test_options,
    test_operands,
    "Exit status: 0, or 7 for a bad command line.",
    1,
    2,
    7,
};

struct Read {
    cli::Parsed parsed;
    std::string out, err;
};

// Options that take a host file's name or one of auto, always and never.
constexpr cli::Option value_options[] = {
    {0, "out", cli::Value::file, "write to FILE"},
    {0, "color", cli::Value::when, "colour"},
    {'q', nullptr, cli::Value::none, "quiet"},
};
constexpr cli::Operand value_operands[] = {{"IMAGE", "an image"}};
constexpr cli::Command value_command = {
    "tool",
    "tool does things",
    "[--out FILE] [--color=WHEN] IMAGE",
    value_options,
    value_operands,
    "Exit status: 0, or 2 for a bad command line.",
    1,
    1,
    2,
};

// Parses args as if a program called "tool" had been started with them, and collects what the
// parser prints. args is taken by value because the program's name is put in front and argv needs
// writable characters. These strings die on return while the tests go on reading the result, so
// nothing a Parsed hands out later may point into them.
Read read(std::vector<std::string> args, const cli::Command& command = test_command) {
    // This has to come before the pointers are gathered: inserting at the front moves the strings
    // and may reallocate the vector, which would leave pointers taken earlier dangling.
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The null entry ends the array as it does for main, and it is not counted: argc below comes
    // from args.size(), so {"A"} gives argc 2 and three entries in argv.
    argv.push_back(nullptr);
    Read r;
    host::capture_console(&r.out, &r.err);
    r.parsed = cli::parse(command, static_cast<int>(args.size()), argv.data());
    // The capture points at the strings of r, so it has to be lifted before the function returns;
    // otherwise later console output would still be sent to them.
    host::capture_console(nullptr, nullptr);
    return r;
}

}  // namespace

// In a group the first letter that takes a value ends the flags: "-rqn3" is r, q and then n with
// 3, while "-qn" has nothing left behind the n and takes the next argument, 12. The first "--" is
// dropped and makes operands of what follows, a second "--" included.
TEST(Cli, ReadsOptionsAnywhereGroupedJoinedOrApart) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> operands;
        bool r, q, json;
        int n;  // -1: not given
    } cases[] = {
        {{"A"}, {"A"}, false, false, false, -1},
        {{"-r", "A", "B"}, {"A", "B"}, true, false, false, -1},
        {{"A", "-q", "B"}, {"A", "B"}, false, true, false, -1},
        {{"A", "B", "--json"}, {"A", "B"}, false, false, true, -1},
        {{"-rq", "A"}, {"A"}, true, true, false, -1},
        {{"-rqn3", "A"}, {"A"}, true, true, false, 3},
        {{"-qn", "12", "A"}, {"A"}, false, true, false, 12},
        {{"A", "-n", "0"}, {"A"}, false, false, false, 0},
        {{"-n1", "A", "-n2"}, {"A"}, false, false, false, 2},  // the last one counts
        {{"--", "-r", "-n1"}, {"-r", "-n1"}, false, false, false, -1},
        {{"-q", "--", "--json"}, {"--json"}, false, true, false, -1},
        {{"-", "A"}, {"-", "A"}, false, false, false, -1},  // a lone dash is an operand
        {{"A", "--", "--"}, {"A", "--"}, false, false, false, -1},
    };
    for (const auto& c : cases) {
        std::string trace;
        // The brackets keep the borders between arguments visible in a failure message, so that
        // [-n][12] cannot be mistaken for [-n12].
        for (const auto& a : c.args) trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        const Read r = read(c.args);
        EXPECT_FALSE(r.parsed.status.has_value());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.parsed.args.operands(), c.operands);
        EXPECT_EQ(r.parsed.args.has('r'), c.r);
        EXPECT_EQ(r.parsed.args.has('q'), c.q);
        EXPECT_EQ(r.parsed.args.has("json"), c.json);
        // -1 can stand for an option not given because the numbers start at 0; the row with "-n",
        // "0" shows that a given 0 is kept apart from none.
        EXPECT_EQ(r.parsed.args.number('n').value_or(-1), c.n);
    }
}

// The tools that take -n per input bind it to the operand behind it.
TEST(Cli, AnOptionKnowsTheOperandItStandsBefore) {
    // The operands are A, B and C at indexes 0, 1 and 2, and number_before looks only at the
    // options between an operand and the one ahead of it. So 1 belongs to A, B gets nothing
    // although a -n came earlier, and C gets 3 rather than 2. The -1 in the command lifts the
    // upper limit on operands, which test_command sets at 2.
    const Read r = read({"-n1", "A", "B", "-n", "2", "-n3", "--", "C"},
                        cli::Command{"tool", "", "", test_options, test_operands, "", 1, -1, 7});
    ASSERT_FALSE(r.parsed.status.has_value()) << r.err;
    const cli::Args& a = r.parsed.args;
    EXPECT_EQ(a.number_before('n', 0), 1);
    EXPECT_FALSE(a.number_before('n', 1).has_value());
    EXPECT_EQ(a.number_before('n', 2), 3);  // the last one before C
    // Index 3 is the place behind C, the last operand. No -n stands there, and the one bound to C
    // must not be reported a second time.
    EXPECT_FALSE(a.number_before('n', 3).has_value());
    EXPECT_EQ(read({"A", "-n", "4"}).parsed.args.number_before('n', 1), 4);  // behind the last operand
}

// A value is quoted in the message just as it was typed, so the empty one leaves the line ending
// in a space. "-n-1" is n with the value -1, not a group of letters. The ten digits of 1234567890
// would fit a 32-bit int and are refused all the same, so the accepted range is narrower than that
// type.
TEST(Cli, ABadCommandLineIsOneReasonAndTheUsageOnStandardError) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "at least 1 operand expected, 0 given"},
        {{"A", "B", "C"}, "at most 2 operands expected, 3 given"},
        {{"-x", "A"}, "unknown option -x"},
        {{"-rx", "A"}, "unknown option -x"},
        {{"A", "--jason"}, "unknown option --jason"},
        {{"--json=yes", "A"}, "option --json takes no value"},
        {{"--help=1"}, "option --help takes no value"},
        {{"A", "-n"}, "option -n needs a value"},
        {{"-n", "A"}, "-n takes the number of a disk image, from 0, not A"},
        {{"-n-1", "A"}, "-n takes the number of a disk image, from 0, not -1"},
        {{"-n", "", "A"}, "-n takes the number of a disk image, from 0, not "},
        {{"-n1234567890", "A"}, "-n takes the number of a disk image, from 0, not 1234567890"},
        {{"-x", "--help"}, "unknown option -x"},  // read in order: the bad option first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Read r = read(c.args);
        // The status is an optional: an empty one, which means the command line was good, fails
        // this comparison as well.
        EXPECT_EQ(r.parsed.status, 7);
        EXPECT_EQ(r.out, "");
        // Text captured inside the process has CR LF line ends on whatever host the test runs. The
        // runs of real programs further down differ by host and are compared through fx::native
        // instead.
        EXPECT_EQ(r.err, std::string("tool: ") + c.reason + "\r\nusage: tool [-rq] [--json] [-n N] IMAGE [NAME]\r\n");
    }
}

// Arguments are read in order and the first that settles the matter wins: "--help" before "-x"
// gives the help, while "-x" before "--help" is an error in the table above. A lone "--help" also
// shows that help comes ahead of the count of operands, since this command needs at least one.
TEST(Cli, HelpExplainsEveryOptionAndVersionNamesTheTool) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"A", "-r", "--help"}, {"--help", "-x"}}) {
        const Read r = read(args);
        EXPECT_EQ(r.parsed.status, 0);
        EXPECT_EQ(r.err, "");
        // The explanations start two columns past the longest name on the left. Here that is
        // --version with 9 characters, so IMAGE with 5 is followed by 6 spaces. A longer option
        // added to test_options would shift all of these lines.
        EXPECT_EQ(r.out, "tool does things\r\n"
                         "usage: tool [-rq] [--json] [-n N] IMAGE [NAME]\r\n"
                         "  IMAGE      an image\r\n"
                         "  NAME       a name\r\n"
                         "  -r         repair\r\n"
                         "  -q         quiet\r\n"
                         "  --json     json\r\n"
                         "  -n N       disk image N\r\n"
                         "  --help     this text\r\n"
                         "  --version  the tool's name and version\r\n"
                         "Options may stand before, between or after the operands; an argument after -- is\r\n"
                         "always an operand.\r\n"
                         "Exit status: 0, or 7 for a bad command line.\r\n");
    }
    const Read v = read({"--version", "A"});
    EXPECT_EQ(v.parsed.status, 0);
    EXPECT_EQ(v.out, "tool " DISKTOOLS_VERSION "\r\n");
    // After --, they are operands.
    const Read operand = read({"--", "--help"});
    EXPECT_FALSE(operand.parsed.status.has_value());
    EXPECT_EQ(operand.parsed.args.operands(), std::vector<std::string>{"--help"});
}

// The two kinds of value treat the next argument differently. --out takes whatever follows, even
// "-q", which then does not count as the quiet option. --color takes it only if it is auto, always
// or never, so "--color A" leaves A an operand, but an image named "never" would be swallowed. A
// joined value starts at the first equals sign: "--out=a=b" gives "a=b".
TEST(Cli, AFileNameOrAWhenJoinedOrApartTheLastOneTaken) {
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
        // Alone it means always and leaves the next argument an operand.
        {{"--color", "A"}, nullptr, "always"},
        {{"A", "--color"}, nullptr, "always"},
        {{"--color=never", "--color", "A"}, nullptr, "always"},
        {{"--color", "never", "A"}, nullptr, "never"},
    };
    for (const auto& c : cases) {
        const Read r = read(c.args, value_command);
        ASSERT_FALSE(r.parsed.status.has_value()) << r.err;
        EXPECT_EQ(r.parsed.args.operands(), std::vector<std::string>{"A"});
        const auto out = r.parsed.args.text("out");
        const auto color = r.parsed.args.text("color");
        EXPECT_EQ(out.has_value(), c.out != nullptr);
        // A null pointer cannot be compared as text, so both sides turn "not given" into the same
        // word. The has_value check before it keeps a value that is really spelled that way from
        // passing as none.
        EXPECT_EQ(out.value_or("(none)"), c.out ? c.out : "(none)");
        EXPECT_EQ(color.has_value(), c.color != nullptr);
        EXPECT_EQ(color.value_or("(none)"), c.color ? c.color : "(none)");
    }
}

// Joined with an equals sign, a value must fit: "--color=sometimes" is an error, and "--color=" is
// an empty value, not the bare option that means always. --out has no such default, so as the last
// argument it fails for want of a value.
TEST(Cli, AValueThatDoesNotFitIsABadCommandLine) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--color=sometimes", "A"}, "--color takes auto, always or never, not sometimes"},
        {{"--color=", "A"}, "--color takes auto, always or never, not "},
        {{"--out=", "A"}, "--out takes the name of a file"},
        {{"A", "--out"}, "option --out needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Read r = read(c.args, value_command);
        EXPECT_EQ(r.parsed.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("tool: ") + c.reason + "\r\nusage: tool [--out FILE] [--color=WHEN] IMAGE\r\n");
    }
}

TEST(Cli, HelpNamesTheValues) {
    const Read r = read({"--help"}, value_command);
    EXPECT_EQ(r.parsed.status, 0);
    // The line end in front pins the text to the start of a line, and the one behind proves that
    // nothing follows it. The 4 spaces come from the longer "--color=WHEN": 12 characters and 2
    // spaces, against 10 and 4 here.
    EXPECT_NE(r.out.find("\r\n  --out=FILE    write to FILE\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n  --color=WHEN  colour\r\n"), std::string::npos) << r.out;
}

namespace {

// A writable D88 file of one disk image holding file F, on which every newer
// tool has a run that works.
Bytes sample_d88() {
    // The entry's start and the only link of the chain are the same number, 0x20, and have to
    // change together. The bytes must come out the same on each call, because the tests below
    // compare an image after a run with a newly built one.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "F", 0x00, 0x20);
    fx::chain(img, {0x20}, 0xC1);
    return fx::writable_d88_of(img);  // not write-protected
}

// One row per tool drives all the tests below. The usage text is compared character by character,
// without its line end, so a changed option in a tool needs a change here too. A new row needs
// operands with which the tool exits 0 on a fresh D.D88.
struct Tool {
    const char* name;
    std::vector<std::string> operands;  // a run that works on D.D88
    bool takes_n;                       // takes -n N
    int usage_status;
    const char* usage;
    std::vector<std::string> too_many;  // operands past the most it takes; empty: no most
};

const std::vector<Tool>& newer_tools() {
    static const std::vector<Tool> tools = {
        {"dskls", {"D.D88"}, true, 2, "usage: dskls [-l] [--json] [-n N] [-v] IMAGE...", {}},
        {"dskcat", {"D.D88", "F"}, true, 2, "usage: dskcat [-x] [-t] [-n N] IMAGE NAME...", {}},
        {"dskrm", {"D.D88", "F"}, true, 2, "usage: dskrm [-f] [-v] [-n N] IMAGE NAME...", {}},
        {"dskren", {"D.D88", "F", "G"}, true, 2, "usage: dskren [-n N] IMAGE OLD NEW", {"D.D88", "F", "G", "H"}},
        {"dskcheck",
         {"D.D88"},
         true,
         16,
         "usage: dskcheck [-r [-s DIR] [--accept-marks]] [-q] [-v] [--json] [-n N] IMAGE...",
         {}},
        {"dskprotect", {"D.D88", "on"}, true, 2, "usage: dskprotect [-n N] IMAGE... [on|off]", {}},
        {"dskformat", {"NEW.2D"}, false, 2, "usage: dskformat [--] IMAGE", {"NEW.2D", "OTHER.2D"}},
        {"dskmap", {"D.D88"}, true, 2, "usage: dskmap [-n N] [--color[=WHEN]] [--svg FILE | --json] [-v] IMAGE...", {}},
        // -n binds to the image behind it, so it cannot stand anywhere: not tried here.
        {"dskdiff",
         {"D.D88", "D.D88"},
         false,
         2,
         "usage: dskdiff [--json] [--files] [-n N] A [-n N] B",
         {"D.D88", "D.D88", "D.D88"}},
    };
    return tools;
}

struct Outcome {
    fx::RunResult run;
    std::vector<std::string> files;
    Bytes image;  // D.D88 after the run
    Bytes made;   // NEW.2D after the run, when there is one
};

// Each run gets its own sandbox because some tools change what they work on: once dskrm has
// removed F, a second run on the same image would have nothing to remove. All results are copied
// out before the box goes.
Outcome run_in_fresh_box(const std::string& tool, const std::vector<std::string>& args) {
    fx::Sandbox box;
    box.write("D.D88", sample_d88());
    Outcome o;
    o.run = box.run(tool, args);
    o.files = box.list();
    o.image = box.read("D.D88");
    // When the file is missing, made stays empty. The list of files still tells that apart from a
    // NEW.2D that exists with no bytes in it.
    if (box.exists("NEW.2D")) o.made = box.read("NEW.2D");
    return o;
}

// Every line ends in the host's line end: LF alone, or CR LF for the Windows
// programs.
bool host_line_ends(const std::string& text) {
    // CR LF pairs are reduced to LF, and the text is then converted back and compared. For the
    // Windows programs "a\r\nb\n" becomes "a\nb\n" and returns as "a\r\nb\r\n", which differs, so
    // a bare LF is caught. Elsewhere the first pair already fails.
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            if (!fx::tools_are_windows()) return false;
            // Only the CR is skipped; the LF of the pair is added on the next turn of the loop.
            continue;
        }
        if (text[i] == '\r') return false;
        lf.push_back(text[i]);
    }
    return fx::native(lf) == text;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Options before, between or after the operands, -nN and -n N, and -- give
// one and the same run.
TEST(DskCommandLine, OptionsAnywhereAndTwoDashesGiveTheSameRun) {
    for (const Tool& t : newer_tools()) {
        SCOPED_TRACE(t.name);
        // This run is the yardstick for the others. Its status is checked on its own, since
        // otherwise variants that all fail in the same way would count as equal.
        const Outcome plain = run_in_fresh_box(t.name, t.operands);
        EXPECT_EQ(plain.run.status, 0) << plain.run.err;
        std::vector<std::vector<std::string>> same = {join({"--"}, t.operands)};
        if (t.takes_n) {
            const auto& ops = t.operands;
            same.push_back(join({"-n", "0"}, ops));
            same.push_back(join(ops, {"-n0"}));
            same.push_back(join({"-n0", "--"}, ops));
            // The option goes right behind the first operand, as in dskcat D.D88 -n 0 F. D.D88
            // holds a single disk image, number 0, so naming it must change nothing against the
            // run without -n.
            std::vector<std::string> between = {ops.front(), "-n", "0"};
            between.insert(between.end(), ops.begin() + 1, ops.end());
            same.push_back(between);
        }
        for (const auto& args : same) {
            std::string trace;
            for (const auto& a : args) trace += "[" + a + "]";
            SCOPED_TRACE(trace);
            const Outcome o = run_in_fresh_box(t.name, args);
            EXPECT_EQ(o.run.status, plain.run.status);
            EXPECT_EQ(o.run.out, plain.run.out);
            EXPECT_EQ(o.run.err, plain.run.err);
            EXPECT_EQ(o.files, plain.files);
            EXPECT_EQ(o.image, plain.image);
            EXPECT_EQ(o.made, plain.made);
        }
    }
}

// An unknown option or a wrong count of operands: a one-line reason and the
// usage on standard error, nothing on standard output, the tool's usage
// status, and no file touched.
TEST(DskCommandLine, ABadCommandLineIsAReasonAndTheUsageOnStandardError) {
    for (const Tool& t : newer_tools()) {
        SCOPED_TRACE(t.name);
        struct Case {
            std::vector<std::string> args;
            std::string reason;
        };
        // An unknown option behind complete operands checks that a tool reads the whole line
        // before it acts: dskrm must not have removed F by the time it meets -Z. An empty reason
        // marks a wrong count of operands, whose numbers differ from tool to tool.
        std::vector<Case> cases = {
            {join({"-Z"}, t.operands), "unknown option -Z"},
            {join(t.operands, {"-Z"}), "unknown option -Z"},
            {join(t.operands, {"--no-such-option"}), "unknown option --no-such-option"},
            {{}, ""},
        };
        if (!t.too_many.empty()) cases.push_back({t.too_many, ""});
        if (t.takes_n)
            cases.push_back({join(t.operands, {"-nX"}), "-n takes the number of a disk image, from 0, not X"});
        for (const Case& c : cases) {
            std::string trace;
            for (const auto& a : c.args) trace += "[" + a + "]";
            SCOPED_TRACE(trace);
            const Outcome o = run_in_fresh_box(t.name, c.args);
            EXPECT_EQ(o.run.status, t.usage_status);
            EXPECT_EQ(o.run.out, "");
            const std::string prefix = std::string(t.name) + ": ";
            const std::string usage = fx::native(std::string("\n") + t.usage + "\n");
            // The lengths below are subtracted as unsigned numbers and would wrap around on a
            // shorter text, so the test has to stop here. Strictly greater also means that the
            // reason is not empty.
            ASSERT_GT(o.run.err.size(), prefix.size() + usage.size()) << o.run.err;
            EXPECT_EQ(o.run.err.substr(0, prefix.size()), prefix);
            EXPECT_EQ(o.run.err.substr(o.run.err.size() - usage.size()), usage) << o.run.err;
            // What is left between the tool's name and the usage is the reason. The expected usage
            // starts with the line end, so "dskls: unknown option -Z" leaves just "unknown option
            // -Z", and a line end still found in it means a second line.
            const std::string reason = o.run.err.substr(prefix.size(), o.run.err.size() - prefix.size() - usage.size());
            if (!c.reason.empty()) {
                EXPECT_EQ(reason, c.reason);
            } else {
                EXPECT_NE(reason.find(" expected, "), std::string::npos) << reason;
            }
            EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line: " << reason;
            // For dskformat this shows that NEW.2D was not created, and for the tools that write,
            // the next check shows that the image kept its bytes.
            EXPECT_EQ(o.files, std::vector<std::string>{"D.D88"});
            EXPECT_EQ(o.image, sample_d88());
        }
    }
}

// --help, anywhere before --: the whole usage on standard output, with a line
// for every option, and exit 0 with no file touched.
TEST(DskCommandLine, HelpExplainsEveryOptionOnStandardOutput) {
    for (const Tool& t : newer_tools()) {
        SCOPED_TRACE(t.name);
        // The second command line would do real work without its last argument, so it shows that a
        // late --help still stops the tool from acting.
        for (const auto& args : {std::vector<std::string>{"--help"}, join(t.operands, {"--help"})}) {
            const Outcome o = run_in_fresh_box(t.name, args);
            EXPECT_EQ(o.run.status, 0);
            EXPECT_EQ(o.run.err, "");
            EXPECT_NE(o.run.out.find(fx::native(std::string(t.usage) + "\n")), std::string::npos) << o.run.out;
            for (const char* line : {"  --help ", "  --version ", "Exit status: "})
                EXPECT_NE(o.run.out.find(line), std::string::npos) << line;
            // dskdiff has a -n of its own but is marked false in the table, so its help is not
            // checked for this line.
            if (t.takes_n) {
                EXPECT_NE(o.run.out.find(fx::native("\n  -n N ")), std::string::npos);
            }
            EXPECT_TRUE(host_line_ends(o.run.out)) << o.run.out;
            EXPECT_EQ(o.files, std::vector<std::string>{"D.D88"});
            EXPECT_EQ(o.image, sample_d88());
        }
    }
}
