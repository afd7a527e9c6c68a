// Many files in one call: dskget of the files named into a folder, quietly;
// dskcat of several files; dskrm that may find nothing and says what it
// deleted.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Three files: a BASIC program of three clusters, a machine-language file of
// one, a text of one sector.
Bytes three_files() {
    Bytes img = fx::patterned_disk();
    for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFF);
    fx::set_fat(img, 74, 0xFE);
    fx::set_fat(img, 75, 0xFE);
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10);
    fx::chain(img, {0x10, 0x11, 0x12}, 0xC3);
    fx::put_entry(img, 1, "PROG  BIN", 0x01, 0x20);
    fx::chain(img, {0x20}, 0xC2);
    fx::put_entry(img, 3, "TEXT  TXT", 0x00, 0x30);
    fx::chain(img, {0x30}, 0xC1);
    return img;
}

Bytes game(const Bytes& img) {
    return fx::concat({fx::cluster_bytes(img, 0x10), fx::cluster_bytes(img, 0x11), fx::cluster_bytes(img, 0x12, 768)});
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(ManyFiles, DskgetWritesTheFilesNamedIntoAFolderWithOrWithoutTrace) {
    const Bytes img = three_files();
    const std::string listing =
        "File:GAME__.BAS StartAddr:ffff GoAddr:ffff\r\n"
        "File:PROG__.BIN StartAddr:ffff GoAddr:ffff\r\n"
        "File:TEXT__.TXT StartAddr:ffff GoAddr:ffff\r\n\r\n";
    const std::string game_trace =
        "cl=10 offs=00008000\r\ncl=11 offs=00008800\r\ncl=12 offs=00009000\r\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::vector<std::string> in_out;   // files in out/
        std::vector<std::string> in_here;  // files beside the image
    } cases[] = {
        {{"-q", "-d", "out", "d.2d"}, 0,
         listing + "Creating GAME__.BAS\r\nCreating PROG__.BIN\r\nCreating TEXT__.TXT\r\n", "",
         {"GAME__.BAS", "PROG__.BIN", "TEXT__.TXT"}, {}},
        {{"-d", "out/", "d.2d", "G*"}, 0, listing + "Creating GAME__.BAS\r\n" + game_trace, "", {"GAME__.BAS"}, {}},
        // Each name once, in directory order, however often it is named.
        {{"d.2d", "TEXT  TXT", "GAME__.BAS", "GAME  BAS"}, 0,
         listing + "Creating GAME__.BAS\r\n" + game_trace + "Creating TEXT__.TXT\r\ncl=30 offs=00018000\r\n", "", {},
         {"GAME__.BAS", "TEXT__.TXT"}},
        // A name that finds nothing is an error; the others are still written.
        {{"-q", "d.2d", "NOPE", "PROG  BIN"}, 1, listing + "Creating PROG__.BIN\r\n", "dskget: no file matches NOPE\r\n", {},
         {"PROG__.BIN"}},
        {{"-d", "missing", "d.2d"}, 1, "", "dskget: missing is no folder\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        fx::Sandbox box;
        box.write("d.2d", img);
        mkdir(box.path("out").c_str(), 0777);
        const auto r = box.run("dskget", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> here = c.in_here;
        here.push_back("d.2d");
        here.push_back("out");
        std::sort(here.begin(), here.end());
        EXPECT_EQ(box.list(), here);
        for (const std::string& name : c.in_out) {
            EXPECT_TRUE(box.exists("out/" + name)) << name;
        }
        if (!c.in_out.empty() && c.in_out[0] == "GAME__.BAS") {
            EXPECT_EQ(box.read("out/GAME__.BAS"), game(img));
        }
    }
}

TEST(ManyFiles, DskcatWritesTheFilesOneAfterAnotherAndGoesOnAfterAMissingOne) {
    const Bytes img = three_files();
    fx::Sandbox box;
    box.write("d.2d", img);
    const Bytes text_file = fx::cluster_bytes(img, 0x30, 256);
    const Bytes prog = fx::cluster_bytes(img, 0x20, 512);

    const auto r = box.run("dskcat", {"d.2d", "TEXT__.TXT", "GAME  BAS", "TEXT  TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text(fx::concat({text_file, game(img), text_file})));

    const auto gap = box.run("dskcat", {"d.2d", "PROG  BIN", "NOPE", "TEXT  TXT"});
    EXPECT_EQ(gap.status, 1);
    EXPECT_EQ(gap.out, text(fx::concat({prog, text_file})));
    EXPECT_EQ(gap.err, fx::native("dskcat: no file on d.2d is named NOPE\n"));

    // -x applies to each file: one that is no machine-language file is an error of its own.
    const auto data = box.run("dskcat", {"-x", "d.2d", "TEXT  TXT", "PROG  BIN"});
    EXPECT_EQ(data.status, 1);
    EXPECT_EQ(data.err, fx::native("dskcat: TEXT__.TXT is not a machine-language file (attribute 00)\n"
                                   "dskcat: the load header of PROG__.BIN promises 3598 data bytes, and its chain "
                                   "holds only 508\n"));
    EXPECT_EQ(data.out, "");
}

TEST(ManyFiles, DskrmForceFindsNothingWithoutErrorAndVerboseSaysWhatWent) {
    const Bytes img = three_files();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::vector<int> deleted;  // entries
    } cases[] = {
        {{"d.2d", "NOPE"}, 1, "", "dskrm: d.2d: no file matches NOPE\n", {}},
        {{"-f", "d.2d", "NOPE"}, 0, "", "", {}},
        {{"-f", "d.2d", "NOPE", "TEXT  TXT"}, 0, "", "", {3}},
        {{"-v", "d.2d", "GAME  BAS", "T*"}, 0, "d.2d: deleted GAME__.BAS, 4864 bytes\nd.2d: deleted TEXT__.TXT, 256 bytes\n",
         "", {0, 3}},
        {{"-fv", "d.2d", "X*", "PROG__.BIN"}, 0, "d.2d: deleted PROG__.BIN, 512 bytes\n", "", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskrm", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, fx::native(c.out));
        EXPECT_EQ(r.err, fx::native(c.err));
        const Bytes after = box.read("d.2d");
        for (int i : {0, 1, 3}) {
            const bool gone = std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end();
            EXPECT_EQ(after[0x25000 + static_cast<std::size_t>(i) * 16] == 0x00, gone) << i;
        }
        if (c.deleted.empty()) {
            EXPECT_EQ(after, img);
        }
    }
}
