/*
 * Wraps a C stdio stream in File, which owns it and closes it, and identifies files by volume or
 * device plus file number, so that two routes to one file can be recognised. A failed open leaves
 * f_ null; the methods test for that before touching the stream.
 */
#include <cerrno>
#include <cstdio>

#include "common/host.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

namespace {

const char* mode_text(Mode m) {
    switch (m) {
        case Mode::read: return "rb";
        case Mode::write: return "wb";
        // Needs an existing file and keeps its contents, whereas "wb" empties one.
        case Mode::update: return "r+b";
        case Mode::append: return "ab";  // line ends are turned into CR LF by write_text
        case Mode::create: return "wb";
    }
    return "rb";
}

}  // namespace

File::File(const std::string& path, Mode mode) {
    if (mode != Mode::create) {
        f_ = std::fopen(path.c_str(), mode_text(mode));
        return;
    }
    // Created and opened in one step, so an existing file is never replaced.
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return;
    f_ = _fdopen(fd, "wb");
    // The stream takes over the descriptor only when _fdopen succeeds; otherwise it would leak.
    if (!f_) _close(fd);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return;
    f_ = fdopen(fd, "wb");
    if (!f_) ::close(fd);
#endif
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The result is dropped here, as in the destructor, so a caller who must know that
        // buffered data was written calls close() first.
        if (f_) std::fclose(f_);
        f_ = other.f_;
        other.f_ = nullptr;
    }
    return *this;
}

File::~File() {
    if (f_) std::fclose(f_);
}

// A short count can mean the end of the file or an error; the result alone does not tell them
// apart.
std::size_t File::read(void* p, std::size_t n) {
    if (!f_ || n == 0) return 0;
    return std::fread(p, 1, n, f_);
}

// True means the stream accepted the bytes, perhaps only into its buffer; a full disk may not show
// until flush() or close().
bool File::write(const void* p, std::size_t n) {
    if (!f_) return false;
    if (n == 0) return true;
    return std::fwrite(p, 1, n, f_) == n;
}

bool File::seek(std::uint64_t pos) {
    if (!f_) return false;
#ifdef _WIN32
    return _fseeki64(f_, static_cast<__int64>(pos), SEEK_SET) == 0;
#else
    return fseeko(f_, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

bool File::seek_by(std::int64_t delta) {
    if (!f_) return false;
#ifdef _WIN32
    return _fseeki64(f_, delta, SEEK_CUR) == 0;
#else
    return fseeko(f_, static_cast<off_t>(delta), SEEK_CUR) == 0;
#endif
}

std::optional<std::uint64_t> File::tell() {
    if (!f_) return std::nullopt;
#ifdef _WIN32
    const __int64 p = _ftelli64(f_);
#else
    const off_t p = ftello(f_);
#endif
    if (p < 0) return std::nullopt;
    return static_cast<std::uint64_t>(p);
}

std::optional<std::uint64_t> File::length() {
    if (!f_) return std::nullopt;
    // Bytes still in the write buffer belong to the file's length too.
    std::fflush(f_);
#ifdef _WIN32
    const __int64 n = _filelengthi64(_fileno(f_));
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
#else
    struct stat st {};
    if (fstat(fileno(f_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
#endif
}

bool File::flush() { return f_ && std::fflush(f_) == 0; }

bool File::close() {
    if (!f_) return true;
    // ferror still reports an earlier failed write even when this flush succeeds.
    const bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
    const bool closed = std::fclose(f_) == 0;
    // fclose ends the stream even when it fails, so the pointer is dropped either way and a second
    // close() returns true.
    f_ = nullptr;
    return ok && closed;
}

#ifdef _WIN32

namespace {

std::optional<FileId> handle_id(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 0x100000005.
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    // Access 0 asks only for metadata, and the backup flag lets folders be opened too.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto id = handle_id(h);
    CloseHandle(h);
    return id;
}

std::optional<FileId> file_id(const File& file) {
    if (!file.is_open()) return std::nullopt;
    return handle_id(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.raw()))));
}

#else

// stat follows symbolic links, so a link and its target give the same id.
std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id(const File& file) {
    struct stat st {};
    if (!file.is_open() || fstat(fileno(file.raw()), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#endif

// False also when either id cannot be had, such as for a missing path or a closed file, so it does
// not prove that the files differ.
bool is_same_file(const std::string& path, const File& file) {
    const auto a = file_id(path);
    const auto b = file_id(file);
    return a && b && *a == *b;
}

bool remove_file(const std::string& path) { return std::remove(path.c_str()) == 0; }

}  // namespace host
