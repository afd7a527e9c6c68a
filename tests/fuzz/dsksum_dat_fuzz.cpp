// The catalogue reader on any bytes: no crash, no hang, memory in bounds; a
// dat is read or refused (DatError), and the same whether it comes whole or
// in two pieces split anywhere; every entry it keeps has a size and a hash.
#include <cstdint>
#include <span>
#include <string>

#include "dsksum/dsksum.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The entries read, or the refusal.
std::string outcome(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, dsksum::Catalogue& cat) {
    try {
        dsksum::DatReader reader(cat, "f.dat");
        reader.feed(first, false);
        reader.feed(second, true);
    } catch (const dsksum::DatError& e) {
        FUZZ_CHECK(e.message.rfind("f.dat", 0) == 0);
        return "refused";
    }
    std::string s;
    for (const dsksum::Entry& e : cat.entries) {
        FUZZ_CHECK(e.crc32 || e.md5 || e.sha1);
        FUZZ_CHECK(e.dat == 0);
        s += e.game + '\x01' + e.rom + '\x01' + std::to_string(e.size) + '\x02';
    }
    for (const std::string& line : cat.skipped) {
        FUZZ_CHECK(line.rfind("f.dat:", 0) == 0);
        FUZZ_CHECK(line.size() >= 9 && line.compare(line.size() - 9, 9, "; skipped") == 0);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> all(data, size);
    dsksum::Catalogue whole, split;
    const std::string a = outcome(all, {}, whole);
    const std::size_t at = size == 0 ? 0 : data[0] % size;
    const std::string b = outcome(all.first(at), all.subspan(at), split);
    FUZZ_CHECK(a == b);
    return 0;
}
