// dskmap run as a user runs it: the map of a small damaged disk as text with
// and without colour, when colour is used, the SVG picture read back as XML
// (every cell, its tooltip, nothing outside the picture), the JSON document
// set against dskls -l and dskcheck on the same disks, disks with no file
// system or no FAT, images cut short, and the command lines it refuses.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/host.hpp"
#include "dskmap/dskmap.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/doc_readers.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/terminal.hpp"

using fx::Bytes;

namespace {

// ---- The fixture -------------------------------------------------------------

// Three files: ALPHA in clusters 00-01; BETA in 02-04; GAMMA starts in 05
// and runs on into BETA's last cluster 04 (a cross-link). Cluster 08 is
// used by the FAT and reached by no file (lost).
Bytes fixture_2d() {
    // An entry takes its slot, name, attribute byte and first cluster. The chain's closing code,
    // 0xC0 plus a count, says how many sectors of the last cluster are used. BETA ends in 0xC3, so
    // it has 8 + 8 + 3 = 19 sectors of 256 bytes, the 4864 bytes the map lists; ALPHA ends in 0xC8
    // and has 16 sectors, 4096 bytes.
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "ALPHA BAS", 0x80, 0x00);
    fx::chain(img, {0, 1}, 0xC8);
    fx::put_entry(img, 1, "BETA  TXT", 0x00, 0x02);
    fx::chain(img, {2, 3, 4}, 0xC3);
    fx::put_entry(img, 2, "GAMMA BIN", 0x01, 0x05);
    // GAMMA gets one FAT link and no closing code of its own: it ends with BETA's 0xC3 in cluster
    // 04. That makes it 8 + 3 = 11 sectors, 2816 bytes.
    fx::set_fat(img, 5, 4);
    // A closing code with no directory entry leading to it is what makes the cluster lost rather
    // than free.
    fx::set_fat(img, 8, 0xC1);
    return img;
}

// Its D88 dump: a CRC error in track 0 sector 10 (ALPHA's second cluster),
// track 10 sector 16 missing (free space), and track 3 sector 5 recorded
// twice, the later record taken.
Bytes fixture_d88() {
    // The lambda gets each track's number and its records, which it may change, drop or add to.
    // Records stand in sector order, so index 9 is sector 10 and the last one is sector 16.
    return fx::d88_edited(fixture_2d(), [](int t, std::vector<fx::D88Record>& records) {
        if (t == 0) records[9].status = 0xB0;
        if (t == 10) records.pop_back();
        if (t == 3) {
            fx::D88Record again = records[4];
            // One bit is changed so that the two records of sector 5 differ. The copy is taken
            // before push_back, which may move the vector's storage.
            again.data[0] ^= 0x01;
            records.push_back(again);
        }
    });
}

// The rows of an empty track: "12   6 0  18 . . . . . . . .  19 . . . . . . . .".
std::string free_row(int t) {
    // Track t holds clusters 2t and 2t + 1, and its cylinder and head are t / 2 and t % 2: track
    // 12 gives C 6, H 0 and clusters 18 and 19 in hex. The blank follows each mark in the left
    // half but precedes it in the right, so the row ends without a trailing blank.
    std::string row = host::format("%2d  %2d %d  ", t, t / 2, t % 2) + fs::cluster_hex(2 * t) + " ";
    for (int k = 0; k < 8; ++k) row += ". ";
    row += " " + fs::cluster_hex(2 * t + 1);
    for (int k = 0; k < 8; ++k) row += " .";
    return row + "\n";
}

// The map of the fixture's D88 dump.
std::string fixture_map() {
    std::string m = "F.D88: D88 file, disk image 0, title \"88Disk\", write-protected\n"
                    "                                   1 1 1 1 1 1 1\n"
                    "tr   C H  cl 1 2 3 4 5 6 7 8  cl 9 0 1 2 3 4 5 6\n"
                    " 0   0 0  00 A A A A A A A A  01 A AcA A A A A A\n"
                    " 1   0 1  02 B B B B B B B B  03 B B B B B B B B\n"
                    " 2   1 0  04 ! ! ! ! ! ! ! !  05 C C C C C C C C\n"
                    " 3   1 1  06 . . . . .d. . .  07 . . . . . . . .\n"
                    " 4   2 0  08 ? ? ? ? ? ? ? ?  09 . . . . . . . .\n";
    for (int t = 5; t < 10; ++t) m += free_row(t);
    m += "10   5 0  14 . . . . . . . .  15 . . . . . . . .m\n";
    for (int t = 11; t < 37; ++t) m += free_row(t);
    m += "37  18 1  4a # # # # # # # #     # # # # - = = =\n";
    for (int t = 38; t < 80; ++t) m += free_row(t);
    m += "\n"
         "   Name       Kind    Bytes  Cl  Chain\n"
         "A  ALPHA BAS  BASIC    4096   2  00-01\n"
         "B  BETA  TXT  ASCII    4864   3  02-04\n"
         "C  GAMMA BIN  machine  2816   2  05 04\n"
         ". free  ? lost  ! cross-linked  * reserved  # directory  - unused  = FAT  ~ use unknown\n"
         "c CRC error  m missing from the dump  d taken from a duplicate record\n"
         "3 files (3 hurt), 151 free clusters, 1 lost cluster, 1 cross-linked cluster, 3 damaged sectors\n"
         "hurt: A \"ALPHA BAS\": CRC error in track 00 sector 10\n"
         "hurt: B \"BETA  TXT\": shares cluster 04 with C \"GAMMA BIN\"\n"
         "hurt: C \"GAMMA BIN\": shares cluster 04 with B \"BETA  TXT\"\n";
    return m;
}

// Text with every ANSI colour sequence taken out.
std::string without_colour(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            // Steps over the escape and the bracket, then up to the closing 'm', which the loop's
            // own ++i passes. Only sequences that end in 'm' are meant; one with no 'm' would
            // swallow the rest of the text, and the comparison with the plain map would fail.
            i += 2;
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// One line of a text, counted from 0, without its line end (LF, or CR LF
// where the tools are the Windows programs).
std::string line_of(const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

using fx::each_element;
using fx::Element;
using fx::Json;
using fx::numbers;
using fx::parse_json;
using fx::XmlReader;

// A sound disk of one file, ONE TXT in clusters 10 and 11.
Bytes sound_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 3, "ONE   TXT", 0x00, 0x10);
    fx::chain(img, {0x10, 0x11}, 0xC2);
    return img;
}

}  // namespace

// ---- The text map -------------------------------------------------------------

TEST(Dskmap, DrawsTheFixtureDumpWithoutColour) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    // Written to a pipe the map has no colour unasked; --color=never is the same.
    for (const auto& args :
         {std::vector<std::string>{"F.D88"}, {"--color=never", "F.D88"}, {"F.D88", "--color", "auto"}}) {
        const fx::RunResult r = box.run("dskmap", args);
        EXPECT_EQ(r.out, fx::native(fixture_map()));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(box.read("F.D88"), fixture_d88());
}

TEST(Dskmap, ColourGivesEachFileItsColourAndDamageRed) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    const fx::RunResult r = box.run("dskmap", {"--color=always", "F.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_colour(r.out), fx::native(fixture_map()));
    const std::string out = without_colour(r.out) == r.out ? "" : r.out;
    ASSERT_NE(out, "") << "no colour at all";
    // Row 0: ALPHA green, its CRC error red, the colour reset at the line's end.
    EXPECT_EQ(
        line_of(out, 3),
        " 0   0 0  00 \x1b[0;32mA A A A A A A A \x1b[0m 01 \x1b[0;32mA A\x1b[0;1;31mc\x1b[0;32mA A A A A A\x1b[0m");
    // Row 2: the cross-linked cluster red, GAMMA (the third file) blue.
    EXPECT_EQ(line_of(out, 5), " 2   1 0  04 \x1b[0;1;31m! ! ! ! ! ! ! ! \x1b[0m 05 \x1b[0;34mC C C C C C C C\x1b[0m");
    // Row 37: the directory and the FAT bold.
    EXPECT_EQ(line_of(out, 40), "37  18 1  4a \x1b[0;1m# # # # # # # # \x1b[0m    \x1b[0;1m# # # # - = = =\x1b[0m");
    // The legend's marks carry the file's colour, BETA yellow.
    EXPECT_NE(out.find("\x1b[0;33mB\x1b[0m  BETA  TXT"), std::string::npos);
    EXPECT_NE(out.find("hurt: \x1b[0;33mB\x1b[0m \"BETA  TXT\""), std::string::npos);
}

// --color=auto colours only a terminal, and never under NO_COLOR; always
// wins over NO_COLOR, never over a terminal.
TEST(Dskmap, ColourOnlyOnATerminalAndNeverUnderNoColor) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    const struct {
        const char* colour;
        const char* no_color;  // nullptr: not set
        bool terminal;
        bool coloured;
    } cases[] = {
        {"auto", nullptr, true, true},   {"auto", "1", true, false},       {"auto", "", true, true},
        {"never", nullptr, true, false}, {"always", "1", false, true},     {"auto", nullptr, false, false},
        {"always", nullptr, true, true}, {"never", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.colour) + (c.no_color ? std::string(" NO_COLOR=") + c.no_color : "") +
                     (c.terminal ? " terminal" : " pipe"));
        if (c.no_color) setenv("NO_COLOR", c.no_color, 1);
        const std::vector<std::string> args = {std::string("--color=") + c.colour, "F.D88"};
        const fx::RunResult r =
            c.terminal ? fx::run_with_output_on_terminal(box, "dskmap", args) : box.run("dskmap", args);
        unsetenv("NO_COLOR");
        if (r.out == "no pty") GTEST_SKIP() << "no pseudo-terminal on this host";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured);
        EXPECT_EQ(without_colour(r.out), fx::native(fixture_map()));
    }
}

TEST(Dskmap, ASoundDiskIsDrawnWithStatusZeroOnBothForms) {
    const Bytes img = sound_disk();
    fx::Sandbox box;
    box.write("S.2D", img);
    box.write("S.D88", fx::d88_of(img, "SOUND"));
    const fx::RunResult r2 = box.run("dskmap", {"S.2D"});
    const fx::RunResult r8 = box.run("dskmap", {"S.D88"});
    EXPECT_EQ(r2.status, 0) << r2.out;
    EXPECT_EQ(r8.status, 0) << r8.out;
    EXPECT_EQ(line_of(r2.out, 0), "S.2D: 2D image");
    EXPECT_EQ(line_of(r8.out, 0), "S.D88: D88 file, disk image 0, title \"SOUND\", write-protected");
    // Below their headings the two maps are the same.
    EXPECT_EQ(r2.out.substr(r2.out.find('\n')), r8.out.substr(r8.out.find('\n')));
    EXPECT_EQ(line_of(r2.out, 11), " 8   4 0  10 A A A A A A A A  11 A A A A A A A A");
    EXPECT_NE(r2.out.find(fx::native("A  ONE   TXT  ASCII    2560   2  10-11\n")), std::string::npos) << r2.out;
    EXPECT_NE(r2.out.find(fx::native("\n1 file, 156 free clusters, 0 lost clusters, 0 damaged sectors\n")),
              std::string::npos);
    EXPECT_EQ(r2.out.find("hurt:"), std::string::npos);
}

// Marks run A-Z, a-z, 0-9, then + for every further file.
TEST(Dskmap, MarksOfTheFilesInDirectoryOrder) {
    const struct {
        int k;
        char mark;
    } cases[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {51, 'z'}, {52, '0'}, {61, '9'}, {62, '+'}, {191, '+'}};
    // The edges of each range: 26 capitals reach 25, 26 small letters reach 51 and 10 digits reach
    // 61. From 62 on the mark is shared.
    for (const auto& c : cases) EXPECT_EQ(dskmap::mark(c.k), c.mark) << c.k;

    // 70 one-cluster files: the 63rd on are '+', each still its own line.
    Bytes img = fx::blank_disk();
    // File i owns just cluster i. The last is 69, or 0x45, below the directory track's 4a, so no
    // file runs into it and the disk stays sound.
    for (int i = 0; i < 70; ++i) {
        fx::put_entry(img, i, host::format("F%d", i), 0x00, static_cast<std::uint8_t>(i));
        fx::set_fat(img, i, 0xC1);
    }
    disk::MemoryStore store(img);
    disk::Disk d;
    // An empty string means the disk opened; building the map needs an open disk, so the test
    // stops otherwise.
    ASSERT_EQ(d.open(store), "");
    const dskmap::Map m = dskmap::build(d);
    ASSERT_EQ(m.files.size(), 70u);
    EXPECT_FALSE(m.damaged());
    const std::string t = dskmap::text(m, "M.2D", false);
    EXPECT_EQ(line_of(t, 3), " 0   0 0  00 A A A A A A A A  01 B B B B B B B B");
    // Clusters 3c and 3d are 60 and 61: 60 - 52 = 8, hence the marks 8 and 9. The next row starts
    // with file 62, the first '+'.
    EXPECT_EQ(line_of(t, 33), "30  15 0  3c 8 8 8 8 8 8 8 8  3d 9 9 9 9 9 9 9 9");
    EXPECT_EQ(line_of(t, 34), "31  15 1  3e + + + + + + + +  3f + + + + + + + +");
    EXPECT_NE(t.find("\n+  F69"), std::string::npos);
}

// A disk of another machine is drawn with its sectors and their damage, no
// owners, and a line that says so.
TEST(Dskmap, ADiskOfAnotherMachineHasNoOwners) {
    // 327680 bytes are 80 tracks of 16 sectors of 256 bytes, the full size, so only the contents
    // keep it from being taken for a disk of this machine.
    Bytes img(327680, 0xE5);
    Bytes d88 = fx::d88_edited(img, [](int t, std::vector<fx::D88Record>& records) {
        if (t == 5) records[2].status = 0xB0;
    });
    fx::Sandbox box;
    box.write("O.D88", d88);
    const fx::RunResult r = box.run("dskmap", {"O.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_of(r.out, 8), " 5   2 1  0a ~ ~ ~c~ ~ ~ ~ ~  0b ~ ~ ~ ~ ~ ~ ~ ~");
    EXPECT_EQ(line_of(r.out, 40), "37  18 1  4a ~ ~ ~ ~ ~ ~ ~ ~     ~ ~ ~ ~ ~ ~ ~ ~");
    EXPECT_NE(r.out.find(fx::native("\nno file system of this machine on it")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fx::native("\n0 files, 1 damaged sector\n")), std::string::npos) << r.out;
    const Json j = parse_json(box.run("dskmap", {"--json", "O.D88"}).out);
    EXPECT_FALSE(j["file_system"].b);
    // Sectors stand in track order, 16 to a track, so track 5 sector 3 is at 5 * 16 + 2 = 82.
    EXPECT_EQ(j["sectors"][5 * 16 + 2]["holder"].s, "unknown");
    EXPECT_EQ(j["sectors"][5 * 16 + 2]["state"].s, "crc_error");
    // Null and not 0: without a FAT to read, the number of free clusters is unknown, and 0 would
    // say that the disk is full.
    EXPECT_EQ(j["free_clusters"].type, Json::Type::null);
}

// A dump that lacks the first FAT copy: who holds a cluster is not known, the
// files are listed as hurt, the directory track is still drawn.
TEST(Dskmap, ADumpWithoutItsFatHasNoOwners) {
    Bytes d88 = fx::d88_edited(fixture_2d(), [](int t, std::vector<fx::D88Record>& records) {
        // Index 13 is sector 14, the first FAT copy. Sectors 15 and 16 still hold the other
        // copies, but the map does not fall back on them.
        if (t == 37) records.erase(records.begin() + 13);
    });
    fx::Sandbox box;
    box.write("N.D88", d88);
    const fx::RunResult r = box.run("dskmap", {"N.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_of(r.out, 3), " 0   0 0  00 ~ ~ ~ ~ ~ ~ ~ ~  01 ~ ~ ~ ~ ~ ~ ~ ~");
    EXPECT_EQ(line_of(r.out, 40), "37  18 1  4a # # # # # # # #     # # # # - =m= =");
    EXPECT_NE(r.out.find(fx::native(
                  "\nthe FAT (track 37 sector 14) cannot be read: which file holds each cluster is not known\n")),
              std::string::npos)
        << r.out;
    // One missing sector hurts all three files, since no chain can be followed. The cluster counts
    // are left out of the summary altogether.
    EXPECT_NE(r.out.find(fx::native("\n3 files (3 hurt), 1 damaged sector\n")), std::string::npos) << r.out;
}

// A 2D image cut short: the sectors it lacks are missing, and a file that
// reaches them is hurt.
TEST(Dskmap, A2DImageCutShortLacksItsLastSectors) {
    Bytes img = fx::patterned_disk();
    // Cluster 9f is the last one, track 79 sectors 9 to 16, and 0xC8 says the file uses all eight.
    // Cutting off 3 * 256 bytes takes sectors 14 to 16 from it.
    fx::put_entry(img, 0, "END   BIN", 0x01, 0x9F);
    fx::chain(img, {0x9F}, 0xC8);
    img.resize(327680 - 3 * 256);
    fx::Sandbox box;
    box.write("C.2D", img);
    const fx::RunResult r = box.run("dskmap", {"C.2D"});
    EXPECT_EQ(r.status, 1);
    // The heading gives the size because it is not the full one: 327680 - 768 = 326912. A whole 2D
    // image is headed without it.
    EXPECT_EQ(line_of(r.out, 0), "C.2D: 2D image, 326912 bytes");
    EXPECT_EQ(line_of(r.out, 82), "79  39 1  9e . . . . . . . .  9f A A A A A AmAmAm");
    EXPECT_NE(r.out.find(fx::native("hurt: A \"END   BIN\": the image ends before track 79 sector 14 (3 sectors, "
                                    "the first named)\n")),
              std::string::npos)
        << r.out;
}

// ---- SVG ----------------------------------------------------------------------

TEST(Dskmap, SvgIsOneStandalonePictureWithATooltipForEveryCell) {
    Bytes d88 = fixture_d88();
    // A name XML must escape, and bytes it cannot hold: '<', '&', a control byte, 0xE0.
    fx::Sandbox box;
    Bytes img = fixture_2d();
    fx::put_entry(img, 1, "B<&\x01\xE0\xB1TXT", 0x00, 0x02);
    d88 = fx::d88_edited(img, [](int t, std::vector<fx::D88Record>& records) {
        if (t == 0) records[9].status = 0xB0;
        if (t == 10) records.pop_back();
    });
    box.write("F.D88", d88);
    const fx::RunResult r = box.run("dskmap", {"--svg", "MAP.SVG", "F.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"F.D88", "MAP.SVG"}));
    EXPECT_EQ(box.read("F.D88"), d88);
    const Bytes raw = box.read("MAP.SVG");
    const std::string doc(raw.begin(), raw.end());

    Element root;
    XmlReader reader(doc);
    ASSERT_TRUE(reader.document(root)) << reader.why();
    EXPECT_EQ(root.name, "svg");
    EXPECT_EQ(root.attrs["xmlns"], "http://www.w3.org/2000/svg");

    // Nothing outside the picture: no script, no embedded document, no link
    // or style that reaches beyond it.
    std::map<std::string, std::string> titles;
    int cells = 0;
    each_element(root, [&](const Element& e) {
        EXPECT_TRUE(e.name != "script" && e.name != "foreignObject" && e.name != "image" && e.name != "a" &&
                    e.name != "style" && e.name != "use")
            << e.name;
        for (const auto& [k, v] : e.attrs) {
            if (k == "href" || k == "xlink:href" || k == "src") {
                EXPECT_EQ(v.substr(0, 1), "#") << k << "=" << v;
            }
            EXPECT_TRUE(k.rfind("on", 0) != 0) << k;  // no event handlers
            const std::size_t url = v.find("url(");
            if (url != std::string::npos) {
                EXPECT_EQ(v.substr(url, 5), "url(#") << v;
            }
        }
        const auto id = e.attrs.find("id");
        if (id == e.attrs.end() || id->second[0] != 's') return;
        ++cells;
        ASSERT_FALSE(e.children.empty());
        EXPECT_EQ(e.children[0].name, "title");
        titles[id->second] = e.children[0].text;
    });
    EXPECT_EQ(cells, 1280);
    EXPECT_EQ(titles.size(), 1280u);
    const std::string name = "\"B<&\\x01\\xE0\xEF\xBD\xB1TXT\"";  // 0xB1 is the half-width katakana A
    const std::map<std::string, std::string> expected = {
        {"s0-1", "track 0 sector 1 (C 0, H 0), cluster 00: file A \"ALPHA BAS\" (BASIC); sound"},
        {"s0-10", "track 0 sector 10 (C 0, H 0), cluster 01: file A \"ALPHA BAS\" (BASIC); CRC error"},
        {"s2-1", "track 2 sector 1 (C 1, H 0), cluster 04: claimed by B " + name +
                     " (ASCII) and C \"GAMMA BIN\" (machine); sound"},
        {"s4-8",
         "track 4 sector 8 (C 2, H 0), cluster 08: lost: the FAT calls it used, but no file's chain reaches it; sound"},
        {"s10-16", "track 10 sector 16 (C 5, H 0), cluster 15: free; missing from the dump"},
        {"s37-1", "track 37 sector 1 (C 18, H 1): directory; sound"},
        {"s37-13", "track 37 sector 13 (C 18, H 1): unused sector of the directory track; sound"},
        {"s37-16", "track 37 sector 16 (C 18, H 1): FAT copy 3; sound"},
        {"s79-16", "track 79 sector 16 (C 39, H 1), cluster 9f: free; sound"},
    };
    for (const auto& [id, title] : expected) EXPECT_EQ(titles[id], title) << id;
    for (int t = 0; t < 80; ++t)
        for (int s = 1; s <= 16; ++s) EXPECT_EQ(titles.count(host::format("s%d-%d", t, s)), 1u) << t << " " << s;

    // The heading names the image and its form, in the document's title too.
    const std::string heading = "F.D88: D88 file, disk image 0, title \"88Disk\", write-protected";
    EXPECT_EQ(root.children.at(1).name, "title");
    EXPECT_EQ(root.children.at(1).text, heading);
    EXPECT_NE(doc.find(">hurt: C &quot;GAMMA BIN&quot;: shares cluster 04 with B &quot;B&lt;&amp;\\x01\\xE0"),
              std::string::npos);
}

TEST(Dskmap, SvgIsWrittenWholeOrNotAtAll) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    box.write("OLD.SVG", fx::text_bytes("old"));
    // Into a folder that is not there: an error, no file, nothing on standard output.
    fx::RunResult r = box.run("dskmap", {"F.D88", "--svg=no/such/MAP.SVG"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared; the reason after it is left open.
    EXPECT_EQ(r.err.rfind("dskmap: no/such/MAP.SVG: ", 0), 0u) << r.err;
    // Over the image itself: refused, the image kept.
    r = box.run("dskmap", {"--svg", "F.D88", "F.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fx::native("dskmap: F.D88 is the image; it is not replaced\n"));
    EXPECT_EQ(box.read("F.D88"), fixture_d88());
    // An image that cannot be read leaves an old picture as it was.
    r = box.run("dskmap", {"--svg", "OLD.SVG", "NONE.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("OLD.SVG"), fx::text_bytes("old"));
    // Neither the failed folder nor the missing image has left a new or half-written file.
    EXPECT_EQ(box.list(), (std::vector<std::string>{"F.D88", "OLD.SVG"}));
    // A picture replaces it whole.
    r = box.run("dskmap", {"--svg", "OLD.SVG", "F.D88"});
    // Status 1 again stands for the damage on the disk; the picture was written all the same.
    EXPECT_EQ(r.status, 1);
    const Bytes svg = box.read("OLD.SVG");
    EXPECT_EQ(std::string(svg.begin(), svg.begin() + 5), "<?xml");
    EXPECT_EQ(std::string(svg.end() - 7, svg.end()), "</svg>\n");
}

// A path may hold characters beyond the Basic Multilingual Plane; the picture
// holds their four bytes as they stand.
TEST(Dskmap, SvgKeepsFourByteCharactersOfThePath) {
    fx::Sandbox box;
    const std::string image = "\xF0\x9F\x92\xBE.D88";  // U+1F4BE
    box.write(image, fixture_d88());
    const fx::RunResult r = box.run("dskmap", {"--svg=MAP.SVG", image});
    EXPECT_EQ(r.status, 1);  // the fixture's disk is damaged
    const Bytes raw = box.read("MAP.SVG");
    const std::string doc(raw.begin(), raw.end());
    EXPECT_NE(doc.find("<title>" + image + ": D88 file, disk image 0"), std::string::npos) << doc.substr(0, 400);
}

// ---- JSON ---------------------------------------------------------------------

namespace {

// Disks whose files are whole, broken and cross-linked, with the dump's
// damage in and out of files.
std::vector<std::pair<std::string, Bytes>> agreement_disks() {
    std::vector<std::pair<std::string, Bytes>> disks;
    disks.emplace_back("F.D88", fixture_d88());
    disks.emplace_back("F.2D", fixture_2d());
    Bytes broken = fx::patterned_disk();
    fx::put_entry(broken, 0, "CUT", 0x00, 0x20);
    fx::chain(broken, {0x20, 0x21}, 0xC4);
    fx::set_fat(broken, 0x21, 0xA5);  // a code that belongs in no chain
    fx::put_entry(broken, 4, "LOOP", 0x00, 0x30);
    fx::set_fat(broken, 0x30, 0x31);
    fx::set_fat(broken, 0x31, 0x30);
    fx::put_entry(broken, 7, "WHOLE", 0x80, 0x40);
    fx::chain(broken, {0x40, 0x42, 0x41}, 0xC8);
    fx::put_entry(broken, 9, "FAR", 0x00, 0xB0);  // its start cluster is past the disk
    disks.emplace_back("B.2D", broken);
    disks.emplace_back("B.D88", fx::d88_edited(broken, [](int t, std::vector<fx::D88Record>& records) {
                           if (t == 32) records[0].status = 0xB0;            // WHOLE's first cluster
                           if (t == 33) records.erase(records.begin() + 3);  // WHOLE's third
                           if (t == 60) records[1].status = 0xB0;            // free space
                       }));
    return disks;
}

}  // namespace

TEST(Dskmap, JsonAgreesWithDsklsChainsAndDskcheckFindings) {
    for (const auto& [name, bytes] : agreement_disks()) {
        SCOPED_TRACE(name);
        fx::Sandbox box;
        box.write(name, bytes);
        const fx::RunResult map_run = box.run("dskmap", {"--json", name});
        const Json map = parse_json(map_run.out);
        const Json ls_doc = parse_json(box.run("dskls", {"-l", "--json", name}).out);
        const Json check_doc = parse_json(box.run("dskcheck", {"--json", name}).out);
        const Json& ls = ls_doc["images"][0];
        const Json& check = check_doc["images"][0];
        EXPECT_EQ(map_run.status, map["damaged"].b ? 1 : 0);
        EXPECT_EQ(map["image"].s, name);

        // One vocabulary: each document says its schema first, and the three
        // name the image, its form and its disk image under the same keys.
        for (const Json* doc : {&map, &ls_doc, &check_doc}) {
            ASSERT_FALSE(doc->keys.empty());
            EXPECT_EQ(doc->keys.front(), "schema");
            EXPECT_EQ((*doc)["schema"].n, 2);
        }
        const bool d88 = name.ends_with(".D88");
        for (const Json* image : {&map, &ls, &check}) {
            EXPECT_EQ((*image)["image"].s, name);
            EXPECT_EQ((*image)["form"].s, d88 ? "D88" : "2D");
            if (d88) {
                EXPECT_EQ((*image)["disk_image"].n, 0);
            }
        }

        // The same files, in the same order, with the same chains and sizes.
        ASSERT_EQ(map["files"].items.size(), ls["files"].items.size());
        for (std::size_t k = 0; k < map["files"].items.size(); ++k) {
            const Json& f = map["files"][k];
            const Json& l = ls["files"][k];
            SCOPED_TRACE(f["name"].s);
            EXPECT_EQ(f["entry"].n, l["entry"].n);
            EXPECT_EQ(f["name"].s, l["name"].s);
            EXPECT_EQ(f["kind"].s, l["kind"].s);
            EXPECT_EQ(numbers(f["chain"]), numbers(l["chain"]));
            EXPECT_EQ(f["size"].n, l["size"].n);
            EXPECT_EQ(f["clusters"].n, l["clusters"].n);
        }
        EXPECT_EQ(map["free_clusters"].n, ls["free_clusters"].n);

        // The files dskcheck says a finding hurts are the hurt files.
        std::set<long long> hurt_by_check;
        for (const Json& f : check["findings"].items) {
            if (!f["hurts"].b) continue;
            if (f.has("entry")) hurt_by_check.insert(f["entry"].n);
            if (f.has("other_entry") && f["kind"].s == "cross_link") hurt_by_check.insert(f["other_entry"].n);
        }
        const std::vector<long long> hurt = numbers(map["hurt"]);
        EXPECT_EQ(std::set<long long>(hurt.begin(), hurt.end()), hurt_by_check);
        EXPECT_EQ(map["hurt_count"].n, check["files_hurt"].n);
        for (const Json& f : map["files"].items)
            EXPECT_EQ(f["hurt"].b, hurt_by_check.count(f["entry"].n) == 1) << f["name"].s;

        // Every sector once, in track and R order, and each damaged sector of
        // the dump one that dskcheck names too.
        ASSERT_EQ(map["sectors"].items.size(), 1280u);
        std::set<std::pair<long long, long long>> named;
        for (const Json& f : check["findings"].items)
            if (f.has("track") && f.has("sector")) named.insert({f["track"].n, f["sector"].n});
        long long damaged = 0;
        for (std::size_t i = 0; i < 1280; ++i) {
            const Json& s = map["sectors"][i];
            EXPECT_EQ(s["track"].n, static_cast<long long>(i / 16));
            EXPECT_EQ(s["r"].n, static_cast<long long>(i % 16 + 1));
            if (s["state"].s == "ok" && !s["duplicate"].b) continue;
            ++damaged;
            if (s["state"].s != "ok") {
                EXPECT_EQ(named.count({s["track"].n, s["r"].n}), 1u) << s["track"].n << " " << s["r"].n;
            }
        }
        EXPECT_EQ(map["damaged_sectors"].n, damaged);
    }
}

TEST(Dskmap, JsonNamesEverySectorsHolderAndState) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    const fx::RunResult r = box.run("dskmap", {"F.D88", "--json"});
    EXPECT_EQ(r.status, 1);
    const Json j = parse_json(r.out);
    EXPECT_EQ(j["form"].s, "D88");
    EXPECT_EQ(j["disk_image"].n, 0);
    EXPECT_EQ(j["title"].s, "88Disk");
    EXPECT_TRUE(j["write_protected"].b);
    const struct {
        int track, r;
        const char* holder;
        long long entry, other;  // -1: null
        const char* state;
        bool duplicate;
    } cases[] = {
        {0, 1, "file", 0, -1, "ok", false},         {0, 10, "file", 0, -1, "crc_error", false},
        {2, 3, "cross_linked", 1, 2, "ok", false},  {2, 9, "file", 2, -1, "ok", false},
        {3, 5, "free", -1, -1, "ok", true},         {4, 1, "lost", -1, -1, "ok", false},
        {10, 16, "free", -1, -1, "missing", false}, {37, 12, "directory", -1, -1, "ok", false},
        {37, 13, "unused", -1, -1, "ok", false},    {37, 14, "fat", -1, -1, "ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.track) + " " + std::to_string(c.r));
        const Json& s = j["sectors"][static_cast<std::size_t>(c.track * 16 + c.r - 1)];
        EXPECT_EQ(s["holder"].s, c.holder);
        EXPECT_EQ(s["entry"].type == Json::Type::null ? -1 : s["entry"].n, c.entry);
        EXPECT_EQ(s["other_entry"].type == Json::Type::null ? -1 : s["other_entry"].n, c.other);
        EXPECT_EQ(s["state"].s, c.state);
        EXPECT_EQ(s["duplicate"].b, c.duplicate);
        EXPECT_EQ(s["cluster"].type == Json::Type::null, c.track == 37);
    }
    EXPECT_EQ(j["files"][1]["mark"].s, "B");
    EXPECT_EQ(j["files"][1]["problems"][0].s, "shares cluster 04 with C \"GAMMA BIN\"");
    EXPECT_EQ(j["lost_clusters"].n, 1);
    EXPECT_EQ(j["cross_linked_clusters"].n, 1);
    EXPECT_EQ(j["damaged_sectors"].n, 3);
}

// ---- The command line --------------------------------------------------------

TEST(Dskmap, RefusesABadCommandLineWithStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--svg", "M.SVG", "--json", "F.D88"}, "--svg and --json cannot be given together"},
        {{"--color=sometimes", "F.D88"}, "--color takes auto, always or never, not sometimes"},
        {{"--svg=", "F.D88"}, "--svg takes the name of a file"},
        {{"F.D88", "--svg"}, "option --svg needs a value"},
        {{"--svg", "M.SVG", "F.D88", "F.D88"}, "--svg draws the map of one image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        fx::Sandbox box;
        box.write("F.D88", fixture_d88());
        const fx::RunResult r = box.run("dskmap", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskmap: ") + c.reason +
                                    "\nusage: dskmap [-n N] [--color[=WHEN]] [--svg FILE | --json] [-v] IMAGE...\n"));
        EXPECT_EQ(box.list(), std::vector<std::string>{"F.D88"});
    }
}

TEST(Dskmap, DrawsTheDiskImageThatDashNChooses) {
    // Only the second disk has a file, so drawing the wrong one would show at once. Its one
    // cluster ends in 0xC1: 1 sector, 256 bytes.
    Bytes a = fx::patterned_disk(), b = fx::patterned_disk();
    fx::put_entry(b, 0, "SECOND", 0x00, 0x50);
    fx::chain(b, {0x50}, 0xC1);
    fx::Sandbox box;
    box.write("TWO.D88", fx::d88_file({fx::d88_disk_of(a, "FIRST"), fx::d88_disk_of(b, "SECOND")}));
    // Images are counted from 0, so 1 is the second and 2 is past the last. The two runs also
    // cover both spellings, -n1 and -n 2.
    const fx::RunResult r = box.run("dskmap", {"-n1", "TWO.D88"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_of(r.out, 0), "TWO.D88: D88 file, disk image 1, title \"SECOND\", write-protected");
    EXPECT_NE(r.out.find(fx::native("A  SECOND     ASCII     256   1  50\n")), std::string::npos) << r.out;
    const fx::RunResult none = box.run("dskmap", {"-n", "2", "TWO.D88"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("dskmap: TWO.D88: ", 0), 0u) << none.err;
}

// Several images: the maps one after another, each headed with its image's
// name as dskls heads them, an image that cannot be read a line of its own,
// and the status the worst of them; JSON gives one document after another.
TEST(Dskmap, SeveralImagesAreMappedOneAfterAnother) {
    fx::Sandbox box;
    box.write("S.2D", sound_disk());
    box.write("F.D88", fixture_d88());
    const std::string sound = box.run("dskmap", {"S.2D"}).out;
    const std::string damaged = box.run("dskmap", {"F.D88"}).out;
    const fx::RunResult r = box.run("dskmap", {"S.2D", "NONE.D88", "F.D88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fx::native("S.2D:\n") + sound + fx::native("\nF.D88:\n") + damaged);
    EXPECT_EQ(r.err, fx::native("dskmap: NONE.D88: No such file or directory\n"));
    EXPECT_EQ(box.run("dskmap", {"S.2D", "S.2D"}).status, 0);

    const std::string one = box.run("dskmap", {"--json", "S.2D"}).out;
    const std::string two = box.run("dskmap", {"--json", "F.D88"}).out;
    const fx::RunResult j = box.run("dskmap", {"--json", "S.2D", "F.D88"});
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.out, one + two);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"F.D88", "S.2D"}));
}

// "--svg -" is standard output, the picture the file would hold; "--color"
// alone is always, and the argument behind it stays an image.
TEST(Dskmap, SvgToStandardOutputAndColourWithoutAValue) {
    fx::Sandbox box;
    box.write("F.D88", fixture_d88());
    const fx::RunResult file = box.run("dskmap", {"--svg", "MAP.SVG", "F.D88"});
    const fx::RunResult out = box.run("dskmap", {"--svg", "-", "F.D88"});
    EXPECT_EQ(out.status, file.status);
    EXPECT_EQ(out.err, "");
    const Bytes svg = box.read("MAP.SVG");
    EXPECT_EQ(out.out, std::string(svg.begin(), svg.end()));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"F.D88", "MAP.SVG"}));

    const std::string always = box.run("dskmap", {"--color=always", "F.D88"}).out;
    ASSERT_NE(without_colour(always), always);
    for (const auto& args :
         {std::vector<std::string>{"--color", "F.D88"}, {"F.D88", "--color"}, {"--color", "always", "F.D88"}}) {
        const fx::RunResult r = box.run("dskmap", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, always);
    }
    EXPECT_EQ(box.run("dskmap", {"--color", "never", "F.D88"}).out, without_colour(always));
}
