// dskcat run as a user runs it: the bytes of one file, equal to what dskget
// writes and, with -x, to what hdrstrip leaves; on a 2D image and on the D88
// file of it alike; names; damaged chains and sectors; what it refuses.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/host.hpp"
#include "dskcat/dskcat.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// Captured standard output arrives as a std::string; turning it into Bytes lets it be compared
// with binary file contents, zero bytes included.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gathers the output in memory. Returning true tells the copier to carry on, and since each piece
// is appended, a test sees the joined bytes however the copier divides its writes.
class MemorySink final : public dskcat::Sink {
public:
    bool write(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return true;
    }
    Bytes bytes;
};

// Reports failure from the first write on, so a run that has something to write must end in the
// output error.
class BrokenSink final : public dskcat::Sink {
public:
    bool write(std::span<const std::uint8_t>) override { return false; }
};

// Cluster n's bytes, from its first on.
Bytes part(const Bytes& img, int n, std::size_t length = 2048) { return fx::cluster_bytes(img, n, length); }

}  // namespace

TEST(Dskcat, WritesExactlyTheBytesDskgetWritesOnBothForms) {
    Bytes img = fx::patterned_disk();
    // One file for each last-cluster code, over clusters that do not ascend.
    for (int i = 0; i < 8; ++i) {
        fx::put_entry(img, i, std::string("F") + std::to_string(i), 0x00, static_cast<std::uint8_t>(0x40 + i));
        // The last code counts the 256-byte sectors used in the final cluster: C1 is one, C8 all
        // eight. F0 therefore holds 2048 + 256 = 2304 bytes and F7 holds 4096. Each chain steps
        // down, from 0x40 + i to 0x10 + i, so reading clusters in disk order would give the wrong
        // bytes.
        fx::chain(img, {0x40 + i, 0x10 + i}, static_cast<std::uint8_t>(0xC1 + i));
    }
    fx::Sandbox box;
    box.write("d.2d", img);
    box.write("text.txt", fx::sample_bytes(3000, 7));
    box.write("prog.bin", fx::sample_bytes(5000, 8));
    ASSERT_EQ(box.run("dskput", {"d.2d", "text.txt", "TEXT  TXT", "-a"}).status, 0);
    ASSERT_EQ(box.run("dskput", {"d.2d", "prog.bin", "PROG  BIN", "C000"}).status, 0);
    // The image is read back after both dskput runs, so that the D88 form carries the two added
    // files as well, and so that the comparison at the end starts from this state.
    img = box.read("d.2d");
    box.write("d.d88", fx::d88_of(img));
    // Given no names, dskget extracts the files into the sandbox under their host names; these are
    // the reference bytes for the loop below.
    ASSERT_EQ(box.run("dskget", {"d.2d"}).status, 0);

    std::vector<std::string> hosts = {"TEXT__.TXT", "PROG__.BIN"};
    // In a host name the six-character name part is padded with underscores, while blanks in the
    // three-character extension stay blanks, hence the trailing spaces.
    for (int i = 0; i < 8; ++i) hosts.push_back(std::string("F") + std::to_string(i) + "____.   ");
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        const Bytes want = box.read(host);
        // An empty reference would match a dskcat that wrote nothing, so it ends the test here.
        ASSERT_FALSE(want.empty());
        for (const char* image : {"d.2d", "d.d88"}) {
            const auto r = box.run("dskcat", {image, host});
            EXPECT_EQ(r.status, 0) << image;
            EXPECT_EQ(r.err, "") << image;
            EXPECT_EQ(bytes_of(r.out), want) << image;
        }
    }
    // Neither dskget nor dskcat may change the image it reads.
    EXPECT_EQ(box.read("d.2d"), img);
    EXPECT_EQ(box.read("d.d88"), fx::d88_of(img));
}

// The load address and end address make up a 4-byte header in front of the data. Both tools must
// drop it and also the padding after the data, since the chain gives the length only in whole
// sectors while the header gives it to the byte.
TEST(Dskcat, MinusXWritesWhatHdrstripLeaves) {
    fx::Sandbox box;
    box.write("d.2d", fx::blank_disk());
    const struct {
        const char* name;
        const char* host;
        std::size_t length;
        const char* addr;
    } files[] = {
        {"PROG  BIN", "PROG__.BIN", 5000, "C000"},
        {"WRAP  BIN", "WRAP__.BIN", 0x3000, "E000"},  // the range runs past ffff
        {"EMPTY", "EMPTY_.   ", 0, "1000"},
        {"ODD", "ODD___.   ", 2044, "0100"},  // header and data fill one cluster to its last byte
    };
    unsigned seed = 20;
    for (const auto& f : files) {
        box.write("host.bin", fx::sample_bytes(f.length, seed++));
        ASSERT_EQ(box.run("dskput", {"d.2d", "host.bin", f.name, f.addr}).status, 0) << f.name;
    }
    box.write("d.d88", fx::d88_of(box.read("d.2d")));
    ASSERT_EQ(box.run("dskget", {"d.2d"}).status, 0);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // hdrstrip rewrites the extracted host file in place, so it has to run after dskget and
        // before the reference is read.
        ASSERT_EQ(box.run("hdrstrip", {f.host}).status, 0);
        const Bytes want = box.read(f.host);
        EXPECT_EQ(want.size(), f.length);
        for (const char* image : {"d.2d", "d.d88"}) {
            // The file is asked for by its directory name here, where the first test used host
            // names.
            const auto r = box.run("dskcat", {"-x", image, f.name});
            EXPECT_EQ(r.status, 0) << image << r.err;
            EXPECT_EQ(bytes_of(r.out), want) << image;
        }
    }
}

// A refusal under -x must come before the first byte is written: standard output stays empty and
// the status is 1.
TEST(Dskcat, MinusXRefusesWhatHasNoWholeLoadHeaderData) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "TEXT  TXT", 0x00, 0x20);
    fx::chain(img, {0x20}, 0xC1);
    // Attribute 5A is neither the 00 of the text file nor the 01 that the load-header files here
    // carry, which shows that -x does not merely turn away 00.
    fx::put_entry(img, 1, "ODD", 0x5A, 0x21);
    fx::chain(img, {0x21}, 0xC1);
    fx::put_entry(img, 2, "SHORT", 0x01, 0x22);
    // C1 leaves one sector, 256 bytes; less the 4 of the header, that is the 252 in the expected
    // message, against 4096 promised.
    fx::chain(img, {0x22}, 0xC1);
    const Bytes header = {0x00, 0x10, 0x00, 0x20};  // 1000 to 2000: 4096 data bytes
    std::copy(header.begin(), header.end(), fx::cluster(img, 0x22).begin());

    const struct {
        const char* name;
        const char* err;
    } cases[] = {
        {"TEXT  TXT", "dskcat: TEXT__.TXT is not a machine-language file (attribute 00)\n"},
        {"ODD", "dskcat: ODD___.    is not a machine-language file (attribute 5A)\n"},
        {"SHORT", "dskcat: the load header of SHORT_.    promises 4096 data bytes, and its chain holds only 252\n"},
    };
    for (const auto& c : cases) {
        for (const Bytes& image : {img, fx::d88_of(img)}) {
            fx::Sandbox box;
            box.write("x", image);
            const auto r = box.run("dskcat", {"-x", "x", c.name});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, fx::native(c.err));
        }
    }
}

TEST(Dskcat, NameFindsTheFirstEntryByItsFieldOrItsHostName) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "PROG  BIN", 0x00, 0x01);
    img[fx::dir_at] = 0x00;  // a deleted entry of the same name comes first and is passed over
    fx::put_entry(img, 1, "PROG  BIN", 0x00, 0x02);
    fx::chain(img, {0x02}, 0xC1);
    fx::put_entry(img, 2, "PROG  BIN", 0x00, 0x03);  // a second file of the name: never reached
    fx::chain(img, {0x03}, 0xC1);
    fx::put_entry(img, 3, "A", 0x00, 0x04);
    fx::chain(img, {0x04}, 0xC2);
    fx::Sandbox box;
    box.write("d.2d", img);

    const struct {
        const char* typed;
        int cluster;  // of the file it names; 0: none
    } cases[] = {
        {"PROG  BIN", 0x02},
        {"PROG  BIN   ", 0x02},
        {"PROG__.BIN", 0x02},
        {"A", 0x04},
        {"A     ", 0x04},
        {"A_____.   ", 0x04},
        {"prog  bin", 0},
        {"PROG BIN", 0},
        {"PROG__.BIN ", 0},
        {"A_____.", 0x04},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.typed + "]");
        const auto r = box.run("dskcat", {"d.2d", c.typed});
        if (c.cluster) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(bytes_of(r.out), part(img, c.cluster, c.cluster == 4 ? 512 : 256));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fx::native(std::string("dskcat: no file on d.2d is named ") + c.typed + "\n"));
        }
    }
}

// A name with * or ? writes every file it matches, in directory order, as
// dskget chooses them; one that matches nothing is a line, and the files of
// the other names are still written.
TEST(Dskcat, WildcardsWriteEveryFileTheyMatch) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "PROG  BIN", 0x00, 0x02);
    fx::chain(img, {0x02}, 0xC1);
    fx::put_entry(img, 1, "NOTE  TXT", 0x00, 0x03);
    fx::chain(img, {0x03}, 0xC2);
    fx::put_entry(img, 2, "PROG2 BIN", 0x00, 0x04);
    fx::chain(img, {0x04}, 0xC3);
    fx::Sandbox box;
    box.write("d.2d", img);
    box.write("d.d88", fx::d88_of(img));
    const Bytes prog = part(img, 2, 256), note = part(img, 3, 512), prog2 = part(img, 4, 768);
    const struct {
        std::vector<std::string> names;
        Bytes out;
        const char* err;
    } cases[] = {
        {{"PROG*"}, fx::concat({prog, prog2}), ""},
        {{"*"}, fx::concat({prog, note, prog2}), ""},
        {{"NOTE??.TXT", "PROG*"}, fx::concat({note, prog, prog2}), ""},
        {{"PROG*", "PROG  BIN"}, fx::concat({prog, prog2, prog}), ""},  // a file named twice is written twice
        {{"Z*", "NOTE  TXT"}, note, "dskcat: no file on IMG matches Z*\n"},
    };
    for (const char* image : {"d.2d", "d.d88"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(image) + " " + c.names.front());
            std::vector<std::string> args{image};
            args.insert(args.end(), c.names.begin(), c.names.end());
            const auto r = box.run("dskcat", args);
            std::string err = c.err;
            if (const auto at = err.find("IMG"); at != std::string::npos) err.replace(at, 3, image);
            EXPECT_EQ(r.status, err.empty() ? 0 : 1);
            EXPECT_EQ(bytes_of(r.out), c.out);
            EXPECT_EQ(r.err, fx::native(err));
        }
    }
    EXPECT_EQ(box.read("d.2d"), img);
}

TEST(Dskcat, ABrokenFileGivesWhatCameBeforeTheBreakAndALine) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "BAD", 0x00, 0x20);
    fx::put_entry(img, 1, "CODE", 0x01, 0x30);
    fx::chain(img, {0x30}, 0xC8);
    const Bytes header = {0x00, 0x10, 0xB8, 0x1B};  // 1000 to 1bb8: 3000 data bytes
    std::copy(header.begin(), header.end(), fx::cluster(img, 0x30).begin());
    fx::set_fat(img, 0x30, 0x31);
    fx::set_fat(img, 0x31, 0xA5);

    const auto two_clusters = [](Bytes& i) { fx::chain(i, {0x20, 0x21}, 0xC8); };
    const auto one_cluster = [](Bytes& i) { fx::chain(i, {0x20}, 0xC1); };
    const auto no_edit = [](int, std::vector<fx::D88Record>&) {};
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::function<void(int, std::vector<fx::D88Record>&)> d88;  // null: the 2D image
        std::vector<std::string> args;
        std::function<Bytes(const Bytes&)> want;
        const char* err;
    } cases[] = {
        {"invalid FAT code",
         [](Bytes& i) { fx::set_fat(i, 0x20, 0x21), fx::set_fat(i, 0x21, 0xA5); },
         nullptr,
         {"BAD"},
         [](const Bytes& i) { return part(i, 0x20); },
         "BAD___.   : cut short at cl=21, FAT code A5 belongs in no chain\n"},
        {"start cluster past the disk",
         [](Bytes& i) { fx::entry(i, 0)[10] = 0xA0; },
         nullptr,
         {"BAD"},
         [](const Bytes&) { return Bytes{}; },
         "BAD___.   : cut short at cl=a0, the disk has no such cluster\n"},
        {"loop",
         [](Bytes& i) { fx::set_fat(i, 0x20, 0x21), fx::set_fat(i, 0x21, 0x20); },
         nullptr,
         {"BAD"},
         [](const Bytes& i) {
             Bytes b;
             for (int k = 0; k < 80; ++k) b = fx::concat({b, part(i, 0x20), part(i, 0x21)});
             return b;
         },
         "BAD___.   : cut short at cl=20, the chain runs past 160 clusters\n"},
        {"D88 sector missing",
         two_clusters,
         [](int t, std::vector<fx::D88Record>& recs) {
             if (t == 16) recs.erase(recs.begin() + 10);  // R 11, sector 2 of cluster 0x21
         },
         {"BAD"},
         [](const Bytes& i) {
             return fx::concat({part(i, 0x20), part(i, 0x21, 512)});
         },
         "BAD___.   : cut short at cl=21, track 16 sector 11 is missing from the D88 image\n"},
        {"D88 CRC error",
         two_clusters,
         [](int t, std::vector<fx::D88Record>& recs) {
             if (t == 16) recs[10].status = 0xB0;
         },
         {"BAD"},
         [](const Bytes& i) {
             return fx::concat({part(i, 0x20), part(i, 0x21)});
         },
         "BAD___.   : cl=21, track 16 sector 11 has a CRC error in the D88 image; copied as it was read\n"},
        {"2D image ending inside the file",
         [](Bytes& i) {
             fx::entry(i, 0)[10] = 0x60;
             fx::chain(i, {0x60, 0x61}, 0xC8);
             i.resize(0x61 * 2048 + 600);
         },
         nullptr,
         {"BAD"},
         [](const Bytes& i) {
             return fx::concat({part(i, 0x60), part(i, 0x61, 512)});
         },
         "BAD___.   : cut short at cl=61, the image ends before track 48 sector 11\n"},
        {"-x over a broken chain",
         one_cluster,
         no_edit,
         {"-x", "CODE"},
         [](const Bytes& i) {
             const Bytes c = part(i, 0x30);
             return Bytes(c.begin() + 4, c.end());
         },
         "CODE__.   : cut short at cl=31, FAT code A5 belongs in no chain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = img;
        c.damage(damaged);
        const Bytes image = c.d88 ? fx::d88_edited(damaged, c.d88) : damaged;
        fx::Sandbox box;
        box.write("x", image);
        std::vector<std::string> args = {"x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (args.size() == 3) std::swap(args[0], args[1]);  // the option first
        const auto r = box.run("dskcat", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fx::native(c.err));
        EXPECT_EQ(bytes_of(r.out), c.want(damaged));
        EXPECT_EQ(box.read("x"), image);
    }
}

TEST(Dskcat, TablesThatCannotBeReadAreAnError) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "F", 0x00, 0x20);
    fx::chain(img, {0x20}, 0xC1);
    struct Case {
        const char* what;
        Bytes image;
        int status;
        const char* err;
    } cases[] = {
        {"short 2D image", Bytes(img.begin(), img.begin() + fx::fat_at), 1,
         "dskcat: x: the image is too short to hold a directory and a FAT\n"},
        {"D88 without the FAT",
         fx::d88_edited(img,
                        [](int t, std::vector<fx::D88Record>& r) {
                            if (t == 37) r.erase(r.begin() + 13);
                        }),
         1, "dskcat: x: the D88 image lacks track 37 sector 14, which holds the FAT\n"},
        {"CRC error in the directory",
         fx::d88_edited(img,
                        [](int t, std::vector<fx::D88Record>& r) {
                            if (t == 37) r[0].status = 0xB0;
                        }),
         1, "the directory sector, track 37 sector 1, has a CRC error in the D88 image; it is read as it is\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("x", c.image);
        const auto r = box.run("dskcat", {"x", "F"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, fx::native(c.err));
        // Read with a CRC error, the directory still finds the file.
        EXPECT_EQ(bytes_of(r.out),
                  std::string(c.what).find("CRC") != std::string::npos ? part(img, 0x20, 256) : Bytes{});
    }
}

// Both disks have a file F, but in different clusters and of different lengths, 256 and 512 bytes,
// so the output shows which disk was read. Disk 0 is the default, and -n may stand before or after
// the operands.
TEST(Dskcat, MinusNChoosesTheDiskImageOfAD88File) {
    Bytes first = fx::patterned_disk();
    fx::put_entry(first, 0, "F", 0x00, 0x20);
    fx::chain(first, {0x20}, 0xC1);
    Bytes second = fx::patterned_disk();
    fx::put_entry(second, 0, "F", 0x00, 0x21);
    fx::chain(second, {0x21}, 0xC2);
    fx::Sandbox box;
    box.write("two.d88", fx::d88_file({fx::d88_disk_of(first), fx::d88_disk_of(second)}));
    box.write("one.2d", first);

    EXPECT_EQ(bytes_of(box.run("dskcat", {"two.d88", "F"}).out), part(first, 0x20, 256));
    EXPECT_EQ(bytes_of(box.run("dskcat", {"-n", "0", "two.d88", "F"}).out), part(first, 0x20, 256));
    EXPECT_EQ(bytes_of(box.run("dskcat", {"two.d88", "F", "-n", "1"}).out), part(second, 0x21, 512));
    const auto none = box.run("dskcat", {"-n", "2", "two.d88", "F"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, fx::native("dskcat: two.d88: the D88 file holds 2 disk images; there is no disk image 2\n"));
    // Even -n 0, which would name the first disk, is refused on a 2D image.
    const auto flat = box.run("dskcat", {"-n", "0", "one.2d", "F"});
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.out, "");
    EXPECT_EQ(flat.err, fx::native("dskcat: one.2d: -n chooses a disk image of a D88 file, and this is a 2D image\n"));
}

TEST(Dskcat, ArgumentsItCannotTakeShowTheUsage) {
    fx::Sandbox box;
    box.write("d.2d", fx::blank_disk());
    const std::string usage = "usage: dskcat [-x] [-t] [-n N] IMAGE NAME...\n";
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } bad[] = {
        {{}, "at least 2 operands expected, 0 given"},
        {{"d.2d"}, "at least 2 operands expected, 1 given"},
        {{"-l", "d.2d", "A"}, "unknown option -l"},
        {{"-n", "d.2d", "A"}, "-n takes the number of a disk image, from 0, not d.2d"},
        {{"-x", "d.2d"}, "at least 2 operands expected, 1 given"},
        {{"d.2d", "A", "-n"}, "option -n needs a value"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.reason);
        const auto r = box.run("dskcat", c.args);
        EXPECT_EQ(r.status, 2);
        // Nothing reaches standard output, where the file's bytes would go.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fx::native(std::string("dskcat: ") + c.reason + "\n" + usage));
    }
    const auto help = box.run("dskcat", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(fx::native(usage)), std::string::npos) << help.out;
    // rfind with position 0 can match only at the start, so this checks that the version text
    // begins with the tool's name.
    EXPECT_EQ(box.run("dskcat", {"--version"}).out.rfind("dskcat ", 0), 0u);

    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
    // the tool has to turn it away without waiting, or the test would hang.
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0600), 0);
    const auto fifo = box.run("dskcat", {"fifo", "A"});
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, fx::native("dskcat: fifo is not a regular file or a block device\n"));
    const auto missing = box.run("dskcat", {"none.2d", "A"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, fx::native("dskcat: none.2d: No such file or directory\n"));
}

TEST(Dskcat, AWriteThatFailsIsAnError) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "F", 0x00, 0x20);
    fx::chain(img, {0x20, 0x21}, 0xC8);
    fx::Sandbox box;
    box.write("d.2d", img);

    const std::string cmd = std::string("'") + fx::tool_path("dskcat") + "' '" + box.path("d.2d") +
                            "' F >/dev/full 2>'" + box.path("err") + "'";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(box.read("err"), fx::text_bytes(fx::native("dskcat: cannot write to standard output\n")));

    // In-process, a sink that takes nothing, with the line end main gives.
    std::string out, err;
    host::init_console(host::LineEnd::host);
    host::capture_console(&out, &err);
    BrokenSink broken;
    std::string path = box.path("d.2d"), name = "F", tool = "dskcat";
    char* argv[] = {tool.data(), path.data(), name.data(), nullptr};
    const int status = dskcat::run(3, argv, broken);
    host::capture_console(nullptr, nullptr);
    host::init_console(host::LineEnd::crlf);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    // The routine ran in this test's own process, a POSIX one, whatever
    // programs bin/ holds.
    EXPECT_EQ(err, "dskcat: cannot write to standard output\n");
}

TEST(Dskcat, CopiesFromADiskInMemory) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 9, "MEM   BIN", 0x00, 0x50);
    fx::chain(img, {0x50, 0x07}, 0xC5);
    Bytes d88 = fx::d88_of(img);
    const Bytes before = d88;
    disk::MemoryStore store(d88);
    disk::Disk d;
    ASSERT_EQ(d.open(store), "");
    ASSERT_TRUE(d.is_d88());
    fs::Tables t;
    ASSERT_EQ(fs::read_tables(d, t, fs::Want::file_system), std::nullopt);
    const auto index = dskcat::find_entry(t, "MEM___.BIN");
    ASSERT_EQ(index, std::optional<int>(9));
    MemorySink sink;
    EXPECT_TRUE(dskcat::copy_file(d, t, *index, false, sink));
    EXPECT_EQ(sink.bytes, fx::concat({part(img, 0x50), part(img, 0x07, 5 * 256)}));
    EXPECT_EQ(d88, before);
}
