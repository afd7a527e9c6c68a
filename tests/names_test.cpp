// How names of a disk's files become host names and how names typed on a
// command line find them again, in both forms: the raw bytes and UTF-8.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "common/names.hpp"

namespace {

using EntryBytes = std::array<std::uint8_t, layout2d::dir_entry_size>;

// An entry whose 9-byte name field holds name, padded with blanks.
EntryBytes entry_named(const std::string& name) {
    EntryBytes e{};
    e.fill(0);
    for (std::size_t i = 0; i < names::name_field_size; ++i)
        e[i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : std::uint8_t{' '};
    return e;
}

}  // namespace

TEST(Names, HostNamesInBothForms) {
    const struct {
        std::string field;
        std::string raw, utf8;
    } cases[] = {
        {"GAME  BAS", "GAME__.BAS", "GAME__.BAS"},
        {"\xB1\xB2\xB3   BAS", "\xB1\xB2\xB3___.BAS", "ｱｲｳ___.BAS"},
        // 0x5C is a yen sign, no folder separator, in the UTF-8 form; '/' is
        // one in both.
        {"A\\B/C~", "A_B_C~.   ", "A¥B_C‾.   "},
        // The bytes JIS X 0201 lacks, and '%', which would read as an escape.
        {"%\x80\xA0\xE0\xFF"
         "A"
         "\xA1\xDF\xFE",
         "%\x80\xA0\xE0\xFF"
         "A.\xA1\xDF\xFE",
         "%25%80%A0%E0%FFA.｡ﾟ%FE"},
        {std::string("AB\0CD", 5), "AB", "AB"},  // a zero byte ends the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const EntryBytes e = entry_named(c.field);
        EXPECT_EQ(names::host_name(e), c.raw);
#ifndef _WIN32
        EXPECT_EQ(names::utf8_host_name(e), c.utf8);
#endif
        // Either form finds the entry again.
        EXPECT_TRUE(names::matches(e, names::utf8_host_name(e)));
        EXPECT_TRUE(names::matches(e, names::host_name(e)));
    }
}

// Where both forms agree, a tool need not ask the host which one it takes
// (and so need not look the locale up).
TEST(Names, FieldsTheShortcutTakesMakeOneNameInBothForms) {
    for (int b = 0; b < 256; ++b) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{7}}) {
            EntryBytes e = entry_named("GAME  BAS");
            e[at] = static_cast<std::uint8_t>(b);
            SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
            const bool same = names::host_name(e) == names::utf8_host_name(e);
            EXPECT_EQ(names::same_in_both_forms(e), b < 0x80 && b != '%' && b != 0x5C && b != 0x7E);
            if (names::same_in_both_forms(e)) {
                EXPECT_TRUE(same);
            }
        }
    }
}

TEST(Names, TheUtf8FormDecodesOnlyWhatItWrites) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"PLAIN", "PLAIN"},
        {"ｱｲｳ", "\xB1\xB2\xB3"},
        {"¥\\‾~", "\\\\~~"},
        {"%E0%e0%25%80%A0%FF", "\xE0\xE0%\x80\xA0\xFF"},
        // The UTF-8 form never escapes these, so they stand for themselves.
        {"%41%7E%A1%DF%", "%41%7E%A1%DF%"},
        {"%E", "%E"},
        // No JIS X 0201 character, no UTF-8, an overlong '/', a cut character.
        {"é", std::nullopt},
        {"\xB1\xB2", std::nullopt},
        {"\xC0\xAF", std::nullopt},
        {"\xEF\xBD", std::nullopt},
        {"日本", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(names::from_utf8_form(c.text), c.bytes);
        // A new name is its bytes when it is no UTF-8 form.
        EXPECT_EQ(names::typed_name(c.text), c.bytes.value_or(c.text));
    }
}

TEST(Names, ATypedNameFindsItsEntryAsRawBytesFirstThenInItsUtf8Form) {
    const EntryBytes kana = entry_named("\xB1\xB2\\\xE0  BAS");
    const EntryBytes plain = entry_named("PROG  BIN");
    const struct {
        const char* typed;
        bool kana, plain;
    } cases[] = {
        {"\xB1\xB2\\\xE0  BAS", true, false},   // the raw field
        {"\xB1\xB2\\\xE0__.BAS", true, false},  // no host name ('_' for 0x5C), but the dot form
        {"\xB1\xB2_\xE0__.BAS", true, false},   // as dskget gives it outside UTF-8
        {"ｱｲ¥%E0  BAS", true, false},           // the field in UTF-8
        {"ｱｲ\\%E0  BAS   ", true, false},       // '\' for the yen sign, trailing blanks
        {"ｱｲ¥%E0__.BAS", true, false},          // as dskget gives it under UTF-8
        {"ｱｲ\\%E0__.BAS", true, false},
        {"ｱｲ¥%e0__.BAS", true, false},  // hex digits in either case
        {"ｱｲ", false, false},
        {"PROG__.BIN", false, true},
        {"PROG%20%20BIN", false, false},  // %20 is no escape of the UTF-8 form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(names::matches(kana, c.typed), c.kana);
        EXPECT_EQ(names::matches(plain, c.typed), c.plain);
    }
    // Patterns are taken in both forms the same way.
    const struct {
        const char* pattern;
        bool kana, plain;
    } patterns[] = {
        {"*", true, true},      {"ｱ*", true, false},  {"\xB1*", true, false},  {"?ｲ*BAS", true, false},
        {"*%E0*", true, false}, {"*¥*", true, false}, {"P*.BIN", false, true}, {"ｶ*", false, false},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.pattern);
        EXPECT_EQ(names::matches_pattern(kana, p.pattern), p.kana);
        EXPECT_EQ(names::matches_pattern(plain, p.pattern), p.plain);
    }
}

// The name field a host name stands for, the reverse of the host names
// dskget gives: each case is the host name, then the field or nothing.
TEST(Names, AHostNameGivesTheNameFieldItStandsFor) {
    struct Case {
        const char* host;
        const char* field;  // nullptr: refused
        bool too_long;
    };
    const Case cases[] = {
        {"GAME_.BAS", "GAME  BAS", false},
        {"GAME.BAS", "GAME  BAS", false},
        {"GAME__.BAS", "GAME  BAS", false},
        {"notes.txt", "notes txt", false},         // letters keep their case
        {"dir/sub/PROG.BIN", "PROG  BIN", false},  // the last path component alone
        {"README", "README   ", false},            // no '.': no extension
        {"A.B.C", nullptr, true},                  // a second '.' would stand inside the field
        {"ext_.a_b", "ext   a_b", false},          // '_' is a blank in the name part only
        {"X.", "X        ", false},
        {"\xef\xbd\xb1.BAS", "\xb1     BAS", false},  // the UTF-8 form of a katakana byte
        {"%FF.BAS", nullptr, false},                  // byte FF first would mark the entry free
        {"LONGNAME.BAS", nullptr, true},
        {"GAME.BASIC", nullptr, true},
        {"SEVENXX", nullptr, true},
        {"", nullptr, false},
        {"dir/", nullptr, false},
        {".", nullptr, false},
        {"..", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const names::HostField f = names::field_of_host_name(c.host);
        if (c.field) {
            ASSERT_TRUE(f) << f.problem;
            EXPECT_EQ(f.field, c.field);
        } else {
            EXPECT_FALSE(f);
            EXPECT_TRUE(f.field.empty());
            EXPECT_EQ(f.too_long, c.too_long);
        }
    }
}

// Every name field of letters, digits and inner blanks comes back from the
// host name made of it.
TEST(Names, AHostNameMadeOfAFieldGivesThatFieldBack) {
    for (const char* field : {"GAME  BAS", "A     B  ", "AB CD XY ", "PROG12BIN", "X        "}) {
        std::array<std::uint8_t, 16> raw{};
        std::copy_n(field, 9, raw.begin());
        const std::string host = names::portable_host_name(raw);
        SCOPED_TRACE(host);
        const names::HostField f = names::field_of_host_name(host);
        ASSERT_TRUE(f) << f.problem;
        EXPECT_EQ(f.field, field);
    }
}
