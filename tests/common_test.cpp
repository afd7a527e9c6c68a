// The shared disk model, the text writer and the message table.
#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"
#include "common/messages.hpp"
#include "common/names.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using namespace layout2d;

// The offsets follow from 256-byte sectors, 16 to a track and two sides to a cylinder, with
// sectors counted from 1. For (39, 1, 16) that is ((39 * 2 + 1) * 16 + 15) * 256 = 327424, one
// sector short of image_size. A cluster is 8 sectors, so cluster 74 starts at 74 * 2048 = 0x25000,
// where the directory starts too.
TEST(Layout2d, SectorAndClusterOffsets) {
    struct Case {
        std::uint32_t got, want;
    } cases[] = {
        {sector_offset(0, 0, 1), 0},
        {sector_offset(39, 1, 16), 327424},
        {sector_offset(18, 1, 1), 0x25000},
        {sector_offset(18, 1, 13), 0x25C00},
        {sector_offset(18, 1, 14), 0x25D00},
        {cluster_offset(1), 2048},
        {cluster_offset(1), sector_offset(0, 0, 9)},
        {cluster_offset(74), 0x25000},
        {cluster_offset(75), 0x25800},
        {cluster_offset(159), 0x4F800},
        {dir_offset + 16 * 191, 0x25BF0},
        {fat_offset, 0x25D00},
        {image_size, 327680},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Bytes 11 and 12 hold the start address and bytes 13 and 14 the go address, low byte first: 0x00,
// 0x10 reads as 0x1000 and 0x34, 0x20 as 0x2034.
TEST(Layout2d, DirEntDecodesFieldsLittleEndianAndEncodesBack) {
    const std::uint8_t raw[16] = {'G', 'A',  'M',  'E',  ' ',  ' ',  'B',  'A',
                                  'S', 0x01, 0x12, 0x00, 0x10, 0x34, 0x20, 0x77};
    const DirEnt e = DirEnt::decode(raw);
    EXPECT_EQ(std::string(e.name.begin(), e.name.end()), "GAME  BAS");
    EXPECT_EQ(e.attr, 0x01);
    EXPECT_EQ(e.start_cluster, 0x12);
    EXPECT_EQ(e.start_addr, 0x1000);
    EXPECT_EQ(e.go_addr, 0x2034);
    EXPECT_EQ(e.spare, 0x77);
    EXPECT_TRUE(e.is_file());
    std::uint8_t back[16] = {};
    e.encode(back);
    // All 16 bytes must survive the round trip, the spare one included, so rewriting an entry
    // changes nothing that the caller did not change.
    EXPECT_EQ(std::memcmp(raw, back, 16), 0);

    std::uint8_t deleted[16];
    std::memcpy(deleted, raw, 16);
    deleted[0] = 0x00;  // looks like a file otherwise, still deleted
    EXPECT_TRUE(DirEnt::decode(deleted).is_deleted());
    EXPECT_FALSE(DirEnt::decode(deleted).is_file());
}

// Each range is tested on both sides of its edges. 0x00 to 0x9F link to one of the 160 clusters;
// 0xC1 to 0xC8 end a chain and carry the number of sectors used in the last cluster, so 0xC4 means
// 4. 0xC0 would mean a last cluster with no sectors and is refused.
TEST(Layout2d, FatCodes) {
    EXPECT_TRUE(is_next_cluster(0x00));
    EXPECT_TRUE(is_next_cluster(0x9F));
    EXPECT_FALSE(is_next_cluster(0xA0));
    EXPECT_FALSE(is_last_cluster(0xC0));
    EXPECT_TRUE(is_last_cluster(0xC1));
    EXPECT_TRUE(is_last_cluster(0xC8));
    EXPECT_FALSE(is_last_cluster(0xC9));
    EXPECT_EQ(last_cluster_sectors(0xC4), 4);
    EXPECT_EQ(last_cluster_code(8), 0xC8);
}

// The header stores the start address and the address just past the data, both low byte first and
// modulo 0x10000. For 0xE000 and 0x3000 the end wraps to 0x1000; decoding subtracts modulo 0x10000
// and gets 0x3000 back.
TEST(FileKind, LoadHeaderMakeAndRead) {
    using filekind::LoadHeader;
    struct Case {
        std::uint16_t start;
        std::uint32_t length;
        std::array<std::uint8_t, 4> bytes;
        // The last address is the stored end minus one, so with no data it lies one below the
        // start: 0x0FFF for 0x1000, and 0xFFFF for 0x0000.
        std::uint16_t data_length, last;
    } cases[] = {
        {0x1000, 0x123, {0x00, 0x10, 0x23, 0x11}, 0x123, 0x1122},
        {0xE000, 0x3000, {0x00, 0xE0, 0x00, 0x10}, 0x3000, 0x0FFF},
        {0x1000, 0, {0x00, 0x10, 0x00, 0x10}, 0, 0x0FFF},
        {0x0000, 0, {0x00, 0x00, 0x00, 0x00}, 0, 0xFFFF},
        {0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFE, 0xFF}, 0xFFFF, 0xFFFD},
    };
    for (const auto& c : cases) {
        const LoadHeader h = LoadHeader::make(c.start, c.length);
        EXPECT_EQ(h.encode(), c.bytes);
        const LoadHeader back = LoadHeader::decode(c.bytes);
        EXPECT_EQ(back.start_addr, c.start);
        EXPECT_EQ(back.data_length(), c.data_length);
        EXPECT_EQ(back.last_addr(), c.last);
    }
    // Pins the numeric values, so that reordering or renumbering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(filekind::FileKind::ascii), 0x00);
    EXPECT_EQ(static_cast<int>(filekind::FileKind::basic), 0x80);
    EXPECT_EQ(static_cast<int>(filekind::FileKind::machine), 0x01);
}

// Plain %d and %x use the low 16 bits of the argument, %d as a signed value: 0x1FFFF becomes
// 0xFFFF and prints as -1. The l modifier keeps 32 bits. A width is a minimum, so 123 is not cut
// by %2d, and the sign counts towards it, which gives -05 for %03d.
TEST(TextWriter, FormatsSixteenBitValuesAsTheToolsPrintThem) {
    EXPECT_EQ(host::format("%d", 0xFFFF), "-1");
    EXPECT_EQ(host::format("%d", 0x1FFFF), "-1");
    EXPECT_EQ(host::format("%d %d", -32768, 32767), "-32768 32767");
    EXPECT_EQ(host::format("%2d|%02d|%2d", 5, 7, 123), " 5|07|123");
    EXPECT_EQ(host::format("%02x %02X %04x", 0xab, 0xab, 0x1FFFF), "ab AB ffff");
    EXPECT_EQ(host::format("%08lx", 0x4F800ul), "0004f800");
    EXPECT_EQ(host::format("%08lx", 0xFFFFFFFFul), "ffffffff");
    EXPECT_EQ(host::format("%s:%c:%%", "x", 'y'), "x:y:%");
    EXPECT_EQ(host::format("%03d", -5), "-05");
}

TEST(TextWriter, EveryLineFeedGoesOutAsCrLf) {
    EXPECT_EQ(host::to_crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(host::to_crlf("no end"), "no end");
    std::string out, err;
    host::capture_console(&out, &err);
    host::print(host::Stream::out, "Track %02d\n", 3);
    host::print(host::Stream::err, "%s\n", "e");
    // Ends the capture while both strings still exist; the console must not keep pointers to
    // locals of a finished test.
    host::capture_console(nullptr, nullptr);
    EXPECT_EQ(out, "Track 03\r\n");
    EXPECT_EQ(err, "e\r\n");
}

// Text thrown away reaches neither the strings of an earlier capture nor the
// console; the streams count as no terminal meanwhile, and a capture after it
// keeps text again.
TEST(TextWriter, DiscardedTextGoesNowhereUntilCapturedAgain) {
    // The string starts with text in it to show that a capture appends and does not clear.
    std::string out = "kept", err;
    host::capture_console(&out, &err);
    host::discard_console();
    host::print(host::Stream::out, "Track %02d\n", 3);
    host::write_text(host::Stream::err, "e\n");
    EXPECT_FALSE(host::is_terminal(host::Stream::out));
    EXPECT_FALSE(host::is_terminal(host::Stream::err));
    EXPECT_FALSE(host::colour_wanted(host::Stream::out));
    host::capture_console(&out, &err);
    host::print(host::Stream::out, "%s\n", "after");
    host::capture_console(nullptr, nullptr);
    EXPECT_EQ(out, "keptafter\r\n");
    EXPECT_EQ(err, "");
    // Throwing text away must not count as a failed write.
    EXPECT_FALSE(host::console_failed());
}

TEST(Messages, ShiftJisBytesSayWhatTheUtf8TextSays) {
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(msg::count, 10u);
    for (std::size_t i = 0; i < msg::count; ++i) {
        SCOPED_TRACE(msg::all[i].name);
        EXPECT_EQ(fx::convert(msg::all[i].sjis, "SHIFT_JIS", "UTF-8"), msg::all[i].utf8);
    }
}

TEST(Messages, BuildUsesTheChosenEncoding) {
    const std::string got = msg::dskput_no_space();
    EXPECT_EQ(got, msg::utf8_build
                       ? "空き容量が足りません"
                       : "\x8b\xf3\x82\xab\x97\x65\x97\xca\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1");
}

TEST(Messages, ABuildThatFollowsTheLocaleSwitchesEveryTextAndAFixedOneNone) {
    for (const bool utf8 : {true, false}) {
        // The locale has to be in place before init_console, so that the texts asked for in this
        // pass follow it and not the answer of the pass before.
        const fx::Locale in(utf8 ? fx::utf8_locale : "C");
        host::init_console(host::LineEnd::crlf);
        // A build that follows the locale changes its answer between the two passes; a fixed one
        // gives the same encoding in both.
        const bool want_utf8 = msg::locale_build ? utf8 : msg::utf8_build;
        EXPECT_STREQ(msg::dskput_no_space(),
                     want_utf8 ? "空き容量が足りません"
                               : "\x8b\xf3\x82\xab\x97\x65\x97\xca\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1");
        EXPECT_STREQ(msg::trkdump_bad_size(),
                     want_utf8 ? "Nの値が不正です\n" : "N\x82\xcc\x92l\x82\xaa\x95s\x90\xb3\x82\xc5\x82\xb7\n");
    }
    // The loop ends on "C": the texts stay as a run in the C locale has them.
}

#ifndef _WIN32
// Looking the locale up loads its tables: a run looks only when a text that
// depends on it is asked for, a message or a name that is not plain ASCII.
TEST(Messages, TheLocaleIsLookedUpOnlyWhenATextDependsOnIt) {
    // Starts from a known LC_CTYPE, since the checks below tell a lookup by whether this setting
    // has changed.
    std::setlocale(LC_CTYPE, "C");
    {
        const fx::Locale in(fx::utf8_locale);
        host::init_console(host::LineEnd::crlf);
        std::array<std::uint8_t, dir_entry_size> entry{};
        std::memcpy(entry.data(), "GAME  BAS", 9);
        EXPECT_EQ(names::made_host_name(entry), "GAME__.BAS");
        // With a null pointer setlocale only reports the current setting, so the check itself does
        // not load a locale.
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
        entry[0] = 0xB1;  // katakana: the UTF-8 form differs
        EXPECT_EQ(names::made_host_name(entry), "ｱAME__.BAS");
        EXPECT_STRNE(std::setlocale(LC_CTYPE, nullptr), "C");
    }
    // The lookup above changed LC_CTYPE for the whole process. It is put back, and init_console
    // makes the next question a fresh one, so later tests do not inherit the UTF-8 answer.
    std::setlocale(LC_CTYPE, "C");
    host::init_console(host::LineEnd::crlf);
    EXPECT_FALSE(host::utf8_locale());
}
#endif

// Clusters 74 and 75 cover 0x25000 to 0x25FFF, where the directory and the FAT lie, so they are
// marked 0xFE and not free. The other clusters below 160 are free (0xFF), and codes from 160 up,
// which belong to no cluster, are 0x00.
TEST(Fixtures, BlankDiskIsFormatted) {
    const fx::Bytes d = fx::blank_disk();
    ASSERT_EQ(d.size(), image_size);
    for (std::uint32_t i = 0; i < dir_size; ++i) ASSERT_EQ(d[dir_offset + i], 0xFF);
    for (int copy = 0; copy < 3; ++copy) {
        for (int n = 0; n < 256; ++n) {
            const std::uint8_t want = n == 74 || n == 75 ? 0xFE : n < 160 ? 0xFF : 0x00;
            ASSERT_EQ(fx::fat(d, n, copy), want) << "cluster " << n << " copy " << copy;
        }
    }
}

// Which entries an extraction would write into one host file, on each kind
// of host: byte for byte, the case of A to Z aside, and after the Windows
// mapping with the blanks and dots that end a name dropped.
TEST(Names, EntriesWhoseHostNamesOpenOneFileOnEachKindOfHost) {
    using Groups = std::vector<std::vector<int>>;
    struct Case {
        const char* what;
        // Fields holding a zero byte are built with an explicit length, as a plain literal would
        // stop at that byte.
        std::vector<std::string> fields;  // 9 bytes each; "" leaves the entry free
        // Groups list directory indexes in ascending order, ordered by their first member; a name
        // that collides with nothing is left out.
        Groups exact, ignore_case, windows;
    } cases[] = {
        {"blank and underscore", {"HELLO BAS", "HELLO_BAS"}, {{0, 1}}, {{0, 1}}, {{0, 1}}},
        {"case alone", {"hello bas", "HELLO BAS"}, {}, {{0, 1}}, {{0, 1}}},
        {"characters Windows refuses", {"A<    BAS", "A>    BAS", "A_    BAS"}, {}, {}, {{0, 1, 2}}},
        {"a blank extension and none", {"GAME     ", std::string("GAME  \0  ", 9)}, {}, {}, {{0, 1}}},
        {"a device name", {std::string("CON\0\0\0BAS", 9), std::string("CON_\0\0BAS", 9)}, {}, {}, {{0, 1}}},
        {"free and deleted entries between", {"ONE", "", std::string("\0NE", 3), "ONE"}, {{0, 3}}, {{0, 3}}, {{0, 3}}},
        {"two groups by their first entries",
         {"B", "A", "b", "a", "B"},
         {{0, 4}},
         {{0, 2, 4}, {1, 3}},
         {{0, 2, 4}, {1, 3}}},
        {"bytes from 0x80 up keep their case", {"\xC0", "\xE0"}, {}, {}, {}},
        {"different names", {"ONE", "TWO", "THREE"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> dir(dir_size, entry_free);
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            if (c.fields[i].empty()) continue;
            const auto e = dir_entry(std::span<std::uint8_t>(dir), static_cast<int>(i));
            // Short fields such as "B" are padded with blanks to 9 bytes. The span points into
            // dir, so these writes land in the directory itself.
            std::fill(e.begin(), e.begin() + 9, ' ');
            std::memcpy(e.data(), c.fields[i].data(), c.fields[i].size());
            e[9] = 0x00;
            e[10] = static_cast<std::uint8_t>(i + 1);
        }
        EXPECT_EQ(names::colliding_names(dir, host::NameRules::exact), c.exact);
        EXPECT_EQ(names::colliding_names(dir, host::NameRules::ignore_case), c.ignore_case);
        EXPECT_EQ(names::colliding_names(dir, host::NameRules::windows), c.windows);
    }
}

// A checker asks the narrower rules only where Windows' finds a group: two
// names that share a file where case counts share one where it does not, and
// those share one on Windows.
TEST(Names, EachKindOfHostsGroupsHoldTheNarrowerOnes) {
    // The set can spell the device name CON in either case, and adds a blank, a dot, a colon and a
    // byte above 0x80, which the rules treat differently.
    const char letters[] = {'a', 'A', 'c', 'C', 'o', 'O', 'n', 'N', ' ', '.', ':', '1', '\xB9'};
    std::uint32_t seed = 7;
    // The seed is fixed, so each run tests the same names. The index comes from the upper bits
    // because the low bits of such a generator repeat after a short cycle.
    const auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) % sizeof letters; };
    // Wider rules may merge groups, so the lists cannot be compared directly. As pairs, {0, 1} and
    // {2, 3} are still contained in {0, 1, 2, 3}. The set also gives the sorted order
    // std::includes needs.
    const auto pairs_of = [](const std::vector<std::vector<int>>& groups) {
        std::set<std::pair<int, int>> pairs;
        for (const auto& g : groups)
            for (const int a : g)
                for (const int b : g) pairs.insert({a, b});
        return pairs;
    };
    std::size_t found[3] = {};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> dir(dir_size, entry_free);
        for (int i = 0; i < 24; ++i) {
            const auto e = dir_entry(std::span<std::uint8_t>(dir), i);
            // Only four of the nine bytes vary, which keeps the choice of names small enough for
            // collisions to turn up within 200 rounds.
            for (int k = 0; k < 9; ++k) e[static_cast<std::size_t>(k)] = k < 3 || k == 6 ? letters[next()] : ' ';
            e[9] = 0x00;
            e[10] = static_cast<std::uint8_t>(i + 1);
        }
        const auto exact = pairs_of(names::colliding_names(dir, host::NameRules::exact));
        const auto ignore_case = pairs_of(names::colliding_names(dir, host::NameRules::ignore_case));
        const auto windows = pairs_of(names::colliding_names(dir, host::NameRules::windows));
        EXPECT_TRUE(std::includes(ignore_case.begin(), ignore_case.end(), exact.begin(), exact.end()));
        EXPECT_TRUE(std::includes(windows.begin(), windows.end(), ignore_case.begin(), ignore_case.end()));
        found[0] += exact.size();
        found[1] += ignore_case.size();
        found[2] += windows.size();
    }
    // The names met groups of each kind, and each kind's rules more than the narrower's.
    EXPECT_GT(found[0], 0u);
    // The subset checks would also pass if all three rules behaved alike; the strict comparisons
    // rule that out.
    EXPECT_GT(found[1], found[0]);
    EXPECT_GT(found[2], found[1]);
}
