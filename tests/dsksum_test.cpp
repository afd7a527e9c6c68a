// dsksum run as a user runs it: its hashes against sha1sum, md5sum and a
// CRC32 computed here bit by bit; the content hash of one disk in a 2D image
// and in D88 files of any title and flag, and of a damaged dump against the
// bytes imgconv -2d writes for it; catalogues that name some images, and
// those it refuses; the groups of images that hold one disk.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "dsksum/dsksum.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// CRC-32 as zlib and the catalogues compute it (reflected, 0xEDB88320),
// one bit at a time.
std::uint32_t bitwise_crc32(const Bytes& b) {
    // The register starts at all ones and is inverted at the end, as CRC-32 requires, so an empty
    // input gives 0.
    std::uint32_t c = 0xFFFFFFFF;
    for (const std::uint8_t byte : b) {
        c ^= byte;
        // `0u - (c & 1)` is all ones when the low bit is set and 0 when it is clear. The
        // polynomial is therefore XORed in only when a 1 is shifted out, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Zero-padded to eight lower-case digits, so that 1 becomes "00000001" as dsksum prints it. The
// buffer of nine holds the digits and the closing NUL.
std::string crc_text(std::uint32_t c) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", c);
    return buf;
}

// The first word a program such as sha1sum prints for a file of the sandbox.
std::string digest(const char* program, const fx::Sandbox& box, const std::string& name) {
    // The single quotes keep a path with blanks or parentheses one word for the shell. The sandbox
    // path and the name must hold no single quote themselves.
    const std::string cmd = std::string(program) + " '" + box.path(name) + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // The program prints the digest, blanks and then the path, so the cut at the first blank
    // leaves the digest alone. Without output the result is an empty string.
    return out.substr(0, out.find(' '));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and a newline that ends the text adds no empty line behind it. An
    // empty line between two others is kept.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The words of the line that begins with `head`, or none.
std::vector<std::string> words_after(const std::string& out, const std::string& head) {
    for (const std::string& l : lines_of(out))
        if (l.rfind(head, 0) == 0) {
            // The first matching line wins and later ones are not looked at. `rfind(head, 0)` can
            // match only at the start of a line, so callers put the image name and the ": " after
            // it into `head` to keep one name from matching inside another.
            std::vector<std::string> w;
            std::istringstream in(l.substr(head.size()));
            for (std::string x; in >> x;) w.push_back(x);
            return w;
        }
    return {};
}

// The content hash dsksum gives for the disk image headed `head`.
std::string content_of(const std::string& out, const std::string& head) {
    const auto w = words_after(out, head + ": content ");
    // A SHA-1 is 40 hex digits. The cut drops a comma that follows the hash directly, as in
    // "<hash>, 17 missing". An image without a hash gives "none:" here, and one without a content
    // line gives an empty string.
    return w.empty() ? "" : w[0].substr(0, 40);
}

// A disk with a few files, every cluster holding bytes of its own.
Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 2);
    // The chain begins at the cluster its directory entry names: 2 and then 3 for the first file,
    // 9 alone for the second. Change both together.
    fx::chain(img, {2, 3}, 0xC3);
    fx::put_entry(img, 1, "PROG  BIN", 0x01, 9);
    fx::chain(img, {9}, 0xC2);
    return img;
}

Bytes with_title_and_flag(const Bytes& img, std::string_view title, std::uint8_t flag) {
    Bytes d = fx::d88_of(img, title);
    // In the D88 header the title takes the first 17 bytes, byte 26 is the write-protect flag and
    // byte 27 the media type. Neither title nor flag belongs to the sectors, so the content hash
    // must not change with them.
    d[26] = flag;
    return d;
}

}  // namespace

TEST(Dsksum, FileHashesAreThoseOfSha1sumMd5sumAndABitwiseCrc32) {
    fx::Sandbox box;
    const Bytes img = sample_disk();
    Bytes short2d(img.begin(), img.begin() + 100000);  // cut inside a sector
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"a.2d", img},
        {"a.d88", fx::d88_of(img, "TITLE")},
        {"short.2d", short2d},
        {"two.d88", fx::concat({fx::d88_of(img), fx::d88_of(fx::blank_disk())})}};
    // Without --md5 the size line would lack its last two words, which the count of seven below
    // relies on.
    std::vector<std::string> args = {"--md5"};
    for (const auto& [name, bytes] : files) {
        box.write(name, bytes);
        args.push_back(name);
    }
    const auto r = box.run("dsksum", args);
    EXPECT_EQ(r.status, 1) << r.err;  // short.2d lacks sectors
    EXPECT_EQ(r.err, "");
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto w = words_after(r.out, name + ": size ");
        // The seven words are the size and then three pairs of label and hash. ASSERT stops here
        // because the indexes below would run past a shorter vector.
        ASSERT_EQ(w.size(), 7u) << r.out;
        EXPECT_EQ(w[0], std::to_string(bytes.size()));
        EXPECT_EQ(w[1], "crc32");
        EXPECT_EQ(w[2], crc_text(bitwise_crc32(bytes)));
        EXPECT_EQ(w[3], "sha1");
        EXPECT_EQ(w[4], digest("sha1sum", box, name));
        EXPECT_EQ(w[5], "md5");
        EXPECT_EQ(w[6], digest("md5sum", box, name));
    }
    // The content of a 2D image is its bytes; a short one is filled with
    // 0xFF behind its last whole sector, as a D88 of it converts back.
    const std::string sha_2d = digest("sha1sum", box, "a.2d");
    EXPECT_EQ(content_of(r.out, "a.2d"), sha_2d);
    EXPECT_EQ(content_of(r.out, "a.d88"), sha_2d);
    // A file of several disk images gets one content line for each, told apart by "disk N" counted
    // from 0. A file of one disk carries its bare name.
    EXPECT_EQ(content_of(r.out, "two.d88 disk 0"), sha_2d);
    box.write("blank.2d", fx::blank_disk());
    EXPECT_EQ(content_of(r.out, "two.d88 disk 1"), digest("sha1sum", box, "blank.2d"));
    // 100000 bytes hold 390 whole sectors of 256, which is 99840 bytes. The 160 bytes of the cut
    // sector are dropped and not hashed, and the rest up to 327680 is fill.
    Bytes filled(short2d.begin(), short2d.begin() + 99840);
    filled.resize(327680, 0xFF);
    box.write("filled.2d", filled);
    EXPECT_EQ(content_of(r.out, "short.2d"), digest("sha1sum", box, "filled.2d"));
    // A 2D image has 80 tracks of 16 sectors, 1280 in all. 1280 less the 390 whole ones leaves 890
    // missing, and the cut sector counts as missing, not as bad.
    EXPECT_NE(r.out.find("short.2d: content " + digest("sha1sum", box, "filled.2d") + " md5 " +
                         digest("md5sum", box, "filled.2d") + ", 890 missing, 0 bad\n"),
              std::string::npos)
        << r.out;
}

TEST(Dsksum, FileHashesAreThoseOfTheBytesDskgetAndDskcatXWrite) {
    fx::Sandbox box;
    box.write("d.2d", fx::blank_disk());
    const Bytes prog = fx::sample_bytes(3000, 7);
    box.write("prog.bin", prog);
    box.write("text.txt", fx::text_bytes("10 PRINT\r\n\x1a"));
    // One machine-language file and one ASCII file, because dsksum prints a data part for the
    // first kind only.
    ASSERT_EQ(box.run("dskput", {"d.2d", "prog.bin", "PROG  BIN", "C000"}).status, 0);
    ASSERT_EQ(box.run("dskput", {"d.2d", "text.txt", "TEXT  TXT", "-a"}).status, 0);
    // Writes d.D88 beside d.2d, so the loop below sees the same files through both containers.
    ASSERT_EQ(box.run("imgconv", {"-d88", "d.2d"}).status, 0);
    for (const char* image : {"d.2d", "d.D88"}) {
        SCOPED_TRACE(image);
        const auto r = box.run("dsksum", {"--files", image});
        EXPECT_EQ(r.status, 0) << r.err;
        // A new sandbox for each image, so files extracted from d.2d cannot stand in for those of
        // d.D88. dskget runs in this one and needs the full path of an image in the other.
        fx::Sandbox out;
        ASSERT_EQ(out.run("dskget", {box.path(image)}).status, 0);
        const auto prog_line = words_after(r.out, std::string(image) + ": file PROG  BIN  machine ");
        // Eleven words: the size and two label and hash pairs for the file as dskget writes it,
        // then "data" and the same five for the stored bytes alone.
        ASSERT_EQ(prog_line.size(), 11u) << r.out;
        // The expected size is read from the file dskget wrote, while the data part below must be
        // exactly the 3000 bytes that went in.
        EXPECT_EQ(prog_line[0], std::to_string(out.read("PROG__.BIN").size()));
        EXPECT_EQ(prog_line[4], digest("sha1sum", out, "PROG__.BIN"));
        EXPECT_EQ(prog_line[2], crc_text(bitwise_crc32(out.read("PROG__.BIN"))));
        // dskcat -x: the data bytes alone, which are what was stored.
        EXPECT_EQ(prog_line[5], "data");
        EXPECT_EQ(prog_line[6], "3000");
        // Label and value are joined to check both at once.
        EXPECT_EQ(prog_line[7] + prog_line[8], "crc32" + crc_text(bitwise_crc32(prog)));
        EXPECT_EQ(prog_line[9], "sha1");
        EXPECT_EQ(prog_line[10], digest("sha1sum", box, "prog.bin"));
        const auto text_line = words_after(r.out, std::string(image) + ": file TEXT  TXT  ASCII ");
        ASSERT_EQ(text_line.size(), 5u) << r.out;  // no data part
        EXPECT_EQ(text_line[4], digest("sha1sum", out, "TEXT__.TXT"));
    }
    // The data hash: the stored file's own SHA-1.
    const auto r = box.run("dsksum", {"--files", "--json", "d.2d"});
    EXPECT_NE(r.out.find("\"data_size\": 3000, \"data_crc32\": \"" + crc_text(bitwise_crc32(prog)) +
                         "\", \"data_sha1\": \"" + digest("sha1sum", box, "prog.bin") + "\""),
              std::string::npos)
        << r.out;
}

TEST(Dsksum, ContentHashIsOneForA2dImageAndItsD88UnderAnyTitleAndFlag) {
    fx::Sandbox box;
    const Bytes img = sample_disk();
    box.write("g.2d", img);
    std::vector<std::string> names = {"g.2d"};
    // The third title has 16 characters, the most the 17-byte field holds with its closing NUL,
    // and the second leaves the field empty.
    const std::string titles[] = {"88Disk", "", "UPLOADED BY SOME"};
    for (int t = 0; t < 3; ++t)
        for (const std::uint8_t flag : {std::uint8_t{0x10}, std::uint8_t{0x00}}) {
            // With three titles and two flags this makes six files, named from t0f16.d88 to
            // t2f0.d88.
            const std::string name = "t" + std::to_string(t) + "f" + std::to_string(flag) + ".d88";
            box.write(name, with_title_and_flag(img, titles[t], flag));
            names.push_back(name);
        }
    // Its records in another order in each track, and track 5 twice with the
    // first copy's data wrong: a later record of one R replaces an earlier one.
    fx::D88Disk shuffled("SHUFFLED");
    for (int t = 0; t < 80; ++t) {
        auto recs = fx::track_of(img, t);
        std::reverse(recs.begin(), recs.end());
        if (t == 5) {
            // Put in front after the reversal, so the true R 3 of this track comes later and must
            // win. Track 5 is cylinder 2, head 1, which the record has to carry to count as one of
            // its own.
            auto wrong = fx::rec(2, 1, 3, 1, 17, 99);
            recs.insert(recs.begin(), wrong);
            // Each record header states how many records its track holds, so all of them must say
            // 17 once the extra one is in.
            for (auto& r : recs) r.secn = 17;
        }
        shuffled.track(t, recs);
    }
    box.write("shuffled.d88", shuffled.bytes());
    names.push_back("shuffled.d88");
    const auto r = box.run("dsksum", names);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string want = digest("sha1sum", box, "g.2d");
    std::set<std::string> whole_file;
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(content_of(r.out, n), want) << r.out;
        // Word 4 of the size line is the SHA-1 of the whole file. `at` throws if the line is
        // missing, which fails the test instead of reading past the end.
        whole_file.insert(words_after(r.out, n + ": size ").at(4));
    }
    // As many distinct hashes as names, eight, proves that no two files are byte for byte the
    // same. Equal content hashes therefore cannot come from equal files.
    EXPECT_EQ(whole_file.size(), names.size());  // the files themselves differ
    // --same: one group of all of them.
    std::vector<std::string> same = {"--same"};
    same.insert(same.end(), names.begin(), names.end());
    const auto g = box.run("dsksum", same);
    EXPECT_EQ(g.status, 0);
    std::string group = "content " + want + ":\n";
    // Members are listed in the order of the command line, and a single group has no blank line
    // after it.
    for (const std::string& n : names) group += n + "\n";
    EXPECT_EQ(g.out, group);
}

TEST(Dsksum, ADamagedDumpHashesTheBytesImgconvWritesAndCountsItsDamage) {
    fx::Sandbox box;
    const Bytes img = sample_disk();
    // Track 3 lacks R 7, R 2 reads with a CRC error, R 4 carries the
    // deleted-data mark, and a record of another track stands in it; track
    // 60 is not in the table.
    fx::D88Disk d("DAMAGED");
    for (int t = 0; t < 80; ++t) {
        // The track table keeps no entry for this track, so all 16 of its sectors are missing.
        if (t == 60) continue;
        auto recs = fx::track_of(img, t);
        if (t == 3) {
            // Index 6 is R 7. The next two lines use lower indexes, so the erasure does not move R
            // 2 and R 4 from under them.
            recs.erase(recs.begin() + 6);
            recs[1].status = 0xB0;
            recs[3].deleted = 0x10;
            // The stray record has the R that was just erased. A reader that went by R alone would
            // fill the gap with it, and the count below would come out one short.
            recs.push_back(fx::rec(9, 0, 7));
            // One record went and one came, so the track still holds 16.
            for (auto& r : recs) r.secn = 16;
        }
        d.track(t, recs);
    }
    box.write("bad.d88", d.bytes());
    const auto r = box.run("dsksum", {"bad.d88"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(box.run("imgconv", {"-2d", "bad.d88"}).status, 0);
    // Missing are R 7 of track 3 and the 16 sectors of track 60, 17 together. Bad are R 2 with its
    // CRC error and R 4 with its deleted mark. The stray record is in neither count.
    EXPECT_NE(r.out.find("bad.d88: content " + digest("sha1sum", box, "bad.2D0") + ", 17 missing, 2 bad\n"),
              std::string::npos)
        << r.out;

    // A D88 of another kind of disk has no content hash, and is no failure.
    Bytes other = fx::d88_of(img);
    // Byte 27 of the header is the media type. The records stay those of a 2D disk, so this byte
    // alone decides the answer.
    other[27] = 0x20;
    box.write("other.d88", other);
    const auto o = box.run("dsksum", {"other.d88"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("other.d88: content none: a D88 of another kind of disk (media type 0x20)\n"),
              std::string::npos)
        << o.out;
    // A D88 whose records the file cuts short: imgconv -2d stops, so no hash.
    Bytes cut = fx::d88_of(img);
    // The whole file is 348848 bytes long: a header of 688 and 1280 records of 16 + 256. The cut
    // leaves tracks in the table that point past the end.
    cut.resize(200000);
    box.write("cut.d88", cut);
    const auto c = box.run("dsksum", {"--json", "cut.d88"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out.rfind("{\"schema\": 2, \"images\": [\n{\"image\": \"cut.d88\", \"size\": 200000, ", 0), 0u)
        << c.out;
    // The JSON has to be closed properly even when an image is damaged and the exit status is 1.
    EXPECT_TRUE(c.out.ends_with("\n  ]}\n]}\n")) << c.out;
    EXPECT_NE(c.out.find("\"content_sha1\": null"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("\"damaged\": true"), std::string::npos) << c.out;
}

TEST(Dsksum, ADatNamingTwoOfThreeImagesGivesEachItsVerdict) {
    fx::Sandbox box;
    const Bytes a = sample_disk();
    Bytes b = sample_disk();
    // One more directory entry is enough to give this disk another content hash than `a`.
    fx::put_entry(b, 2, "OTHER", 0x00, 20);
    box.write("a.2d", a);
    box.write("a.d88", fx::d88_of(a, "MINE"));                                       // a retitled copy
    box.write("b.d88", fx::d88_of(b, "B"));                                          // catalogued by CRC32 alone
    // The same sectors as b.d88 but another flag byte. The catalogue knows b.d88 only by the size
    // and CRC32 of the whole file, so nothing links this copy to it.
    box.write("c.d88", with_title_and_flag(b, "B", 0x00));                           // not catalogued
    box.write("ab.d88", fx::concat({fx::d88_of(a), fx::d88_of(fx::blank_disk())}));  // disk 1 unknown
    const std::string sha_a = digest("sha1sum", box, "a.2d");
    const std::string crc_b = crc_text(bitwise_crc32(box.read("b.d88")));
    const std::string dat =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE datafile PUBLIC \"-//X//DTD ROM Management Datafile//EN\" \"http://example.org/datafile.dtd\">\n"
        "<datafile>\n"
        "  <header><name>Test &amp; Set</name></header>\n"
        "  <game name=\"Game &amp; Co &#x41;\">\n"
        "    <rom name=\"a.2d\" size=\"327680\" crc=\"00000000\" sha1=\"" +
        sha_a +
        "\"/>\n"
        "  </game>\n"
        "  <game name=\"B\"><rom name=\"b.d88\" size=\"348848\" crc=\"" +
        crc_b +
        "\"/></game>\n"
        "  <game name=\"Lacking\"><rom name=\"x.d88\" crc=\"12345678\"/><rom size=\"1\" crc=\"12345678\"/>"
        "<rom name=\"y\" size=\"1\"/><rom name=\"z\" size=\"1\" sha1=\"abc\"/></game>\n"
        "</datafile>\n";
    box.write("cat.dat", fx::text_bytes(dat));
    const auto r = box.run("dsksum", {"--dat", "cat.dat", "a.2d", "a.d88", "b.d88", "c.d88", "ab.d88"});
    // The status comes from the unknown images, not from the skipped roms: the shorter run further
    // down reads the same catalogue and ends with 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dsksum: cat.dat:9: rom \"x.d88\" of \"Lacking\" has no size; skipped\n"
                     "dsksum: cat.dat:9: rom of \"Lacking\" has no name; skipped\n"
                     "dsksum: cat.dat:9: rom \"y\" of \"Lacking\" has no crc, md5 or sha1; skipped\n"
                     "dsksum: cat.dat:9: rom \"z\" of \"Lacking\" has a sha1 that is not 40 hex digits; skipped\n");
    const auto has = [&](const std::string& line) {
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    };
    // "known" means the file itself is listed, "same disk as" that only its content is. The name
    // shows `&amp;` and `&#x41;` decoded to "&" and "A".
    has("a.2d: known Game & Co A / a.2d");
    has("a.d88: same disk as Game & Co A / a.2d");
    has("b.d88: known B / b.d88");
    has("c.d88: unknown");
    has("ab.d88 disk 0: same disk as Game & Co A / a.2d");
    has("ab.d88 disk 1: unknown");
    // Every one known or the same disk: exit 0.
    EXPECT_EQ(box.run("dsksum", {"--dat", "cat.dat", "a.2d", "a.d88", "b.d88"}).status, 0);

    // JSON, and with two dats each match names its dat.
    box.write("two.dat", fx::text_bytes("<softwarelist name=\"l\"><software name=\"soft\"><part name=\"flop1\">"
                                        "<dataarea name=\"flop\" size=\"327680\"><rom name=\"s.2d\" size=\"327680\" "
                                        "sha1=\"" +
                                        sha_a +
                                        "\" offset=\"0\"/></dataarea></part></software>"
                                        "</softwarelist>"));
    const auto j = box.run("dsksum", {"--json", "--dat", "cat.dat", "--dat", "two.dat", "a.d88", "c.d88"});
    EXPECT_EQ(j.status, 1);
    // Both catalogues match and are listed in the order of the --dat options.
    EXPECT_NE(j.out.find("\"verdict\": \"same-disk\", \"matches\": [{\"dat\": \"cat.dat\", \"game\": \"Game & Co A\", "
                         "\"rom\": \"a.2d\"}, {\"dat\": \"two.dat\", \"game\": \"soft\", \"rom\": \"s.2d\"}]"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"verdict\": \"unknown\", \"matches\": []"), std::string::npos) << j.out;
    const auto t = box.run("dsksum", {"--dat", "cat.dat", "--dat", "two.dat", "a.d88"});
    EXPECT_NE(t.out.find("a.d88: same disk as cat.dat: Game & Co A / a.2d; two.dat: soft / s.2d\n"), std::string::npos)
        << t.out;
}

TEST(Dsksum, AnMd5OnlyDatIsMatchedByMd5) {
    fx::Sandbox box;
    box.write("a.2d", sample_disk());
    box.write("a.d88", fx::d88_of(sample_disk(), "X"));
    box.write("m.dat", fx::text_bytes("<datafile><game name=\"G\"><rom name=\"a\" size=\"327680\" md5=\"" +
                                      digest("md5sum", box, "a.2d") + "\"/></game></datafile>"));
    // --md5 is not given, yet the size line of a.d88 must end with its MD5, since a catalogue that
    // lists MD5 makes dsksum compute it. The D88 is longer than the listed 327680 bytes, so only
    // its content can match.
    const auto r = box.run("dsksum", {"--dat", "m.dat", "a.2d", "a.d88"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("a.2d: known G / a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a.d88: same disk as G / a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" md5 " + digest("md5sum", box, "a.d88") + "\n"), std::string::npos) << r.out;
}

TEST(Dsksum, DatFilesThatAreNoWellFormedXmlOrDeclareEntitiesEndWithStatus2) {
    fx::Sandbox box;
    box.write("a.2d", sample_disk());
    // A DTD beside the dat that would give the entity a value, were it ever read.
    box.write("evil.dtd", fx::text_bytes("<!ENTITY x \"expanded\">"));
    // Each message is only the part of the error line that tells the cases apart. Declaring an
    // entity is refused even if nothing uses it, and with nested ones the first declared is named.
    // The last two cases differ by the DOCTYPE: where it names a DTD that is not read, an unknown
    // entity gets a message of its own, and without one the file is simply not well formed.
    const struct {
        const char* name;
        std::string dat;
        std::string message;
    } cases[] = {
        {"not XML", "size,crc,sha1\n327680,0,0\n", "not a well-formed XML file: syntax error"},
        {"truncated", "<datafile><game name=\"G\"><rom name=\"a\" size=\"1\" crc=\"00000000\"/>",
         "not a well-formed XML file: no element found"},
        {"empty", "", "not a well-formed XML file: no element found"},
        {"internal entity", "<!DOCTYPE d [<!ENTITY a \"b\">]><d>&a;</d>", "declares the entity \"a\""},
        {"unused entity", "<!DOCTYPE d [<!ELEMENT d ANY><!ENTITY a \"b\">]><d/>", "declares the entity \"a\""},
        {"external entity", "<!DOCTYPE d [<!ENTITY e SYSTEM \"evil.dtd\">]><d>&e;</d>", "declares the entity \"e\""},
        {"parameter entity", "<!DOCTYPE d [<!ENTITY % p SYSTEM \"evil.dtd\"> %p;]><d/>",
         "declares the parameter entity \"p\""},
        {"nested entities",
         "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><d>&b;</d>",
         "declares the entity \"a\""},
        {"entity of the unread DTD", "<!DOCTYPE d SYSTEM \"evil.dtd\"><datafile><game name=\"&x;\"/></datafile>",
         "refers to the entity \"x\", which it does not declare"},
        {"undeclared entity", "<datafile><game name=\"&x;\"/></datafile>",
         "not a well-formed XML file: undefined entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.write("bad.dat", fx::text_bytes(c.dat));
        const auto r = box.run("dsksum", {"--dat", "bad.dat", "a.2d"});
        EXPECT_EQ(r.status, 2);
        // No output at all, although a.2d is a good image: a refused catalogue ends the run before
        // anything is printed about an image.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("dsksum: bad.dat:", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline, so one error is reported as one line and no second message follows
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A DOCTYPE naming a DTD that is not there, and an internal subset of
    // element and attribute declarations, are read over.
    box.write("ok.dat",
              fx::text_bytes("<!DOCTYPE datafile SYSTEM \"missing/nowhere.dtd\" [<!ELEMENT datafile ANY>"
                             "<!ATTLIST rom name CDATA #REQUIRED>]><datafile><game name=\"G\"><rom name=\"r\" "
                             "size=\"327680\" sha1=\"" +
                             digest("sha1sum", box, "a.2d") + "\"/></game></datafile>"));
    const auto ok = box.run("dsksum", {"--dat", "ok.dat", "a.2d"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("a.2d: known G / r\n"), std::string::npos) << ok.out;
    // A dat that cannot be opened.
    const auto none = box.run("dsksum", {"--dat", "none.dat", "a.2d"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
}

TEST(Dsksum, SameGroupsDisksOfOneContentOneParagraphEach) {
    fx::Sandbox box;
    const Bytes a = sample_disk();
    box.write("game (1).d88", fx::d88_of(a, "COPY"));
    box.write("GAME.D88", fx::concat({fx::d88_of(fx::blank_disk()), fx::d88_of(a, "GAME")}));
    box.write("game.2d", a);
    box.write("blank.2d", fx::blank_disk());
    // No other image holds this disk, so it must appear in no group.
    box.write("alone.2d", fx::patterned_disk());
    const auto r = box.run("dsksum", {"--same", "game (1).d88", "GAME.D88", "game.2d", "blank.2d", "alone.2d"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Groups come in the order of their first member: game (1).d88 stands before GAME.D88 disk 0,
    // which opens the blank group. A blank line separates the two, with none at the end.
    EXPECT_EQ(r.out, "content " + digest("sha1sum", box, "game.2d") +
                         ":\ngame (1).d88\nGAME.D88 disk 1\ngame.2d\n\n"
                         "content " +
                         digest("sha1sum", box, "blank.2d") + ":\nGAME.D88 disk 0\nblank.2d\n");
    // Disk 0 of GAME.D88 has no partner among these two files and is left out. A 2D image has null
    // for its disk number.
    const auto j = box.run("dsksum", {"--same", "--json", "game.2d", "GAME.D88"});
    EXPECT_EQ(j.out, "{\"schema\": 2, \"groups\": [\n{\"content_sha1\": \"" + digest("sha1sum", box, "game.2d") +
                         "\", \"images\": [{\"image\": \"game.2d\", \"disk_image\": null}, {\"image\": \"GAME.D88\", "
                         "\"disk_image\": 1}]}\n]}\n");
    // An image that cannot be read: a line, and exit 1.
    const auto m = box.run("dsksum", {"--same", "game.2d", "nothing.2d"});
    EXPECT_EQ(m.status, 1);
    // The unreadable file leaves game.2d alone, and one image makes no group.
    EXPECT_EQ(m.out, "");
    EXPECT_NE(m.err.find("dsksum: nothing.2d: "), std::string::npos);
}

TEST(Dsksum, CommandLinesItRefusesAndImagesItCannotRead) {
    fx::Sandbox box;
    box.write("a.2d", sample_disk());
    box.write("a.d88", fx::d88_of(sample_disk()));
    // In turn: no image, an unknown option, --same with --files, --same with --dat, --dat without
    // its value, and a -n that is no number. x.dat is never written, since the mix of options must
    // be refused whether it exists or not.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--bogus", "a.2d"},
                                               {"--same", "--files", "a.2d"},
                                               {"--same", "--dat", "x.dat", "a.2d"},
                                               {"--dat"},
                                               {"-n", "x", "a.2d"}}) {
        const auto r = box.run("dsksum", args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: dsksum"), std::string::npos) << r.err;
    }
    // --help and --version, as every newer tool answers them.
    const auto help = box.run("dsksum", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: dsksum [-n N] [--files] [--md5] [--json] [--dat FILE.dat]... [--same] IMAGE..."),
              std::string::npos)
        << help.out;
    // DISKTOOLS_VERSION has to be a string literal, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(box.run("dsksum", {"--version"}).out, "dsksum " DISKTOOLS_VERSION "\n");
    // -n: one disk image of a D88 file; on a 2D image, or past the last, an error.
    const auto n = box.run("dsksum", {"-n", "0", "a.d88", "a.2d", "missing.2d"});
    EXPECT_EQ(n.status, 1);
    EXPECT_NE(n.out.find("a.d88: content "), std::string::npos) << n.out;
    EXPECT_EQ(n.out.find("a.2d:"), std::string::npos) << n.out;
    EXPECT_NE(n.err.find("dsksum: a.2d: -n chooses a disk image of a D88 file, and this is a 2D image\n"),
              std::string::npos);
    EXPECT_NE(n.err.find("dsksum: missing.2d: No such file or directory\n"), std::string::npos) << n.err;
    // Disk images count from 0, so 1 is already past the end of a file that holds one.
    const auto past = box.run("dsksum", {"-n", "1", "a.d88"});
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("there is no disk image 1"), std::string::npos) << past.err;
    // A file of another length is no disk.
    box.write("long.bin", Bytes(400000, 0));
    const auto l = box.run("dsksum", {"long.bin"});
    // Unlike the D88 of another kind of disk above, which ends with 0, a file that is no image at
    // all counts as a failure. Its line still goes to standard output.
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.out.find("long.bin: content none: 400000 bytes: neither a 2D image (327680 bytes) nor a D88 file\n"),
              std::string::npos)
        << l.out;
}

TEST(DsksumDat, ReadsBothFormsAndDecodesPredefinedEntitiesInProcess) {
    dsksum::Catalogue cat;
    const std::string dat =
        "<datafile><game name=\"A &lt;&gt;&amp;&quot;&apos; &#233;\"><rom name=\"r1\" size=\"0x10\" "
        "crc=\"DEADBEEF\" md5=\"0123456789ABCDEF0123456789abcdef\"/></game>"
        "<machine name=\"M\"><rom name=\"r2\" size=\"5\" crc=\"00000001\"/></machine>"
        "<rom name=\"stray\" size=\"1\" crc=\"00000000\"/></datafile>";
    dsksum::read_dat(cat, "x.dat", std::span(reinterpret_cast<const std::uint8_t*>(dat.data()), dat.size()));
    ASSERT_EQ(cat.entries.size(), 2u);
    // `&#233;` is é, which arrives as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(cat.entries[0].game, "A <>&\"' \xC3\xA9");
    // A size may be written in hexadecimal: 0x10 is 16. The hash digits may be in either case.
    EXPECT_EQ(cat.entries[0].size, 16u);
    EXPECT_EQ(cat.entries[0].crc32, 0xDEADBEEFu);
    // r1 lists an MD5, and one such entry is enough.
    EXPECT_TRUE(cat.needs_md5());
    EXPECT_EQ(cat.entries[1].game, "M");
    ASSERT_EQ(cat.skipped.size(), 1u);
    EXPECT_EQ(cat.skipped[0], "x.dat:1: rom \"stray\" stands in no game or software; skipped");
    // Matches by size and the strongest hash listed: here the CRC32 of r2.
    dsksum::Sums s;
    s.size = 5;
    s.crc32 = 1;
    ASSERT_EQ(cat.file_matches(s).size(), 1u);
    // The CRC32 still fits r2, but the size does not, and both must.
    s.size = 6;
    EXPECT_TRUE(cat.file_matches(s).empty());
    // Fed in pieces of one byte, the same entries.
    dsksum::Catalogue pieces;
    {
        dsksum::DatReader reader(pieces, "x.dat");
        // Every tag, attribute and entity is split across calls, so the reader has to keep its
        // state between them. The span points at the loop's own copy of the character and is valid
        // only during the call.
        for (const char c : dat) reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1), false);
        // The empty last piece with `true` marks the end of the text, which none of the calls
        // before it did.
        reader.feed({}, true);
    }
    ASSERT_EQ(pieces.entries.size(), 2u);
    EXPECT_EQ(pieces.entries[0].game, cat.entries[0].game);
}
