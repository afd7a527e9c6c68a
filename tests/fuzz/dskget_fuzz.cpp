// dskget's routines on any disk in memory, a 2D image or a D88 file (see
// fuzz::image_from_input): no crash, status 0 or 1, the disk keeps every
// byte, and no file runs past 160 clusters. On a D88 file the listing and the
// files are those of the 2D image the converter makes of it: the same when
// every sector is there (a CRC line aside, which makes the status 1), each
// file the start of its copy from the 2D image when some are missing, be
// they 0xFF or 0x00 there.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/tool.hpp"
#include "dskget/dskget.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

class MemorySink final : public dskget::Sink {
public:
    explicit MemorySink(fuzz::Bytes& bytes) : bytes_(bytes) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    fuzz::Bytes& bytes_;
};

// The 2D road of a D88 file, noting whether a read took a byte of a sector
// the D88 file lacks: a run that took none reads the same bytes whatever the
// missing sectors hold.
class RoadStore final : public disk::Store {
public:
    RoadStore(fuzz::Bytes& bytes, const fuzz::D88Map& map) : mem_(bytes), map_(map) {}
    bool read_missing() const { return read_missing_; }
    std::optional<std::uint64_t> length() override { return mem_.length(); }
    std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> into) override {
        for (std::uint64_t s = at / 256; s < map_.sectors.size() && s * 256 < at + into.size(); ++s)
            read_missing_ |= !map_.sectors[static_cast<std::size_t>(s)];
        return mem_.read_at(at, into);
    }
    bool write_at(std::uint64_t at, std::span<const std::uint8_t> from) override { return mem_.write_at(at, from); }
    bool flush() override { return true; }
    bool failed() const override { return false; }

private:
    disk::MemoryStore mem_;
    const fuzz::D88Map& map_;
    bool read_missing_ = false;
};

// One run of the tool's work over a disk, as its run() does it, with the
// files kept in memory (their buffers are reused from run to run) and
// without the "Creating" line of each, which names what the listing named.
struct Run {
    int status = 0;
    std::string out, err;
    std::vector<fuzz::Bytes> files;
    std::size_t count = 0;
};

void extract_all(disk::Store& store, Run& run) {
    run.count = 0;
    // The console text goes straight into the run's strings, whose storage
    // stays from run to run: a listing of every cluster is long.
    run.out.clear();
    run.err.clear();
    host::capture_console(&run.out, &run.err);
    host::reset_keyboard();
    run.status = tool::run_frame(host::Stream::err, "dskget: ", [&] {
        disk::Disk image;
        if (const std::string why = image.open(store); !why.empty()) tool::fail(why);
        fs::Tables t;
        if (const auto why = fs::read_tables(image, t, fs::Want::file_system)) tool::fail(*why);
        for (const std::string& line : t.crc_lines) host::print(host::Stream::out, "%s\n", line.c_str());
        bool sound = t.crc_lines.empty();
        const auto& fat = t.fat;
        for (const dskget::Slot& slot : dskget::scan_directory(t.dir)) {
            if (run.count == run.files.size()) run.files.emplace_back();
            fuzz::Bytes& file = run.files[run.count++];
            file.clear();
            MemorySink sink(file);
            sound &=
                dskget::extract_file(image, fat, sink, slot.host_name, slot.start_cluster) == dskget::Copied::whole;
        }
        return sound ? 0 : 1;
    });
    host::capture_console(nullptr, nullptr);
}

// The text without its lines that report a CRC error, and how many there were.
std::string without_crc_lines(const std::string& text, int& lines) {
    std::string kept;
    lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        if (line.find("has a CRC error in the D88 image") == std::string_view::npos) {
            kept.append(line);
        } else {
            ++lines;
        }
        at = end;
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept from run to run, as are the files' buffers: large allocations
    // would cost more than the tool's work.
    static Run run, road_run, zero_run;
    static fuzz::Image image;
    static fuzz::Bytes before, road;
    fuzz::image_from_input(data, size, image);
    before = image.bytes;
    disk::MemoryStore store(image.bytes);
    extract_all(store, run);
    FUZZ_CHECK(run.status == 0 || run.status == 1);
    FUZZ_CHECK(image.bytes == before);
    for (std::size_t k = 0; k < run.count; ++k) {
        FUZZ_CHECK(run.files[k].size() <= 160 * 2048);
        FUZZ_CHECK(run.files[k].size() % 256 == 0);
    }
    if (!fuzz::is_d88(before)) return 0;

    // The 2D road: the converter's 2D image of the D88 file.
    const fuzz::D88Map map = fuzz::map_d88(before, 0);
    fuzz::road_2d(before, map, road);
    RoadStore road_store(road, map);
    extract_all(road_store, road_run);
    const bool whole = std::all_of(map.sectors.begin(), map.sectors.end(), [](const auto& s) { return s.has_value(); });
    if (whole) {
        int crc_lines = 0;
        FUZZ_CHECK(without_crc_lines(run.out, crc_lines) == road_run.out);
        FUZZ_CHECK(run.err == road_run.err);
        FUZZ_CHECK(run.status == (road_run.status == 1 || crc_lines > 0 ? 1 : 0));
        FUZZ_CHECK(run.count == road_run.count);
        for (std::size_t k = 0; k < run.count; ++k) FUZZ_CHECK(run.files[k] == road_run.files[k]);
    } else if (run.err.empty()) {
        // A sector the D88 lacks cuts a file short, never fills it: each file
        // is the start of its copy from the 2D road, whatever the road holds
        // where the sectors are missing (0xFF, or 0x00 in a second road,
        // which gives what the first gave when that read none of them).
        Run* zero = &road_run;
        if (road_store.read_missing()) {
            fuzz::road_2d(before, map, road, 0x00);
            disk::MemoryStore zero_store(road);
            extract_all(zero_store, zero_run);
            zero = &zero_run;
        }
        FUZZ_CHECK(run.count == road_run.count && run.count == zero->count);
        for (std::size_t k = 0; k < run.count; ++k) {
            const fuzz::Bytes& got = run.files[k];
            for (const fuzz::Bytes* full : {&road_run.files[k], &zero->files[k]})
                FUZZ_CHECK(got.size() <= full->size() && std::equal(got.begin(), got.end(), full->begin()));
            if (got.size() < road_run.files[k].size()) FUZZ_CHECK(run.status == 1);
        }
    }
    return 0;
}

// Changes the fields of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    return fuzz::mutate_layout(data, size, max_size, seed);
}
