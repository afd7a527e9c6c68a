/*
 * Turns an argument list into options and operands kept in order, and builds the usage and help
 * texts from the same option tables. A Reader walks the arguments once, hands each option's value
 * to one checking step that stores it, and stops at the first bad argument or once it has answered
 * --help or --version. The two parse functions differ in the leading flag: one prints the reason
 * for a bad line itself and sets a status, the other returns the reason to its caller. The stored
 * entries point into the caller's option table, which must outlive them.
 */
#include "common/cli.hpp"

#include <algorithm>

#include "common/host.hpp"

namespace cli {

std::optional<int> parse_image_number(std::string_view text) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

namespace {

// How the value of an option is named in the usage and in --help.
const char* value_name(Value v) {
    switch (v) {
        case Value::file: return "FILE";
        case Value::when: return "WHEN";
        case Value::text: return "OPT";
        case Value::folder: return "DIR";
        case Value::name: return "NAME";
        case Value::address: return "ADDR";
        case Value::none:
        case Value::image_number: break;
    }
    // Reached for image_number; form does not ask for the name of a flag's value.
    return "N";
}

// The left column of a help row: "-l, --long" for a flag with both forms, "-n N" for a letter with
// a value, "--color=WHEN" for a word alone with a value.
std::string form(const Option& o) {
    std::string s;
    if (o.letter != 0) {
        s = std::string("-") + o.letter;
        if (o.word) s += ", ";
    }
    if (o.word) s += std::string("--") + o.word;
    // The equals sign appears only when there is no letter; with both forms a space stands before
    // the value's name.
    if (o.value != Value::none) s += std::string(o.word && o.letter == 0 ? "=" : " ") + value_name(o.value);
    return s;
}

// "-n" or "--json", as a reason names the option.
std::string spelled(const Option& o) {
    // An option without a letter must have a word, as a null word cannot be appended.
    return o.letter != 0 ? std::string("-") + o.letter : std::string("--") + o.word;
}

std::string operands_text(int n) { return std::to_string(n) + (n == 1 ? " operand" : " operands"); }

// A row of --help: the left column padded to width, then the text, whose
// further lines start under its first.
void row(std::string& out, const std::string& left, const char* text, std::size_t width) {
    // Further lines start after the two leading spaces, the column and the two-space gap. width
    // must be at least left.size(), or the unsigned subtraction below wraps; both help builders
    // take the widest entry first.
    const std::string indent(2 + width + 2, ' ');
    out += "  " + left + std::string(width - left.size() + 2, ' ');
    for (const char* p = text; *p != '\0'; ++p) {
        out.push_back(*p);
        // A newline that ends the text gets no indent, so no line of bare spaces follows it.
        if (*p == '\n' && p[1] != '\0') out += indent;
    }
    out.push_back('\n');
}

}  // namespace

bool Args::has(char letter) const {
    return std::any_of(given_.begin(), given_.end(), [&](const Given& g) { return g.option->letter == letter; });
}

bool Args::has(std::string_view word) const {
    // The null test comes first because options with only a letter have no word to compare.
    return std::any_of(given_.begin(), given_.end(),
                       [&](const Given& g) { return g.option->word != nullptr && word == g.option->word; });
}

std::optional<std::string> Args::text(char letter) const {
    std::optional<std::string> t;
    // Going through the whole list lets a later use of the option overwrite an earlier one.
    for (const Given& g : given_)
        if (g.option->letter == letter) t = g.text;
    return t;
}

std::optional<int> Args::number(char letter) const {
    std::optional<int> n;
    for (const Given& g : given_)
        if (g.option->letter == letter) n = g.number;
    // For an option whose value is not an image number, this is the 0 that take stored, not empty.
    return n;
}

std::optional<std::string> Args::text(std::string_view word) const {
    std::optional<std::string> t;
    for (const Given& g : given_)
        if (g.option->word != nullptr && word == g.option->word) t = g.text;
    return t;
}

std::vector<std::string> Args::texts(char letter) const {
    std::vector<std::string> list;
    for (const Given& g : given_)
        if (g.option->letter == letter) list.push_back(g.text);
    return list;
}

std::vector<std::string> Args::texts(std::string_view word) const {
    std::vector<std::string> list;
    for (const Given& g : given_)
        if (g.option->word != nullptr && word == g.option->word) list.push_back(g.text);
    return list;
}

// With "-n 1 A -n 2 B", k = 0 gives 1, k = 1 gives 2 and k = 2 gives nothing.
std::optional<int> Args::number_before(char letter, std::size_t k) const {
    std::optional<int> n;
    for (const Given& g : given_)
        if (g.option->letter == letter && g.operands_before == k) n = g.number;
    return n;
}

// Reads one command line into an Args; a reason when it is bad.
struct Reader {
    // Held by reference, so the Command must live as long as the Reader.
    const Command& command;
    Args args;
    // Once set, the reading stops; options stored before it stay in args.
    std::optional<std::string> reason;
    bool answered = false;  // --help or --version was given
    bool leading = false;   // options stand only before the first operand; no --help, no count

    const Option* by_letter(char c) const {
        for (const Option& o : command.options)
            if (o.letter == c) return &o;
        return nullptr;
    }
    const Option* by_word(std::string_view w) const {
        for (const Option& o : command.options)
            if (o.word != nullptr && w == o.word) return &o;
        return nullptr;
    }

    // Every option that is stored passes through here, whether long or short. A value that fails
    // its check sets reason and stores nothing.
    void take(const Option& o, std::string_view value) {
        int number = 0;
        if (o.value == Value::image_number) {
            const auto n = parse_image_number(value);
            if (!n) {
                reason = spelled(o) + " takes the number of a disk image, from 0, not " + std::string(value);
                return;
            }
            number = *n;
        }
        if (o.value == Value::when && value != "auto" && value != "always" && value != "never") {
            reason = spelled(o) + " takes auto, always or never, not " + std::string(value);
            return;
        }
        // An empty name can come from "--word=" or from an empty argument. The text, folder, name
        // and address kinds accept an empty value here and leave it to the tool.
        if (o.value == Value::file && value.empty()) {
            reason = spelled(o) + " takes the name of a file";
            return;
        }
        // The operand count at this moment is the option's place among the operands, which
        // number_before looks up.
        args.given_.push_back({&o, number, std::string(value), args.operands_.size()});
    }

    // A long option, "--word" or "--word=value"; i moves past a value given apart.
    void long_option(std::string_view a, int& i, int argc, char** argv) {
        const std::string_view body = a.substr(2);
        const std::size_t eq = body.find('=');
        // Without an equals sign eq is npos, and substr then gives the whole body.
        const std::string_view word = body.substr(0, eq);
        // Tested before the table, so a command's own option named help or version would not be
        // reached. In leading mode both words go to the table like any other.
        if (!leading && (word == "help" || word == "version")) {
            if (eq != std::string_view::npos) {
                reason = "option --" + std::string(word) + " takes no value";
                return;
            }
            host::write_text(host::Stream::out, word == "help"
                                                    ? help_text(command)
                                                    : host::format("%s %s\n", command.name, DISKTOOLS_VERSION));
            answered = true;
            return;
        }
        const Option* o = by_word(word);
        if (!o) {
            reason = "unknown option --" + std::string(word);
            return;
        }
        if (o->value == Value::none) {
            if (eq != std::string_view::npos)
                reason = "option --" + std::string(word) + " takes no value";
            else
                take(*o, {});
            return;
        }
        // Only the first equals sign splits, so "--word=a=b" gives the value "a=b".
        if (eq != std::string_view::npos) return take(*o, body.substr(eq + 1));
        // "--color" alone means always, as GNU ls has it; the next argument is
        // its value only when it is one of the three words.
        if (o->value == Value::when) {
            const std::string_view next = i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view();
            // The index moves only when the next argument is used; otherwise that argument is read
            // in its own turn, as an operand or another option.
            if (next == "auto" || next == "always" || next == "never") return take(*o, argv[++i]);
            return take(*o, "always");
        }
        if (i + 1 >= argc) {
            reason = "option --" + std::string(word) + " needs a value";
            return;
        }
        // The next argument is taken whatever it looks like, even "--" or one that starts with a
        // dash.
        take(*o, argv[++i]);
    }

    // A group of short options, "-lq" or "-n1"; a letter that takes a value
    // takes the rest of the group, or the next argument when nothing is left.
    void short_options(std::string_view a, int& i, int argc, char** argv) {
        // Starts past the dash. In "-ln1", l is stored as a flag, then n takes "1" and the group
        // ends. A reason set by take also ends the loop.
        for (std::size_t k = 1; k < a.size() && !reason; ++k) {
            const Option* o = by_letter(a[k]);
            if (!o) {
                reason = std::string("unknown option -") + a[k];
                return;
            }
            if (o->value == Value::none) {
                take(*o, {});
                continue;
            }
            // No equals sign is stripped here: "-n=1" passes "=1" on, which is refused as an image
            // number.
            if (k + 1 < a.size()) return take(*o, a.substr(k + 1));
            if (i + 1 >= argc) {
                reason = std::string("option -") + a[k] + " needs a value";
                return;
            }
            // A colour option given by its letter has no default: with nothing joined it consumes
            // the next argument, which must be one of the three words.
            return take(*o, argv[++i]);
        }
    }

    void read(int argc, char** argv) {
        bool options_done = false;
        // The option readers get i by reference and move it past a value they consume, so a value
        // is not read again as an operand.
        for (int i = 1; i < argc && !reason && !answered; ++i) {
            const std::string_view a = argv[i];
            // A lone "-" is an operand, as everywhere.
            if (options_done || a.size() < 2 || a[0] != '-') {
                args.operands_.emplace_back(a);
                // The first operand ends the options, so in "-x A -y" the last argument is an
                // operand.
                if (leading) options_done = true;
            } else if (a == "--") {
                options_done = true;
            } else if (a[1] == '-') {
                long_option(a, i, argc, argv);
            } else {
                short_options(a, i, argc, argv);
            }
        }
        // The count is checked only for a line read to its end, so an earlier reason is not
        // replaced and --help works without operands.
        if (reason || answered || leading) return;
        const int n = static_cast<int>(args.operands_.size());
        const int least = command.min_operands;
        const int most = command.max_operands;
        if (n >= least && (most < 0 || n <= most)) return;
        // The wording follows the limits: an exact number when both are equal, otherwise the limit
        // that was crossed.
        if (least == most) {
            reason = operands_text(least) + " expected, " + std::to_string(n) + " given";
        } else if (n < least) {
            reason = "at least " + operands_text(least) + " expected, " + std::to_string(n) + " given";
        } else {
            reason = "at most " + operands_text(most) + " expected, " + std::to_string(n) + " given";
        }
    }
};

Parsed parse(const Command& command, int argc, char** argv) {
    Reader r{command, {}, {}, false, false};
    r.read(argc, argv);
    Parsed p;
    p.args = std::move(r.args);
    // The loop stops at whichever comes first, an answer or a reason, so at most one of these two
    // lines applies.
    if (r.answered) p.status = 0;
    if (r.reason) p.status = bad_usage(command, *r.reason);
    return p;
}

Leading parse_leading(std::span<const Option> options, int argc, char** argv) {
    const Command command{"", "", "", options, {}, "", 0, -1, 0};
    Reader r{command, {}, {}, false, true};
    r.read(argc, argv);
    return {std::move(r.args), std::move(r.reason)};
}

std::string usage_line(const Command& command) {
    return std::string("usage: ") + command.name + " " + command.synopsis;
}

std::string help_text(const Command& command) {
    const Option help{0, "help", Value::none, "this text"};
    const Option version{0, "version", Value::none, "the tool's name and version"};
    // Starts from the longer of the two built-in rows, so "--help" fits as well; the loops then
    // widen the column to the longest operand or option.
    std::size_t width = form(version).size();
    for (const Operand& o : command.operands) width = std::max(width, std::string(o.name).size());
    for (const Option& o : command.options) width = std::max(width, form(o).size());

    std::string out = std::string(command.purpose) + "\n" + usage_line(command) + "\n";
    for (const Operand& o : command.operands) row(out, o.name, o.help, width);
    for (const Option& o : command.options) row(out, form(o), o.help, width);
    row(out, form(help), help.help, width);
    row(out, form(version), version.help, width);
    out += std::string("Options may stand before, between or after the operands; an argument after -- is\n"
                       "always an operand.\n") +
           command.statuses + "\n";
    return out;
}

std::string gained_help(std::string_view forms, std::span<const Option> options, std::span<const Operand> operands) {
    const Option help{0, "help", Value::none, "this text (as the only argument)"};
    const Option version{0, "version", Value::none, "the tool's name and version (as the only argument)"};
    // The same measure as in help_text, taken over all rows before the first is written, since row
    // needs a column no narrower than its text.
    std::size_t width = form(version).size();
    for (const Operand& o : operands) width = std::max(width, std::string(o.name).size());
    for (const Option& o : options) width = std::max(width, form(o).size());
    std::string out = "\n" + std::string(forms);
    for (const Operand& o : operands) row(out, o.name, o.help, width);
    for (const Option& o : options) row(out, form(o), o.help, width);
    row(out, form(help), help.help, width);
    row(out, form(version), version.help, width);
    return out;
}

// Prints and returns the status without exiting, so the caller must end the tool with it.
int bad_usage(const Command& command, const std::string& reason) {
    host::print(host::Stream::err, "%s: %s\n%s\n", command.name, reason.c_str(), usage_line(command).c_str());
    return command.usage_status;
}

}  // namespace cli
