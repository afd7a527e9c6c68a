// Runs built tools in a sandbox with the write shim (write_shim.cpp) preloaded,
// one at a time or many at once, and tells how each run ended: its exit
// status, or the signal that killed it. A killed run is what the crash tests
// want, so unlike fx::Sandbox::run it is no failure in itself.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runner.hpp"

extern char** environ;

namespace shim {

// The shim's path in this build, or empty when there is none (Windows).
inline std::string library() {
#ifdef WRITE_SHIM
    return WRITE_SHIM;
#else
    return {};
#endif
}

// What the shim does in one run; see write_shim.cpp.
struct Settings {
    std::string target;      // the image's file name
    long kill_at = 0;        // SIGKILL before this write to the image (from 1); 0: never
    long delay_us = 0;       // before every write to the image
    long hold_us = 0;        // after every lock taken on the image
    std::string count_file;  // the count of writes, on a normal exit
    std::string log;         // one line per write
    int uid = -1;            // run as this user and group, without supplementary groups; -1: as the test runs
};

struct Ended {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -1 when a signal ended the run
    int signal = 0;   // the signal that ended it, or 0
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of a tool, started by the constructor and collected by wait().
// Everything the child needs is built before the fork, so the child calls
// only setgroups, setgid and setuid (for another user), chdir, dup2, alarm
// and execve.
class Run {
public:
    Run(const fx::Sandbox& box, const std::string& tool, const std::vector<std::string>& args, const Settings& s,
        unsigned seconds = 20)
        : tool_(tool) {
        char out_name[] = "/tmp/disktools-shim-out-XXXXXX";
        char err_name[] = "/tmp/disktools-shim-err-XXXXXX";
        const int out_fd = mkstemp(out_name);
        const int err_fd = mkstemp(err_name);
        const int in_fd = open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in_fd < 0) throw std::runtime_error("cannot make the run's files");
        out_path_ = out_name;
        err_path_ = err_name;

        const fx::ToolArgv argv(tool, args);
        std::vector<std::string> env_s;
        std::string asan = "exitcode=99:abort_on_error=0";
        std::string ubsan = "halt_on_error=1:exitcode=98:print_stacktrace=1";
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
                asan = v.substr(13);
                continue;
            }
            if (v.rfind("UBSAN_OPTIONS=", 0) == 0) {
                ubsan = v.substr(14);
                continue;
            }
            if (v.rfind("SHIM_", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0) continue;
            env_s.push_back(v);
        }
        // The sanitizer runtime wants to be the first library loaded; the
        // preloaded shim comes before it, which is harmless here.
        env_s.push_back("ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0");
        env_s.push_back("UBSAN_OPTIONS=" + ubsan);
        env_s.push_back("LD_PRELOAD=" + library());
        if (!s.target.empty()) env_s.push_back("SHIM_TARGET=" + s.target);
        if (s.kill_at > 0) env_s.push_back("SHIM_KILL_AT=" + std::to_string(s.kill_at));
        if (s.delay_us > 0) env_s.push_back("SHIM_DELAY_US=" + std::to_string(s.delay_us));
        if (s.hold_us > 0) env_s.push_back("SHIM_HOLD_US=" + std::to_string(s.hold_us));
        if (!s.count_file.empty()) env_s.push_back("SHIM_COUNT_FILE=" + s.count_file);
        if (!s.log.empty()) env_s.push_back("SHIM_LOG=" + s.log);

        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string dir = box.dir();
        const int uid = s.uid;

        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                             setuid(static_cast<uid_t>(uid)) != 0))
                _exit(125);
            if (chdir(dir.c_str()) != 0) _exit(125);
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            alarm(seconds);  // a run that hangs ends with SIGALRM, which the test reports
            execve(argv.path(), argv.argv(), envp.data());
            _exit(126);
        }
        close(in_fd);
        close(out_fd);
        close(err_fd);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run(Run&& other) noexcept
        : tool_(std::move(other.tool_)), out_path_(std::move(other.out_path_)), err_path_(std::move(other.err_path_)),
          pid_(other.pid_) {
        other.pid_ = -1;
    }
    ~Run() {
        if (pid_ > 0) wait();
    }

    Ended wait() {
        Ended e;
        if (pid_ <= 0) return e;
        int ws = 0;
        while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        e.out = slurp(out_path_);
        e.err = slurp(err_path_);
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
        if (WIFEXITED(ws)) e.status = WEXITSTATUS(ws);
        if (WIFSIGNALED(ws)) e.signal = WTERMSIG(ws);
        if (e.status == 98 || e.status == 99 || e.status == 125 || e.status == 126)
            ADD_FAILURE() << tool_ << " ended with status " << e.status << " (sanitizer finding or no start)\n"
                          << e.err;
        if (e.signal != 0 && e.signal != SIGKILL)
            ADD_FAILURE() << tool_ << " ended by signal " << e.signal << "\n" << e.err;
        return e;
    }

private:
    std::string tool_;
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

inline Ended run(const fx::Sandbox& box, const std::string& tool, const std::vector<std::string>& args,
                 const Settings& s) {
    return Run(box, tool, args, s).wait();
}

// Why the shim cannot be used here, or empty when it can: it must load into a
// tool and see that tool's writes to its image.
inline std::string why_unusable() {
    static const std::string why = [] {
        const std::string lib = library();
        if (lib.empty()) return std::string("this build has no write shim (it needs LD_PRELOAD)");
        if (access(lib.c_str(), R_OK) != 0) return "the write shim " + lib + " is not there";
        fx::Sandbox box;
        box.write("probe.2D", fx::blank_disk());
        box.write("f", fx::Bytes{'x'});
        Settings counting;
        counting.target = "probe.2D";
        counting.count_file = box.path("count");
        const auto r = run(box, "dskput", {"probe.2D", "f", "F", "-a"}, counting);
        if (r.status != 0) return "dskput did not run with the write shim preloaded:\n" + r.out + r.err;
        const std::string count = slurp(box.path("count"));
        if (count.empty() || std::atol(count.c_str()) <= 0)
            return std::string("the write shim did not load into the tools or saw none of their writes");
        return std::string();
    }();
    return why;
}

}  // namespace shim
