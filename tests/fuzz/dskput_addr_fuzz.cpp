// parse_start_addr on any text, against a plain reading of the rule: only
// hex digits, at least one, and the last four give the value.
#include <cstdint>
#include <string>

#include "dskput/dskput.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool valid = !text.empty();
    unsigned value = 0;
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        valid = valid && digit;
    }
    if (valid)
        value = static_cast<unsigned>(std::stoul(text.substr(text.size() > 4 ? text.size() - 4 : 0), nullptr, 16));
    const auto got = dskput::parse_start_addr(text);
    FUZZ_CHECK(got.has_value() == valid);
    if (valid) FUZZ_CHECK(*got == value);
    return 0;
}
