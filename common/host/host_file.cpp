#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/host.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#elif defined(__APPLE__)
#include <sys/disk.h>
#endif
#endif

namespace host {

namespace {

int open_flags(Mode m) {
    switch (m) {
        case Mode::read: return O_RDONLY;
        case Mode::write: return O_WRONLY | O_CREAT | O_TRUNC;
        case Mode::update: return O_RDWR;
        case Mode::append: return O_WRONLY | O_CREAT | O_APPEND;  // line ends become CR LF in write_text
        case Mode::create: return O_WRONLY | O_CREAT | O_EXCL;    // never replaces a file
    }
    return O_RDONLY;
}

// Reads up to n bytes at offset `at`; fewer only at the end of the file.
// Gives -1 on an error.
long long read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
#ifdef _WIN32
        if (_lseeki64(fd, static_cast<__int64>(at + done), SEEK_SET) < 0) return -1;
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n - done, 1u << 30));
        const int r = _read(fd, p + done, chunk);
#else
        const ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
#endif
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

// Writes all n bytes at offset `at` (at the end of the file for an appending
// file); false when the host took fewer.
bool write_at(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, bool append) {
    std::size_t done = 0;
    while (done < n) {
#ifdef _WIN32
        if (!append && _lseeki64(fd, static_cast<__int64>(at + done), SEEK_SET) < 0) return false;
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n - done, 1u << 30));
        const int r = _write(fd, p + done, chunk);
#else
        const ssize_t r =
            append ? ::write(fd, p + done, n - done) : pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
#endif
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

File::File(const std::string& path, Mode mode) : append_(mode == Mode::append) {
    const bool input = mode == Mode::read || mode == Mode::update;
#ifdef _WIN32
    if (input) {
        struct _stat64 st {};
        if (_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
            not_a_file_ = true;
            return;
        }
    }
    fd_ = _open(path.c_str(), open_flags(mode) | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ < 0) open_error_ = errno;
#else
    // An input is opened without blocking, so that a FIFO cannot hold the
    // open, and then looked at: only a regular file or a block device serves.
    fd_ = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | (input ? O_NONBLOCK : 0), 0666);
    if (fd_ < 0) open_error_ = errno;
    if (fd_ < 0 && errno == EISDIR) not_a_file_ = true;  // a folder opened for update
    if (fd_ >= 0 && input) {
        struct stat st {};
        if (fstat(fd_, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
            not_a_file_ = true;
            return;
        }
        has_id_ = true;
        device_ = static_cast<std::uint64_t>(st.st_dev);
        index_ = static_cast<std::uint64_t>(st.st_ino);
        const int fl = fcntl(fd_, F_GETFL);
        if (fl >= 0) fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    }
#endif
}

File::File(File&& other) noexcept
    : fd_(other.fd_), open_error_(other.open_error_), not_a_file_(other.not_a_file_), has_id_(other.has_id_),
      device_(other.device_), index_(other.index_), append_(other.append_), failed_(other.failed_),
      write_failed_(other.write_failed_), pos_(other.pos_), buf_(std::move(other.buf_)), buf_pos_(other.buf_pos_),
      buf_len_(other.buf_len_), dirty_(other.dirty_), dirty_lo_(other.dirty_lo_), dirty_hi_(other.dirty_hi_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        open_error_ = other.open_error_;
        not_a_file_ = other.not_a_file_;
        has_id_ = other.has_id_;
        device_ = other.device_;
        index_ = other.index_;
        append_ = other.append_;
        failed_ = other.failed_;
        write_failed_ = other.write_failed_;
        pos_ = other.pos_;
        buf_ = std::move(other.buf_);
        buf_pos_ = other.buf_pos_;
        buf_len_ = other.buf_len_;
        dirty_ = other.dirty_;
        dirty_lo_ = other.dirty_lo_;
        dirty_hi_ = other.dirty_hi_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

bool File::write_out(const std::uint8_t* p, std::size_t n, std::uint64_t at) {
    if (write_at(fd_, p, n, at, append_)) return true;
    failed_ = write_failed_ = true;
    return false;
}

// Writes out the changed part of the buffer; what it holds stays valid for
// reading, since it is now what the file holds.
bool File::flush_buffer() {
    if (!dirty_) return true;
    dirty_ = false;
    const bool ok = write_out(buf_.get() + dirty_lo_, dirty_hi_ - dirty_lo_, buf_pos_ + dirty_lo_);
    if (!ok) buf_len_ = 0;
    return ok;
}

bool File::fill() {
    if (!buf_) buf_ = std::make_unique<std::uint8_t[]>(block_size);
    const long long r = read_at(fd_, buf_.get(), block_size, pos_);
    buf_pos_ = pos_;
    buf_len_ = r > 0 ? static_cast<std::size_t>(r) : 0;
    if (r < 0) failed_ = true;
    return buf_len_ > 0;
}

std::size_t File::read(void* p, std::size_t n) {
    if (!is_open()) return 0;
    auto* out = static_cast<std::uint8_t*>(p);
    std::size_t done = 0;
    while (done < n) {
        if (buf_len_ > 0 && pos_ >= buf_pos_ && pos_ < buf_pos_ + buf_len_) {
            const auto off = static_cast<std::size_t>(pos_ - buf_pos_);
            const std::size_t k = std::min(n - done, buf_len_ - off);
            std::memcpy(out + done, buf_.get() + off, k);
            pos_ += k;
            done += k;
            continue;
        }
        // Bytes written but not yet out belong to the file before it is read again.
        if (!flush_buffer()) break;
        if (n - done >= block_size) {
            // A large read goes straight into the caller's memory.
            const long long r = read_at(fd_, out + done, n - done, pos_);
            if (r < 0) failed_ = true;
            if (r <= 0) break;
            pos_ += static_cast<std::uint64_t>(r);
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (!fill()) break;
    }
    return done;
}

bool File::write(const void* p, std::size_t n) {
    if (!is_open()) return false;
    if (n == 0) return true;
    const auto* in = static_cast<const std::uint8_t*>(p);
    // Bytes inside what the buffer holds are changed there: rewriting a few
    // sectors of one block costs one write to the host when it goes out.
    if (!append_ && buf_len_ > 0 && pos_ >= buf_pos_ && pos_ + n <= buf_pos_ + buf_len_) {
        const auto off = static_cast<std::size_t>(pos_ - buf_pos_);
        std::memcpy(buf_.get() + off, in, n);
        if (!dirty_) {
            dirty_lo_ = off;
            dirty_hi_ = off + n;
            dirty_ = true;
        } else {
            dirty_lo_ = std::min(dirty_lo_, off);
            dirty_hi_ = std::max(dirty_hi_, off + n);
        }
        pos_ += n;
        return true;
    }
    // Appending right behind what the buffer holds extends it.
    const bool extends = buf_len_ > 0 && pos_ == buf_pos_ + buf_len_ && buf_len_ + n <= block_size;
    if (!extends) {
        if (!flush_buffer()) return false;
        buf_len_ = 0;  // what was read ahead may be out of date after this write
    }
    if (n >= block_size) {
        if (!write_out(in, n, pos_)) return false;
        pos_ += n;
        return true;
    }
    if (!buf_) buf_ = std::make_unique<std::uint8_t[]>(block_size);
    if (buf_len_ == 0) buf_pos_ = pos_;
    const std::size_t off = buf_len_;
    std::memcpy(buf_.get() + off, in, n);
    buf_len_ += n;
    if (!dirty_) {
        dirty_lo_ = off;
        dirty_ = true;
    }
    dirty_hi_ = buf_len_;
    pos_ += n;
    return true;
}

void File::prefetch(std::uint64_t at, std::size_t n) {
    if (!is_open() || append_ || n > block_size) return;
    if (buf_len_ > 0 && at >= buf_pos_ && at + n <= buf_pos_ + buf_len_) return;
    if (!flush_buffer()) return;
    const std::uint64_t saved = pos_;
    pos_ = at;
    fill();
    pos_ = saved;
}

bool File::seek(std::uint64_t pos) {
    if (!is_open()) return false;
    pos_ = pos;
    return true;
}

std::optional<std::uint64_t> File::tell() const {
    if (!is_open()) return std::nullopt;
    return pos_;
}

std::optional<std::uint64_t> File::length() {
    if (!is_open()) return std::nullopt;
#ifdef _WIN32
    const __int64 n = _filelengthi64(fd_);
    if (n < 0) return std::nullopt;
    std::uint64_t size = static_cast<std::uint64_t>(n);
#else
    struct stat st {};
    if (fstat(fd_, &st) != 0) return std::nullopt;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A block device (a disk image on a loop device, a card reader) reports
    // no size of its own in st_size; the device tells it.
    if (S_ISBLK(st.st_mode)) {
#if defined(__linux__)
        std::uint64_t bytes = 0;
        if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
        size = bytes;
#elif defined(__APPLE__)
        std::uint64_t blocks = 0;
        std::uint32_t block = 0;
        if (ioctl(fd_, DKIOCGETBLOCKCOUNT, &blocks) != 0 || ioctl(fd_, DKIOCGETBLOCKSIZE, &block) != 0)
            return std::nullopt;
        size = blocks * block;
#endif
    }
#endif
    // Bytes still in the buffer belong to the file's length too.
    if (dirty_ && !append_) size = std::max(size, buf_pos_ + dirty_hi_);
    if (dirty_ && append_) size += dirty_hi_ - dirty_lo_;
    return size;
}

bool File::flush() { return is_open() && flush_buffer() && !write_failed_; }

bool File::close() {
    if (!is_open()) return true;
    const bool ok = flush_buffer() && !write_failed_;
#ifdef _WIN32
    const bool closed = _close(fd_) == 0;
#else
    const bool closed = ::close(fd_) == 0;
#endif
    fd_ = -1;
    has_id_ = false;
    buf_.reset();
    buf_len_ = 0;
    return ok && closed;
}

#ifdef _WIN32

namespace {

std::optional<FileId> handle_id(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto id = handle_id(h);
    CloseHandle(h);
    return id;
}

std::optional<FileId> file_id(const File& file) {
    if (!file.is_open()) return std::nullopt;
    return handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(file.descriptor())));
}

#else

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id(const File& file) {
    if (file.is_open() && file.has_id_) return FileId{file.device_, file.index_};
    struct stat st {};
    if (!file.is_open() || fstat(file.descriptor(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#endif

bool is_same_file(const std::string& path, const File& file) {
    const auto a = file_id(path);
    const auto b = file_id(file);
    return a && b && *a == *b;
}

bool remove_file(const std::string& path) { return std::remove(path.c_str()) == 0; }

std::string reason(int error) {
    // The C library's own text, in the C library's language.
    const char* text = std::strerror(error);
    return text ? text : "error " + std::to_string(error);
}

bool lock(File& f, Lock kind, int wait_ms) {
    if (!f.is_open()) return false;
    // Another program's lock is waited for in short steps up to wait_ms.
    for (int waited = 0;; waited += 20) {
#ifdef _WIN32
        HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(f.descriptor()));
        OVERLAPPED ov{};
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == Lock::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov)) return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return false;
        if (waited >= wait_ms) return false;
        Sleep(20);
#else
        if (flock(f.descriptor(), (kind == Lock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= wait_ms) return false;
        usleep(20 * 1000);
#endif
    }
}

bool relock(File& f, Lock kind, int wait_ms) {
    if (!f.is_open()) return false;
    for (int waited = 0;; waited += 5) {
#ifdef _WIN32
        // Windows stacks locks instead of converting them: the old one goes
        // first, and the new one is taken as by lock().
        HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(f.descriptor()));
        OVERLAPPED ov{};
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
        return lock(f, kind, wait_ms);
#else
        if (flock(f.descriptor(), (kind == Lock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        // A failed conversion may have dropped the lock held: take the shared
        // one again before waiting, so writers keep being held off.
        if (kind == Lock::exclusive) flock(f.descriptor(), LOCK_SH | LOCK_NB);
        if (waited >= wait_ms) return false;
        usleep(5 * 1000);
#endif
    }
}

std::optional<FileStamp> file_stamp(const File& f) {
    if (!f.is_open()) return std::nullopt;
#ifdef _WIN32
    struct _stat64 st {};
    if (_fstat64(f.descriptor(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime) * 1000000000,
                     static_cast<std::int64_t>(st.st_ctime) * 1000000000};
#else
    struct stat st {};
    if (fstat(f.descriptor(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
    const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtimespec), ns(st.st_ctimespec)};
#else
    const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
#endif
#endif
}

}  // namespace host
