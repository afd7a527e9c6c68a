/*
 * Runs built tools as child processes in a throwaway directory, captures what they print and how
 * they end, and converts expected text to the form a tool prints. A run opens temporary files for
 * the streams, builds the argument vector and forks; the child enters the sandbox, redirects, sets
 * its limits and execs, while the parent waits, reads the files back and unlinks them. Runs share
 * the process environment, through which LC_ALL reaches the tools. Setup errors in the parent
 * throw, but a tool's bad ending is recorded as a test failure and its result still returned.
 */
#include "tests/support/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/messages.hpp"

#ifndef TOOL_DIR
#error "TOOL_DIR must name the directory of the built tools"
#endif

namespace fx {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so Sandbox::read
// does not tell the two apart.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Set before any test runs, whatever locale the test program was started in.
[[maybe_unused]] const bool c_locale = setenv("LC_ALL", "C", 1) == 0;

}  // namespace

Locale::Locale(const char* name) { setenv("LC_ALL", name, 1); }

// Puts back "C", not the value found at construction: when Locales nest, the end of the inner one
// also ends the outer one's effect.
Locale::~Locale() { setenv("LC_ALL", "C", 1); }

std::string tool_path(const std::string& tool) { return std::string(TOOL_DIR) + "/" + tool; }

ToolArgv::ToolArgv(const std::string& tool, const std::vector<std::string>& args) : strings_{tool_path(tool)} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    // Pointers are taken only once strings_ is complete; a later insertion could move the strings
    // and leave these dangling.
    for (auto& a : strings_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

int wait_bounded(int pid, int seconds) {
    int st = 0;
    // Polls every 10 ms, 100 turns to a second: 10 seconds make 1000 turns.
    for (int i = 0; i < seconds * 100; ++i) {
        const pid_t r = waitpid(pid, &st, WNOHANG | WUNTRACED);
        if (r == pid) {
            if (WIFSTOPPED(st)) {
                kill(pid, SIGKILL);
                // Reaps the killed child without touching st, so the caller still gets the stop
                // status and can see which signal stopped it.
                waitpid(pid, nullptr, 0);
            }
            return st;
        }
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "the child did not end within " << seconds << " s";
    return st;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string jp(const std::string& utf8) { return msg::utf8_build ? utf8 : convert(utf8, "UTF-8", "SHIFT_JIS"); }

// Converting before adding CR is sound because no second byte of a Shift-JIS character is 0x0A.
std::string jp_lines(const std::string& utf8) { return crlf(jp(utf8)); }

bool tools_are_windows() {
    const char* env = std::getenv("DISKTOOLS_TOOLS_ARE_WINDOWS");
    return env != nullptr && std::string(env) == "1";
}

std::string native(const std::string& text) { return tools_are_windows() ? crlf(text) : text; }

std::string tool_text(const std::string& tool, const std::string& text) {
    static const char* const older[] = {"imgconv", "dskput", "dskget", "dskclean", "hdrstrip", "trkdump"};
    for (const char* t : older)
        if (tool == t) return crlf(text);
    return native(text);
}

Sandbox::Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/disktools-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
}

Sandbox::~Sandbox() {
    // Errors go to ec and are dropped, so a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/", ec);
    std::filesystem::remove_all(dir_, ec);
}

void Sandbox::write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path(name));
}

Bytes Sandbox::read(const std::string& name) const {
    const std::string s = slurp(path(name));
    return Bytes(s.begin(), s.end());
}

bool Sandbox::exists(const std::string& name) const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path(name).c_str(), &st) == 0;
}

std::vector<std::string> Sandbox::list() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Sandbox::has_unnamed_files() const {
#ifdef O_TMPFILE
    // The probe file never has a name and vanishes on close, so it leaves nothing for list() to
    // show.
    const int fd = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
#else
    return false;
#endif
}

RunResult Sandbox::run(const std::string& tool, const std::vector<std::string>& args,
                       const std::string* stdin_bytes) const {
    // Zeros switch both limits off; a default Bounds would set a 10 second alarm.
    return run(tool, args, Bounds{0, 0}, stdin_bytes);
}

RunResult Sandbox::run(const std::string& tool, const std::vector<std::string>& args, const Bounds& bounds,
                       const std::string* stdin_bytes) const {
    // Output goes to files outside the sandbox so that it never shows in list().
    char out_name[] = "/tmp/disktools-out-XXXXXX";
    char err_name[] = "/tmp/disktools-err-XXXXXX";
    char in_name[] = "/tmp/disktools-in-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    const int in_fd = stdin_bytes ? mkstemp(in_name) : open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) throw std::runtime_error("cannot make the run's files");
    if (stdin_bytes) {
        if (::write(in_fd, stdin_bytes->data(), stdin_bytes->size()) != static_cast<ssize_t>(stdin_bytes->size()))
            throw std::runtime_error("cannot write standard input");
        // The child's descriptor shares this offset, so without the rewind the tool would start at
        // end of file.
        lseek(in_fd, 0, SEEK_SET);
    }

    const ToolArgv argv(tool, args);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(125);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // A sanitizer finding must never pass for one of the tool's own statuses.
        setenv("ASAN_OPTIONS", "exitcode=99:abort_on_error=0", 0);
        // The final 0 keeps a value already in the environment, so options set by the caller win.
        setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=98:print_stacktrace=1", 0);
        if (bounds.file_size > 0) {
            // Standard output and error are files too: the limit stays above what the tool prints.
            rlimit lim{};
            // Reads the current limits first so that only the soft one changes and the hard one is
            // passed back as it was.
            getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(bounds.file_size);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
            signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
        }
        if (bounds.seconds > 0) alarm(bounds.seconds);  // a pending alarm survives exec
        execv(argv.path(), argv.argv());
        // Reached only when execv fails; _exit keeps the forked copy from running the test
        // program's exit handlers or flushing its buffers.
        _exit(126);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(in_fd);
    close(out_fd);
    close(err_fd);

    RunResult r;
    r.out = slurp(out_name);
    r.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    if (stdin_bytes) unlink(in_name);
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else {
        // Follows the shell's convention: a run ended by SIGKILL (9) gives 137.
        r.status = 128 + WTERMSIG(wstatus);
        ADD_FAILURE() << tool << " ended by signal " << WTERMSIG(wstatus) << "\n" << r.err;
    }
    // 98 and 99 are the sanitizer exit codes set above; 125 and 126 come from the child when its
    // setup or execv fails.
    if (r.status == 98 || r.status == 99 || r.status == 125 || r.status == 126)
        ADD_FAILURE() << tool << " ended with status " << r.status << " (sanitizer finding or no start)\n" << r.err;
    return r;
}

}  // namespace fx
