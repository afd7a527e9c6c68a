// Outputs that appear only when whole, and the one handler of the signals that
// end a tool, which removes their temporary files and restores the terminal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/host.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

// ---- The table of temporary names and the signal handler -------------------

namespace {

// The temporary names alive, each a string of its own on the heap. The handler
// only loads the pointers and unlinks, which is safe inside a signal handler;
// a name leaves the table before its string is freed.
constexpr int name_slots = 64;
std::atomic<char*> temp_names[name_slots];
std::atomic<void (*)()> terminal_restore{nullptr};

int remember_name(const std::string& name) {
    for (int i = 0; i < name_slots; ++i) {
        if (temp_names[i].load() != nullptr) continue;
        char* copy = static_cast<char*>(std::malloc(name.size() + 1));
        if (!copy) return -1;
        std::memcpy(copy, name.c_str(), name.size() + 1);
        char* expected = nullptr;
        if (temp_names[i].compare_exchange_strong(expected, copy)) return i;
        std::free(copy);
    }
    return -1;  // more outputs at once than slots: this one is not removed on a signal
}

void forget_name(int slot) {
    if (slot < 0) return;
    std::free(temp_names[slot].exchange(nullptr));
}

#ifdef _WIN32
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
// Also the signals that end a process which runs out of its file size or
// CPU time limit, or whose alarm goes off.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM};
#endif
std::atomic<bool> installed{false};

extern "C" void on_ending_signal(int sig) {
    const int saved_errno = errno;
    if (void (*restore)() = terminal_restore.load()) restore();
    for (auto& slot : temp_names) {
        if (char* name = slot.load()) {
#ifdef _WIN32
            _unlink(name);
#else
            unlink(name);
#endif
        }
    }
#ifdef _WIN32
    std::signal(sig, SIG_DFL);
    std::raise(sig);
#else
    // Back to the default action, which ends the process; unblocked so that
    // it acts at once.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
    errno = saved_errno;
}

}  // namespace

namespace signals {

void install() {
    if (installed.exchange(true)) return;
    // Only a signal whose action is still the default one, ending the
    // process, gets the handler: one ignored at the start (nohup, a shell's
    // trap '' PIPE) stays ignored, and one that the process handles itself
    // (a test harness, a fuzzer's timer) keeps its handler.
#ifdef _WIN32
    for (int sig : ending_signals) {
        void (*old)(int) = std::signal(sig, on_ending_signal);
        if (old != SIG_DFL) std::signal(sig, old);
    }
#else
    for (int sig : ending_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : ending_signals) sigaddset(&sa.sa_mask, other);  // one cleanup at a time
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

void set_terminal_restore(void (*restore)()) { terminal_restore.store(restore); }

}  // namespace signals

// ---- Output ------------------------------------------------------------------

namespace {

// Six characters that differ from run to run and from call to call.
std::string unique_suffix(unsigned attempt) {
    static unsigned counter = 0;
#ifdef _WIN32
    const unsigned long long pid = static_cast<unsigned long long>(_getpid());
#else
    const unsigned long long pid = static_cast<unsigned long long>(getpid());
#endif
    unsigned long long x = pid * 0x9E3779B97F4A7C15ull ^ static_cast<unsigned long long>(std::time(nullptr)) ^
                           (static_cast<unsigned long long>(++counter) << 20) ^ (attempt * 0xBF58476D1CE4E5B9ull) ^
                           static_cast<unsigned long long>(std::clock());
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    static const char set[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 6; ++i) {
        s.push_back(set[x % 36]);
        x /= 36;
    }
    return s;
}

// The folder part of path, with its separator, so that a temporary name made
// from it lies in the same folder; empty for a name without one.
std::string folder_of(const std::string& path) {
#ifdef _WIN32
    const std::size_t cut = path.find_last_of("/\\:");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool remove_name(const std::string& path) {
#ifdef _WIN32
    return _unlink(path.c_str()) == 0;
#else
    return unlink(path.c_str()) == 0;
#endif
}

bool is_folder(const std::string& path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

}  // namespace

Output::Output(const std::string& path) : path_(path) {
    // A file is never renamed over a folder: refused before anything is written.
    if (is_folder(path)) {
        open_error_ = EISDIR;
        return;
    }
    signals::install();
    // The final name and a suffix; a name too long for the folder gets a
    // short hidden one in the same folder instead.
    std::string stem = path + ".tmp-";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = stem + unique_suffix(attempt);
        // Entered in the table before the file exists, so no signal can come
        // between its creation and its entry.
        const int slot = remember_name(candidate);
        File f(candidate, Mode::create);
        const int err = errno;
        if (f.is_open()) {
            file_ = std::move(f);
            temp_ = candidate;
            slot_ = slot;
            return;
        }
        forget_name(slot);
        open_error_ = err;
        if (err == ENAMETOOLONG && stem != folder_of(path) + ".tmp-") {
            stem = folder_of(path) + ".tmp-";
            continue;
        }
        if (err != EEXIST) return;
    }
}

Output::~Output() { discard(); }

Output::Output(Output&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), temp_(std::move(other.temp_)),
      open_error_(other.open_error_), slot_(other.slot_) {
    other.temp_.clear();
    other.slot_ = -1;
}

Output& Output::operator=(Output&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        open_error_ = other.open_error_;
        slot_ = other.slot_;
        other.temp_.clear();
        other.slot_ = -1;
    }
    return *this;
}

void Output::forget() {
    forget_name(slot_);
    slot_ = -1;
    temp_.clear();
}

void Output::discard() {
    if (temp_.empty()) return;
    file_.close();
    remove_name(temp_);
    forget();
}

bool Output::commit() {
    if (temp_.empty()) return false;
    if (!file_.close()) {
        discard();
        return false;
    }
#ifdef _WIN32
    const bool moved = MoveFileExA(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    // rename replaces the directory entry itself: a symlink or a FIFO that
    // stood there is replaced, never followed or opened.
    const bool moved = std::rename(temp_.c_str(), path_.c_str()) == 0;
#endif
    if (!moved) {
        discard();
        return false;
    }
    forget();
    return true;
}

bool Output::commit_new() {
    if (temp_.empty()) return false;
    if (!file_.close()) {
        discard();
        return false;
    }
#ifdef _WIN32
    const bool placed = MoveFileExA(temp_.c_str(), path_.c_str(), 0) != 0;
    if (!placed) {
        discard();
        return false;
    }
#else
    // A second link fails when anything stands under the name, however it
    // got there; only then is the temporary name let go.
    bool placed = link(temp_.c_str(), path_.c_str()) == 0;
    if (!placed && errno != EEXIST && !name_taken(path_)) {
        // A file system without hard links: a rename, once nothing is there.
        placed = std::rename(temp_.c_str(), path_.c_str()) == 0;
        if (placed) {
            forget();
            return true;
        }
    }
    if (!placed) {
        discard();
        return false;
    }
    remove_name(temp_);
#endif
    forget();
    return true;
}

bool Output::keep_mode_of(const File& original) {
    if (!is_open() || !original.is_open()) return false;
#ifdef _WIN32
    return true;  // a file that may be rewritten has no permission bits to keep
#else
    struct stat st {};
    if (fstat(original.descriptor(), &st) != 0) return false;
    return fchmod(file_.descriptor(), st.st_mode & 07777) == 0;
#endif
}

bool name_taken(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
#endif
}

bool is_pipe(const std::string& path) {
#ifdef _WIN32
    static_cast<void>(path);
    return false;
#else
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
#endif
}

bool can_write(const std::string& path) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0) return false;
    _close(fd);
    return true;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#endif
}

}  // namespace host
