// imgconv on any file:
//   byte 0     bit 0: the D88 file is the disk that the rest describes in
//              fuzz::image_from_input's layout (a whole D88 file, or a 2D
//              image, from a few KB), else the rest itself; bit 1: the 2D
//              image is the 2D image that the rest describes (whole, or cut
//              where it says), else the rest itself
//   the rest   the file, or the description
// "-2d" on the D88 file: no crash, the input keeps every byte, every 2D image
// is exactly 327680 bytes (one broken off never appears), outputs are named
// beside the input and no more of them than disk images can fit in it.
// "-d88" on the first 2D image made, over the D88 file: it is replaced only
// when it is one clean disk image of the 1280 sectors, else kept as it was.
// "-d88" on the 2D image: a D88 file of the header and one record per whole
// sector read, unless the bytes are a D88 file, which is refused; the input
// keeps every byte.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/disk.hpp"
#include "imgconv/imgconv.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    // Kept from run to run: a disk's worth of memory each run costs more than the conversion.
    static fuzz::Image built;
    static fuzz::Bytes raw2d;
    const std::uint8_t* d88 = data;
    std::size_t d88_size = size;
    if (mode & 1) {
        fuzz::image_from_input(data, size, built);
        d88 = built.bytes.data();
        d88_size = built.bytes.size();
    }
    if (mode & 2) {
        fuzz::disk_from_input(data, size, raw2d);
    } else {
        raw2d.assign(data, data + size);
    }

    // The work folder is empty at the start of each run: each run removes
    // what its listings found. The files are named by their whole paths,
    // so the outputs land beside them.
    auto& work = fuzz::WorkDir::get();
    work.write("IN.D88", d88, d88_size);
    std::string split_out;
    int status = fuzz::run_tool(imgconv::run, {"imgconv", "-2d", work.path("IN.D88")}, &split_out, false);
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(work.holds("IN.D88", d88, d88_size));
    // Its first 2D image wrapped again goes to IN.D88: a D88 file is
    // replaced only when it is one disk image of 1280 records, each found
    // where the split looked for it (the split reported nothing beyond its
    // title line), and kept byte for byte otherwise; a file that is no D88
    // file is replaced as any output is.
    static fuzz::Bytes old;
    old.assign(d88, d88 + d88_size);
    if (status == 0 && work.exists("IN.2D0")) {
        const int wrapped = fuzz::run_tool(imgconv::run, {"imgconv", "-d88", work.path("IN.2D0")}, nullptr, false);
        FUZZ_CHECK(wrapped == 0 || wrapped == 1);
        if (wrapped == 1) FUZZ_CHECK(work.holds("IN.D88", d88, d88_size));
        if (wrapped == 0 && fuzz::is_d88(old)) {
            FUZZ_CHECK(d88_size == 348848);
            FUZZ_CHECK(std::count(split_out.begin(), split_out.end(), '\n') == 1);
        }
    }
    // A disk image must begin past the one before and its reading takes at
    // least one 16-byte record header, so at most one disk per 17 bytes.
    std::vector<std::pair<std::string, long long>> outputs;
    const auto listed = work.entries();
    work.remove(listed);
    for (const auto& e : listed) {
        if (e.first == "IN.D88") continue;
        FUZZ_CHECK(e.first.size() == 6 && e.first.compare(0, 5, "IN.2D") == 0);
        outputs.push_back(e);
    }
    FUZZ_CHECK(outputs.size() <= std::min<std::size_t>(37, d88_size / 17 + 1));
    // An output takes its name only when whole: the one whose writing a
    // fatal error broke off never appears, nor does any temporary file.
    for (const auto& o : outputs) FUZZ_CHECK(o.second == 327680);

    work.write("RAW.2D", raw2d);
    status = fuzz::run_tool(imgconv::run, {"imgconv", "-d88", work.path("RAW.2D"), "FUZZ"}, nullptr, false);
    FUZZ_CHECK(work.holds("RAW.2D", raw2d.data(), raw2d.size()));
    std::optional<long long> d88_out;
    const auto made = work.entries();
    work.remove(made);
    for (const auto& e : made)
        if (e.first == "RAW.D88") d88_out = e.second;
    // A D88 file is refused: wrapped, it would be a D88 of nonsense; so is a
    // file the disk layer takes for an archive (a short file that begins with
    // an archiver's signature).
    static fuzz::Bytes raw_copy;
    raw_copy = raw2d;
    disk::MemoryStore raw_store(raw_copy);
    disk::FileForm raw_form;
    const bool archive = disk::classify(raw_store, raw_form).empty() && raw_form.shape == disk::Shape::archive;
    if (fuzz::is_d88(raw2d) || archive) {
        FUZZ_CHECK(status == 1);
        FUZZ_CHECK(!d88_out);
        return 0;
    }
    FUZZ_CHECK(status == 0);
    const std::size_t sectors = std::min<std::size_t>(raw2d.size(), 327680) / 256;
    FUZZ_CHECK(d88_out == static_cast<long long>(688 + sectors * 272));
    return 0;
}

// Changes the mode, or a field of the disk described or of the file read as a D88 file.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    if (size > 1 && (data[0] & 3)) return fuzz::mutate_layout(data, size, max_size, seed, 1);
    return fuzz::mutate_file(data, size, max_size, seed, 1);
}
