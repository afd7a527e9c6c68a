#include "common/json.hpp"

#include "common/host.hpp"

namespace json {

namespace {

// A byte that stands for itself in a JSON string, in both character sets
// (0x5C and 0x7E differ in the machine's).
constexpr bool plain(std::uint8_t b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != 0x7E; }

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_json_char(std::string& out, std::uint32_t cp) {
    if (cp == '"' || cp == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
        out += host::format("\\u%04x", static_cast<unsigned>(cp));
    } else {
        append_utf8(out, cp);
    }
}

std::uint32_t jis_char(std::uint8_t b) {
    if (b == 0x5C) return 0x00A5;  // yen sign
    if (b == 0x7E) return 0x203E;  // overline
    if (b < 0x80) return b;
    if (b >= 0xA1 && b <= 0xDF) return 0xFF61 + (b - 0xA1u);  // half-width katakana
    return 0xFFFD;
}

std::optional<std::uint8_t> jis_byte(std::uint32_t cp) {
    if (cp == 0x00A5) return std::uint8_t{0x5C};
    if (cp == 0x203E) return std::uint8_t{0x7E};
    if (cp < 0x80 && cp != 0x5C && cp != 0x7E) return static_cast<std::uint8_t>(cp);
    if (cp >= 0xFF61 && cp <= 0xFF9F) return static_cast<std::uint8_t>(0xA1 + (cp - 0xFF61));
    return std::nullopt;
}

void append_jis(std::string& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        if (plain(b)) {
            out.push_back(static_cast<char>(b));
        } else {
            append_json_char(out, jis_char(b));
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
        const std::uint8_t b = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0, min = 0;
        if (b < 0x80) {
            len = 1, cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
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
