// Writes small seed corpora for the fuzz targets, built from the test
// fixtures: a blank disk, a disk with files, D88 images of them, two disks in
// one D88 file, and damaged variants of each.
//   make_seeds <folder>   makes <folder>/<target>/<seed files>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

fs::path root;

void seed(const std::string& target, const std::string& name, const Bytes& data) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes disk_with_files() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "PROG  BIN", 0x01, 0, 0xC000, 0xC000);
    fx::chain(img, {0, 1, 2}, 0xC3);
    img[0x25000 + 16] = 0x00;  // a deleted entry
    fx::put_entry(img, 2, "NOTES TXT", 0x00, 5);
    fx::chain(img, {5}, 0xC8);
    fx::put_entry(img, 3, "HELLO BAS", 0x80, 9);
    fx::chain(img, {9, 7}, 0xC1);
    return img;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    root = argv[1];

    const Bytes blank = fx::blank_disk();
    const Bytes files = disk_with_files();
    Bytes loop = files;
    fx::set_fat(loop, 2, 0);  // 0 -> 1 -> 2 -> 0 ...
    Bytes broken = files;
    fx::set_fat(broken, 9, 0xA5);
    Bytes cut = files;
    cut.resize(2048 * 8 + 100);
    Bytes full_dir = files;
    for (int i = 4; i < 192; ++i) fx::put_entry(full_dir, i, "X", 0x00, 5);

    const std::pair<const char*, const Bytes*> disks[] = {
        {"blank", &blank}, {"files", &files}, {"loop", &loop}, {"broken", &broken}, {"cut", &cut}, {"fulldir", &full_dir},
    };
    for (const auto& [name, disk] : disks) {
        const Bytes in = fuzz::input_from_disk(*disk);
        seed("dskget_fuzz", name, in);
        seed("dskclean_fuzz", name, in);
        // dskput: kind selector, start address, host file length (3 bytes), then the disk.
        for (int kind = 0; kind < 3; ++kind) {
            const std::uint8_t lengths[][3] = {{0x00, 0x00, 0x00}, {0x01, 0x00, 0x00}, {0xFC, 0x07, 0x00},
                                               {0x01, 0x30, 0x00}, {0x00, 0x00, 0x01}};
            for (const auto& len : lengths) {
                Bytes s = {static_cast<std::uint8_t>(kind), 0x00, 0xC0, len[0], len[1], len[2]};
                s.insert(s.end(), in.begin(), in.end());
                seed("dskput_store_fuzz",
                     std::string(name) + "-" + std::to_string(kind) + "-" + std::to_string(len[0] | len[1] << 8 | len[2] << 16),
                     s);
            }
        }
    }

    // D88 files: a plain one, one with files, two disks, one cut short, a bare header.
    const Bytes d88 = fx::d88_of(files, "SEED");
    Bytes d88_cut = d88;
    d88_cut.resize(688 + 4352 * 3 + 100);
    Bytes d88_odd = fx::d88_of(blank);
    d88_odd[688 + 2] = 17;       // R 17
    d88_odd[688 + 272 + 3] = 2;  // N 2
    d88_odd[688 + 4352 + 4] = 15;  // secn 15 on track 1
    d88_odd[688 + 8] = 0xB0;     // a CRC error
    for (int i = 0; i < 4; ++i) d88_odd[32 + 4 * 5 + i] = 0;  // track 5 missing
    const std::pair<const char*, Bytes> d88s[] = {
        {"plain", fx::d88_of(blank)}, {"files", d88}, {"two", concat(d88, fx::d88_of(blank, "B"))},
        {"cut", d88_cut}, {"odd", d88_odd}, {"header", Bytes(d88.begin(), d88.begin() + 688)},
    };
    for (const auto& [name, data] : d88s) {
        seed("imgconv_fuzz", name, data);
        seed("trkdump_fuzz", name, data);
    }

    // Load-header files.
    Bytes ml = {0x00, 0x10, 0x23, 0x11};
    const Bytes body = fx::sample_bytes(0x123 + 0xD9, 3);
    ml.insert(ml.end(), body.begin(), body.end());
    seed("hdrstrip_fuzz", "512", ml);
    seed("hdrstrip_fuzz", "empty-range", {0x00, 0x10, 0x00, 0x10});
    seed("hdrstrip_fuzz", "wrap", concat({0x00, 0xE0, 0x00, 0x10}, fx::sample_bytes(0x3000, 4)));
    seed("hdrstrip_fuzz", "short", {0x00, 0x10, 0x00, 0x20, 0x01});

    for (const char* text : {"C000", "c000", "0", "12345", "FFFF", "-b", "-a", "0x1000", "$1000", "1000H", ""})
        seed("dskput_addr_fuzz", std::string("a") + std::to_string(std::hash<std::string>{}(text) % 100000),
             Bytes(text, text + std::char_traits<char>::length(text)));
    return 0;
}
