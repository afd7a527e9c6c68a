// The JSON writer every tool's document goes through: commas, colons and the
// two layouts, the blanks a tool puts at line ends, members spliced from
// another writer, and strings only through the escaping of host and disk text.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

using json::Writer;

// Runs `write` on a fresh Writer, so no commas or nesting carry over from one expectation to the
// next. The steps come in as a function so that the same document can be written in both layouts.
std::string written(Writer::Layout layout, const std::function<void(Writer&)>& write) {
    Writer w(layout);
    write(w);
    return w.text();
}

}  // namespace

TEST(JsonWriter, PutsCommasAndColonsInEitherLayout) {
    const auto nested = [](Writer& w) {
        w.begin_object().key("schema").number(json::schema).key("a").begin_array();
        w.number(-5).boolean(true).boolean(false).null().begin_object().end_object().begin_array().end_array();
        // A negative count stands for "not known": -1 comes out as null, while 7 comes out as 7.
        w.end_array().key("b").number_or_null(-1).key("c").number_or_null(7).key("d").begin_object();
        // The largest signed 64-bit value has to keep all its digits; a detour through a double
        // would round it.
        w.key("e").number(9223372036854775807LL).end_object().end_object();
    };
    EXPECT_EQ(written(Writer::Layout::compact, nested),
              "{\"schema\":2,\"a\":[-5,true,false,null,{},[]],\"b\":null,\"c\":7,\"d\":{\"e\":9223372036854775807}}");
    EXPECT_EQ(written(Writer::Layout::spaced, nested),
              "{\"schema\": 2, \"a\": [-5, true, false, null, {}, []], \"b\": null, \"c\": 7, "
              "\"d\": {\"e\": 9223372036854775807}}");
}

TEST(JsonWriter, LineBlanksStandAfterTheCommaOrAloneBeforeTheFirstItemAndTheBracket) {
    const auto listing = [](int items) {
        return [items](Writer& w) {
            w.begin_object().key("files").begin_array();
            // The blanks are asked for before the item, yet they land behind the comma that the
            // item brings: the second item gives ",\n  1". With no items neither call runs, and
            // the brackets stay closed up as "[]".
            for (int i = 0; i < items; ++i) w.line("\n  ").number(i);
            if (items) w.line("\n ");
            // In the spaced layout these blanks take the place of the usual space after the comma,
            // so "n" follows ",\n " with nothing extra.
            w.end_array().line("\n ").key("n").number(items).key("m").number(0).end_object();
        };
    };
    EXPECT_EQ(written(Writer::Layout::spaced, listing(0)), "{\"files\": [],\n \"n\": 0, \"m\": 0}");
    EXPECT_EQ(written(Writer::Layout::spaced, listing(2)), "{\"files\": [\n  0,\n  1\n ],\n \"n\": 2, \"m\": 0}");
    EXPECT_EQ(written(Writer::Layout::compact, listing(1)), "{\"files\":[\n  0\n ],\n \"n\":1,\"m\":0}");
}

TEST(JsonWriter, SplicesMembersAndGoesOnAfterTakingItsText) {
    // With true as its second argument the writer starts as if inside an object: key() may come
    // first, and no braces appear in the text.
    Writer members(Writer::Layout::spaced, true);
    members.key("form").host("2D").key("disk_image").null();
    EXPECT_EQ(members.text(), "\"form\": \"2D\", \"disk_image\": null");

    Writer doc(Writer::Layout::spaced);
    doc.begin_object().key("images").begin_array();
    // take() hands out the text so far and empties the writer, but the nesting and comma state
    // stay. The later pieces therefore join up into one valid document.
    EXPECT_EQ(doc.take(), "{\"images\": [");
    doc.line("\n").begin_object().key("image").host("a.2d").splice(members.text()).end_object();
    EXPECT_EQ(doc.take(), "\n{\"image\": \"a.2d\", \"form\": \"2D\", \"disk_image\": null}");
    // Nothing to splice adds no comma.
    doc.line("\n").begin_object().key("image").host("b.2d").splice("").end_object();
    // The comma comes first because the writer still knows that an item precedes this one, though
    // its text was taken already.
    EXPECT_EQ(doc.take(), ",\n{\"image\": \"b.2d\"}");
    doc.line("\n").end_array().end_object();
    EXPECT_EQ(doc.take(), "\n]}");
}

TEST(JsonWriter, StringsGoThroughTheEscapingOfHostAndDiskText) {
    const std::vector<std::uint8_t> name = {0xB1, 0x5C, 0x22, 0x7E, 0x0A, 0xE0};
    EXPECT_EQ(written(Writer::Layout::compact,
                      [&](Writer& w) {
                          // Byte 0x5C depends on the source: in host text it is a backslash and
                          // must be doubled, on disk it is a yen sign and needs no escape.
                          w.begin_array().disk(name).hex(name).host("q\"\\\n\xff").disk(std::string_view("\\~"));
                          w.hex(std::string_view("\x01\xab")).end_array();
                      }),
              "[\"\xEF\xBD\xB1\xC2\xA5\\\"\xE2\x80\xBE\\u000a\xEF\xBF\xBD\",\"b15c227e0ae0\","
              "\"q\\\"\\\\\\u000a\xEF\xBF\xBD\",\"\xC2\xA5\xE2\x80\xBE\",\"01ab\"]");
    // A key is host text too.
    EXPECT_EQ(written(Writer::Layout::compact, [](Writer& w) { w.begin_object().key("a\"b").null().end_object(); }),
              "{\"a\\\"b\":null}");
}
