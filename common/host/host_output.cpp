// Outputs that appear only when whole, and the one handler of the signals that
// end a tool, which removes their temporary files and restores the terminal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>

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
    signals::install();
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
    // Only a signal whose action is still the default one, ending the
    // process, gets the handler: one ignored at the start (nohup, a shell's
    // trap '' PIPE) stays ignored, and one that the process handles itself
    // (a test harness, a fuzzer's timer) keeps its handler.
    if (installed.exchange(true)) return;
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

// Unnamed files: Linux alone makes them (O_TMPFILE) and names them later
// through the descriptor's entry in /proc.
#if !defined(_WIN32) && defined(O_TMPFILE)
#define HOST_UNNAMED_FILES 1
#endif

OutputWay output_way = OutputWay::automatic;
// Cleared once linking an unnamed file failed for a reason other than a taken
// name (no /proc): from then on every output is named from the start.
bool links_work = true;
// The last folder whose file system refused an unnamed file, so that a run
// writing many files there asks only once.
std::string plain_folder;
bool has_plain_folder = false;

// Six characters that differ from call to call: the process's number, taken
// once, and a count. A name that is taken all the same is passed over.
std::string unique_suffix() {
#ifdef _WIN32
    static const unsigned long long pid = static_cast<unsigned long long>(_getpid());
#else
    static const unsigned long long pid = static_cast<unsigned long long>(getpid());
#endif
    static unsigned long long counter = 0;
    unsigned long long x = (pid << 32) ^ ++counter;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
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

#ifdef HOST_UNNAMED_FILES

// An unnamed file in the folder of path, or -1 when its file system has none
// (EOPNOTSUPP: vfat, NFS, CIFS; EISDIR or EINVAL: a kernel without them).
int open_unnamed(const std::string& path) {
    if (output_way == OutputWay::named || !links_work) return -1;
    std::string folder = folder_of(path);
    if (folder.empty()) folder = ".";
    if (has_plain_folder && folder == plain_folder) return -1;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        plain_folder = folder;
        has_plain_folder = true;
    }
    return fd;
}

// Gives the unnamed file open as fd the name `to`; 0 or the host's error
// (EEXIST when something stands under `to`, which is never replaced).
int link_unnamed(int fd, const std::string& to) {
    char from[64];
    std::snprintf(from, sizeof from, "%s/self/fd/%d", output_way == OutputWay::no_proc ? "/no-proc" : "/proc", fd);
    if (linkat(AT_FDCWD, from, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

#endif

}  // namespace

void set_output_way(OutputWay way) {
    output_way = way;
    links_work = true;
    has_plain_folder = false;
}

Output::Output(const std::string& path) : path_(path) {
#ifdef _WIN32
    // A file is never renamed over a folder: refused before anything is written.
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        open_error_ = EISDIR;
        return;
    }
    was_taken_ = a != INVALID_FILE_ATTRIBUTES;
#else
    // One look at the name: a folder is refused before anything is written
    // (no file is ever renamed over one), and what stands there decides
    // whether the commit replaces something.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            open_error_ = EISDIR;
            return;
        }
        was_taken_ = true;
        was_there_ = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
#endif
#ifdef HOST_UNNAMED_FILES
    const int fd = open_unnamed(path);
    if (fd >= 0) {
        file_ = File(fd);
        unnamed_ = true;
        return;
    }
#endif
    open_named();
}

namespace {

// Tries new temporary names beside path until `make` creates something
// under one (gives 0) or fails for a reason other than a taken name (gives
// the host's error). Each name enters the table of names removed on a signal
// before it exists, so no signal can come between its creation and its entry.
struct TemporaryName {
    int error = EEXIST;
    std::string name;
    int slot = -1;
};
template <class Make>
TemporaryName temporary_name(const std::string& path, Make make) {
    // The final name and a suffix; a name too long for the folder gets a
    // short hidden one in the same folder instead.
    std::string stem = path + ".tmp-";
    TemporaryName t;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        t.name = stem + unique_suffix();
        t.slot = remember_name(t.name);
        t.error = make(t.name);
        if (t.error == 0) return t;
        forget_name(t.slot);
        t.slot = -1;
        if (t.error == ENAMETOOLONG && stem != folder_of(path) + ".tmp-") {
            stem = folder_of(path) + ".tmp-";
            continue;
        }
        if (t.error != EEXIST) break;
    }
    return t;
}

}  // namespace

// Creates the file under a new temporary name beside its final one.
bool Output::open_named() {
    const TemporaryName t = temporary_name(path_, [&](const std::string& name) {
        File f(name, Mode::create);
        if (!f.is_open()) return f.open_error();
        file_ = std::move(f);
        return 0;
    });
    if (t.error != 0) {
        open_error_ = t.error;
        return false;
    }
    temp_ = t.name;
    slot_ = t.slot;
    return true;
}

// Gives the unnamed file a temporary name beside its final one, so that it
// can be renamed over that; where it cannot be linked (no /proc) its bytes
// are copied into a new named temporary file. False, with the file removed,
// when neither works.
bool Output::name_unnamed() {
#ifdef HOST_UNNAMED_FILES
    if (links_work) {
        const TemporaryName t =
            temporary_name(path_, [&](const std::string& name) { return link_unnamed(file_.descriptor(), name); });
        if (t.error == 0) {
            temp_ = t.name;
            slot_ = t.slot;
            unnamed_ = false;
            return true;
        }
        const int err = t.error;
        if (err == ENOENT || err == ENOTDIR || err == EPERM || err == EACCES || err == ENOSYS) links_work = false;
    }
    if (links_work) {
        discard();
        return false;
    }
    // The copy: the unnamed file's bytes and permission bits into a named one.
    File unnamed = std::move(file_);
    unnamed_ = false;
    struct stat st {};
    bool ok = fstat(unnamed.descriptor(), &st) == 0 && open_named() &&
              fchmod(file_.descriptor(), st.st_mode & 07777) == 0 && unnamed.seek(0);
    std::uint8_t block[File::block_size];
    while (ok) {
        const std::size_t got = unnamed.read(block, sizeof block);
        if (got == 0) break;
        ok = file_.write(block, got);
    }
    ok = ok && !unnamed.failed();
    if (!ok) discard();
    return ok;
#else
    return false;
#endif
}

// Closes an unnamed file that a link has just put under its final name; a
// close that fails takes the name away again.
bool Output::place_linked() {
    unnamed_ = false;
    if (file_.close()) return true;
    remove_name(path_);
    return false;
}

Output::~Output() { discard(); }

Output::Output(Output&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), temp_(std::move(other.temp_)),
      open_error_(other.open_error_), slot_(other.slot_), unnamed_(other.unnamed_), was_taken_(other.was_taken_),
      was_there_(other.was_there_) {
    other.temp_.clear();
    other.slot_ = -1;
    other.unnamed_ = false;
}

Output& Output::operator=(Output&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        open_error_ = other.open_error_;
        slot_ = other.slot_;
        unnamed_ = other.unnamed_;
        was_taken_ = other.was_taken_;
        was_there_ = other.was_there_;
        other.temp_.clear();
        other.slot_ = -1;
        other.unnamed_ = false;
    }
    return *this;
}

void Output::forget() {
    forget_name(slot_);
    slot_ = -1;
    temp_.clear();
}

void Output::discard() {
    if (unnamed_) {
        // An unnamed file goes with its last descriptor.
        file_.close();
        unnamed_ = false;
        return;
    }
    if (temp_.empty()) return;
    file_.close();
    remove_name(temp_);
    forget();
}

bool Output::replaces(const File& f) const {
#ifdef _WIN32
    return was_taken_ && is_same_file(path_, f);
#else
    const auto id = file_id(f);
    return was_taken_ && id && *id == was_there_;
#endif
}

bool Output::commit() {
#ifdef HOST_UNNAMED_FILES
    if (unnamed_) {
        if (!file_.flush()) {
            discard();
            return false;
        }
        // Nothing stood under the name: one link puts the whole file there.
        // Something that has come since is replaced as below.
        if (!was_taken_) {
            const int err = link_unnamed(file_.descriptor(), path_);
            if (err == 0) return place_linked();
        }
        if (!name_unnamed()) return false;
    }
#endif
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
#ifdef HOST_UNNAMED_FILES
    if (unnamed_) {
        if (!file_.flush()) {
            discard();
            return false;
        }
        // A link never replaces what stands under the name.
        const int err = link_unnamed(file_.descriptor(), path_);
        if (err == 0) return place_linked();
        if (err == EEXIST || !name_unnamed()) {
            discard();
            return false;
        }
    }
#endif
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

bool is_folder(const std::string& path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

std::optional<std::string> no_folder_reason(const std::string& path) {
    if (is_folder(path)) return std::nullopt;
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? reason(ENOENT) : std::string();
#else
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? std::string() : reason(errno);
#endif
}

std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
#ifdef _WIN32
    if (last == '\\' || last == ':') return folder + name;
#endif
    return last == '/' ? folder + name : folder + "/" + name;
}

std::optional<std::string> read_standard_input(std::size_t most) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::string bytes;
    char block[File::block_size];
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, stdin);
        bytes.append(block, n);
        if (bytes.size() > most) return bytes;
        if (n < sizeof block) break;
    }
    if (std::ferror(stdin)) return std::nullopt;
    return bytes;
}

}  // namespace host
