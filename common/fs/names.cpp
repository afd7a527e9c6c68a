/*
 * Translates between a directory entry's 9-byte name field and the names people and hosts use, and
 * finds entries by such names. Outward, the raw bytes become a host name (raw or UTF-8 form) or
 * the shorter dot form. Inward, typed text is first decoded to the machine's bytes, and
 * stored_name alone turns those into a padded field or a reason for refusal. Matching is built
 * from both directions: an entry's outward names are compared with the typed text, and the dot
 * form is tested by storing the text and comparing fields. Nothing here keeps state or writes to
 * the directory; callers pass in the directory bytes and the list of file entries.
 */
#include "common/names.hpp"

#include <algorithm>
#include <utility>

#include "common/charset.hpp"
#include "common/host.hpp"

namespace names {

using namespace layout2d;

namespace {

// The extension part is what remains of the 9-byte field, 3 bytes, so the loops below run from
// here to name_field_size.
constexpr std::size_t name_part_size = 6;

char host_char(std::uint8_t b) {
    // A name from the disk must never reach outside the current directory.
    if (b == '/' || b == '\\') return '_';
    return static_cast<char>(b);
}

// The UTF-8 form writes these bytes as %XX: '%' itself and the bytes JIS X
// 0201 lacks.
bool escaped(std::uint8_t b) { return b == '%' || (b >= 0x80 && b <= 0xA0) || b >= 0xE0; }

// Unlike host_char, this keeps 0x5C, which comes out as a multi-byte character and so cannot act
// as a separator. One byte can grow to several: '%' becomes the three characters "%25".
void append_utf8_char(std::string& out, std::uint8_t b) {
    if (b == '/') {
        out.push_back('_');
    } else if (escaped(b)) {
        out += host::format("%%%02X", static_cast<unsigned>(b));
    } else if (b >= 0x80 || b == 0x5C || b == 0x7E) {
        charset::append_utf8(out, charset::jis_char(b));
    } else {
        out.push_back(static_cast<char>(b));
    }
}

// The value of one hex digit in either case, or -1, which callers must test for before doing
// arithmetic with it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The result is a view into the caller's bytes, so the string behind `s` must outlive it.
std::string_view without_trailing_blanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Classic glob matching of '*' and '?' over bytes, with backtracking to the
// last '*' only, so it runs in time proportional to the lengths' product.
bool glob(std::string_view pattern, std::string_view text) {
    // `star` is the place of the last '*' met and `mark` the text position up to which it has
    // swallowed. On a mismatch the '*' takes one more byte and matching resumes behind it. "*AB"
    // against "AAB": A matches, then B fails against the second A, so mark becomes 1 and "AB"
    // matches from there.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so the pattern matches only if nothing but stars was left of it.
    return p == pattern.size();
}

// The file a host with these rules opens for a name, as a text that is equal
// for two names exactly when they open one file.
std::string opened_as(std::string name, host::NameRules rules) {
    if (rules == host::NameRules::exact) return name;
    if (rules == host::NameRules::windows) {
        name = host::windows_name(name);
        // "GAME__.   " (an extension of three blanks) opens GAME__.
        while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    }
    // Both ignore_case and windows reach this loop. Only the 26 ASCII letters are folded, by hand,
    // so the locale has no say and bytes from 0x80 up keep their value.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

std::string field(Entry entry) { return std::string(entry.begin(), entry.begin() + name_field_size); }

// A zero byte in the name part returns before the '.' is added, so "AB" and a zero gives "AB",
// while a zero at the start of the extension leaves "GAME__." with its dot. A zero in byte 0 gives
// the empty name.
std::string portable_host_name(Entry entry) {
    std::string name;
    for (std::size_t i = 0; i < name_part_size; ++i) {
        if (entry[i] == 0) return name;
        name.push_back(entry[i] == ' ' ? '_' : host_char(entry[i]));
    }
    name.push_back('.');
    for (std::size_t i = name_part_size; i < name_field_size; ++i) {
        if (entry[i] == 0) return name;
        name.push_back(host_char(entry[i]));
    }
    return name;
}

std::string host_name(Entry entry) { return host::local_name(portable_host_name(entry)); }

std::vector<std::vector<int>> colliding_names(std::span<const std::uint8_t> dir, host::NameRules rules) {
    // Each file's key; sorted, the files of one key stand side by side. A
    // checker asks this of every disk of a collection three times, so no
    // group is made for a name that stands alone.
    struct Key {
        std::string key;
        int entry;
    };
    std::vector<Key> keys;
    keys.reserve(dir_entries);
    for (int i = 0; i < dir_entries; ++i) {
        const auto raw = dir_entry(dir, i);
        // Free and deleted entries may still hold old name bytes, which must not collide with a
        // live file.
        if (!DirEnt::decode(raw).is_file()) continue;
        std::string name = portable_host_name(raw);
        if (names_no_file(name)) continue;
        keys.push_back({opened_as(std::move(name), rules), i});
    }
    // Sorted by key, then by entry: the entries of one key stay in directory
    // order. Only the places move, never the keys.
    std::vector<std::uint8_t> order(keys.size());
    // A byte is wide enough for a position, since the directory has 192 entries.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint8_t>(k);
    std::sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) {
        // std::sort is not stable, so equal keys need the tie broken by position. Keys were added
        // in ascending entry number, which makes the smaller position the smaller entry.
        const int c = keys[a].key.compare(keys[b].key);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<std::vector<int>> colliding;
    // Each pass takes one run [from, to) of equal keys. With sorted keys A A B the first run is
    // [0, 2) and forms a group; the second is [2, 3), a single name, and is skipped.
    for (std::size_t from = 0; from < order.size();) {
        std::size_t to = from + 1;
        while (to < order.size() && keys[order[to]].key == keys[order[from]].key) ++to;
        if (to - from > 1) {
            std::vector<int>& group = colliding.emplace_back();
            for (std::size_t k = from; k < to; ++k) group.push_back(keys[order[k]].entry);
        }
        from = to;
    }
    // The groups in the order of their first entries in the directory.
    std::sort(colliding.begin(), colliding.end(),
              [](const std::vector<int>& a, const std::vector<int>& b) { return a.front() < b.front(); });
    // An entry belongs to one group at most, so the first entries all differ and the order of the
    // groups is fully determined.
    return colliding;
}

bool names_no_file(std::string_view host_name) { return host_name.empty() || host_name == "." || host_name == ".."; }

std::string always_a_file(const std::string& host_name, std::span<const std::string> taken) {
    // 193 names at most stand in the way (the directory's 192 and the name
    // itself), so a suffix among the first 194 is free.
    for (int suffix = 2;; ++suffix) {
        // With ".." as the name and "..~2" already taken, the second pass returns "..~3". The loop
        // ends because `taken` is finite and each suffix gives a different name.
        std::string name = host_name + "~" + std::to_string(suffix);
        if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
    }
}

std::string utf8_host_name(Entry entry) {
    std::string name;
    for (std::size_t i = 0; i < name_part_size; ++i) {
        // Every way out goes through local_name, the early ones for a zero byte too, so a cut name
        // is also one this host can create.
        if (entry[i] == 0) return host::local_name(name);
        if (entry[i] == ' ') {
            name.push_back('_');
        } else {
            append_utf8_char(name, entry[i]);
        }
    }
    name.push_back('.');
    for (std::size_t i = name_part_size; i < name_field_size; ++i) {
        if (entry[i] == 0) return host::local_name(name);
        append_utf8_char(name, entry[i]);
    }
    return host::local_name(name);
}

bool same_in_both_forms(Entry entry) {
    // '/' needs no exclusion, because both forms turn it into '_'. 0x5C does: the raw form gives
    // '_' for it and the UTF-8 form a character of its own.
    return std::all_of(entry.begin(), entry.begin() + name_field_size,
                       [](std::uint8_t b) { return b < 0x80 && b != '%' && b != 0x5C && b != 0x7E; });
}

std::string made_host_name(Entry entry) {
    // Asking which form the host takes may mean looking the locale up.
    return same_in_both_forms(entry) || !host::utf8_file_names() ? host_name(entry) : utf8_host_name(entry);
}

std::optional<std::string> from_utf8_form(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        // Both digits must lie inside the text, which the length test ensures before they are
        // read. Hex in lower case is accepted as well.
        if (b == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            const auto v = static_cast<std::uint8_t>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Only bytes the UTF-8 form would itself escape are decoded. "%25" becomes '%', but
            // "%41" stays three characters, so a file whose name really holds them can still be
            // typed.
            if (escaped(v)) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // One malformed sequence, or one character without a machine byte, rejects the whole text
        // rather than giving a partly decoded name.
        const auto c = charset::decode_utf8(text, i);
        if (!c) return std::nullopt;
        const auto byte = charset::jis_byte(c->cp);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<char>(*byte));
        i += c->length;
    }
    return out;
}

std::string typed_name(std::string_view text) {
    auto bytes = from_utf8_form(text);
    // The fallback is for the text as a whole: when any part fails to decode, a %XX elsewhere in
    // it stays as typed too.
    return bytes ? std::move(*bytes) : std::string(text);
}

std::optional<std::string> name_problem(std::string_view name) {
    if (name.size() > name_field_size) return std::string("the internal name is longer than 9 bytes");
    // Byte 0 decides the entry's state: an entry that began with FF or 00 would
    // read as free or deleted, and the file's clusters would be lost.
    if (!name.empty()) {
        // The cast matters where char is signed: a byte 0xFF would otherwise compare as -1 and
        // slip past the test.
        const auto first = static_cast<std::uint8_t>(name[0]);
        if (first == entry_free || first == entry_deleted)
            return host::format("the internal name begins with byte %02X, which marks a free or deleted entry",
                                static_cast<unsigned>(first));
    }
    return std::nullopt;
}

HostField stored_name(std::string_view text) {
    HostField r;
    // All lengths below count decoded bytes, so "%B1" uses one byte of the field and not three.
    // Messages show the text as it was typed.
    const std::string bytes = typed_name(text);
    const std::string shown = "\"" + host::shown_text(text, host::Stream::err) + "\"";
    // Every refusal returns a copy of `r` whose field is still empty, because the field is filled
    // in only after the last check.
    const auto refuse = [&](std::string why, bool too_long = false) {
        r.problem = std::move(why);
        r.too_long = too_long;
        return r;
    };
    if (bytes.empty()) return refuse("the name is empty");
    if (bytes.find('\0') != std::string::npos)
        return refuse("the name holds a zero byte, which would end the name field");
    const std::string not_fitting = "the name " + shown + " does not fit a name field: ";
    std::string field;
    if (const std::size_t dot = bytes.find('.'); dot != std::string::npos) {
        std::string name = bytes.substr(0, dot);
        const std::string ext = bytes.substr(dot + 1);
        if (ext.find('.') != std::string::npos)
            return refuse(not_fitting + "a second '.' would stand inside the field", true);
        if (name.size() > name_part_size || ext.size() > name_field_size - name_part_size)
            return refuse(not_fitting + "at most 6 bytes before the '.' and 3 after it", true);
        // Only the name part turns '_' into blanks; an underscore in the extension stays.
        // "A_B.TXT" becomes "A B", is padded to "A B   ", and gives "A B   TXT". ".TXT" gives six
        // blanks and TXT.
        std::replace(name.begin(), name.end(), '_', ' ');
        name.resize(name_part_size, ' ');
        field = name + ext;
    } else if (bytes.size() == name_field_size || bytes.find(' ') != std::string::npos) {
        // Needed because a text with a blank gets here at any length, and the resize below would
        // silently cut it.
        if (bytes.size() > name_field_size)
            return refuse(not_fitting + "a name field as typed holds at most 9 bytes", true);
        field = bytes;
    } else if (bytes.size() <= name_part_size) {
        field = bytes;
    } else {
        return refuse(not_fitting + "without a '.' a name holds at most 6 bytes (or 9 as the field, with its blanks)",
                      true);
    }
    // Pads the short cases: a dot form with a short extension, or a plain name of up to 6 bytes,
    // which thereby gets a blank extension.
    field.resize(name_field_size, ' ');
    // Typed text need not look blank to end here: "." and "___." both come out as nine blanks.
    if (field.find_first_not_of(' ') == std::string::npos)
        return refuse("the name is all blanks, which no name typed could find again");
    // The field is exactly 9 bytes and free of zero bytes by now, so only a first byte of FF can
    // still be refused.
    if (const auto why = name_problem(field)) return refuse(*why);
    r.field = std::move(field);
    return r;
}

HostField field_of_host_name(std::string_view path) {
    const std::string_view component = host::last_component(path);
    if (component.empty() || component == "." || component == "..") {
        HostField r;
        r.problem = "the host name \"" + std::string(component) + "\" names no file";
        return r;
    }
    return stored_name(component);
}

std::string dot_form(Entry entry) {
    const std::string f = field(entry);
    // Trailing blanks must go before the inner ones become '_'. In the other order "A B   C  "
    // would give "A_B___.C" instead of "A_B.C".
    std::string name(without_trailing_blanks(std::string_view(f).substr(0, name_part_size)));
    std::replace(name.begin(), name.end(), ' ', '_');
    const std::string_view ext = without_trailing_blanks(std::string_view(f).substr(name_part_size));
    if (!ext.empty()) name += "." + std::string(ext);
    return name;
}

bool matches(Entry entry, std::string_view name, Form form) {
    const std::string f = field(entry);
    const auto bytes = from_utf8_form(name);
    switch (form) {
        case Form::field:
            return without_trailing_blanks(f) == without_trailing_blanks(name) ||
                   (bytes && without_trailing_blanks(f) == without_trailing_blanks(*bytes));
        // Both sides are decoded before comparing, so different spellings of one byte, such as %e0
        // and %E0, find the same entry.
        case Form::host: return host_name(entry) == name || (bytes && from_utf8_form(utf8_host_name(entry)) == bytes);
        case Form::dot: {
            // The text is stored by the rule for new names and the fields compared, so a text that
            // rule refuses finds nothing in this form.
            const HostField stored = stored_name(name);
            return stored && stored.field == f;
        }
    }
    // Reached only by a value outside the enum, since each case returns.
    return false;
}

bool matches(Entry entry, std::string_view name) {
    for (const Form form : forms)
        if (matches(entry, name, form)) return true;
    return false;
}

bool has_wildcards(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

bool matches_pattern(Entry entry, std::string_view pattern) {
    const std::string f = field(entry);
    const std::string dots = dot_form(entry);
    if (glob(pattern, without_trailing_blanks(f)) || glob(pattern, host_name(entry)) || glob(pattern, dots))
        return true;
    const auto bytes = from_utf8_form(pattern);
    // A pattern that is no UTF-8 form has had its only chance as raw bytes above.
    if (!bytes) return false;
    const auto host_bytes = from_utf8_form(utf8_host_name(entry));
    // Pattern and names are both machine bytes here, so one '?' stands for one character of the
    // name even where its UTF-8 form takes several bytes.
    return glob(*bytes, without_trailing_blanks(f)) || (host_bytes && glob(*bytes, *host_bytes)) || glob(*bytes, dots);
}

std::vector<int> lookup(std::span<const std::uint8_t> dir, std::span<const int> files, std::string_view name,
                        bool wildcards) {
    std::vector<int> found;
    if (wildcards && has_wildcards(name)) {
        for (const int i : files)
            if (matches_pattern(dir_entry(dir, i), name)) found.push_back(i);
        return found;
    }
    // The forms are the outer loop on purpose: every file is tried in one form before the next
    // form is considered. Swapped, a dot-form match early in the directory would be returned along
    // with an exact field match further on.
    for (const Form form : forms) {
        for (const int i : files)
            if (matches(dir_entry(dir, i), name, form)) found.push_back(i);
        if (!found.empty()) break;
    }
    return found;
}

std::optional<int> taken_by(std::span<const std::uint8_t> dir, std::span<const int> files, std::string_view typed,
                            std::string_view field, std::optional<int> self) {
    for (const int i : files) {
        // Without this, giving a file its own name again, or another spelling of it, would be
        // reported as taken.
        if (self && i == *self) continue;
        const auto e = dir_entry(dir, i);
        // The parameter `field` hides the function, hence the qualified call. Equal fields alone
        // are not enough: typing "T.TXT" would store "T     TXT", yet an entry whose field reads
        // "T.TXT    " already answers to that text.
        if (names::field(e) == field || matches(e, typed)) return i;
    }
    return std::nullopt;
}

}  // namespace names
