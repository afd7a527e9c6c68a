// dskget on any image: no crash, the image keeps every byte, and no entry
// yields more than 160 clusters or anything but plain files in the current
// directory.
#include <cstdint>

#include "dskget/dskget.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& work = fuzz::WorkDir::get();
    work.clear();
    const fuzz::Bytes image = fuzz::disk_from_input(data, size);
    work.write("IMAGE.2D", image);
    const int status = fuzz::run_tool(dskget::run, {"dskget", "IMAGE.2D"});
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(work.read("IMAGE.2D") == image);
    for (const auto& [name, length] : work.entries()) {
        FUZZ_CHECK(length >= 0);  // never a directory
        FUZZ_CHECK(length <= 160 * 2048);
    }
    return 0;
}
