// Mutations that know what the bytes of a fuzz input mean, for the targets'
// LLVMFuzzerCustomMutator: most of them change one field that a disk's
// readers decide by (a directory entry, a FAT code, a D88 record header, a
// track-table entry, an edit of image_from_input, a cut), so that an input
// stays a small disk whose every run reaches the tool's paths instead of
// random bytes that the first check turns away. Some runs still take
// libFuzzer's own mutations of the whole input, so nothing is out of reach.
// Each gives the new size, at most max_size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// An input of `prefix` control bytes followed by a disk in image_from_input's
// layout (see fuzz_support.hpp). The control bytes are changed at random.
std::size_t mutate_layout(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                          std::size_t prefix = 0);

// An input of `prefix` control bytes followed by a file, read as a D88 file:
// its header fields, track-table entries and the headers of the records that
// a walk of a track finds are changed, records are copied, the file is cut.
std::size_t mutate_file(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                        std::size_t prefix = 0);

// A small random source for the targets' own choices, from libFuzzer's seed.
class Random {
public:
    explicit Random(unsigned seed) : s_(seed * 2654435761u + 1u) {}
    std::uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool one_in(std::uint32_t n) { return below(n) == 0; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 11); }
    // One of the given values.
    template <std::size_t N>
    std::uint8_t pick(const std::uint8_t (&values)[N]) {
        return values[below(N)];
    }

private:
    std::uint32_t s_;
};

}  // namespace fuzz

// libFuzzer's own mutations.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);
