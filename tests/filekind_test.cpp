// The one reader of a typed load address, in its two forms.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/filekind.hpp"

using filekind::AddressDigits;

TEST(FileKind, ALoadAddressIsHexDigitsAloneAndTheStrictFormTakesAtMostFour) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> any, at_most_four;
    } cases[] = {
        {"0", 0x0000, 0x0000},
        {"c000", 0xC000, 0xC000},
        {"C000", 0xC000, 0xC000},
        {"9aFb", 0x9AFB, 0x9AFB},
        {"FFFF", 0xFFFF, 0xFFFF},
        {"00ff", 0x00FF, 0x00FF},
        // Five digits or more: the last four count, or the text is refused.
        {"12345", 0x2345, {}},
        {"10000", 0x0000, {}},
        {"0001234", 0x1234, {}},
        // No number at all, in either form.
        {"", {}, {}},
        {"0x10", {}, {}},
        {"$10", {}, {}},
        {"10H", {}, {}},
        {" 10", {}, {}},
        {"10 ", {}, {}},
        {"-1", {}, {}},
        {"+1", {}, {}},
        {"G", {}, {}},
        {"g", {}, {}},
        {"/", {}, {}},
        {":", {}, {}},
        {"@", {}, {}},
        {"`", {}, {}},
        {"1\x80", {}, {}},
        {std::string("1\0", 2), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(filekind::parse_load_address(c.text, AddressDigits::any), c.any);
        EXPECT_EQ(filekind::parse_load_address(c.text, AddressDigits::at_most_four), c.at_most_four);
    }
}
