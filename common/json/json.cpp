/*
 * Builds JSON text by appending to a string. The append functions turn one kind of input each into
 * the inside of a JSON string, and the writer puts quotes, commas and brackets around their
 * output. Each value or key first passes through item(), which uses a stack of open levels to
 * decide whether a comma is due. A key leaves a flag so that its value follows directly, and the
 * caller must write that value next, since the writer does not check the order of calls.
 */
#include "common/json.hpp"

#include "common/charset.hpp"
#include "common/host.hpp"

#include <charconv>
#include <system_error>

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
            // The byte becomes a code point before escaping, so a quote still gets its backslash
            // while 0x5C, no backslash in this set, does not start an escape.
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
            // Skipping just one byte lets a valid character that starts right after a bad byte
            // still be decoded.
            ++i;
            continue;
        }
        const auto [cp, len] = *c;
        // The run above took the other ASCII characters, so only a quote, a backslash or a control
        // character gets here.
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

// ---- The writer ---------------------------------------------------------------

Writer::Writer(Layout layout, bool members) : spaced_(layout == Layout::spaced) {
    // The level starts without an item, so the first member gets no comma and later ones do.
    if (members) open_.push_back(0);
}

void Writer::item() {
    // The comma went out before the key. Blanks set between key and value stay pending for the
    // next item or bracket.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!open_.empty()) {
        if (open_.back()) {
            out_ += ',';
            if (has_line_)
                out_ += line_;
            else if (spaced_)
                out_ += ' ';
        } else if (has_line_) {
            out_ += line_;
        }
        // Marked before begin_object or begin_array pushes the inner level, so the parent knows of
        // its item once that level closes.
        open_.back() = 1;
    }
    has_line_ = false;
}

void Writer::close(char bracket) {
    if (has_line_) out_ += line_;
    has_line_ = false;
    if (!open_.empty()) open_.pop_back();
    out_ += bracket;
}

Writer& Writer::begin_object() {
    item();
    out_ += '{';
    open_.push_back(0);
    return *this;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    item();
    out_ += '[';
    open_.push_back(0);
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    item();
    out_ += '"';
    append_host(out_, name);
    out_ += spaced_ ? "\": " : "\":";
    after_key_ = true;
    return *this;
}

Writer& Writer::host(std::string_view text) {
    item();
    out_ += '"';
    append_host(out_, text);
    out_ += '"';
    return *this;
}

Writer& Writer::disk(std::span<const std::uint8_t> bytes) {
    item();
    out_ += '"';
    append_jis(out_, bytes);
    out_ += '"';
    return *this;
}

Writer& Writer::disk(std::string_view bytes) {
    return disk(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Writer& Writer::hex(std::span<const std::uint8_t> bytes) {
    item();
    out_ += '"';
    append_hex(out_, bytes);
    out_ += '"';
    return *this;
}

Writer& Writer::hex(std::string_view bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Writer& Writer::number(long long v) {
    item();
    // A long long takes at most 20 characters with its sign, so 24 are enough; to_chars adds no
    // terminating zero.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
    return *this;
}

Writer& Writer::boolean(bool v) {
    item();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    item();
    out_ += "null";
    return *this;
}

Writer& Writer::number_or_null(long long v) { return v < 0 ? null() : number(v); }

Writer& Writer::splice(std::string_view members) {
    // Returning before item() avoids a comma with no member after it.
    if (members.empty()) return *this;
    item();
    out_ += members;
    return *this;
}

Writer& Writer::line(std::string_view blanks) {
    line_ = blanks;
    // A flag of its own lets empty blanks count too: they suppress the space after a comma in the
    // spaced layout.
    has_line_ = true;
    return *this;
}

std::string Writer::take() {
    std::string text = std::move(out_);
    // Only the text is reset; the open levels stay, so the next item still gets its comma.
    out_.clear();
    return text;
}

}  // namespace json
