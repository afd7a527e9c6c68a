// Many files in one call: dskget of the files named into a folder, quietly;
// dskcat of several files; dskrm that may find nothing and says what it
// deleted.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filekind.hpp"
#include "common/messages.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Three files: a BASIC program of three clusters, a machine-language file of
// one, a text of one sector.
Bytes three_files() {
    // The patterned contents give the file clusters data to compare. Names and sizes in the tests
    // below rest on these entries and chains, so a change here changes the expected listings,
    // traces and byte counts.
    Bytes img = fx::patterned_disk();
    // Starts from a FAT with every cluster free (0xFF), then reserves 74 and 75 (0xFE), so that
    // the only chains are those set below.
    for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFF);
    fx::set_fat(img, 74, 0xFE);
    fx::set_fat(img, 75, 0xFE);
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10);
    // The last link holds 0xC0 plus the sectors used in that cluster. 0xC3 means 3 sectors of 256
    // bytes, so the file has 2 * 2048 + 768 = 4864 bytes, the size dskrm -v reports.
    fx::chain(img, {0x10, 0x11, 0x12}, 0xC3);
    fx::put_entry(img, 1, "PROG  BIN", 0x01, 0x20);
    fx::chain(img, {0x20}, 0xC2);
    // Entry 2 is passed over on purpose of the layout: the tools have to find this file behind an
    // entry that is none of the three.
    fx::put_entry(img, 3, "TEXT  TXT", 0x00, 0x30);
    fx::chain(img, {0x30}, 0xC1);
    return img;
}

// The expected contents are read from the image itself: two whole clusters and the first 768 bytes
// of the last, to match the 0xC3 that ends the chain.
Bytes game(const Bytes& img) {
    return fx::concat({fx::cluster_bytes(img, 0x10), fx::cluster_bytes(img, 0x11), fx::cluster_bytes(img, 0x12, 768)});
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(ManyFiles, DskgetWritesTheFilesNamedIntoAFolderWithOrWithoutTrace) {
    const Bytes img = three_files();
    // dskget lists all the files before it writes, whichever names are given, so each case that
    // gets past its folder check starts with this text. Blanks in a name field show as '_'.
    const std::string listing = "File:GAME__.BAS StartAddr:ffff GoAddr:ffff\r\n"
                                "File:PROG__.BIN StartAddr:ffff GoAddr:ffff\r\n"
                                "File:TEXT__.TXT StartAddr:ffff GoAddr:ffff\r\n\r\n";
    // One line for each cluster written, left out under -q. The offset is the cluster number times
    // 2048: 0x11 * 0x800 = 0x8800.
    const std::string game_trace = "cl=10 offs=00008000\r\ncl=11 offs=00008800\r\ncl=12 offs=00009000\r\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::vector<std::string> in_out;   // files in out/
        std::vector<std::string> in_here;  // files beside the image
    } cases[] = {
        {{"-q", "-d", "out", "d.2d"},
         0,
         listing + "Creating GAME__.BAS\r\nCreating PROG__.BIN\r\nCreating TEXT__.TXT\r\n",
         "",
         {"GAME__.BAS", "PROG__.BIN", "TEXT__.TXT"},
         {}},
        {{"-d", "out/", "d.2d", "G*"}, 0, listing + "Creating GAME__.BAS\r\n" + game_trace, "", {"GAME__.BAS"}, {}},
        // Each name once, in directory order, however often it is named.
        {{"d.2d", "TEXT  TXT", "GAME__.BAS", "GAME  BAS"},
         0,
         listing + "Creating GAME__.BAS\r\n" + game_trace + "Creating TEXT__.TXT\r\ncl=30 offs=00018000\r\n",
         "",
         {},
         {"GAME__.BAS", "TEXT__.TXT"}},
        // A name that finds nothing is an error; the others are still written.
        {{"-q", "d.2d", "NOPE", "PROG  BIN"},
         1,
         listing + "Creating PROG__.BIN\r\n",
         "dskget: no file matches NOPE\r\n",
         {},
         {"PROG__.BIN"}},
        {{"-d", "missing", "d.2d"}, 1, "", "dskget: missing is no folder: No such file or directory\r\n", {}, {}},
        {{"-d", "d.2d", "d.2d"}, 1, "", "dskget: d.2d is no folder\r\n", {}, {}},  // there, but a file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // A new folder for each case, so files written by one case can't satisfy the next.
        fx::Sandbox box;
        box.write("d.2d", img);
        // The tool expects the folder of -d to exist and doesn't create it, as the case "missing"
        // shows.
        mkdir(box.path("out").c_str(), 0777);
        const auto r = box.run("dskget", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The image and the folder out stand there in every case. With them added and the names
        // sorted, the comparison also catches a file written beside the image that should have
        // gone into out.
        std::vector<std::string> here = c.in_here;
        here.push_back("d.2d");
        here.push_back("out");
        std::sort(here.begin(), here.end());
        EXPECT_EQ(box.list(), here);
        for (const std::string& name : c.in_out) {
            EXPECT_TRUE(box.exists("out/" + name)) << name;
        }
        // The contents are compared for the cases that write GAME__.BAS into out; it is the file
        // whose chain spans several clusters, so a wrong order or a wrong length of the last one
        // shows here.
        if (!c.in_out.empty() && c.in_out[0] == "GAME__.BAS") {
            EXPECT_EQ(box.read("out/GAME__.BAS"), game(img));
        }
    }
}

TEST(ManyFiles, DskcatWritesTheFilesOneAfterAnotherAndGoesOnAfterAMissingOne) {
    const Bytes img = three_files();
    // One sector, since the chain of this file ends in 0xC1; prog below takes two for its 0xC2.
    const Bytes text_file = fx::cluster_bytes(img, 0x30, 256);
    const Bytes prog = fx::cluster_bytes(img, 0x20, 512);
    fx::Sandbox box;
    box.write("d.2d", img);
    box.write("d.d88", fx::d88_of(img));
    // The same on both forms.
    for (const std::string image : {"d.2d", "d.d88"}) {
        SCOPED_TRACE(image);
        // Names work with '_' and a dot or as the raw name field. Output follows the order of the
        // arguments, and a file named twice is written twice, unlike dskget, which writes it once
        // in directory order.
        const auto r = box.run("dskcat", {image, "TEXT__.TXT", "GAME  BAS", "TEXT  TXT"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text(fx::concat({text_file, game(img), text_file})));

        // A missing name in the middle must not stop the run: the file behind it is still written,
        // and only the status and the error line tell of the gap.
        const auto gap = box.run("dskcat", {image, "PROG  BIN", "NOPE", "TEXT  TXT"});
        EXPECT_EQ(gap.status, 1);
        EXPECT_EQ(gap.out, text(fx::concat({prog, text_file})));
        EXPECT_EQ(gap.err, fx::native("dskcat: no file on " + image + " is named NOPE\n"));

        // -x applies to each file: one that is no machine-language file is an error of its own.
        const auto data = box.run("dskcat", {"-x", image, "TEXT  TXT", "PROG  BIN"});
        EXPECT_EQ(data.status, 1);
        // The 508 bytes are the 512 of the chain less the 4 of the load header. The 3598 is what
        // the patterned bytes at the start of PROG happen to say as a length, so it changes with
        // the pattern.
        EXPECT_EQ(data.err, fx::native("dskcat: TEXT__.TXT is not a machine-language file (attribute 00)\n"
                                       "dskcat: the load header of PROG__.BIN promises 3598 data bytes, and its chain "
                                       "holds only 508\n"));
        // Both files are refused before any of their bytes go out, so a pipe never gets a part of
        // a file that fails the check.
        EXPECT_EQ(data.out, "");
    }
}

TEST(ManyFiles, DskrmForceFindsNothingWithoutErrorAndVerboseSaysWhatWent) {
    const Bytes img = three_files();
    const struct {
        // -f turns a name that finds nothing into no error and no line, but the other names are
        // still deleted. -v gives a line for each deleted file, in which the size counts whole
        // sectors.
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::vector<int> deleted;  // entries
    } cases[] = {
        {{"d.2d", "NOPE"}, 1, "", "dskrm: d.2d: no file matches NOPE\n", {}},
        {{"-f", "d.2d", "NOPE"}, 0, "", "", {}},
        {{"-f", "d.2d", "NOPE", "TEXT  TXT"}, 0, "", "", {3}},
        {{"-v", "d.2d", "GAME  BAS", "T*"},
         0,
         "d.2d: deleted GAME__.BAS, 4864 bytes\nd.2d: deleted TEXT__.TXT, 256 bytes\n",
         "",
         {0, 3}},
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
        // An entry is 16 bytes, and deleting sets its first byte to 0x00. Entry 3, for example,
        // starts 48 bytes into the directory. Entries that were not named must keep their first
        // byte.
        for (int i : {0, 1, 3}) {
            const bool gone = std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end();
            EXPECT_EQ(after[fx::dir_at + static_cast<std::size_t>(i) * 16] == 0x00, gone) << i;
        }
        // Without a deletion the whole image has to match, which also covers the FAT and the data
        // that the loop above doesn't look at.
        if (c.deleted.empty()) {
            EXPECT_EQ(after, img);
        }
        // On a D88 file: the same lines, and the same files left.
        std::vector<std::string> args = c.args;
        // Only the image name changes; all the options and patterns stay as they were for the 2D
        // form.
        std::replace(args.begin(), args.end(), std::string("d.2d"), std::string("d.d88"));
        // The write-protect byte is cleared so that dskrm may change this disk.
        box.write("d.d88", fx::d88_disk_of(img).write_protect(0x00).bytes());
        const auto d88 = box.run("dskrm", args);
        EXPECT_EQ(d88.status, c.status);
        std::string out = r.out;
        // The search goes on from the replaced spot. That ends, because "d.d88" does not contain
        // "d.2d" and so is not found again.
        for (std::size_t at = out.find("d.2d"); at != std::string::npos; at = out.find("d.2d", at))
            out.replace(at, 4, "d.d88");
        EXPECT_EQ(d88.out, out);
        const auto listed = box.run("dskls", {"d.d88"});
        box.write("after.2d", after);
        // The listing of a single image doesn't carry its name, so the output for the D88 file and
        // for the changed 2D image can be compared as they are.
        EXPECT_EQ(listed.out, box.run("dskls", {"after.2d"}).out);
    }
}

namespace {

// dskput ends its lines in CR LF on every host, hence fx::crlf here and not fx::native as for
// dskrm and dskcat.
std::string put_line(const std::string& message) { return fx::crlf("dskput: " + message + "\n"); }

// A disk with `free` free clusters, from cluster 0 on; every other one reserved.
Bytes disk_with_free(int free) {
    // Clusters below `free` keep the free mark of the blank disk. With 160 the loop does nothing
    // and the whole disk is free; with 4 only clusters 0 to 3 are.
    Bytes img = fx::blank_disk();
    for (int n = free; n < 160; ++n) fx::set_fat(img, n, 0xFE);
    return img;
}

}  // namespace

TEST(ManyFiles, DskputStoresAFolderInOneCallAndDskgetGivesItBack) {
    fx::Sandbox box;
    mkdir(box.path("in").c_str(), 0777);
    mkdir(box.path("out").c_str(), 0777);
    // The sizes sit at the edges: 5000 ends within a third cluster, 256 is exactly one sector, 1
    // is the smallest file, and 4097 is one byte more than two clusters. In the names, '_' and
    // padding both become blanks in the field, and all blanks before the dot come back as '_'.
    const struct {
        const char* host;
        const char* field;
        const char* back;  // the name dskget gives
        std::size_t size;
    } files[] = {
        {"GAME.BAS", "GAME  BAS", "GAME__.BAS", 5000},
        {"A_B.TXT", "A B   TXT", "A_B___.TXT", 256},
        {"PROG__.BIN", "PROG  BIN", "PROG__.BIN", 1},
        {"README", "README   ", "README.   ", 4097},
    };
    std::vector<std::string> args = {"-b", "d.2d"};
    for (std::size_t k = 0; k < std::size(files); ++k) {
        // Each file gets its own seed, so contents swapped between two files would be noticed.
        box.write(std::string("in/") + files[k].host, fx::sample_bytes(files[k].size, static_cast<unsigned>(k + 1)));
        args.push_back(std::string("in/") + files[k].host);
    }
    box.write("d.2d", disk_with_free(160));
    const auto put = box.run("dskput", args);
    ASSERT_EQ(put.status, 0) << put.out;
    EXPECT_EQ(put.out, "");

    const auto ls = box.run("dskls", {"d.2d"});
    for (const auto& f : files)
        EXPECT_NE(ls.out.find(std::string(f.field) + "  BASIC"), std::string::npos) << f.field << ls.out;

    const auto get = box.run("dskget", {"-q", "-d", "out", "d.2d"});
    ASSERT_EQ(get.status, 0) << get.err;
    for (std::size_t k = 0; k < std::size(files); ++k) {
        SCOPED_TRACE(files[k].back);
        const Bytes original = box.read(std::string("in/") + files[k].host);
        const Bytes back = box.read(std::string("out/") + files[k].back);
        // Whole sectors come back: the file, then what its last sector held.
        ASSERT_EQ(back.size(), (original.size() + 255) / 256 * 256);
        // Only the first bytes can be compared, because the disk keeps a length in sectors: 1 byte
        // comes back as 256, and 4097 as 4352.
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(original.size())), original);
    }
    // The chains follow one another in the lowest clusters, in the order given.
    const Bytes img = box.read("d.2d");
    // Read by cluster: 5000 bytes take 0 to 2 (two full ones, then 904 bytes in 4 sectors, 0xC4),
    // A_B.TXT takes 3 and PROG__.BIN 4 with one sector each, README takes 5 to 7 with one sector
    // in the last, and cluster 8 is still free. A link below 0xC0 is the number of the next
    // cluster.
    const std::vector<int> codes = {0x01, 0x02, 0xC4, 0xC1, 0xC1, 0x06, 0x07, 0xC1, 0xFF};
    for (std::size_t n = 0; n < codes.size(); ++n) EXPECT_EQ(fx::fat(img, static_cast<int>(n)), codes[n]) << n;
}

TEST(ManyFiles, DskputStoresAllOrNothing) {
    // A disk that is nearly full and already has a file: one image serves the case without room as
    // well as the one with a name that is taken.
    const Bytes img = [] {
        Bytes d = disk_with_free(4);
        fx::put_entry(d, 0, "OLD   BAS", 0x80, 0x00);
        fx::chain(d, {0x00}, 0xC1);
        return d;
    }();
    // `why` labels the case and also picks, at the end of the loop, the cases whose error stream
    // is checked.
    const struct {
        const char* why;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Clusters 1 to 3 are free: the last file finds no room.
        {"the last does not fit", {"-a", "d.2d", "A.TXT", "B.TXT", "BIG.TXT"}, put_line(msg::dskput_no_space())},
        {"a name on the disk",
         {"-b", "d.2d", "A.TXT", "OLD.BAS"},
         put_line("OLD.BAS: a file of this name is on the disk already")},
        {"a name twice", {"-b", "d.2d", "A.TXT", "x/A_.TXT"}, put_line("x/A_.TXT: its name is that of A.TXT too")},
        {"a name too long",
         {"-b", "d.2d", "A.TXT", "LONGNAME.TXT"},
         put_line("LONGNAME.TXT: the name \"LONGNAME.TXT\" does not fit a name field: at most 6 bytes before "
                  "the '.' and 3 after it")},
        {"a host file missing",
         {"-b", "d.2d", "A.TXT", "NONE.TXT"},
         put_line(std::string("NONE.TXT: ") + msg::dskput_host_open())},
        {"an empty ASCII file",
         {"-a", "d.2d", "A.TXT", "EMPTY.TXT"},
         put_line("EMPTY.TXT: the Store-File is empty; an ASCII or BASIC file needs at least one byte")},
        {"a bad address", {"-x", "12G4", "d.2d", "A.TXT"}, put_line(msg::dskput_bad_address())},
        {"standard input without a name",
         {"-b", "d.2d", "-"},
         put_line("the file from standard input (-) needs --name NAME")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fx::Sandbox box;
        box.write("d.2d", img);
        // Exactly one cluster. With B.TXT in one more and BIG.TXT one byte over a cluster, in two,
        // the call needs 4 clusters where 3 are free.
        box.write("A.TXT", fx::sample_bytes(2048, 1));
        box.write("B.TXT", fx::sample_bytes(10, 2));
        box.write("BIG.TXT", fx::sample_bytes(2049, 3));
        box.write("EMPTY.TXT", {});
        box.write("OLD.BAS", fx::sample_bytes(5, 5));
        mkdir(box.path("x").c_str(), 0777);
        // The folder doesn't count for the name on the disk, and '_' becomes a blank, so this file
        // gets the same name field as A.TXT.
        box.write("x/A_.TXT", fx::sample_bytes(5, 4));
        const auto r = box.run("dskput", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        // A.TXT comes first and would be fine by itself in most cases. The image must still be the
        // same byte for byte, so everything has to be checked before the first write.
        EXPECT_EQ(box.read("d.2d"), img);
        // The old lines' second lines, with what they lack.
        if (std::string(c.why) == "the last does not fit") {
            EXPECT_EQ(r.err, "dskput: no room: the files need 4 clusters, and 3 are free\r\n");
        } else if (std::string(c.why) == "a host file missing") {
            EXPECT_EQ(r.err, "dskput: NONE.TXT: cannot open: No such file or directory\r\n");
        }
    }
}

TEST(ManyFiles, DskputKeepsItsOneFileFormAndTakesTheOtherOnlyAfterItsOptions) {
    fx::Sandbox box;
    // The expected usage text comes from the tool itself, so a new wording needs no change here;
    // the ASSERT below makes sure that it is a usage text at all and not an empty string.
    const std::string usage = box.run("dskput", {}).out;
    ASSERT_NE(usage.find("usage: dskput <.2D-file>"), std::string::npos);
    const Bytes img = disk_with_free(160);
    const Bytes data = fx::sample_bytes(300, 7);
    const struct {
        std::vector<std::string> args;
        const char* input;  // standard input, or nullptr
        int status;
        std::string out;
        // An empty list means that the call is refused and the image must stay as it was; `attr`
        // then plays no part.
        std::vector<const char*> fields;  // the entries 0, 1, ... afterwards
        std::uint8_t attr;
    } cases[] = {
        // The four-argument form of one file: a name may be stored twice.
        {{"d.2d", "f.bin", "F", "-b"}, nullptr, 0, "", {"F        "}, 0x80},
        {{"d.2d", "f.bin", "F"}, nullptr, 1, usage, {}, 0},
        {{"d.2d", "f.bin", "F", "-b", "x"}, nullptr, 1, usage, {}, 0},
        // The many-file form: exactly one kind, an image and a file at least;
        // a line says what was wrong before the usage text.
        {{"-b", "d.2d"}, nullptr, 1, put_line("no FILE is given after the image") + usage, {}, 0},
        {{"-b"}, nullptr, 1, put_line("no image is given") + usage, {}, 0},
        {{"-a", "-b", "d.2d", "f.bin"},
         nullptr,
         1,
         put_line("only one of -a, -b and -x ADDR may be given") + usage,
         {},
         0},
        {{"-t", "d.2d", "f.bin"}, nullptr, 1, put_line("one of -a, -b and -x ADDR is needed") + usage, {}, 0},
        {{"-n", "0", "d.2d", "f.bin"}, nullptr, 1, put_line("one of -a, -b and -x ADDR is needed") + usage, {}, 0},
        {{"-b", "-q", "d.2d", "f.bin"}, nullptr, 1, put_line("unknown option -q") + usage, {}, 0},
        {{"-b", "d.2d", "f.bin", "f.bin"}, nullptr, 1, put_line("f.bin: its name is that of f.bin too"), {}, 0},
        {{"-x", "c000", "d.2d", "f.bin"}, nullptr, 0, "", {"f     bin"}, 0x01},
        {{"-b", "-n", "0", "d.2d", "f.bin"},
         nullptr,
         1,
         put_line("d.2d: -n chooses a disk image of a D88 file, and this is a 2D image"),
         {},
         0},
        {{"--name", "FROM  IN", "-a", "d.2d", "-", "f.bin"}, "text", 0, "", {"FROM  IN ", "f     bin"}, 0x00},
        {{"-a", "--name", "X", "d.2d", "f.bin"},
         nullptr,
         1,
         put_line("--name names the file from standard input (-), and none is given"),
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        // The sandbox is shared by all the cases, so the image and the host file are written anew
        // each time; otherwise a stored file would still be there for the next case.
        box.write("d.2d", img);
        box.write("f.bin", data);
        const std::string input = c.input ? c.input : "";
        // A null `input` runs the tool without prepared standard input; only the case that stores
        // "-" under --name gives it a text.
        const auto r = c.input ? box.run_with_input("dskput", c.args, input) : box.run("dskput", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        const Bytes after = box.read("d.2d");
        if (c.fields.empty()) {
            EXPECT_EQ(after, img);
            continue;
        }
        for (std::size_t k = 0; k < c.fields.size(); ++k) {
            // fx::entry wants an image it may change, but the entry is only read here, so the cast
            // leaves `after` as it is.
            const auto e = fx::entry(const_cast<Bytes&>(after), static_cast<int>(k));
            // An entry begins with the 9 bytes of the name field, 6 and 3 padded with blanks; the
            // attribute is the byte right behind them.
            EXPECT_EQ(std::string(e.begin(), e.begin() + 9), c.fields[k]);
            EXPECT_EQ(e[9], c.attr);
        }
    }
    // A second entry of the same name through the four-argument form.
    box.write("d.2d", img);
    // The same store has to succeed twice. The many-file form refuses a name that is on the disk;
    // this form adds another entry and leaves the first one alone.
    ASSERT_EQ(box.run("dskput", {"d.2d", "f.bin", "F", "-b"}).status, 0);
    ASSERT_EQ(box.run("dskput", {"d.2d", "f.bin", "F", "-b"}).status, 0);
    Bytes twice = box.read("d.2d");
    EXPECT_EQ(fx::entry(twice, 1)[0], 'F');
}

TEST(TextMode, TheMachinesTextAndTheHostsConvertBothWays) {
    // Only a CR directly before an LF belongs to the line end: "\r\r\n" keeps its first CR, and a
    // lone CR stays. The mark 0x1A ends the text, and what follows it is dropped; a text without
    // the mark runs to its end.
    const struct {
        std::string disk;  // as the disk holds it
        std::string host;  // as this host's text, LF line ends
    } from_disk[] = {
        {"A\r\nB\r\n\x1A\xFF\xFF", "A\nB\n"},
        {"no mark\r\n", "no mark\n"},
        {"\x1A"
         "after",
         ""},
        {"lone\rcr\nlf\r", "lone\rcr\nlf\r"},
        {"cr before mark\r\x1A", "cr before mark\r"},
        {"\r\r\n", "\r\n"},
    };
    for (const auto& c : from_disk) {
        SCOPED_TRACE(c.disk);
        // Every split in two pieces gives the same text: a CR LF may span them.
        for (std::size_t cut = 0; cut <= c.disk.size(); ++cut) {
            // A new converter for each cut, since it carries state from one put() to the next: the
            // CR of a split pair, or that the mark has been passed.
            filekind::TextFromDisk t("\n");
            std::vector<std::uint8_t> out;
            const Bytes all(c.disk.begin(), c.disk.end());
            t.put(std::span(all).first(cut), out);
            t.put(std::span(all).subspan(cut), out);
            // A CR at the end of the input can't be settled until it is known that no LF follows.
            // finish() says so, and without it the text ending in "lf\r" could not come out whole.
            t.finish(out);
            EXPECT_EQ(text(out), c.host) << cut;
        }
    }
    // With CR LF as the host's line end, the line ends come out as they stood on the disk.
    filekind::TextFromDisk crlf("\r\n");
    std::vector<std::uint8_t> out;
    const Bytes two = fx::text_bytes("1\r\n2\r\n");
    crlf.put(two, out);
    EXPECT_EQ(text(out), "1\r\n2\r\n");

    // A lone LF gets a CR, an existing CR LF stays as it is, and the mark is added unless the text
    // already ends with one. So an empty text becomes the mark alone.
    const struct {
        std::string host, disk;
    } to_disk[] = {
        {"A\nB\n", "A\r\nB\r\n\x1A"},   {"A\r\nB", "A\r\nB\x1A"}, {"ends\x1A", "ends\x1A"}, {"", "\x1A"},
        {"\r\r\n\n", "\r\r\n\r\n\x1A"},
    };
    for (const auto& c : to_disk) {
        SCOPED_TRACE(c.host);
        const Bytes in(c.host.begin(), c.host.end());
        EXPECT_EQ(text(filekind::text_to_disk(in)), c.disk);
    }
    // Any LF text without CR or the mark goes in and comes out as it was.
    for (unsigned seed = 1; seed <= 200; ++seed) {
        // Lengths under 600 that vary with the seed, so texts end at many different places.
        Bytes in = fx::sample_bytes(seed * 7 % 600, seed);
        // Both bytes would break the round trip. A host CR LF stays CR LF on the disk and returns
        // as a single LF, and a mark inside the text would cut off all that follows.
        for (auto& b : in)
            if (b == '\r' || b == filekind::end_of_file) b = '\n';
        filekind::TextFromDisk back("\n");
        std::vector<std::uint8_t> out;
        back.put(filekind::text_to_disk(in), out);
        back.finish(out);
        EXPECT_EQ(out, in) << seed;
    }
}

TEST(TextMode, LfTextsGoInWithDskputAndComeBackByteForByte) {
    fx::Sandbox box;
    mkdir(box.path("in").c_str(), 0777);
    mkdir(box.path("out").c_str(), 0777);
    // LF texts; they come back in the line ends of the host the tools run on.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"README.TXT", "10 PRINT \"HI\"\n20 END\n"},
        {"EMPTY.TXT", ""},
        {"LONG.TXT", std::string(3000, 'x') + "\n" + std::string(2000, 'y')},
    };
    // With -t the empty file is accepted, because the mark gives it one byte to store; with -a
    // alone dskput refuses an empty file.
    std::vector<std::string> args = {"-a", "-t", "d.2d"};
    for (const auto& [name, body] : texts) {
        box.write("in/" + name, fx::text_bytes(body));
        args.push_back("in/" + name);
    }
    box.write("d.2d", disk_with_free(160));
    const auto put = box.run("dskput", args);
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    EXPECT_EQ(put.err, "");

    // On the disk: CR LF and the mark.
    const auto raw = box.run("dskcat", {"d.2d", "README.TXT"});
    // 24 bytes are the two lines with CR LF (15 and 8) and the mark. Without -t dskcat writes the
    // whole sector, so what stands behind the mark is not compared.
    EXPECT_EQ(raw.out.substr(0, 24), "10 PRINT \"HI\"\r\n20 END\r\n\x1A");

    const auto get = box.run("dskget", {"-q", "-t", "-d", "out", "d.2d"});
    EXPECT_EQ(get.status, 0) << get.err;
    for (const auto& [name, body] : texts) {
        SCOPED_TRACE(name);
        // The padding counts on a name of at most 6 bytes before the dot; a longer one would make
        // the unsigned subtraction wrap. EMPTY gives "EMPTY TXT" as the field and "EMPTY_.TXT" as
        // the host name.
        const std::string field = name.substr(0, name.find('.'));
        const auto cat = box.run("dskcat", {"-t", "d.2d", field + std::string(6 - field.size(), ' ') + "TXT"});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, fx::native(body));
        const std::string back = field + std::string(6 - field.size(), '_') + ".TXT";
        EXPECT_EQ(text(box.read("out/" + back)), fx::native(body));
    }
    // Files of other kinds go as they are, with a line.
    box.write("in/P.BAS", fx::text_bytes("A\nB"));
    const auto basic = box.run("dskput", {"-b", "-t", "d.2d", "in/P.BAS"});
    EXPECT_EQ(basic.status, 0);
    EXPECT_EQ(basic.err, "dskput: in/P.BAS: only ASCII files are converted as texts; stored as it is\r\n");
    const auto cat = box.run("dskcat", {"-t", "d.2d", "P     BAS"});
    // The LF is still a lone LF, so neither dskput nor dskcat has converted the BASIC file.
    EXPECT_EQ(cat.out.substr(0, 3), "A\nB");
    EXPECT_EQ(cat.err, fx::native("dskcat: P_____.BAS is not an ASCII file (attribute 80); written as it is\n"));
    const auto get_basic = box.run("dskget", {"-q", "-t", "-d", "out", "d.2d", "P*"});
    EXPECT_EQ(get_basic.err, "dskget: P_____.BAS is not an ASCII file (attribute 80); written as it is\r\n");
    // Written as it is means the whole sector, 256 bytes for the 3 that were stored, with no cut
    // at an end mark.
    EXPECT_EQ(box.read("out/P_____.BAS").size(), 256u);
}

TEST(LostChains, DskcheckSavesEachLostChainBeforeItFreesIt) {
    Bytes img = three_files();
    // None of the clusters set here is reached from a directory entry, which is what makes them
    // lost. 0x3A adds its 2048 bytes to the 512 of 0x3B, the 2560 bytes in the message.
    fx::set_fat(img, 0x3A, 0x3B);  // a chain of two, the last with 2 sectors used
    fx::set_fat(img, 0x3B, 0xC2);
    fx::set_fat(img, 0x50, 0x51);  // a loop that no chain starts
    fx::set_fat(img, 0x51, 0x50);
    fx::set_fat(img, 0x60, 0xC8);  // its file stands in the folder already
    // Cluster 0x10 is the start of GAME, so saving must stop before it: the file LOST70.BIN gets
    // the 2048 bytes of cluster 0x70 and nothing of GAME.
    fx::set_fat(img, 0x70, 0x10);  // breaks into a file's chain: one whole cluster
    fx::Sandbox box;
    box.write("d.2d", img);
    mkdir(box.path("out").c_str(), 0777);
    box.write("out/LOST60.BIN", fx::text_bytes("mine"));

    const auto r = box.run("dskcheck", {"-r", "-s", "out", "d.2d"});
    EXPECT_EQ(r.status, 4) << r.out;
    // Each line is searched for by itself, so the order in which the tool reports is not checked
    // here.
    for (const char* line : {
             "d.2d: FAT: cluster 3a: saved as out/LOST3A.BIN (2 clusters, 2560 bytes)\n",
             "d.2d: FAT: cluster 70: saved as out/LOST70.BIN (1 cluster, 2048 bytes)\n",
             "d.2d: FAT: 2 lost clusters in a loop that no chain starts: not saved\n",
             "d.2d: FAT: clusters 3a-3b: repaired: freed\n",
             "d.2d: FAT: clusters 50-51: repaired: freed\n",
             "d.2d: not repaired: FAT: cluster 60: not saved and not freed: out/LOST60.BIN stands there already\n",
         })
        EXPECT_NE(r.out.find(fx::native(line)), std::string::npos) << line << r.out;
    // Compared with the image as it was before the repair, because the links that join the two
    // clusters are gone afterwards.
    EXPECT_EQ(box.read("out/LOST3A.BIN"),
              fx::concat({fx::cluster_bytes(img, 0x3A), fx::cluster_bytes(img, 0x3B, 512)}));
    EXPECT_EQ(box.read("out/LOST70.BIN"), fx::cluster_bytes(img, 0x70));
    // The host file is not overwritten, and since the chain could not be saved, its cluster is not
    // freed either: 0x60 keeps 0xC8 below, so its data can still be reached.
    EXPECT_EQ(text(box.read("out/LOST60.BIN")), "mine");
    const Bytes after = box.read("d.2d");
    // The loop is freed although it was not saved: with no first cluster there is no order in
    // which to write it.
    for (const int n : {0x3A, 0x3B, 0x50, 0x51, 0x70}) EXPECT_EQ(fx::fat(after, n, 2), 0xFF) << n;
    EXPECT_EQ(fx::fat(after, 0x60), 0xC8);
    // The file's own clusters stay its own.
    EXPECT_EQ(fx::fat(after, 0x10), 0x11);

    // -s belongs to -r; the folder must be there.
    const auto alone = box.run("dskcheck", {"-s", "out", "d.2d"});
    EXPECT_EQ(alone.status, 16);
    // rfind with position 0 finds the text only at the very start, so more lines may follow this
    // one.
    EXPECT_EQ(alone.err.rfind(fx::native("dskcheck: -s saves the lost chains that -r frees: it needs -r\n"), 0), 0u);
    const auto nowhere = box.run("dskcheck", {"-r", "-s", "none", "d.2d"});
    EXPECT_EQ(nowhere.status, 8);
    EXPECT_EQ(nowhere.err, fx::native("dskcheck: none is no folder\n"));
    // Compared with the repaired image, not with `img`: both refused calls must leave the disk as
    // the first run left it.
    EXPECT_EQ(box.read("d.2d"), after);
}
