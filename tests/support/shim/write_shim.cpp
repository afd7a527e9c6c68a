// A library the tests preload into a tool (LD_PRELOAD) to stand between it and
// the C library's write calls on one image file. It can slow every write to
// the image and every lock taken on it, so that runs started together overlap,
// and it can end the process with SIGKILL at its Nth write to the image, as a
// power cut or a kill -9 would, so that a test sees what each kill point
// leaves on the disk. It counts the writes it saw, for the test to learn how
// many a clean run makes.
//
// Settings, all from the environment:
//   SHIM_TARGET=NAME       the image: a file whose path ends in "/NAME" (any
//                          regular file other than the standard streams when unset)
//   SHIM_KILL_AT=N         SIGKILL before the Nth write to the image (from 1): the
//                          first N-1 writes reached the file, the Nth did not
//   SHIM_DELAY_US=N        sleep N microseconds before every write to the image
//   SHIM_HOLD_US=N         sleep N microseconds after every lock taken on the image
//   SHIM_COUNT_FILE=PATH   on a normal exit, the number of writes to the image
//   SHIM_LOG=PATH          one line per write to the image: its number, offset, length
//
// It uses no part of the C++ runtime, so that preloading it adds no library
// to a tool that links its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using FlockFn = int (*)(int, int);

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long env_number(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : 0;
}

unsigned long writes_seen = 0;

// True when fd is the image the settings name.
bool is_target(int fd) {
    if (fd <= 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const char* target = std::getenv("SHIM_TARGET");
    if (!target || !*target) return true;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const size_t tlen = std::strlen(target);
    const size_t plen = static_cast<size_t>(n);
    return plen > tlen && path[plen - tlen - 1] == '/' && std::strcmp(path + plen - tlen, target) == 0;
}

void pause_us(long us) {
    if (us <= 0) return;
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Appends one line to the log with the C library's own write, never ours.
void log_line(const char* text) {
    const char* path = std::getenv("SHIM_LOG");
    if (!path || !*path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    static const WriteFn real_write = next<WriteFn>("write");
    if (real_write) (void)real_write(fd, text, std::strlen(text));
    close(fd);
}

// Called before each write to the image: counts it, logs it, slows it, and
// ends the process when it is the one to die at.
void before_write(long long offset, size_t length) {
    const int saved = errno;
    const unsigned long n = ++writes_seen;
    const long kill_at = env_number("SHIM_KILL_AT");
    char line[128];
    std::snprintf(line, sizeof line, "%lu %lld %zu%s\n", n, offset, length,
                  kill_at > 0 && n == static_cast<unsigned long>(kill_at) ? " killed" : "");
    log_line(line);
    if (kill_at > 0 && n == static_cast<unsigned long>(kill_at)) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    pause_us(env_number("SHIM_DELAY_US"));
    errno = saved;
}

// The count goes out when the process ends normally (a killed one has none).
__attribute__((destructor)) void write_count() {
    const char* path = std::getenv("SHIM_COUNT_FILE");
    if (!path || !*path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%lu\n", writes_seen);
    static const WriteFn real_write = next<WriteFn>("write");
    if (real_write && len > 0) (void)real_write(fd, text, static_cast<size_t>(len));
    close(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* p, size_t n) {
    static const WriteFn real = next<WriteFn>("write");
    if (is_target(fd)) before_write(-1, n);
    return real(fd, p, n);
}

ssize_t pwrite(int fd, const void* p, size_t n, off_t at) {
    static const PwriteFn real = next<PwriteFn>("pwrite");
    if (is_target(fd)) before_write(static_cast<long long>(at), n);
    return real(fd, p, n, at);
}

ssize_t pwrite64(int fd, const void* p, size_t n, off64_t at) {
    static const Pwrite64Fn real = next<Pwrite64Fn>("pwrite64");
    if (is_target(fd)) before_write(static_cast<long long>(at), n);
    return real(fd, p, n, at);
}

ssize_t writev(int fd, const iovec* v, int count) {
    static const WritevFn real = next<WritevFn>("writev");
    if (is_target(fd)) {
        size_t n = 0;
        for (int i = 0; i < count; ++i) n += v[i].iov_len;
        before_write(-1, n);
    }
    return real(fd, v, count);
}

// A lock taken on the image is held a while longer, so a run that writes
// little (or only reads) still keeps the others waiting.
int flock(int fd, int op) noexcept {
    static const FlockFn real = next<FlockFn>("flock");
    const int r = real(fd, op);
    if (r == 0 && (op & LOCK_UN) == 0 && is_target(fd)) {
        const int saved = errno;
        pause_us(env_number("SHIM_HOLD_US"));
        errno = saved;
    }
    return r;
}

}  // extern "C"
