/*
 * Names file kinds, reads typed load addresses, packs the 4-byte load header, and converts text
 * between the disk's CR LF form and a host's line ends. Text off the disk comes in pieces, so
 * TextFromDisk carries a held CR and the end mark from one put to the next, and finish must follow
 * the last piece. Text going to the disk is seen whole and needs no such state.
 */
#include "common/filekind.hpp"

#include "common/bytes.hpp"

namespace filekind {

std::string kind_text(std::uint8_t attr) {
    switch (static_cast<FileKind>(attr)) {
        case FileKind::ascii: return "ASCII";
        case FileKind::basic: return "BASIC";
        case FileKind::machine: return "machine";
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    // The list builds the string character by character: attribute 0x2A gives 0x2A, high digit
    // first.
    return {'0', 'x', digits[attr >> 4], digits[attr & 0x0F]};
}

const char* kind_word(std::uint8_t attr) {
    switch (static_cast<FileKind>(attr)) {
        case FileKind::ascii: return "ascii";
        case FileKind::basic: return "basic";
        case FileKind::machine: return "machine";
    }
    return "other";
}

std::optional<std::uint16_t> parse_load_address(std::string_view text, AddressDigits digits) {
    if (text.empty() || (digits == AddressDigits::at_most_four && text.size() > 4)) return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return std::nullopt;
        // The cast keeps the low 16 bits, so 12345 under AddressDigits::any gives 0x2345.
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

LoadHeader LoadHeader::decode(std::span<const std::uint8_t> raw) {
    return {bytes::get_le16(raw, 0), bytes::get_le16(raw, 2)};
}

std::array<std::uint8_t, load_header_size> LoadHeader::encode() const {
    std::array<std::uint8_t, load_header_size> raw{};
    bytes::put_le16(raw, 0, start_addr);
    bytes::put_le16(raw, 2, end_addr);
    return raw;
}

void TextFromDisk::put(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    for (const std::uint8_t b : in) {
        if (ended_) return;
        // A held CR is settled before b itself is looked at. CR CR LF thus gives one lone CR and
        // then one line end, and a CR just before the end mark is still written.
        if (cr_) {
            cr_ = false;
            if (b == '\n') {
                out.insert(out.end(), line_end_.begin(), line_end_.end());
                continue;
            }
            out.push_back('\r');
        }
        if (b == end_of_file) {
            ended_ = true;
        } else if (b == '\r') {
            cr_ = true;
        } else {
            out.push_back(b);
        }
    }
}

void TextFromDisk::finish(std::vector<std::uint8_t>& out) {
    if (cr_) out.push_back('\r');
    cr_ = false;
}

std::vector<std::uint8_t> text_to_disk(std::span<const std::uint8_t> text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() + text.size() / 16 + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t b = text[i];
        if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its LF writes the pair
        if (b == '\n') out.push_back('\r');
        out.push_back(b);
    }
    // The empty test must come first, as back() needs an element; an empty text becomes the single
    // byte 0x1A.
    if (out.empty() || out.back() != end_of_file) out.push_back(end_of_file);
    return out;
}

}  // namespace filekind
