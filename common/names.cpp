#include "common/names.hpp"

#include <algorithm>
#include <utility>

#include "common/host.hpp"

namespace names {

using namespace layout2d;

namespace {

constexpr std::size_t name_part_size = 6;

char host_char(std::uint8_t b) {
    // A name from the disk must never reach outside the current directory.
    if (b == '/' || b == '\\') return '_';
    return static_cast<char>(b);
}

std::string_view without_trailing_blanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Classic glob matching of '*' and '?' over bytes, with backtracking to the
// last '*' only, so it runs in time proportional to the lengths' product.
bool glob(std::string_view pattern, std::string_view text) {
    // star is the place of the last '*' in the pattern, and mark the text position from which the
    // part after it is being tried.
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
            // On a mismatch the last '*' takes one more byte and the rest is tried again. "*.BAS"
            // against "A.B.BAS" first tries the '.' at 1, fails at 3, and succeeds once the star
            // holds "A.B".
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match the empty run; anything else left means the text ended too early.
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
    // Reached under every rule but exact. Only ASCII letters are folded, so names that differ in
    // bytes from 0x80 on stay apart.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

std::string field(Entry entry) { return std::string(entry.begin(), entry.begin() + name_field_size); }

std::string portable_host_name(Entry entry) {
    std::string name;
    for (std::size_t i = 0; i < name_part_size; ++i) {
        // A zero byte in the name part ends the whole name, so neither the '.' nor the extension
        // follows.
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
    struct Group {
        std::string key;
        std::vector<int> entries;
    };
    // Groups are appended as their first entries turn up, which gives the promised order without
    // sorting. The search through them is linear, over at most 192 entries.
    std::vector<Group> groups;
    for (int i = 0; i < dir_entries; ++i) {
        const auto raw = dir_entry(dir, i);
        // Free and deleted entries may still hold old name bytes, which must not count as a
        // collision.
        if (!DirEnt::decode(raw).is_file()) continue;
        const std::string key = opened_as(portable_host_name(raw), rules);
        const auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
        if (g == groups.end()) {
            groups.push_back({key, {i}});
        } else {
            g->entries.push_back(i);
        }
    }
    std::vector<std::vector<int>> colliding;
    for (Group& g : groups)
        if (g.entries.size() > 1) colliding.push_back(std::move(g.entries));
    return colliding;
}

std::optional<std::string> name_problem(std::string_view name) {
    if (name.size() > name_field_size) return std::string("the internal name is longer than 9 bytes");
    // Byte 0 decides the entry's state: an entry that began with FF or 00 would
    // read as free or deleted, and the file's clusters would be lost.
    if (!name.empty()) {
        const auto first = static_cast<std::uint8_t>(name[0]);
        if (first == entry_free || first == entry_deleted)
            return host::format("the internal name begins with byte %02X, which marks a free or deleted entry",
                                static_cast<unsigned>(first));
    }
    return std::nullopt;
}

bool matches(Entry entry, std::string_view name) {
    const std::string f = field(entry);
    return without_trailing_blanks(f) == without_trailing_blanks(name) || host_name(entry) == name;
}

bool has_wildcards(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

bool matches_pattern(Entry entry, std::string_view pattern) {
    const std::string f = field(entry);
    return glob(pattern, without_trailing_blanks(f)) || glob(pattern, host_name(entry));
}

}  // namespace names
