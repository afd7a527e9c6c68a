#include "common/json.hpp"

#include "common/charset.hpp"
#include "common/host.hpp"

namespace json {

namespace {

// A byte that stands for itself in a JSON string, in both character sets
// (0x5C and 0x7E differ in the machine's).
constexpr bool plain(std::uint8_t b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != 0x7E; }

}  // namespace

void append_json_char(std::string& out, std::uint32_t cp) {
    if (cp == '"' || cp == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
        out += host::format("\\u%04x", static_cast<unsigned>(cp));
    } else {
        charset::append_utf8(out, cp);
    }
}

void append_jis(std::string& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        if (plain(b)) {
            out.push_back(static_cast<char>(b));
        } else {
            append_json_char(out, charset::jis_char(b));
        }
    }
}

void append_host(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Runs of plain ASCII, the whole of most paths and every message, go at once.
        std::size_t run = i;
        while (run < n && (plain(p[run]) || p[run] == 0x7E)) ++run;
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        const auto c = charset::decode_utf8(text, i);
        if (!c) {
            charset::append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        const auto [cp, len] = *c;
        if (cp < 0x80) {
            append_json_char(out, cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
}

}  // namespace json
