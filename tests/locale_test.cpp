// What the tools print under a UTF-8 locale and under the "C" locale, on a
// terminal and into a pipe: a Japanese message, a name of half-width katakana
// from a disk, and a D88 title in Shift-JIS.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/messages.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/terminal.hpp"

using fx::Bytes;

namespace {

// A message in the encoding a run under the given locale prints it in: the
// locale's, unless the build fixed one.
std::string message(const char* name, bool utf8_locale) {
    for (std::size_t i = 0; i < msg::count; ++i) {
        if (std::strcmp(msg::all[i].name, name) != 0) continue;
        const bool utf8 = msg::locale_build ? utf8_locale : msg::utf8_build;
        return utf8 ? msg::all[i].utf8 : msg::all[i].sjis;
    }
    ADD_FAILURE() << "no message " << name;
    return {};
}

// Katakana ｱｲｳ, 0x5C (a yen sign in the machine's character set), a byte JIS
// X 0201 lacks and a control byte, then the extension.
const std::string name_field = "\xB1\xB2\xB3\x5C\xE0\x07"
                               "BAS";
// Shift-JIS: two kanji, four half-width katakana, a control byte, a byte that
// starts no character, 0x5C, and a lead byte the title's end cuts off.
const std::string title = "\x93\xFA\x96\x7B\xC0\xB2\xC4\xD9\x07\x80\x5C\x81";

// One text under test: the bytes a run in the "C" locale writes into a pipe,
// and what each run shows in their place.
struct Row {
    const char* what;
    const char* tool;
    std::vector<std::string> args;
    std::string raw;
    std::string utf8_pipe;
    std::string c_terminal;
    std::string utf8_terminal;
};

}  // namespace

TEST(Locale, MessagesFollowTheLocaleAndDiskTextIsMappedOnlyOnATerminal) {
    Bytes disk = fx::blank_disk();
    fx::put_entry(disk, 0, name_field, 0x80, 0);
    fx::set_fat(disk, 0, 0xC1);
    const std::string usage_c = fx::crlf(message("dskput_usage", false));
    const std::string usage_utf8 = fx::crlf(message("dskput_usage", true));
    const Row rows[] = {
        {"a message", "dskput", {"--help"}, usage_c, usage_utf8, usage_c, usage_utf8},
        // The listing of dskls.
        {"a name", "dskls", {"d.2D"}, name_field, name_field, "\xB1\xB2\xB3\x5C\xE0?BAS", "ｱｲｳ¥??BAS"},
        // What imgconv says while it splits the D88 file.
        {"a D88 title",
         "imgconv",
         {"-2d", "d.D88"},
         title,
         title,
         "\x93\xFA\x96\x7B\xC0\xB2\xC4\xD9?\x80\x5C\x81",
         "日本ﾀｲﾄﾙ??¥?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = [&](bool utf8, bool terminal) {
            fx::Sandbox box;
            box.write("d.2D", disk);
            box.write("d.D88", fx::d88_of(disk, title));
            std::optional<fx::Locale> locale;
            if (utf8) locale.emplace(fx::utf8_locale);
            const auto r =
                terminal ? fx::run_with_output_on_terminal(box, row.tool, row.args) : box.run(row.tool, row.args);
            EXPECT_EQ(r.status, 0) << r.err;
            return r.out;
        };
        // Everything but the text under test is the same in every run.
        const std::string base = run(false, false);
        const std::size_t at = base.find(row.raw);
        ASSERT_NE(at, std::string::npos) << base;
        ASSERT_EQ(base.find(row.raw, at + 1), std::string::npos) << "the text shows twice: " << base;
        const auto with = [&](const std::string& shown) {
            return std::string(base).replace(at, row.raw.size(), shown);
        };
        EXPECT_EQ(run(true, false), with(row.utf8_pipe)) << "UTF-8 locale, pipe";
        EXPECT_EQ(run(false, true), with(row.c_terminal)) << "C locale, terminal";
        EXPECT_EQ(run(true, true), with(row.utf8_terminal)) << "UTF-8 locale, terminal";
    }
}
