// trkdump on any file: no crash, the file keeps every byte, it ends with
// status 0 or 1, and its listing is bounded: 80 tracks of at most 255 records.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "trkdump/trkdump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& work = fuzz::WorkDir::get();
    work.clear();
    work.write("T.D88", data, size);
    std::string listing;
    const int status = fuzz::run_tool(trkdump::run, {"trkdump", "T.D88"}, &listing);
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(work.holds("T.D88", data, size));
    // A record line with its CRC mark and a bad-size line is under 64 bytes.
    FUZZ_CHECK(listing.size() <= 80 * (16 + 255 * 64) + 200);
    return 0;
}

// Changes a field of the file read as a D88 file.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    return fuzz::mutate_file(data, size, max_size, seed);
}
