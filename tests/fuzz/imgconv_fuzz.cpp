// imgconv on any file. "-2d": no crash, the input keeps every byte, every 2D
// image is exactly 327680 bytes (one broken off never appears), outputs are
// named beside the input and no more of them than disk images can fit in it. "-d88" on the same
// bytes taken as a 2D image: a D88 file of the header and one record per
// whole sector read.
#include <algorithm>
#include <cstdint>
#include <string>

#include "imgconv/imgconv.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& work = fuzz::WorkDir::get();
    work.clear();
    work.write("IN.D88", data, size);
    int status = fuzz::run_tool(imgconv::run, {"imgconv", "-2d", "IN.D88"});
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(work.holds("IN.D88", data, size));
    // A disk image must begin past the one before and its reading takes at
    // least one 16-byte record header, so at most one disk per 17 bytes.
    std::vector<std::pair<std::string, long long>> outputs;
    for (const auto& e : work.entries()) {
        if (e.first == "IN.D88") continue;
        FUZZ_CHECK(e.first.size() == 6 && e.first.compare(0, 5, "IN.2D") == 0);
        outputs.push_back(e);
    }
    FUZZ_CHECK(outputs.size() <= std::min<std::size_t>(37, size / 17 + 1));
    std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) {
        // .2D0 ... .2D9 come before .2DA ...: the character order is the disk order.
        return a.first < b.first;
    });
    // An output takes its name only when whole: the one whose writing a
    // fatal error broke off never appears, nor does any temporary file.
    for (const auto& o : outputs) FUZZ_CHECK(o.second == 327680);

    work.clear();
    work.write("RAW.2D", data, size);
    status = fuzz::run_tool(imgconv::run, {"imgconv", "-d88", "RAW.2D", "FUZZ"});
    FUZZ_CHECK(status == 0);
    const std::size_t sectors = std::min<std::size_t>(size, 327680) / 256;
    long long d88_size = -1;
    for (const auto& e : work.entries())
        if (e.first == "RAW.D88") d88_size = e.second;
    FUZZ_CHECK(d88_size == static_cast<long long>(688 + sectors * 272));
    FUZZ_CHECK(work.holds("RAW.2D", data, size));
    return 0;
}

// Changes a field of the file read as a D88 file.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
    return fuzz::mutate_file(data, size, max_size, seed);
}
