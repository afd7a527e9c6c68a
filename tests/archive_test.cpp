// Disk images inside archives, read in place: the archives are made here with
// the archivers a user has (zip, 7z, lha, gzip, xz, tar), and what the tools
// say of a member is what they say of the same file unpacked. A run skips,
// saying so, where an archiver is missing; the Windows programs, built
// without libarchive, must know an archive and read none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

bool reads_archives() {
#ifdef DISKTOOLS_LIBARCHIVE
    return !fx::tools_are_windows();
#else
    return false;
#endif
}

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command in the sandbox's folder; true when it succeeded.
bool sh(const fx::Sandbox& box, const std::string& command) {
    return std::system(("cd '" + box.dir() + "' && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

Bytes with_file(std::string_view name, int first = 10) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, name, 0x01, static_cast<std::uint8_t>(first));
    fx::chain(img, {first, first + 1}, 0xC3);
    return img;
}

// The files every archive of the table holds: a 2D image, a D88 of two disk
// images, a D88 cut short (a damaged dump) and a text.
void put_members(const fx::Sandbox& box) {
    box.write("A.2D", with_file("GAME  BAS"));
    box.write("TWO.D88", fx::concat({fx::d88_of(with_file("ONE   TXT")), fx::d88_of(with_file("SECOND   "))}));
    // The file lies on the last track, which the cut takes.
    Bytes cut = fx::d88_of(with_file("CUT   BIN", 158));
    cut.resize(cut.size() - 5000);
    box.write("CUT.D88", cut);
    box.write("README.TXT", fx::text_bytes("not a disk\n"));
}

// The blocks of a listing (one per disk image, each behind a blank line),
// with "ARCHIVE::" taken out of their headings, sorted: an archiver may keep
// its members in another order.
std::vector<std::string> blocks(const std::string& out, const std::string& archive) {
    std::vector<std::string> found;
    std::string text = out;
    for (std::size_t at; (at = text.find(archive + "::")) != std::string::npos;) text.erase(at, archive.size() + 2);
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = text.find("\n\n", from);
        if (to == std::string::npos) to = text.size();
        std::string block = text.substr(from, to - from);
        while (!block.empty() && block.back() == '\n') block.pop_back();
        found.push_back(block);
        from = to + 2;
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The lines of a report, "ARCHIVE::" taken out, sorted.
std::vector<std::string> lines(const std::string& out, const std::string& archive) {
    std::string s = out;
    if (!archive.empty())
        for (std::size_t at; (at = s.find(archive + "::")) != std::string::npos;) s.erase(at, archive.size() + 2);
    std::vector<std::string> found;
    for (std::size_t from = 0, to; (to = s.find('\n', from)) != std::string::npos; from = to + 1)
        found.push_back(s.substr(from, to - from));
    std::sort(found.begin(), found.end());
    return found;
}

struct Archiver {
    const char* name;
    const char* program;
    const char* file;
    const char* make;  // the command that packs the members into file
};

const std::vector<Archiver>& archivers() {
    static const std::vector<Archiver> all = {
        {"zip", "zip", "SET.zip", "zip -q SET.zip A.2D TWO.D88 CUT.D88 README.TXT"},
        {"7z", "7z", "SET.7z", "7z a -bso0 -bsp0 SET.7z A.2D TWO.D88 CUT.D88 README.TXT"},
        {"lzh", "lha", "SET.lzh", "lha -aq SET.lzh A.2D TWO.D88 CUT.D88 README.TXT"},
        {"tar.gz", "gzip", "SET.tar.gz", "tar czf SET.tar.gz A.2D TWO.D88 CUT.D88 README.TXT"},
        {"tar.xz", "xz", "SET.tar.xz", "tar cJf SET.tar.xz A.2D TWO.D88 CUT.D88 README.TXT"},
    };
    return all;
}

}  // namespace

// dskls and dskcheck over an archive say what they say over the files
// unpacked, each disk image headed ARCHIVE::MEMBER; the text is named under
// -v only; ARCHIVE::MEMBER names one member; dskget, imgconv -2d and dskcat
// take a member as they take the file.
TEST(Archives, ListingCheckAndExtractionEqualTheUnpackedFiles) {
    if (!reads_archives()) GTEST_SKIP() << "this build reads no archives";
    for (const Archiver& a : archivers()) {
        SCOPED_TRACE(a.name);
        if (!have(a.program)) {
            std::printf("skipped: %s is not installed\n", a.program);
            continue;
        }
        fx::Sandbox box;
        put_members(box);
        ASSERT_TRUE(sh(box, a.make));
        const Bytes archive = box.read(a.file);

        const auto plain = box.run("dskls", {"A.2D", "TWO.D88", "CUT.D88"});
        const auto packed = box.run("dskls", {a.file});
        EXPECT_EQ(packed.status, plain.status);
        EXPECT_EQ(plain.status, 1);  // the cut dump's damage
        EXPECT_EQ(blocks(packed.out, a.file), blocks(plain.out, ""));
        EXPECT_NE(packed.out.find(std::string(a.file) + "::TWO.D88 disk 1:\n"), std::string::npos) << packed.out;
        EXPECT_EQ(packed.err, "") << "the text is named under -v only";
        const auto verbose = box.run("dskls", {"-v", a.file});
        EXPECT_EQ(verbose.out, packed.out);
        EXPECT_EQ(verbose.err, "dskls: " + std::string(a.file) + "::README.TXT: not a disk image; passed over\n");

        const auto check_plain = box.run("dskcheck", {"-q", "A.2D", "TWO.D88", "CUT.D88"});
        const auto check_packed = box.run("dskcheck", {"-q", a.file});
        EXPECT_EQ(check_packed.status, check_plain.status);
        EXPECT_EQ(lines(check_packed.out, a.file), lines(check_plain.out, ""));

        // One member by name, as a one-image tool takes it.
        const auto member = box.run("dskls", {std::string(a.file) + "::TWO.D88"});
        const auto file = box.run("dskls", {"TWO.D88"});
        EXPECT_EQ(member.status, 0);
        EXPECT_EQ(blocks(member.out, a.file), blocks(file.out, ""));
        const auto cat_member = box.run("dskcat", {std::string(a.file) + "::A.2D", "GAME__.BAS"});
        const auto cat_file = box.run("dskcat", {"A.2D", "GAME__.BAS"});
        EXPECT_EQ(cat_member.status, 0);
        EXPECT_EQ(cat_member.out, cat_file.out);
        EXPECT_FALSE(cat_member.out.empty());

        ASSERT_TRUE(sh(box, "mkdir out && mv TWO.D88 out/"));
        const auto split = box.run("imgconv", {"-2d", std::string(a.file) + "::TWO.D88"});
        EXPECT_EQ(split.status, 0) << split.out;
        ASSERT_TRUE(sh(box, "cd out && " + fx::tool_path("imgconv") + " -2d TWO.D88"));
        EXPECT_EQ(box.read("TWO.2D0"), box.read("out/TWO.2D0"));
        EXPECT_EQ(box.read("TWO.2D1"), box.read("out/TWO.2D1"));

        ASSERT_TRUE(sh(box, "mkdir plain"));
        const auto got_member = box.run("dskget", {"-d", "out", std::string(a.file) + "::A.2D"});
        const auto got_file = box.run("dskget", {"-d", "plain", "A.2D"});
        EXPECT_EQ(got_member.status, 0) << got_member.err;
        EXPECT_EQ(got_member.out, got_file.out);
        EXPECT_EQ(box.read("out/GAME__.BAS"), box.read("plain/GAME__.BAS"));
        EXPECT_EQ(box.read(a.file), archive);
    }
}

// A single compressed image is the image it holds, under the file's own name;
// a tar inside gzip is an archive of members; an image whose first 512 bytes
// are zero, gzipped, is still that image (it reads as an empty tar at first);
// the same zeros uncompressed are a short 2D image, as before.
TEST(Archives, CompressedImagesAndTars) {
    if (!reads_archives() || !have("gzip") || !have("xz")) GTEST_SKIP() << "no gzip/xz, or no archives read";
    fx::Sandbox box;
    Bytes zeros = with_file("GAME  BAS");
    std::fill(zeros.begin(), zeros.begin() + 512, std::uint8_t{0});
    box.write("Z.2D", zeros);
    box.write("G.D88", fx::d88_of(with_file("GAME  BAS")));
    box.write("SHORT.2D", Bytes(200000, 0));
    const auto want_z = box.run("dskls", {"Z.2D"});
    const auto want_g = box.run("dskls", {"G.D88"});
    ASSERT_TRUE(sh(box, "gzip -k Z.2D && xz -k G.D88 && tar czf T.tar.gz Z.2D"));
    for (const auto& [file, want] : {std::pair{"Z.2D.gz", want_z}, std::pair{"G.D88.xz", want_g}}) {
        SCOPED_TRACE(file);
        const auto r = box.run("dskls", {file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(file) + ":\n" + want.out);
    }
    const auto tar = box.run("dskls", {"T.tar.gz"});
    EXPECT_EQ(tar.out, "T.tar.gz::Z.2D:\n" + want_z.out);
    const auto split = box.run("imgconv", {"-2d", "G.D88.xz"});
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(box.read("G.2D0"), with_file("GAME  BAS"));
    const auto short_2d = box.run("dskls", {"SHORT.2D"});
    EXPECT_EQ(short_2d.err.find("archive"), std::string::npos) << short_2d.err;
}

// Hostile archives: a member that inflates past 128 MB, an encrypted one, a
// truncated archive and a member path with "..": each gives its line, the
// other members are read, and nothing is written anywhere.
TEST(Archives, HostileArchivesGiveTheirLineAndNothingElse) {
    if (!reads_archives() || !have("zip") || !have("gzip")) GTEST_SKIP() << "no zip/gzip, or no archives read";
    fx::Sandbox box;
    put_members(box);
    const std::string good = box.run("dskls", {"A.2D"}).out;
    ASSERT_TRUE(sh(box, "head -c 140000000 /dev/zero > BIG.D88 && zip -q bomb.zip BIG.D88 A.2D && rm BIG.D88"));
    ASSERT_TRUE(sh(box, "head -c 140000000 /dev/zero | gzip > BIG.2D.gz"));
    ASSERT_TRUE(sh(box, "zip -q -P secret locked.zip TWO.D88 && zip -q locked.zip A.2D"));
    // Cut inside the second member's data.
    ASSERT_TRUE(sh(box, "zip -q cut.zip A.2D TWO.D88"));
    Bytes cut_zip = box.read("cut.zip");
    const std::string second = "TWO.D88";
    const auto at = std::search(cut_zip.begin(), cut_zip.end(), second.begin(), second.end());
    ASSERT_NE(at, cut_zip.end());
    cut_zip.resize(static_cast<std::size_t>(at - cut_zip.begin()) + 300);
    box.write("cut2.zip", cut_zip);
    // A member stored as "../A.2D": the name is patched in place, in the local
    // and the central header alike (the name is no part of any checksum).
    ASSERT_TRUE(sh(box, "mkdir xx && cp A.2D xx/ && zip -q up.zip xx/A.2D && rm -r xx"));
    Bytes up = box.read("up.zip");
    for (std::size_t at = 0; at + 7 <= up.size(); ++at)
        if (std::equal(up.begin() + static_cast<std::ptrdiff_t>(at), up.begin() + static_cast<std::ptrdiff_t>(at) + 7,
                       std::string("xx/A.2D").begin()))
            up[at] = up[at + 1] = '.';
    box.write("up.zip", up);
    const std::vector<std::string> before = box.list();

    const auto bomb = box.run("dskls", {"bomb.zip"});
    EXPECT_EQ(bomb.err, "dskls: bomb.zip::BIG.D88: more than 128 MB uncompressed; passed over\n");
    EXPECT_EQ(bomb.out, "bomb.zip::A.2D:\n" + good);
    const auto gz_bomb = box.run("dskls", {"BIG.2D.gz"});
    EXPECT_EQ(gz_bomb.err, "dskls: BIG.2D.gz::BIG.2D: more than 128 MB uncompressed; passed over\n"
                           "dskls: BIG.2D.gz: an archive that holds no disk image\n");
    EXPECT_EQ(gz_bomb.status, 1);

    const auto locked = box.run("dskls", {"locked.zip"});
    EXPECT_EQ(locked.err, "dskls: locked.zip::TWO.D88: encrypted; passed over\n");
    EXPECT_EQ(locked.out, "locked.zip::A.2D:\n" + good);

    const auto cut = box.run("dskls", {"cut2.zip"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "cut2.zip::A.2D:\n" + good) << "the member before the cut is listed";
    // One line naming where the reading stopped (libarchive's own words behind it).
    const std::string stop = "cut2.zip: cannot be read past TWO.D88: ";
    EXPECT_EQ(cut.err.rfind("dskls: " + stop, 0), 0u) << cut.err;
    EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << cut.err;
    const auto cut_check = box.run("dskcheck", {"-q", "cut2.zip"});
    EXPECT_EQ(cut_check.status, 8);
    const std::string checked = box.run("dskcheck", {"-q", "A.2D"}).out.insert(0, "cut2.zip::");
    EXPECT_EQ(cut_check.out.substr(0, checked.size()), checked);
    EXPECT_EQ(
        cut_check.out.substr(checked.size()).rfind("cut2.zip: summary: not checked: cannot be read past TWO.D88: ", 0),
        0u)
        << cut_check.out;

    const auto dots = box.run("dskls", {"up.zip"});
    EXPECT_EQ(dots.out, "up.zip::../A.2D:\n" + good);
    const auto split = box.run("dskget", {"-q", "up.zip::../A.2D"});
    EXPECT_EQ(split.status, 0);
    std::vector<std::string> after = before;
    after.push_back("GAME__.BAS");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(box.list(), after) << "only dskget's own output, in the current folder";
}

// Names as stored: Shift-JIS, EUC-JP and invalid Shift-JIS names of an lzh
// file, a zip without the UTF-8 flag holding CP932 bytes, UTF-8 zips with and
// without the flag, and a 7z: each is listed as its bytes and, typed back,
// names the member. The split at "::" takes the first left part that is a
// file, and a file of the whole name is that file.
TEST(Archives, MemberNamesAreTheirStoredBytesAndNameTheMemberBack) {
    if (!reads_archives()) GTEST_SKIP() << "this build reads no archives";
    fx::Sandbox box;
    const Bytes img = with_file("GAME  BAS");
    const std::string sjis = "\x83\x51\x81\x5B\x83\x80.2D", euc = "\xA5\xB2\xA1\xBC\xA5\xE0.2D",
                      bad = "\x81\x20\xFF\x80.2D", utf8 = "caf\xC3\xA9.2D";
    // No archiver of this host writes Shift-JIS names as given.
    const Bytes lzh = fx::lzh_stored({{sjis, img}, {euc, img}, {bad, img}});
    box.write("J.lzh", lzh);
    struct Case {
        std::string archive;
        std::vector<std::string> names;
    };
    std::vector<Case> cases = {{"J.lzh", {sjis, euc, bad}}};
    box.write(sjis, img);
    box.write(utf8, img);
    if (have("zip")) {
        ASSERT_TRUE(sh(box, "LC_ALL=C zip -q CP.zip '" + sjis + "' && LC_ALL=C.UTF-8 zip -q U.zip '" + utf8 + "'"));
        cases.push_back({"CP.zip", {sjis}});
        cases.push_back({"U.zip", {utf8}});
    }
    if (have("7z")) {
        ASSERT_TRUE(sh(box, "LC_ALL=C.UTF-8 7z a -bso0 -bsp0 S.7z '" + utf8 +
                                "' && LC_ALL=C.UTF-8 7z a -tzip -bso0 -bsp0 F.zip '" + utf8 + "'"));
        cases.push_back({"S.7z", {utf8}});
        cases.push_back({"F.zip", {utf8}});  // the UTF-8 flag set
    }
    const std::string listed = box.run("dskls", {sjis}).out;
    for (const char* locale : {"C", fx::utf8_locale}) {
        const fx::Locale under(locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.archive + " under " + locale);
            const auto all = box.run("dskls", {c.archive});
            EXPECT_EQ(all.status, 0) << all.err;
            std::string want;
            for (const std::string& name : c.names)
                want += (want.empty() ? "" : "\n") + c.archive + "::" + name + ":\n" + listed;
            EXPECT_EQ(all.out, want);
            for (const std::string& name : c.names) {
                const auto one = box.run("dskls", {c.archive + "::" + name});
                EXPECT_EQ(one.out, c.archive + "::" + name + ":\n" + listed) << one.err;
            }
        }
    }
    // "x::y.zip::m::n.2D": x is no file, x::y.zip is the archive.
    ASSERT_TRUE(sh(box, "cp J.lzh 'x::y.lzh'"));
    const auto split = box.run("dskls", {"x::y.lzh::" + euc});
    EXPECT_EQ(split.out, "x::y.lzh::" + euc + ":\n" + listed);
    // A file of the whole name is that file, listed without a heading.
    box.write("J.lzh::" + euc, fx::d88_of(img));
    const auto whole = box.run("dskls", {"J.lzh::" + euc});
    EXPECT_EQ(whole.out, listed);
    const auto missing = box.run("dskls", {"J.lzh::NONE.2D"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dskls: J.lzh: no member is named NONE.2D\n");
}

// The tools that take one image take an archive of exactly one disk image
// (nested archives and texts do not count); else they list the disk images
// and ask for ARCHIVE::MEMBER.
TEST(Archives, OneImageToolsTakeAnArchiveOfOneDiskImage) {
    if (!reads_archives() || !have("zip") || !have("gzip")) GTEST_SKIP() << "no zip/gzip, or no archives read";
    fx::Sandbox box;
    put_members(box);
    ASSERT_TRUE(sh(box, "gzip -k CUT.D88 && zip -q inner.zip README.TXT && zip -q ONE.zip TWO.D88 README.TXT "
                        "CUT.D88.gz inner.zip && zip -q MANY.zip A.2D TWO.D88"));
    const auto one = box.run("trkdump", {"ONE.zip"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, box.run("trkdump", {"TWO.D88"}).out);
    const auto verbose = box.run("dskls", {"-v", "ONE.zip"});
    EXPECT_NE(verbose.err.find("ONE.zip::CUT.D88.gz: an archive or a compressed file inside the archive; not opened"),
              std::string::npos)
        << verbose.err;
    EXPECT_NE(verbose.err.find("ONE.zip::inner.zip: an archive or a compressed file inside the archive; not opened"),
              std::string::npos)
        << verbose.err;
    const std::string listing = "MANY.zip: an archive of 2 disk images; name one as ARCHIVE::MEMBER:\n"
                                "  MANY.zip::A.2D\n  MANY.zip::TWO.D88\n";
    for (const auto& [tool, args] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"dskcat", {"MANY.zip", "GAME.BAS"}},
                                                                       {"dskget", {"MANY.zip"}},
                                                                       {"trkdump", {"MANY.zip"}},
                                                                       {"imgconv", {"-2d", "MANY.zip"}},
                                                                       {"dskmap", {"--svg", "M.svg", "MANY.zip"}}}) {
        SCOPED_TRACE(tool);
        const auto r = box.run(tool, args);
        EXPECT_EQ(r.status, 1);
        const std::string prefix = tool == "imgconv" ? "imgkit: " : tool + ": ";
        EXPECT_EQ(r.out + r.err, fx::tool_text(tool, prefix + listing));
        EXPECT_FALSE(box.exists("M.svg"));
    }
}

// The writers refuse an archive and a member alike with one line, exit 1
// (dskcheck -r: 8, nothing checked), and the archive keeps every byte;
// dskmount mounts a member read-only (tested with the mount).
TEST(Archives, WritersRefuseArchives) {
    if (!have("zip")) GTEST_SKIP() << "zip is not installed";
    fx::Sandbox box;
    put_members(box);
    ASSERT_TRUE(sh(box, "zip -q W.zip A.2D"));
    const Bytes archive = box.read("W.zip");
    for (const std::string target : {"W.zip", "W.zip::A.2D"}) {
        for (const auto& [tool, rest] :
             std::vector<std::pair<std::string, std::vector<std::string>>>{{"dskput", {"README.TXT", "NEW   TXT", "a"}},
                                                                           {"dskclean", {}},
                                                                           {"dskrm", {"GAME.BAS"}},
                                                                           {"dskren", {"GAME.BAS", "OTHER.BAS"}},
                                                                           {"dskprotect", {"on"}},
                                                                           {"dskcheck", {"-r"}}}) {
            SCOPED_TRACE(tool + " " + target);
            std::vector<std::string> args = rest;
            if (tool == "dskcheck")
                args.push_back(target);
            else
                args.insert(args.begin(), target);
            const auto r = box.run(tool, args);
            const std::string line = "W.zip: an archive: it is only read; unpack the member to change it";
            if (tool == "dskcheck") {
                EXPECT_EQ(r.status, 8);
                EXPECT_EQ(r.out, fx::native(target + ": summary: not checked: " + line + "\n"));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out + r.err, fx::tool_text(tool, tool + ": " + line + "\n"));
            }
            EXPECT_EQ(box.read("W.zip"), archive);
        }
    }
}

// Without libarchive the common signatures are still known: an archive is
// said to be one, never read as a short 2D image.
TEST(Archives, AnArchiveIsKnownWhereNoneIsRead) {
    if (reads_archives()) GTEST_SKIP() << "this build reads archives";
    fx::Sandbox box;
    box.write("A.zip", fx::concat({fx::text_bytes("PK\x03\x04"), Bytes(2000, 0)}));
    box.write("B.gz", fx::concat({Bytes{0x1F, 0x8B, 8, 0}, Bytes(2000, 0)}));
    for (const char* file : {"A.zip", "B.gz"}) {
        const auto r = box.run("dskls", {file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fx::native(std::string("dskls: ") + file + ": an archive: this build reads no archives\n"));
    }
}
