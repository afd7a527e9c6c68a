// The command line of the newer tools, read one way for all of them: options
// before, between or after the operands, "--" ending them, grouped short
// flags (-lq), a value joined or apart (-n1, -n 1), long options (--json),
// and --help and --version. A bad command line prints a one-line reason and
// the usage line on standard error and gives the tool's usage status; --help
// explains every option on standard output. (The six older tools keep their
// own fixed command lines and do not use this.)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What an option takes after it.
enum class Value : unsigned char {
    none,          // a flag
    image_number,  // the number of a disk image of a D88 file, from 0: decimal digits alone
    file,          // the name of a host file, any text; named FILE
    when,          // when colour is used: auto, always or never; named WHEN; alone, always
    text,          // any text, which the tool judges itself
    folder,        // a host folder, named DIR
    name,          // a name, named NAME
    address,       // a load address, named ADDR; the tool reads its digits
};

// The number after -n, a disk image of a D88 file counted from 0: decimal
// digits alone. Empty for any other text.
std::optional<int> parse_image_number(std::string_view text);

struct Option {
    char letter;       // the short form (-l); 0 when there is none
    const char* word;  // the long form without its "--" (json); nullptr when there is none
    Value value;
    const char*
        help;  // its line in --help (a \n begins another); the value is named N, FILE, WHEN, OPT, DIR, NAME or ADDR
};

struct Operand {
    const char* name;  // as the synopsis writes it: IMAGE
    const char* help;  // its line in --help
};

struct Command {
    const char* name;      // "dskls"
    const char* purpose;   // the first line of --help: what the tool does
    const char* synopsis;  // the usage after the name: "[-l] [--json] [-n N] IMAGE..."
    std::span<const Option> options;
    std::span<const Operand> operands;
    const char* statuses;  // the last lines of --help: the exit statuses
    int min_operands;
    int max_operands;  // -1: any number
    int usage_status;  // the status of a bad command line
};

// A command line as read.
class Args {
public:
    bool has(char letter) const;
    bool has(std::string_view word) const;
    // The number given with the option, the last one when it was given more
    // than once; empty when it was not given.
    std::optional<int> number(char letter) const;
    // The text given with an option that takes a text of any kind, the last
    // one when it was given more than once; empty when it was not given.
    std::optional<std::string> text(char letter) const;
    std::optional<std::string> text(std::string_view word) const;
    // The texts given with a text option, in the order given.
    std::vector<std::string> texts(char letter) const;
    std::vector<std::string> texts(std::string_view word) const;
    // For the tools where an option applies to the operand behind it: the
    // number given with the option between operand k - 1 and operand k (the
    // last one when given more than once there); empty when it was not.
    // k = operands().size() asks for one given after the last operand.
    std::optional<int> number_before(char letter, std::size_t k) const;
    const std::vector<std::string>& operands() const { return operands_; }

private:
    friend struct Reader;
    struct Given {
        const Option* option;
        int number;
        std::string text;
        std::size_t operands_before = 0;  // operands read before it
    };
    std::vector<Given> given_;
    std::vector<std::string> operands_;
};

struct Parsed {
    Args args;
    // Set when the command line has been answered and the tool ends with this
    // status: --help or --version (0), or a bad command line.
    std::optional<int> status;
};

Parsed parse(const Command& command, int argc, char** argv);

// The command line of an older tool that has gained options: they stand
// before its first operand (so a later argument that begins with '-' is an
// operand, as the tool always took it) or up to "--"; there is no --help or
// --version (the tool answers those itself, as its only argument) and no count
// of operands. When an option is bad, the reason; the tool then prints its own
// usage text and gives its own status.
struct Leading {
    Args args;
    std::optional<std::string> reason;
};
Leading parse_leading(std::span<const Option> options, int argc, char** argv);

// "usage: dskls [-l] [--json] [-n N] IMAGE..."
std::string usage_line(const Command& command);
// What an older tool's --help shows after its fixed usage text: an empty
// line, the forms it has gained (lines of text, each ending in \n), a row for
// each of their operands and options, and --help and --version.
std::string gained_help(std::string_view forms, std::span<const Option> options, std::span<const Operand> operands);
// The whole of --help: the purpose, the usage, every option, the operands,
// the exit statuses.
std::string help_text(const Command& command);
// A command line the tool itself finds wrong after parsing (an operand that
// must be one of a few words): the reason and the usage line on standard
// error. Gives the usage status.
int bad_usage(const Command& command, const std::string& reason);

}  // namespace cli
