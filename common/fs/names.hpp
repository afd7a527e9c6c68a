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
// for each kind of host is the same wherever the tool runs. Entries whose
// host names name no file (names_no_file) are left out: each gets a name of
// its own (always_a_file).
std::vector<std::vector<int>> colliding_names(std::span<const std::uint8_t> dir, host::NameRules rules);

// True when a host name opens no file of its own: "" (the folder itself), "."
// and "..". A name field cut by a zero byte gives them (".." and zero bytes).
bool names_no_file(std::string_view host_name);
// The host name given instead to a file whose own names no file: the name
// with ~2, ~3, ... after it, the first that no name of `taken` is, as the
// mount shows it ("..~2").
std::string always_a_file(const std::string& host_name, std::span<const std::string> taken);

// The UTF-8 form of the host name, which dskget gives where host file names
// are UTF-8: host_name's rules, each byte as the JIS X 0201 character it stands
// for (so 0x5C is a yen sign, no folder separator), each byte JIS X 0201 lacks
// (0x80-0xA0, 0xE0-0xFF) written %XX in upper-case hex, and '%' itself %25.
std::string utf8_host_name(Entry entry);
// The host name a file of the disk gets on this host: utf8_host_name where
// host file names are UTF-8 (host::utf8_file_names), host_name elsewhere.
std::string made_host_name(Entry entry);
// True when the name field holds only ASCII bytes other than '%', 0x5C and
// 0x7E, for which host_name and utf8_host_name give the same name.
bool same_in_both_forms(Entry entry);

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

// The one rule for a new name stored on the disk (dskren's NEW, the names
// the many-file dskput takes from its host files, a rename in the mount), as
// typed (decoded from its UTF-8 form when it is one, typed_name):
// - with a '.', the dot form: at most 6 bytes before the '.' (each '_' a
//   blank) and at most 3 after it, each part padded with blanks ("T.TXT"
//   becomes "T     TXT", "GAME__.BAS" "GAME  BAS"); a second '.' would stand
//   inside the field, which dskget then writes as another name, so it is
//   refused;
// - without a '.', the field as typed, padded with blanks to 9 bytes, when the
//   text is 9 bytes long or holds a blank ("PROG  BIN", "X     Y"); else a
//   name of at most 6 bytes with a blank extension ("README"); anything else
//   does not fit 6 + 3 ("PROGRAM" would stand as PROGRA.M);
// - never empty, all blanks, holding a zero byte, or beginning with byte FF
//   or 00 (name_problem).
// Letters keep their case.
struct HostField {
    std::string field;      // 9 bytes; empty when refused
    std::string problem;    // why it was refused; empty when it was not
    bool too_long = false;  // refused because it does not fit 6 + 3 (or holds a second '.')
    explicit operator bool() const { return problem.empty(); }
};
HostField stored_name(std::string_view text);

// The name field a host file name stands for, the reverse of host_name: the
// last path component under stored_name's rule. "GAME_.BAS" and "GAME.BAS"
// both become "GAME  BAS", "notes.txt" "notes txt"; "", "." and ".." name no
// file.
HostField field_of_host_name(std::string_view path);

// The entry's dot form, the name dskput's many-file form stores it from:
// the name part without its trailing blanks, each inner blank '_', then '.'
// and the extension without its trailing blanks, the '.' left out when the
// extension is blank ("T     TXT" is "T.TXT", "A B   C  " "A_B.C", "README   "
// "README").
std::string dot_form(Entry entry);

// The forms a NAME typed on a command line may take, in the order they are
// tried: the name field as typed (trailing blanks ignored on both sides:
// "PROG  BIN", "PROG  BIN   ", "PROG"), the host name dskget gives
// ("PROG__.BIN"), then the dot form (stored_name's rule: "PROG.BIN",
// "A_B.TXT"). Each is taken as raw bytes and in its UTF-8 form
// (from_utf8_form), against the field, utf8_host_name and the dot form.
enum class Form { field, host, dot };
inline constexpr Form forms[] = {Form::field, Form::host, Form::dot};
bool matches(Entry entry, std::string_view name, Form form);
// True when the name finds the entry in any of its forms.
bool matches(Entry entry, std::string_view name);

// True when the text holds the wildcards '*' or '?'.
bool has_wildcards(std::string_view pattern);
// '*' stands for any run of bytes and '?' for any one byte, matched against
// the name field with trailing blanks dropped, the host name and the dot form;
// as raw bytes first, then in the pattern's UTF-8 form, as matches() does.
bool matches_pattern(Entry entry, std::string_view pattern);

// The one lookup of a typed NAME among the file entries `files` of a
// directory (its 3072 bytes), in directory order. A pattern finds every entry
// it matches in any form (with wildcards true; without, '*' and '?' are bytes
// like any other). A name is tried form after form, and the first form
// that finds any entry decides: "T.TXT" finds the entry whose field is
// "T.TXT    " before the one stored as "T     TXT".
std::vector<int> lookup(std::span<const std::uint8_t> dir, std::span<const int> files, std::string_view name,
                        bool wildcards);

// The file among `files`, other than `self`, under whose name a new name
// would stand: one that the typed new name finds in any of its forms, or one
// whose name field equals the field that would be stored. Nothing when the
// name is free.
std::optional<int> taken_by(std::span<const std::uint8_t> dir, std::span<const int> files, std::string_view typed,
                            std::string_view field, std::optional<int> self);

}  // namespace names
