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

// Why a text cannot be an internal name, or nothing when it can: at most 9
// bytes, and not beginning with 0xFF or 0x00, which would mark the entry free
// or deleted.
std::optional<std::string> name_problem(std::string_view name);

// A name typed on a command line names an entry when it equals the name field
// with trailing blanks ignored on both sides ("PROG  BIN" and "PROG  BIN   "),
// or the entry's host name ("PROG__.BIN").
bool matches(Entry entry, std::string_view name);

// True when the text holds the wildcards '*' or '?'.
bool has_wildcards(std::string_view pattern);
// '*' stands for any run of bytes and '?' for any one byte, matched against
// the name field with trailing blanks dropped and against the host name.
bool matches_pattern(Entry entry, std::string_view pattern);

}  // namespace names
