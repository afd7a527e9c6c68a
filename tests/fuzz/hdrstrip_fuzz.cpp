// hdrstrip on any file: no crash; an error, a file the length of a 2D disk
// image, or one that is no machine-language file as dskget writes it, leaves
// the file and the log as they were; a stripped file holds exactly the data
// bytes its header names, and the log holds one CR LF line with its range.
#include <cstdint>
#include <cstdio>
#include <string>

#include "hdrstrip/hdrstrip.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& work = fuzz::WorkDir::get();
    work.clear();
    work.write("F.BIN", data, size);
    const int status = fuzz::run_tool(hdrstrip::run, {"hdrstrip", "F.BIN"});
    const fuzz::Bytes after = work.read("F.BIN");
    // The rewrite leaves no temporary file, whatever the outcome.
    for (const auto& e : work.entries()) FUZZ_CHECK(e.first == "F.BIN" || e.first == "0000.log");
    // A 2D image is never cut to a "load range", whatever its first bytes say.
    if (size == 327680) FUZZ_CHECK(status == 1);
    if (status != 0) {
        FUZZ_CHECK(status == 1);
        FUZZ_CHECK(after == fuzz::Bytes(data, data + size));
        FUZZ_CHECK(!work.exists("0000.log"));
        return 0;
    }
    FUZZ_CHECK(size >= 4);
    const unsigned start = data[0] | data[1] << 8;
    const unsigned end = data[2] | data[3] << 8;
    const std::size_t length = (end - start) & 0xFFFF;
    FUZZ_CHECK(after == fuzz::Bytes(data + 4, data + 4 + length));
    // Stripped only as dskget writes a machine-language file: at most one
    // sector behind the range.
    FUZZ_CHECK(size <= 4 + length + 256);
    char line[64];
    std::snprintf(line, sizeof line, "%04x - %04x :F.BIN\r\n", start, (end - 1) & 0xFFFF);
    const fuzz::Bytes log = work.read("0000.log");
    FUZZ_CHECK(std::string(log.begin(), log.end()) == line);
    return 0;
}
