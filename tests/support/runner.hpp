// Runs a built tool as a user would: in a fresh temporary directory, with the
// given arguments and standard input, and hands back what it printed.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace fx {

struct RunResult {
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes
    int status = -1;  // exit status
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const Bytes& bytes) const;
    Bytes read(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::vector<std::string> list() const;  // file names in the directory, sorted
    // True when the directory's file system makes unnamed files (O_TMPFILE),
    // which the tools write their outputs as where they can.
    bool has_unnamed_files() const;

    // Runs bin/<tool> in the sandbox. stdin_bytes go to its standard input as a
    // file; without them standard input is /dev/null.
    RunResult run(const std::string& tool, const std::vector<std::string>& args,
                  const std::string* stdin_bytes = nullptr) const;
    RunResult run_with_input(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& stdin_bytes) const {
        return run(tool, args, &stdin_bytes);
    }

    // The same run held to bounds: it is ended by SIGALRM after `seconds`, so a
    // tool that would hang fails the test instead of holding it, and with a
    // file_size above 0 every file it writes is held to that many bytes (a
    // write past it fails; SIGXFSZ is ignored).
    struct Bounds {
        unsigned seconds = 10;
        unsigned long long file_size = 0;
    };
    RunResult run(const std::string& tool, const std::vector<std::string>& args, const Bounds& bounds,
                  const std::string* stdin_bytes = nullptr) const;

private:
    std::string dir_;
};

// The path of a built tool.
std::string tool_path(const std::string& tool);

// The argument vector exec takes for a run of a built tool: its path, the
// arguments, a null pointer. It points into strings of its own, so it is
// neither copied nor moved.
class ToolArgv {
public:
    ToolArgv(const std::string& tool, const std::vector<std::string>& args);
    ToolArgv(const ToolArgv&) = delete;
    ToolArgv& operator=(const ToolArgv&) = delete;
    const char* path() const { return strings_.front().c_str(); }
    char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Every tool a test starts runs in the "C" locale (LC_ALL=C in the test's
// environment), so its Japanese messages are the Shift-JIS bytes and names
// keep their bytes, unless a test holds a Locale: while it lives, the tools
// run under the locale it names.
class Locale {
public:
    explicit Locale(const char* name);
    ~Locale();
    Locale(const Locale&) = delete;
    Locale& operator=(const Locale&) = delete;
};
inline constexpr const char* utf8_locale = "C.UTF-8";

// Waits at most `seconds` for a child process; one that has not ended (or
// stopped) by then is killed, and the test fails rather than hangs. Gives
// its wait status.
int wait_bounded(int pid, int seconds = 10);

// Text with LF line ends as the six older tools print it, with CR LF.
std::string crlf(const std::string& text);
// Text written in UTF-8 as the build prints it: as it stands in a build whose
// messages are UTF-8, in Shift-JIS otherwise.
std::string jp(const std::string& utf8);
// The same as lines of one of the six older tools, with CR LF.
std::string jp_lines(const std::string& utf8);

// True when bin/ runs the Windows programs (CI sets DISKTOOLS_TOOLS_ARE_WINDOWS
// to 1 for its run of the tests under wine).
bool tools_are_windows();
// Text with LF line ends as the newer tools print it, with the host's line
// end: as it stands, or with CR LF when the tools are the Windows programs.
std::string native(const std::string& text);
// Text with LF line ends as the tool of that name prints it: CR LF for the
// six older tools, the host's line end for the newer ones.
std::string tool_text(const std::string& tool, const std::string& text);

}  // namespace fx
