#include "tests/fuzz/fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/host.hpp"

namespace fuzz {

namespace fs = std::filesystem;

WorkDir& WorkDir::get() {
    static WorkDir w;
    return w;
}

WorkDir::WorkDir() {
    std::string templ = (fs::temp_directory_path() / "disktools-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) fail("mkdtemp", __FILE__, __LINE__);
    dir_ = templ;
    // Each process removes its directory when it ends normally; the path is
    // kept apart from this object, which may be gone by then.
    static const std::string* const to_remove = new std::string(dir_);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(*to_remove, ec);
    });
}

void WorkDir::clear() {
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::error_code ec;
        fs::remove_all(e.path(), ec);
    }
}

void WorkDir::write(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write a fuzz input file", __FILE__, __LINE__);
}

Bytes WorkDir::read(const std::string& name) const {
    // One read of the whole file: byte by byte through a stream buffer would
    // cost more than the tool's own run under the sanitizers.
    std::ifstream in(dir_ + "/" + name, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes b(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

bool WorkDir::exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir_ + "/" + name)); }

std::vector<std::pair<std::string, long long>> WorkDir::entries() const {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const long long size = e.is_regular_file() ? static_cast<long long>(e.file_size()) : -1;
        out.emplace_back(e.path().filename().string(), size);
    }
    return out;
}

namespace {

constexpr std::size_t image_size = 327680;
constexpr std::size_t dir_offset = 0x25000, dir_size = 3072;
constexpr std::size_t fat_offset = 0x25D00, fat_size = 256;
constexpr std::size_t head_size = 4 + dir_size + fat_size;

}  // namespace

Bytes disk_from_input(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return Bytes(data, data + size);
    static const Bytes pattern = [] {
        Bytes p(image_size);
        for (std::size_t i = 0; i < image_size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 ^ i >> 9);
        return p;
    }();
    Bytes image = pattern;
    if (size > head_size) {
        const std::size_t n = std::min(size - head_size, image_size);
        std::copy_n(data + head_size, n, image.begin());
    }
    const std::size_t tables = std::min(size - 4, dir_size + fat_size);
    for (std::size_t i = 0; i < tables; ++i) {
        if (i < dir_size) {
            image[dir_offset + i] = data[4 + i];
        } else {
            for (std::size_t copy = 0; copy < 3; ++copy) image[fat_offset + copy * fat_size + i - dir_size] = data[4 + i];
        }
    }
    if (data[0] & 1) {
        const std::size_t length = (data[1] | data[2] << 8 | data[3] << 16) % (image_size + 4096);
        image.resize(length, 0xE5);
    }
    return image;
}

Bytes input_from_disk(const Bytes& image) {
    Bytes in(4, 0);
    if (image.size() != image_size) {
        in[0] = 1;
        for (int i = 0; i < 3; ++i) in[1 + i] = static_cast<std::uint8_t>(image.size() >> (8 * i));
    }
    Bytes full = image;
    full.resize(image_size, 0xE5);
    in.insert(in.end(), full.begin() + dir_offset, full.begin() + dir_offset + dir_size);
    in.insert(in.end(), full.begin() + fat_offset, full.begin() + fat_offset + fat_size);
    int highest = -1;
    for (int n = 0; n < 160; ++n)
        if (full[fat_offset + n] < 0xFE && n != 74 && n != 75) highest = n;
    in.insert(in.end(), full.begin(), full.begin() + (highest + 1) * 2048);
    return in;
}

InWorkDir::InWorkDir() : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (saved_ < 0 || chdir(WorkDir::get().dir().c_str()) != 0) fail("chdir", __FILE__, __LINE__);
}

InWorkDir::~InWorkDir() {
    if (fchdir(saved_) != 0) fail("fchdir", __FILE__, __LINE__);
    close(saved_);
}

QuietConsole::QuietConsole() { host::capture_console(&out, &err); }
QuietConsole::~QuietConsole() { host::capture_console(nullptr, nullptr); }

int run_tool(int (*run)(int, char**), const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    InWorkDir in_dir;
    QuietConsole quiet;
    host::reset_keyboard();
    const int status = run(static_cast<int>(copy.size()), argv.data());
    if (out) *out = quiet.out;
    return status;
}

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace fuzz
