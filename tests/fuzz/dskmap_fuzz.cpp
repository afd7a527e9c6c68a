// dskmap on any disk, drawn in memory: a 2D image, or a D88 file whose
// records the input has dropped, moved, doubled and damaged. No crash, no
// write to the disk, every sector drawn once with what holds it and how it was
// read, the counts agreeing with the cells, and each output bounded: the text
// map (one row per track), the SVG picture (valid UTF-8, no control bytes, names unable to open or
// close a tag) and the JSON document (one object per sector).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/disk.hpp"
#include "common/tool.hpp"
#include "dskmap/dskmap.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

#if defined(__clang__)
#define NOT_COVERED __attribute__((no_sanitize("coverage")))
#else
#define NOT_COVERED
#endif

// Valid UTF-8 with no control byte but LF.
NOT_COVERED bool clean_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x20 && b != '\n') return false;
        if (b == 0x7F) return false;
        const std::size_t len = b < 0x80             ? 1
                                : (b & 0xE0) == 0xC0 ? 2
                                : (b & 0xF0) == 0xE0 ? 3
                                : (b & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The searches below look for a first byte (memchr) and compare the rest a
// byte at a time: the library's search compares each candidate through
// memcmp, whose checks and hook cost more than the comparison, and a
// picture has some 10000 candidates.
NOT_COVERED bool starts_at(std::string_view s, std::size_t at, std::string_view what) {
    if (what.size() > s.size() - at) return false;
    for (std::size_t k = 1; k < what.size(); ++k)
        if (s[at + k] != what[k]) return false;
    return true;
}

// How often `what` (not empty) occurs in s, none overlapping the one before.
NOT_COVERED std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what[0]); at != std::string_view::npos;) {
        if (starts_at(s, at, what)) {
            ++n;
            at = s.find(what[0], at + what.size());
        } else {
            at = s.find(what[0], at + 1);
        }
    }
    return n;
}

NOT_COVERED bool escaped_xml(std::string_view s) {
    constexpr std::string_view entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (std::size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1)) {
        bool known = false;
        for (const std::string_view e : entities) known = known || starts_at(s, at, e);
        if (!known) return false;
    }
    return count(s, "<") == count(s, ">");
}

NOT_COVERED const std::string& without_colour(std::string_view s) {
    static std::string out;
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

NOT_COVERED void check_map(const dskmap::Map& m) {
    int damaged = 0;
    for (const dskmap::Cell& c : m.cells) {
        if (c.damaged()) ++damaged;
        FUZZ_CHECK(c.state != disk::Sector::failed);
        const bool held = c.holder == dskmap::Holder::file || c.holder == dskmap::Holder::cross_linked;
        FUZZ_CHECK(held == (c.entry >= 0));
        FUZZ_CHECK((c.holder == dskmap::Holder::cross_linked) == (c.other >= 0));
        if (held) FUZZ_CHECK(c.entry < 192 && m.file_of[static_cast<std::size_t>(c.entry)] >= 0);
        if (c.other >= 0) FUZZ_CHECK(c.other < 192 && m.file_of[static_cast<std::size_t>(c.other)] >= 0);
        if (!m.owners_known) FUZZ_CHECK(c.holder == dskmap::Holder::unknown || (m.file_system && c.cluster < 0));
    }
    FUZZ_CHECK(damaged == m.damaged_sectors);
    FUZZ_CHECK(m.files.size() <= 192);
    FUZZ_CHECK(m.hurt_files <= static_cast<int>(m.files.size()));
    FUZZ_CHECK(m.free_clusters + m.lost_clusters + m.cross_linked_clusters <= 158);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 bit 1 makes the input a D88 file with damaged records; bits 3
    // and 4 choose the output: text, text in colour, SVG or JSON.
    static fuzz::Image image;
    fuzz::image_from_input(data, size, image);
    fuzz::QuietConsole quiet;

    fuzz::ReadOnlyStore store(image.bytes);
    // Kept from run to run, as the image is: its 80 track walks keep their memory.
    static disk::Disk d;
    if (d.open(store).empty()) {
        const int mode = size > 0 ? (data[0] >> 3) % 4 : 0;
        dskmap::Map m;
        try {
            m = dskmap::build(d);
        } catch (const tool::ToolError&) {
            FUZZ_CHECK(!"a store whose reads never fail gave an error");
        }
        check_map(m);
        if (mode < 2) {
            const std::string t = dskmap::text(m, "X.D88", mode == 1);
            // A hurt file names each file it shares a cluster with.
            FUZZ_CHECK(t.size() <= 4 * 1024 * 1024);
            // Below the column lines (a title's own LF bytes may come before
            // them), one row per track, each starting with the track.
            const std::string_view columns = "\ntr   C H  cl 1 2 3 4 5 6 7 8  cl 9 0 1 2 3 4 5 6\n";
            std::size_t at = t.find(columns);
            FUZZ_CHECK(at != std::string::npos);
            at += columns.size();
            for (int track = 0; track < 80; ++track) {
                const std::size_t end = t.find('\n', at);
                FUZZ_CHECK(end != std::string::npos);
                const std::string_view drawn = std::string_view(t).substr(at, end - at);
                // Names, shown raw off a terminal, may hold any byte; a row holds none.
                // Without colour the row is as drawn.
                if (mode == 0) FUZZ_CHECK(drawn.find('\x1b') == std::string_view::npos);
                const std::string_view row = mode == 0 ? drawn : std::string_view(without_colour(drawn));
                // "%2d  %2d %d  ": the track, its cylinder and head.
                const char start[] = {track < 10 ? ' ' : static_cast<char>('0' + track / 10),
                                      static_cast<char>('0' + track % 10),
                                      ' ',
                                      ' ',
                                      track < 20 ? ' ' : static_cast<char>('0' + track / 20),
                                      static_cast<char>('0' + track / 2 % 10),
                                      ' ',
                                      static_cast<char>('0' + track % 2),
                                      ' ',
                                      ' '};
                FUZZ_CHECK(row.size() <= 49 && row.substr(0, sizeof start) == std::string_view(start, sizeof start));
                at = end + 1;
            }
        } else if (mode == 2) {
            const std::string s = dskmap::svg(m, "X.D88");
            FUZZ_CHECK(s.size() <= 4 * 1024 * 1024);
            FUZZ_CHECK(clean_utf8(s));
            FUZZ_CHECK(count(s, "<g id=\"s") == dskmap::sector_count);
            FUZZ_CHECK(escaped_xml(std::string_view(s).substr(s.find("?>") + 2)));
        } else {
            const std::string j = dskmap::json(m, "X.D88");
            FUZZ_CHECK(j.size() <= 2 * 1024 * 1024);
            FUZZ_CHECK(clean_utf8(j));
            FUZZ_CHECK(count(j, "{\"track\": ") == dskmap::sector_count);
            FUZZ_CHECK(j.front() == '{' && j.substr(j.size() - 2) == "}\n");
        }
    }
    FUZZ_CHECK(quiet.out.empty() && quiet.err.empty());
    return 0;
}

// Changes the fields of the disk the input describes.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    return fuzz::mutate_layout(data, size, max_size, seed);
}
