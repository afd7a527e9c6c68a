// store_file on any image with a host file of any length and kind:
//   byte 0     kind: 0 ASCII, 1 BASIC, 2 machine language (modulo 3)
//   bytes 1-2  start address, little-endian
//   bytes 3-5  host file length, little-endian, modulo 330000
//   the rest   the image, as disk_from_input lays it out
// An error leaves the image as it was. A stored file takes the first free
// entry and only free clusters, the three FAT copies come out equal with
// bytes 160 to 255 zero, nothing else of the image changes, and its chain
// gives back the header and the host file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "dskget/dskget.hpp"
#include "dskput/dskput.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    auto& work = fuzz::WorkDir::get();
    work.clear();
    const int kind = data[0] % 3;
    const unsigned start = data[1] | data[2] << 8;
    const std::size_t length = (data[3] | data[4] << 8 | data[5] << 16) % 330000;
    const fuzz::Bytes image = fuzz::disk_from_input(data + 6, size - 6);
    fuzz::Bytes host(length);
    for (std::size_t i = 0; i < length; ++i) host[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8) + 1);
    work.write("IMAGE.2D", image);
    work.write("HOST.BIN", host);

    char addr[8];
    std::snprintf(addr, sizeof addr, "%04X", start);
    const char* kinds[] = {"-a", "-b", addr};
    const int status = fuzz::run_tool(dskput::run, {"dskput", "IMAGE.2D", "HOST.BIN", "FUZZ", kinds[kind]});
    const fuzz::Bytes after = work.read("IMAGE.2D");
    FUZZ_CHECK(work.read("HOST.BIN") == host);
    if (status != 0) {
        FUZZ_CHECK(status == 1);
        FUZZ_CHECK(after == image);
        return 0;
    }

    FUZZ_CHECK(after.size() == image.size());
    const std::size_t fat = 0x25D00;
    FUZZ_CHECK(std::equal(after.begin() + fat, after.begin() + fat + 256, after.begin() + fat + 256));
    FUZZ_CHECK(std::equal(after.begin() + fat, after.begin() + fat + 256, after.begin() + fat + 512));
    FUZZ_CHECK(std::all_of(after.begin() + fat + 160, after.begin() + fat + 256, [](std::uint8_t b) { return b == 0; }));

    // The entry: the first free one, all others as they were.
    int index = 0;
    while (index < 192 && image[0x25000 + 16 * static_cast<std::size_t>(index)] != 0xFF) ++index;
    FUZZ_CHECK(index < 192);
    for (int e = 0; e < 192; ++e) {
        const std::size_t at = 0x25000 + 16 * static_cast<std::size_t>(e);
        if (e != index) FUZZ_CHECK(std::equal(image.begin() + at, image.begin() + at + 16, after.begin() + at));
    }
    const std::size_t entry = 0x25000 + 16 * static_cast<std::size_t>(index);
    FUZZ_CHECK(std::string(after.begin() + entry, after.begin() + entry + 9) == "FUZZ     ");
    FUZZ_CHECK(after[entry + 9] == (kind == 0 ? 0x00 : kind == 1 ? 0x80 : 0x01));
    FUZZ_CHECK(std::equal(image.begin() + entry + 11, image.begin() + entry + 16, after.begin() + entry + 11));

    // Only clusters that were free took data, never the directory track.
    std::set<int> claimed;
    for (int n = 0; n < 160; ++n) {
        if (after[fat + n] != image[fat + n]) {
            FUZZ_CHECK(image[fat + n] == 0xFF);
            FUZZ_CHECK(n != 74 && n != 75);
            claimed.insert(n);
        }
    }
    for (int n = 0; n < 160; ++n) {
        if (claimed.count(n) || n == 74 || n == 75) continue;
        const auto from = static_cast<std::ptrdiff_t>(n) * 2048;
        FUZZ_CHECK(std::equal(image.begin() + from, image.begin() + from + 2048, after.begin() + from));
    }
    FUZZ_CHECK(std::equal(image.begin() + 0x25C00, image.begin() + 0x25D00, after.begin() + 0x25C00));

    // The chain gives back what was stored, in whole sectors.
    fuzz::Bytes stored;
    if (kind == 2) {
        const unsigned end = (start + length) & 0xFFFF;
        stored = {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
                  static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    }
    stored.insert(stored.end(), host.begin(), host.end());
    FUZZ_CHECK(claimed.size() == (stored.size() + 2047) / 2048);
    {
        fuzz::InWorkDir in_dir;
        fuzz::QuietConsole quiet;
        host::File img("IMAGE.2D", host::Mode::read);
        host::File out("OUT", host::Mode::write);
        const bool whole = dskget::extract_file(img, std::span<const std::uint8_t>(after).subspan(fat, 256), out,
                                                "OUT", after[entry + 10]);
        FUZZ_CHECK(whole);
        FUZZ_CHECK(out.close());
    }
    const fuzz::Bytes back = work.read("OUT");
    FUZZ_CHECK(back.size() == (stored.size() + 255) / 256 * 256);
    FUZZ_CHECK(std::equal(stored.begin(), stored.end(), back.begin()));
    return 0;
}
