// Names of the disk's files: the 9-byte name field of a directory entry (a
// 6-byte name part and a 3-byte extension part, blank padded), the host file
// name the extractor gives it, the rules a new internal name must obey, and
// how a name typed on a command line finds its entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/host.hpp"
#include "common/layout2d.hpp"

namespace names {

using Entry = std::span<const std::uint8_t, layout2d::dir_entry_size>;

inline constexpr std::size_t name_field_size = 9;

// The name field's 9 bytes as they stand.
std::string field(Entry entry);

// "GAME  BAS" becomes "GAME__.BAS": blanks of the name part, and any path
// separator, become '_', a '.' stands between the parts, the extension part's
// blanks stay, and a zero byte ends the name. On Windows the name is then made
// one that host can create (host::local_name).
std::string host_name(Entry entry);

// The host name before any host's own mapping (host::local_name): the same on
// every host.
std::string portable_host_name(Entry entry);

// The file entries of a directory (its 3072 bytes) whose host names a host
// with these rules opens as one file, so that extracting them all keeps only
// the last one's bytes: groups of two or more entry numbers, each group in
// directory order, the groups in the order of their first entries. The names
// compared are the host names before any host's own mapping, so the answer
// for each kind of host is the same wherever the tool runs.
std::vector<std::vector<int>> colliding_names(std::span<const std::uint8_t> dir, host::NameRules rules);

// The UTF-8 form of the host name, which dskget gives where host file names
// are UTF-8: host_name's rules, each byte as the JIS X 0201 character it stands
// for (so 0x5C is a yen sign, no folder separator), each byte JIS X 0201 lacks
// (0x80-0xA0, 0xE0-0xFF) written %XX in upper-case hex, and '%' itself %25.
std::string utf8_host_name(Entry entry);
// The host name a file of the disk gets on this host: utf8_host_name where
// host file names are UTF-8 (host::utf8_file_names), host_name elsewhere.
std::string made_host_name(Entry entry);

// The bytes of the machine a text in the UTF-8 form stands for: ASCII as it
// stands (so both '\' and the yen sign give 0x5C, both '~' and the overline
// 0x7E), each UTF-8 character of JIS X 0201 as its byte, and %XX as byte XX
// where the UTF-8 form writes that byte so (any other '%' is itself).
// Nothing when the text holds a byte that is no part of such a character.
std::optional<std::string> from_utf8_form(std::string_view text);
// The bytes a new internal name typed on a command line gives the name field:
// the text's UTF-8 form decoded when it is one, its bytes as they stand
// otherwise (half-width katakana typed as Shift-JIS bytes are no UTF-8).
std::string typed_name(std::string_view text);

// Why a text cannot be an internal name, or nothing when it can: at most 9
// bytes, and not beginning with 0xFF or 0x00, which would mark the entry free
// or deleted.
std::optional<std::string> name_problem(std::string_view name);

// The name field a host file name stands for, the reverse of host_name: the
// last path component, decoded from its UTF-8 form when it is one
// (typed_name), split at its last '.' (no '.': no extension), each '_' of
// the name part a blank, the name part padded to 6 bytes and the extension to
// 3 with blanks; letters keep their case. "GAME_.BAS" and "GAME.BAS" both
// become "GAME  BAS", "notes.txt" "notes txt".
struct HostField {
    std::string field;     // 9 bytes; empty when refused
    std::string problem;   // why it was refused; empty when it was not
    bool too_long = false;  // refused because a part does not fit
    explicit operator bool() const { return problem.empty(); }
};
HostField field_of_host_name(std::string_view path);

// A name typed on a command line names an entry when it equals the name field
// with trailing blanks ignored on both sides ("PROG  BIN" and "PROG  BIN   "),
// or the entry's host name ("PROG__.BIN"); taken as raw bytes first, then in
// its UTF-8 form (from_utf8_form), against the field and utf8_host_name.
bool matches(Entry entry, std::string_view name);

// True when the text holds the wildcards '*' or '?'.
bool has_wildcards(std::string_view pattern);
// '*' stands for any run of bytes and '?' for any one byte, matched against
// the name field with trailing blanks dropped and against the host name; as
// raw bytes first, then in the pattern's UTF-8 form, as matches() does.
bool matches_pattern(Entry entry, std::string_view pattern);

}  // namespace names
