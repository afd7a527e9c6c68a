/*
 * Starts a tool in a child process with one of its standard streams on a pseudo-terminal and turns
 * what it printed and how it ended into a RunResult. The two runs collect standard output
 * differently: one sends it to a temporary file and reads that once the child has been waited for,
 * the other drains the terminal's master side while the tool runs. Standard error goes through a
 * temporary file in both, removed as it is read back.
 */
#include "tests/support/terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fx {

namespace {

// Opens the path anew, so reading starts at byte 0 wherever the tool's writes left the inherited
// descriptor's offset.
std::string slurp_and_remove(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return s;
}

}  // namespace

RunResult run_on_terminal(const Sandbox& box, const std::string& tool, const std::vector<std::string>& args,
                          const std::string& typed, struct termios* after) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // The keys wait in the terminal's input queue until the tool reads them.
    if (!typed.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        throw std::runtime_error("cannot type on the terminal");
    char out_name[] = "/tmp/disktools-tout-XXXXXX";
    char err_name[] = "/tmp/disktools-terr-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot make the run's files");

    const ToolArgv argv(tool, args);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A session of its own, whose controlling terminal is the slave side:
        // the tool runs in that terminal's foreground.
        setsid();
        // Only a session leader without a controlling terminal can take one, so this has to follow
        // setsid.
        ioctl(slave, TIOCSCTTY, 0);
        if (chdir(box.dir().c_str()) != 0) _exit(125);
        dup2(slave, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(argv.path(), argv.argv());
        _exit(126);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The parent's own slave descriptor is still open here, so the mode the tool left can be read
    // after its end.
    if (after) tcgetattr(slave, after);
    close(master);
    close(slave);
    close(out_fd);
    close(err_fd);
    RunResult r;
    r.out = slurp_and_remove(out_name);
    r.err = slurp_and_remove(err_name);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

RunResult run_with_output_on_terminal(const Sandbox& box, const std::string& tool,
                                      const std::vector<std::string>& args) {
    RunResult r;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        r.out = "no pty";
        return r;
    }
    // Raw, so the terminal hands back exactly the bytes the tool wrote.
    struct termios t {};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    char err_name[] = "/tmp/disktools-terr-XXXXXX";
    const int err_fd = mkstemp(err_name);
    const int in_fd = open("/dev/null", O_RDONLY);
    if (err_fd < 0 || in_fd < 0) throw std::runtime_error("cannot make the run's files");
    const ToolArgv argv(tool, args);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(box.dir().c_str()) != 0) _exit(125);
        dup2(in_fd, 0);
        dup2(slave, 1);
        dup2(err_fd, 2);
        // The alarm outlives execv: a tool that hangs dies of SIGALRM (14) and is reported as
        // status 128 + 14 = 142.
        alarm(10);
        execv(argv.path(), argv.argv());
        _exit(126);
    }
    // While the parent held the slave open, the read loop below would never see the hang-up.
    close(slave);
    close(in_fd);
    close(err_fd);
    char buf[4096];
    ssize_t n;
    // Read until the tool has gone and the terminal reports its hang-up.
    while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(master);
    r.err = slurp_and_remove(err_name);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

}  // namespace fx
