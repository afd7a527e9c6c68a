// dskclean on any image: no crash; an error leaves the image as it was; a
// clean run changes only deleted entries, free clusters and the unused
// sectors of last clusters, never the FAT or the length; a second run over
// its result changes nothing.
#include <algorithm>
#include <cstdint>

#include "dskclean/dskclean.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

int clean() { return fuzz::run_tool(dskclean::run, {"dskclean", "IMAGE.2D"}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& work = fuzz::WorkDir::get();
    work.clear();
    const fuzz::Bytes image = fuzz::disk_from_input(data, size);
    work.write("IMAGE.2D", image);

    const int status = clean();
    FUZZ_CHECK(status == 0 || status == 1);
    const fuzz::Bytes after = work.read("IMAGE.2D");
    if (status != 0) {
        FUZZ_CHECK(after == image);
        return 0;
    }
    FUZZ_CHECK(after.size() == image.size());
    // Sector 13 and the three FAT copies of the directory track never change.
    FUZZ_CHECK(std::equal(image.begin() + 0x25C00, image.begin() + 0x26000, after.begin() + 0x25C00));
    for (std::size_t e = 0; e < 192; ++e) {
        const auto at = static_cast<std::ptrdiff_t>(0x25000 + 16 * e);
        if (image[static_cast<std::size_t>(at)] == 0x00) {
            FUZZ_CHECK(std::all_of(after.begin() + at, after.begin() + at + 16, [](std::uint8_t b) { return b == 0xFF; }));
        } else {
            FUZZ_CHECK(std::equal(image.begin() + at, image.begin() + at + 16, after.begin() + at));
        }
    }
    for (int n = 0; n < 160; ++n) {
        if (n == 74 || n == 75) continue;  // the directory track, checked above
        const std::uint8_t code = image[0x25D00 + static_cast<std::size_t>(n)];
        const auto from = static_cast<std::ptrdiff_t>(n) * 2048;
        std::ptrdiff_t kept = 2048;  // bytes of the cluster that must stay
        if (code == 0xFF) kept = 0;
        if (code >= 0xC1 && code <= 0xC7) kept = (code - 0xC0) * 256;
        FUZZ_CHECK(std::equal(image.begin() + from, image.begin() + from + kept, after.begin() + from));
        FUZZ_CHECK(std::all_of(after.begin() + from + kept, after.begin() + from + 2048,
                               [](std::uint8_t b) { return b == 0xFF; }) ||
                   std::equal(image.begin() + from + kept, image.begin() + from + 2048, after.begin() + from + kept));
    }
    FUZZ_CHECK(std::equal(image.begin() + 327680, image.end(), after.begin() + 327680));

    FUZZ_CHECK(clean() == 0);
    FUZZ_CHECK(work.read("IMAGE.2D") == after);
    return 0;
}
