// dskls on any disk, listed in memory: a 2D image, or a D88 file whose
// records the input has dropped, moved and damaged. No crash, every listing
// of bounded length, the JSON listing a well-formed JSON object in UTF-8, and
// not one write to the disk.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/disk.hpp"
#include "common/tool.hpp"
#include "dskls/dskls.hpp"
#include "tests/fuzz/fuzz_mutate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The checker's own branches are no coverage worth steering by, and counting
// them would cost more than the listing itself.
#if defined(__clang__)
#define NOT_COVERED __attribute__((no_sanitize("coverage")))
#else
#define NOT_COVERED
#endif

// A strict JSON reader that only says whether the text is one well-formed
// value: strings in valid UTF-8 with no raw control characters and only the
// escapes JSON has.
class Json {
public:
    NOT_COVERED explicit Json(std::string_view s) : s_(s) {}
    NOT_COVERED bool whole() {
        if (!value()) return false;
        space();
        return i_ == s_.size();
    }

private:
    NOT_COVERED void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    NOT_COVERED bool eat(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    NOT_COVERED bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    NOT_COVERED bool value() {
        if (++depth_ > 16) return false;
        space();
        if (i_ >= s_.size()) return false;
        bool ok;
        switch (s_[i_]) {
            case '{': ok = object(); break;
            case '[': ok = array(); break;
            case '"': ok = string(); break;
            case 't': ok = word("true"); break;
            case 'f': ok = word("false"); break;
            case 'n': ok = word("null"); break;
            default: ok = number(); break;
        }
        --depth_;
        return ok;
    }
    NOT_COVERED bool object() {
        ++i_;
        if (eat('}')) return true;
        do {
            space();
            if (!string() || !eat(':') || !value()) return false;
        } while (eat(','));
        return eat('}');
    }
    NOT_COVERED bool array() {
        ++i_;
        if (eat(']')) return true;
        do {
            if (!value()) return false;
        } while (eat(','));
        return eat(']');
    }
    NOT_COVERED bool number() {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        return i_ > start && s_[i_ - 1] != '-';
    }
    NOT_COVERED bool string() {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size()) {
            const auto b = static_cast<std::uint8_t>(s_[i_]);
            if (b == '"') return ++i_, true;
            if (b < 0x20) return false;
            if (b == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++i_)
                        if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            std::size_t len = b < 0x80             ? 1
                              : (b & 0xE0) == 0xC0 ? 2
                              : (b & 0xF0) == 0xE0 ? 3
                              : (b & 0xF8) == 0xF0 ? 4
                                                   : 0;
            if (len == 0 || i_ + len > s_.size()) return false;
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<std::uint8_t>(s_[i_ + k]) & 0xC0) != 0x80) return false;
            i_ += len;
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

// 192 entries, each with a chain of at most 160 clusters and a few problems,
// and the lines around them.
constexpr std::size_t max_listing = 192 * 2048 + 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 bit 1 makes the input a D88 file with damaged records.
    // Kept from run to run: a disk's worth of memory each run costs more than the listing.
    static fuzz::Image disk;
    fuzz::image_from_input(data, size, disk);
    const fuzz::Bytes& image = disk.bytes;
    fuzz::QuietConsole quiet;

    fuzz::ReadOnlyStore store(image);
    disk::Disk d;
    if (d.open(store).empty()) {
        // Byte 0 bits 3 to 7 choose the listing: the short one, -l or --json.
        const int mode = size > 0 ? (data[0] >> 3) % 3 : 0;
        dskls::Options o;
        o.long_form = mode == 1;
        o.json = mode == 2;
        std::string out;
        bool listed = true;
        try {
            dskls::list_disk(d, o, out);
        } catch (const tool::ToolError&) {
            listed = false;  // tables that cannot be read
        }
        FUZZ_CHECK(out.size() <= max_listing);
        if (listed && o.json) FUZZ_CHECK(Json("{\"image\": \"x\", " + out + "}").whole());
        if (listed && !o.json) {
            // The column line, a line per file entry, the summary, and a line
            // for each directory and FAT sector with a CRC error.
            FUZZ_CHECK(out.rfind("Name", 0) == 0 && out.back() == '\n');
            // Names stand as the disk holds them, so a name's own LF bytes
            // end lines too.
            std::size_t name_lfs = 0;
            std::array<std::uint8_t, 256> sector;
            for (int r = 1; r <= 12; ++r) {
                d.read_sector({18, 1, r}, sector);
                for (std::size_t e = 0; e < 256; e += 16)
                    name_lfs += static_cast<std::size_t>(std::count(sector.begin() + e, sector.begin() + e + 9, '\n'));
            }
            FUZZ_CHECK(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) <=
                       1 + 192 + 1 + 13 + name_lfs);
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
