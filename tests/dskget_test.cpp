// dskget run as a user runs it: listing, trace lines, host files, ESC, and
// what it does with broken chains, short images and names from the disk.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/messages.hpp"
#include "common/host.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"
#include "tests/support/terminal.hpp"

using fx::Bytes;

// The listing of all files comes first, then an empty line, then one "Creating" line per file with
// a trace line for each cluster. The offset is the cluster number times 2048: cluster 0x12 gives
// 0x12 * 0x800 = 0x9000.
TEST(Dskget, ListsTracesAndCopiesEveryFileEntryInDirectoryOrder) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10, 0x1000, 0x2000);
    // The FAT links 0x10 to 0x11 to 0x12, and the last cluster holds 0xC3, which means that 3 of
    // its sectors are in use. The host file is thus 2048 + 2048 + 768 bytes long.
    fx::chain(img, {0x10, 0x11, 0x12}, 0xC3);
    img[fx::dir_at + 16 * 1] = 0x00;  // a deleted entry that still looks like a file
    fx::put_entry(img, 2, "OLD", 0x00, 0x20);
    // Directory entries are 16 bytes each, and a zero first byte marks one as deleted. The entry
    // is written in full before that byte is cleared, so only the mark can keep it out of the
    // listing.
    img[fx::dir_at + 16 * 2] = 0x00;
    // entry 3 stays free; a file behind it is still found
    fx::put_entry(img, 4, "A B   X", 0x01, 0x05);
    fx::chain(img, {0x05}, 0xC1);

    fx::Sandbox box;
    box.write("DISK.2D", img);
    const auto r = box.run("dskget", {"DISK"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fx::crlf("File:GAME__.BAS StartAddr:1000 GoAddr:2000\n"
                              "File:A_B___.X   StartAddr:ffff GoAddr:ffff\n"
                              "\n"
                              "Creating GAME__.BAS\n"
                              "cl=10 offs=00008000\n"
                              "cl=11 offs=00008800\n"
                              "cl=12 offs=00009000\n"
                              "Creating A_B___.X  \n"
                              "cl=05 offs=00002800\n"));
    EXPECT_EQ(box.read("GAME__.BAS"), fx::concat({fx::cluster_bytes(img, 0x10), fx::cluster_bytes(img, 0x11),
                                                  fx::cluster_bytes(img, 0x12, 768)}));
    // Blanks in the extension stay blanks while those in the name become underscores, so this host
    // name really ends in two spaces.
    EXPECT_EQ(box.read("A_B___.X  "), fx::cluster_bytes(img, 0x05, 256));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"A_B___.X  ", "DISK.2D", "GAME__.BAS"}));
    EXPECT_EQ(box.read("DISK.2D"), img);  // only read, never written
}

// The chain runs from cluster 7 back to cluster 3, so the data must be joined in FAT order and not
// by cluster number.
TEST(Dskget, HostFileHoldsTheSectorsThatTheLastClusterCodeCounts) {
    for (int code = 0xC1; code <= 0xC8; ++code) {
        SCOPED_TRACE(code);
        Bytes img = fx::patterned_disk();
        fx::put_entry(img, 0, "F", 0x00, 7);
        fx::chain(img, {7, 3}, static_cast<std::uint8_t>(code));
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskget", {"d.2d"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The low part of the end code counts sectors of 256 bytes: 0xC1 gives 256 bytes, 0xC8
        // gives 2048 and so the whole cluster.
        const std::size_t last = static_cast<std::size_t>(code - 0xC0) * 256;
        EXPECT_EQ(box.read("F_____.   "), fx::concat({fx::cluster_bytes(img, 7), fx::cluster_bytes(img, 3, last)}));
    }
}

TEST(Dskget, HostNamesComeFromTheNameFieldWithBlanksAndSeparatorsAsUnderscores) {
    // The field is 6 bytes of name and 3 of extension, with the dot put in between: "ABCDEFG\0I"
    // becomes "ABCDEF.G". A zero byte ends the host name where it stands, so "AB\0DEFGHI" gives
    // "AB" without dot or extension. Slashes and backslashes turn into underscores, which keeps
    // "../x" from leaving the folder.
    struct Case {
        const char* field;  // 9 bytes
        const char* host;
    } cases[] = {
        {"GAME  BAS", "GAME__.BAS"},   {"A B   TXT", "A_B___.TXT"}, {"PROG     ", "PROG__.   "},
        {"../x/\\..\\", ".._x__..._"}, {"AB\0DEFGHI", "AB"},        {"ABCDEFG\0I", "ABCDEF.G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Bytes img = fx::patterned_disk();
        // The length is given explicitly because some fields contain zero bytes, at which a
        // string_view built from the pointer alone would end.
        fx::put_entry(img, 0, std::string_view(c.field, 9), 0x00, 1);
        fx::chain(img, {1}, 0xC1);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskget", {"d.2d"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(box.list(), (std::vector<std::string>{c.host, "d.2d"}));
    }
}

TEST(Dskget, HostNamesUnderAUtf8LocaleAreUtf8WithTheBytesJisLacksEscaped) {
    // In the second field 0x5C is a backslash to the C locale and becomes an underscore, but is
    // the yen sign in JIS and is kept as such under UTF-8. Likewise 0x7E turns into an overline.
    // The percent sign is itself written as %25, so it cannot be mistaken for the start of an
    // escaped byte.
    struct Case {
        const char* field;  // 9 bytes
        const char* c_host;
        const char* utf8_host;
    } cases[] = {
        {"\xB1\xB2\xB3   BAS", "\xB1\xB2\xB3___.BAS", "ｱｲｳ___.BAS"},
        {"\xB6\xDE\x5C%/\xE0\xA0~\xFF", "\xB6\xDE_%_\xE0.\xA0~\xFF", "ｶﾞ¥%25_%E0.%A0‾%FF"},
        {"GAME  BAS", "GAME__.BAS", "GAME__.BAS"},
    };
    for (const auto& c : cases) {
        for (const bool utf8 : {false, true}) {
            const std::string host = utf8 ? c.utf8_host : c.c_host;
            SCOPED_TRACE(host);
            Bytes img = fx::patterned_disk();
            fx::put_entry(img, 0, std::string_view(c.field, 9), 0x00, 1, 0x1234, 0x5678);
            fx::chain(img, {1}, 0xC1);
            fx::Sandbox box;
            box.write("d.2d", img);
            // The locale object has to outlive the run, hence the optional at loop scope: created
            // inside the if, it would be gone before the tool starts.
            std::optional<fx::Locale> locale;
            if (utf8) locale.emplace(fx::utf8_locale);
            const auto r = box.run("dskget", {"d.2d"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The listing names the file as it is created, in both places.
            EXPECT_EQ(r.out, "File:" + host + " StartAddr:1234 GoAddr:5678\r\n\r\nCreating " + host +
                                 "\r\ncl=01 offs=00000800\r\n");
            std::vector<std::string> want{host, "d.2d"};
            // The position of the host name relative to "d.2d" depends on the case: "GAME__.BAS"
            // sorts before it, names that start with a byte from 0x80 up sort behind it.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(box.list(), want);
            EXPECT_EQ(box.read(host), fx::cluster_bytes(img, 1, 256));
        }
    }
}

// A blank disk has nothing to list or copy, so a successful run prints just the empty line that
// separates the two parts. That makes the output a simple sign that the right image was found and
// opened.
TEST(Dskget, ImageNameGetsDot2DOnlyWhenItsOwnNameHoldsNoDot) {
    Bytes img = fx::blank_disk();
    fx::Sandbox box;
    box.write("DISK.2D", img);
    box.write("DISK.IMG", img);
    mkdir(box.path("sub.d").c_str(), 0777);
    box.write("sub.d/DISK.2D", img);
    const std::string long_name = std::string(60, 'n');
    box.write(long_name + ".2D", img);

    // A dot in a folder's name is no extension of the image's own name.
    for (const char* arg : {"DISK", "DISK.IMG", "sub.d/DISK", "./DISK", "sub.d/../DISK"}) {
        const auto r = box.run("dskget", {arg});
        EXPECT_EQ(r.status, 0) << arg << r.err;
        EXPECT_EQ(r.out, "\r\n") << arg;
    }
    EXPECT_EQ(box.run("dskget", {long_name}).status, 0);
    // sub.d/DISK.2D exists but sub.d/OTHER.2D does not. The error shows the name after the suffix
    // was added, which proves that the dot in the folder's name did not suppress it.
    const auto missing = box.run("dskget", {"sub.d/OTHER"});
    EXPECT_EQ(missing.status, 1);
    // The old line stays; a second one names the file and the host's reason.
    EXPECT_EQ(missing.err,
              "dskget: File not found\r\ndskget: sub.d/OTHER.2D: cannot open: No such file or directory\r\n");
}

TEST(Dskget, UsageAndMissingImage) {
    fx::Sandbox box;
    // Called without an argument, dskget prints its usage on standard output and ends with status
    // 1, whereas dskformat reports wrong usage on standard error with status 2.
    const auto usage = box.run("dskget", {});
    EXPECT_EQ(usage.status, 1);
    // The first line in Shift-JIS bytes, or as UTF-8 text in a MESSAGE_ENCODING=UTF-8 build.
    const std::string first_line =
        msg::utf8_build ? ".2Dファイルからオブジェクトを取り出します"
                        : "\x2e\x32\x44\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xa9\x82\xe7\x83\x49\x83\x75\x83\x57\x83\x46"
                          "\x83\x4e\x83\x67\x82\xf0\x8e\xe6\x82\xe8\x8f\x6f\x82\xb5\x82\xdc\x82\xb7";
    EXPECT_EQ(usage.out, first_line + "\r\nusage: dskget <filename>[.2D]\r\n");
    EXPECT_EQ(usage.err, "");

    const auto missing = box.run("dskget", {"NONE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "dskget: File not found\r\ndskget: NONE.2D: cannot open: No such file or directory\r\n");
}

TEST(Dskget, EscBetweenClustersEndsTheRunKeepingWhatWasCopied) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "ONE", 0x00, 1);
    fx::chain(img, {1}, 0xC8);
    fx::put_entry(img, 1, "TWO", 0x00, 10);
    fx::chain(img, {10, 11, 12, 13}, 0xC2);
    fx::put_entry(img, 2, "THREE", 0x00, 20);
    fx::chain(img, {20}, 0xC1);

    // Each check between clusters takes one key. With "xab" and ESC, x goes after ONE's only
    // cluster, a and b after the first two clusters of TWO, and ESC after its third, so three
    // whole clusters remain.
    struct Case {
        std::string keys;
        std::size_t two_clusters;  // whole clusters of TWO copied before ESC
    } cases[] = {
        {"x\x1b", 1},    // the first check (after ONE) drops x; ESC after TWO's first cluster
        {"xab\x1b", 3},  // after TWO's third cluster
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.two_clusters);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = fx::run_on_terminal(box, "dskget", {"d.2d"}, c.keys);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("ONE___.   "), fx::cluster_bytes(img, 1));
        Bytes want;
        // Neither case gets as far as TWO's last cluster, the one cut to two sectors, so every
        // part expected here is a full 2048 bytes.
        for (std::size_t i = 0; i < c.two_clusters; ++i) {
            const Bytes part = fx::cluster_bytes(img, 10 + static_cast<int>(i));
            want.insert(want.end(), part.begin(), part.end());
        }
        EXPECT_EQ(box.read("TWO___.   "), want);
        EXPECT_FALSE(box.exists("THREE_.   "));
    }

    // Keys other than ESC are dropped, one per check, and the run completes.
    fx::Sandbox box;
    box.write("d.2d", img);
    // The three files have six clusters in all, so eight keys are more than one per cluster.
    const auto r = fx::run_on_terminal(box, "dskget", {"d.2d"}, "abcdefgh");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(box.exists("THREE_.   "));

    // Standard input that is no terminal is never read: ESC in a file or a
    // pipe is no keystroke, and a script's input stays its own.
    fx::Sandbox piped;
    piped.write("d.2d", img);
    const auto p = piped.run_with_input("dskget", {"d.2d"}, "\x1b\x1b\x1b\x1b\x1b\x1b");
    EXPECT_EQ(p.status, 0);
    // TWO has three full clusters and a last one with code 0xC2, which makes 6144 + 512 = 6656
    // bytes.
    EXPECT_EQ(piped.read("TWO___.   ").size(), 3u * 2048u + 512u);
    EXPECT_TRUE(piped.exists("THREE_.   "));
}

TEST(Dskget, BrokenChainCutsThatFileShortAndTheRunGoesOn) {
    // 0xC0 and 0xC9 lie directly outside the valid end codes 0xC1 to 0xC8 and so pin down both
    // limits. The loop has no bad code at all; it is caught only by counting clusters.
    struct Case {
        const char* what;
        std::uint8_t bad_code;
        bool loop;
        std::string line;
    } cases[] = {
        {"invalid code", 0xA5, false, "BAD___.   : cut short at cl=21, FAT code A5 belongs in no chain\n"},
        {"free code", 0xFF, false, "BAD___.   : cut short at cl=21, FAT code FF belongs in no chain\n"},
        {"0xC0", 0xC0, false, "BAD___.   : cut short at cl=21, FAT code C0 belongs in no chain\n"},
        {"0xC9", 0xC9, false, "BAD___.   : cut short at cl=21, FAT code C9 belongs in no chain\n"},
        {"loop", 0, true, "BAD___.   : cut short at cl=20, the chain runs past 160 clusters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = fx::patterned_disk();
        fx::put_entry(img, 0, "BAD", 0x00, 0x20);
        fx::set_fat(img, 0x20, 0x21);
        // In the loop case 0x21 points back to 0x20. The two alternate, so after 160 copied
        // clusters, an even number, 0x20 is next in turn and is the one named in the message.
        fx::set_fat(img, 0x21, c.loop ? 0x20 : c.bad_code);
        fx::put_entry(img, 1, "GOOD", 0x00, 0x30);
        fx::chain(img, {0x30}, 0xC1);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskget", {"d.2d"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(fx::crlf(c.line)), std::string::npos) << r.out.substr(0, 400);
        // The message must be followed directly by the next file, which shows that the run went on
        // and that no further cluster of the broken file was traced.
        EXPECT_NE(r.out.find(fx::crlf(c.line + "Creating GOOD__.   \ncl=30 offs=00018000\n")), std::string::npos);
        const Bytes bad = box.read("BAD___.   ");
        if (c.loop) {
            // 160 clusters is as much as the whole disk holds, so no sound chain can be longer.
            // With a bad code, on the other hand, the cluster that carries it is not copied and
            // only 0x20 remains.
            EXPECT_EQ(bad.size(), 160u * 2048u);
        } else {
            EXPECT_EQ(bad, fx::cluster_bytes(img, 0x20));
        }
        EXPECT_EQ(box.read("GOOD__.   "), fx::cluster_bytes(img, 0x30, 256));
    }
}

TEST(Dskget, StartClusterPastTheDiskIsAnEmptyFileCutShortAndTheRunGoesOn) {
    // 0xA0 is 160, the first number behind the last cluster 159, and 0xFF is the largest the byte
    // can hold. The two cover both ends of the invalid range.
    for (const int start : {0xA0, 0xFF}) {
        SCOPED_TRACE(start);
        Bytes img = fx::patterned_disk();
        fx::put_entry(img, 0, "BAD", 0x00, static_cast<std::uint8_t>(start));
        fx::put_entry(img, 1, "GOOD", 0x00, 0x30);
        fx::chain(img, {0x30}, 0xC1);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskget", {"d.2d"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const std::string cut = host::format("BAD___.   : cut short at cl=%02x, the disk has no such cluster\n", start);
        // No "cl=" trace line may stand between "Creating" and the message, since the start
        // cluster is checked before anything is read. The file is still created, with no bytes in
        // it.
        EXPECT_NE(r.out.find(fx::crlf("Creating BAD___.   \n" + cut + "Creating GOOD__.   \ncl=30 offs=00018000\n")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(box.read("BAD___.   "), Bytes{});
        EXPECT_EQ(box.read("GOOD__.   "), fx::cluster_bytes(img, 0x30, 256));
    }
}

TEST(Dskget, OutputThatCannotBeCreatedIsAnErrorNamingTheFile) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "F", 0x00, 1);
    fx::chain(img, {1}, 0xC1);
    fx::put_entry(img, 1, "G", 0x00, 2);
    fx::chain(img, {2}, 0xC1);
    fx::Sandbox box;
    box.write("d.2d", img);
    // A folder cannot be replaced by a file, so creating the output has to fail. Unlike a broken
    // chain, this ends the run: G, though intact, is not written.
    mkdir(box.path("F_____.   ").c_str(), 0777);
    const auto r = box.run("dskget", {"d.2d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dskget: cannot create F_____.   \r\n");
    EXPECT_FALSE(box.exists("G_____.   "));
}

TEST(Dskget, AnEntryNamedLikeTheImageDoesNotReplaceIt) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "DISK  2D ", 0x00, 1);
    fx::chain(img, {1}, 0xC1);
    // Comparing names would miss the second link, which has a name of its own but shares the
    // image's inode. The refusal must therefore rest on the identity of the file, while a symlink
    // is a separate object and may be replaced.
    const struct {
        const char* what;
        const char* image;  // the argument; the entry's host name is DISK__.2D
        void (*make)(const fx::Sandbox&);
        bool refused;
    } cases[] = {
        {"the image itself", "DISK__.2D ", [](const fx::Sandbox&) {}, true},
        {"a second link to the image", "d.2d",
         [](const fx::Sandbox& b) { ASSERT_EQ(link(b.path("d.2d").c_str(), b.path("DISK__.2D ").c_str()), 0); }, true},
        // Replacing a symlink leaves the image it leads to as it is.
        {"a symlink to the image", "d.2d",
         [](const fx::Sandbox& b) { ASSERT_EQ(symlink("d.2d", b.path("DISK__.2D ").c_str()), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write(c.image, img);
        c.make(box);
        const auto r = box.run("dskget", {c.image});
        EXPECT_EQ(r.status, c.refused ? 1 : 0);
        EXPECT_EQ(r.err, c.refused ? "dskget: cannot create DISK__.2D : it is the image being read\r\n" : "");
        // Checked in every case, because the image has to survive both a refusal and the
        // replacement of a symlink that led to it.
        EXPECT_EQ(box.read(c.image), img);
        if (!c.refused) {
            EXPECT_EQ(box.read("DISK__.2D "), fx::cluster_bytes(img, 1, 256));
        }
    }
}

TEST(Dskget, ShortImagesAreErrorsAndLeaveNoFileThatLooksComplete) {
    fx::Sandbox box;
    Bytes tiny = fx::patterned_disk();
    // 100 bytes of FAT cannot describe 160 clusters. This is found before the listing starts,
    // which is why standard output stays empty.
    tiny.resize(fx::fat_at + 100);  // the FAT is cut
    box.write("tiny.2d", tiny);
    const auto r1 = box.run("dskget", {"tiny.2d"});
    EXPECT_EQ(r1.status, 1);
    EXPECT_EQ(r1.out, "");
    EXPECT_EQ(r1.err, "dskget: the image is too short to hold a directory and a FAT\r\n");

    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "LATE", 0x00, 150);
    fx::chain(img, {150, 151}, 0xC8);
    // Cluster 150 is complete and is copied, but 151 has only 1000 of its 2048 bytes. The message
    // gives the cluster in hexadecimal, so 151 appears as 97. The directory and the FAT lie
    // further forward and remain whole.
    img.resize(2048 * 151 + 1000);  // ends inside cluster 151
    box.write("cut.2d", img);
    const auto r2 = box.run("dskget", {"cut.2d"});
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err, "dskget: the image ends inside cluster 97\r\n");
    EXPECT_FALSE(box.exists("LATE__.   "));
}

TEST(Dskget, LaterEntryWinsASharedHostNameAndAFullDirectoryIsCopied) {
    Bytes img = fx::patterned_disk();
    for (int i = 0; i < 192; ++i) {
        char name[10];
        std::snprintf(name, sizeof name, "F%03d", i);
        // Clusters 74 and 75 are the directory track, and stay reserved.
        const int n = i % 150 < 74 ? i % 150 : i % 150 + 2;
        fx::put_entry(img, i, name, 0x00, static_cast<std::uint8_t>(n));
        fx::chain(img, {n}, 0xC1);
    }
    // This replaces the entry F191 made in the loop. Cluster 149 needs no chain here, since entry
    // 147 already gave it the end code 0xC1.
    fx::put_entry(img, 191, "F000", 0x00, 149);  // same host name as entry 0
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskget", {"d.2d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dskget: F000__.   : entries 0 \"F000     \" and 191 \"F000     \" have one host file; it keeps "
                     "the bytes of entry 191\r\n");
    EXPECT_EQ(box.list().size(), 192u);  // 191 names plus the image
    EXPECT_EQ(box.read("F000__.   "), fx::cluster_bytes(img, 149, 256));
    EXPECT_EQ(box.read("F190__.   "), fx::cluster_bytes(img, 40, 256));
}

TEST(Dskget, HostFilesAppearOnlyWhenWholeAndNeverThroughWhatStandsInTheWay) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "NOTE  TXT", 0x00, 3);
    fx::chain(img, {3}, 0xC2);
    const Bytes note = fx::cluster_bytes(img, 3, 512);

    // A symlink and a FIFO under the host name are replaced by the file; what
    // the symlink pointed at keeps every byte.
    fx::Sandbox box;
    box.write("D.2D", img);
    box.write("victim", fx::text_bytes("keep me"));
    ASSERT_EQ(symlink("victim", box.path("NOTE__.TXT").c_str()), 0);
    auto r = box.run("dskget", {"D.2D"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("victim"), fx::text_bytes("keep me"));
    EXPECT_EQ(box.read("NOTE__.TXT"), note);
    struct stat st {};
    // lstat is needed here: stat would follow a symlink left in place and report the regular file
    // victim behind it.
    ASSERT_EQ(lstat(box.path("NOTE__.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    ASSERT_EQ(unlink(box.path("NOTE__.TXT").c_str()), 0);
    ASSERT_EQ(mkfifo(box.path("NOTE__.TXT").c_str(), 0666), 0);
    r = box.run("dskget", {"D.2D"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("NOTE__.TXT"), note);

    // A run that fails inside a file leaves the user's file of that name as
    // it was, and no temporary file beside it.
    Bytes cut = img;
    // The file now continues from cluster 3 to cluster 150, of which the image keeps only 100
    // bytes. The first cluster can be read, so the failure comes when part of the file has already
    // been copied.
    fx::chain(cut, {3, 150}, 0xC8);
    cut.resize(150 * 2048 + 100);
    fx::Sandbox failing;
    failing.write("D.2D", cut);
    failing.write("NOTE__.TXT", fx::text_bytes("the user's own"));
    r = failing.run("dskget", {"D.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dskget: the image ends inside cluster 96\r\n");
    EXPECT_EQ(failing.read("NOTE__.TXT"), fx::text_bytes("the user's own"));
    // The exact listing is what shows that no temporary file remains.
    EXPECT_EQ(failing.list(), (std::vector<std::string>{"D.2D", "NOTE__.TXT"}));
}

TEST(Dskget, AnImageThatIsNoFileIsRefusedAtOnce) {
    fx::Sandbox box;
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so the kind of
    // file has to be settled without such an open.
    ASSERT_EQ(mkfifo(box.path("F.2D").c_str(), 0666), 0);
    mkdir(box.path("DIR.2D").c_str(), 0777);
    for (const char* name : {"F.2D", "DIR.2D"}) {
        SCOPED_TRACE(name);
        const auto r = box.run("dskget", {name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("dskget: ") + name + " is not a regular file or a block device\r\n");
    }
}

TEST(Dskget, NamesWindowsWouldTakeAsDevicesOrRefuseAreMappedThereOnly) {
    // The expected names depend on the system the tools were built for, which need not be the one
    // these tests run on.
    const bool windows = fx::tools_are_windows();
    // A device name gets an underscore behind it on Windows, and each character that Windows
    // forbids becomes one. "PRN   TXT" needs no change there, because its blanks already turn it
    // into PRN___, which is no device.
    struct Case {
        const char* field;  // 9 bytes
        const char* posix;
        const char* windows;
    } cases[] = {
        {"CON\0\0\0\0\0\0", "CON", "CON_"},
        {"LPT1\0\0\0\0\0", "LPT1", "LPT1_"},
        {"NUL\0\0\0TXT", "NUL", "NUL_"},
        {"A:B?C*TXT", "A:B?C*.TXT", "A_B_C_.TXT"},
        {"X<>|\"YBAS", "X<>|\"Y.BAS", "X____Y.BAS"},
        {"PRN   TXT", "PRN___.TXT", "PRN___.TXT"},
    };
    Bytes img = fx::patterned_disk();
    std::string listing;
    for (int i = 0; i < 6; ++i) {
        fx::put_entry(img, i, std::string_view(cases[i].field, 9), 0x00, static_cast<std::uint8_t>(i + 1));
        fx::chain(img, {i + 1}, 0xC1);
        listing +=
            std::string("File:") + (windows ? cases[i].windows : cases[i].posix) + " StartAddr:ffff GoAddr:ffff\n";
    }
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskget", {"d.2d"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the start of the output is compared; behind the listing come the "Creating" and trace
    // lines, which are not the subject here.
    EXPECT_EQ(r.out.substr(0, fx::crlf(listing).size()), fx::crlf(listing));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(cases[i].posix);
        EXPECT_EQ(box.read(windows ? cases[i].windows : cases[i].posix), fx::cluster_bytes(img, i + 1, 256));
    }
}

// Entries whose host names the host opens as one file: every entry is still
// copied in directory order, so the file keeps the last one's bytes, but a
// line on standard error names them all and the run ends with status 1. Names
// that differ only in case, or only before the Windows mapping, are separate
// files where the host tells them apart.
TEST(Dskget, EntriesThatShareAHostFileAreNamedAndTheRunFails) {
    const char* env = std::getenv("DISKTOOLS_TOOLS_ARE_WINDOWS");
    // The environment variable overrides the rules of the host that this test was built for, so
    // that Windows tools driven from another system are judged by the Windows rules.
    const host::NameRules tool_rules =
        env != nullptr && std::string(env) == "1" ? host::NameRules::windows : host::name_rules();
    struct Case {
        const char* what;
        std::vector<std::string> fields;
        host::NameRules narrowest;    // the first rules under which they collide
        const char* line;             // behind "dskget: "
        const char* apart = nullptr;  // the host file of an entry that shares none
    } cases[] = {
        {"blank and underscore",
         {"HELLO BAS", "HELLO_BAS"},
         host::NameRules::exact,
         "HELLO_.BAS: entries 0 \"HELLO BAS\" and 1 \"HELLO_BAS\" have one host file; it keeps the bytes of entry 1"},
        {"three of them",
         {"A     BIN", "A_    BIN", "B     BIN", "A_____BIN"},
         host::NameRules::exact,
         "A_____.BIN: entries 0 \"A     BIN\", 1 \"A_    BIN\" and 3 \"A_____BIN\" have one host file; it keeps "
         "the bytes of entry 3",
         "B_____.BIN"},
        {"case alone",
         {"hello bas", "HELLO BAS"},
         host::NameRules::ignore_case,
         "HELLO_.BAS: entries 0 \"hello bas\" and 1 \"HELLO BAS\" have one host file; it keeps the bytes of entry 1"},
        {"the Windows mapping",
         {"A<    BAS", "A>    BAS"},
         host::NameRules::windows,
         "A_____.BAS: entries 0 \"A<    BAS\" and 1 \"A>    BAS\" have one host file; it keeps the bytes of entry 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = fx::patterned_disk();
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            // Entry i gets cluster 10 + i, so the bytes in a host file tell which entry wrote
            // them.
            fx::put_entry(img, static_cast<int>(i), c.fields[i], 0x00, static_cast<std::uint8_t>(10 + i));
            fx::chain(img, {static_cast<int>(10 + i)}, 0xC1);
        }
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskget", {"d.2d"});
        std::vector<std::string> made = box.list();
        made.erase(std::find(made.begin(), made.end(), "d.2d"));
        if (c.apart != nullptr) {
            // The entry that shares with none is the third field, "B     BIN", and so its data is
            // in cluster 12.
            EXPECT_EQ(box.read(c.apart), fx::cluster_bytes(img, 12, 256));
            made.erase(std::find(made.begin(), made.end(), c.apart));
        }
        const std::size_t sharing = c.fields.size() - (c.apart != nullptr ? 1 : 0);
        // The kinds of host are ordered: what collides byte for byte does so
        // everywhere, what collides but for case also under Windows.
        if (static_cast<int>(c.narrowest) <= static_cast<int>(tool_rules)) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "dskget: " + std::string(c.line) + "\r\n");
            // The last entry's bytes, under whichever spelling the host kept.
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(box.read(made[0]), fx::cluster_bytes(img, 10 + static_cast<int>(c.fields.size()) - 1, 256));
        } else {
            // Where the host keeps the names apart, there must be one file for every entry and no
            // warning.
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(made.size(), sharing);
        }
        EXPECT_EQ(box.read("d.2d"), img);
    }
}

// A name field cut by a zero byte to "." or ".." would be the folder itself or
// the one above it: such a file gets the mount's suffix, with a line, and the
// files after it are still written. A zero byte in a field never cuts a line.
TEST(Dskget, HostNamesThatNameNoFileGetASuffixAndZeroBytesStayInLines) {
    using namespace std::string_literals;
    Bytes img = fx::patterned_disk();
    // Suffixes count from ~2 and skip names that another entry has. Entry 1 becomes .~2, but entry
    // 0 must go on to ..~3 because ..~2 belongs to entry 2, even though that one comes later in
    // the directory.
    fx::put_entry(img, 0, std::string("..\0\0\0\0\0\0\0", 9), 0x00, 0x01);
    fx::chain(img, {0x01}, 0xC1);
    fx::put_entry(img, 1, std::string(".\0\0\0\0\0\0\0\0", 9), 0x00, 0x02);
    fx::chain(img, {0x02}, 0xC1);
    fx::put_entry(img, 2, std::string("..~2\0", 5), 0x00, 0x03);  // its host name is ..~2 already
    fx::chain(img, {0x03}, 0xC1);
    fx::put_entry(img, 3, std::string("AB\0CD", 5), 0x00, 0x04);
    fx::chain(img, {0x04}, 0xC1);
    fx::put_entry(img, 4, std::string("AB\0XY", 5), 0x00, 0x05);
    fx::chain(img, {0x05}, 0xC1);
    fx::put_entry(img, 5, "LAST", 0x00, 0x06);
    fx::chain(img, {0x06}, 0xC1);
    for (const bool d88 : {false, true}) {
        SCOPED_TRACE(d88 ? "D88" : "2D");
        fx::Sandbox box;
        ::mkdir(box.path("out").c_str(), 0777);
        // Both layouts are stored under the name d.d88 and must give the same result, so the
        // extension cannot decide how the image is read.
        box.write("d.d88", d88 ? fx::d88_of(img) : img);
        const auto r = box.run("dskget", {"-q", "-d", "out", "d.d88"});
        EXPECT_EQ(r.status, 1);  // entries 3 and 4 share the host file AB
        // The s suffix at the end of the literal makes it a std::string of full length. As a plain
        // char pointer the expected text would end at its first zero byte, and the lines behind it
        // would go unchecked.
        EXPECT_EQ(r.err, fx::crlf("dskget: ..~3: entry 0 \"..\0\0\0\0\0\0\0\" would be the host name "
                                  "\"..\", which names no file; written as ..~3\n"
                                  "dskget: .~2: entry 1 \".\0\0\0\0\0\0\0\0\" would be the host name "
                                  "\".\", which names no file; written as .~2\n"
                                  "dskget: AB: entries 3 \"AB\0CD    \" and 4 \"AB\0XY    \" have one host "
                                  "file; it keeps the bytes of entry 4\n"s));
        EXPECT_NE(r.out.find("File:..~3 StartAddr"), std::string::npos) << r.out;
        EXPECT_EQ(box.read("out/..~3"), fx::cluster_bytes(img, 0x01, 256));
        EXPECT_EQ(box.read("out/.~2"), fx::cluster_bytes(img, 0x02, 256));
        // The entry whose own name looks like a suffixed one keeps both its name and its bytes.
        EXPECT_EQ(box.read("out/..~2"), fx::cluster_bytes(img, 0x03, 256));
        EXPECT_EQ(box.read("out/LAST__.   "), fx::cluster_bytes(img, 0x06, 256));
    }
}
