// Every disk image of a D88 file: -n for the older tools that change or read
// one disk, every image listed and checked without it, several images
// cleaned in one call, and the options of the older tools read before their
// image only.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.hpp"
#include "common/disk.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

// A disk with one file of one cluster, a deleted entry and a free cluster
// full of old data: a cleaning changes it, a listing names `name`.
Bytes dirty_disk(const char* name, std::uint8_t last_code) {
    // The steps below build on one another: the loop writes FAT entries 0 to 159, so the chain of
    // the live file and the free mark on cluster 5 must come after it, or it would overwrite them.
    // Slot 0 holds the live file, starting at cluster 0, and slot 1 the entry that gets deleted.
    Bytes img = fx::patterned_disk();
    for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFE);
    fx::put_entry(img, 0, name, 0x00, 0x00);
    // last_code ends the chain and sets the size a listing shows: 0xC2 gives 2 × 256 = 512 bytes,
    // 0xC3 gives 768 and 0xC4 gives 1024. Disks with different codes can therefore be told apart
    // by size as well as by name.
    fx::chain(img, {0x00}, last_code);
    fx::put_entry(img, 1, "OLD", 0x00, 0x01);
    // The entry is written whole first and then loses only its first byte, so the rest of the name
    // and the start cluster stay behind as remains of a deleted file.
    fx::entry(img, 1)[0] = 0x00;
    fx::set_fat(img, 5, 0xFF);
    return img;
}

// Clears the write-protect byte, since the tests have tools change these images in place.
fx::D88Disk writable(const Bytes& img) { return fx::d88_disk_of(img).write_protect(0x00); }

// The argument order sets the numbers that -n takes: a is disk image 0, b is 1 and c is 2.
Bytes three_disks(const Bytes& a, const Bytes& b, const Bytes& c) {
    return fx::d88_file({writable(a), writable(b), writable(c)});
}

}  // namespace

TEST(CliLeading, OptionsStandOnlyBeforeTheFirstOperand) {
    constexpr cli::Option options[] = {
        {'q', nullptr, cli::Value::none, "quiet"},
        {'d', nullptr, cli::Value::folder, "folder"},
        {'n', nullptr, cli::Value::image_number, "disk image"},
    };
    // Parsing ends at the first operand, at "--", or at a lone "-", which is itself an operand. A
    // value may be joined to its option, as in "-n1", or follow it. In "-qd x/" the flag q is read
    // first, then d takes the next argument as its folder.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> operands;
        const char* folder;  // nullptr: not given
        // Numbering starts at 0, so 0 is a real choice and cannot mean that the option was absent.
        int n;               // -1: not given
        const char* reason;  // nullptr: read
    } cases[] = {
        {{"A"}, {"A"}, nullptr, -1, nullptr},
        {{"-q", "A", "-q"}, {"A", "-q"}, nullptr, -1, nullptr},
        {{"-n1", "-d", "out", "A", "B"}, {"A", "B"}, "out", 1, nullptr},
        {{"-qd", "x/", "A"}, {"A"}, "x/", -1, nullptr},
        {{"--", "-q"}, {"-q"}, nullptr, -1, nullptr},
        {{"-", "-n", "1"}, {"-", "-n", "1"}, nullptr, -1, nullptr},
        {{"-z", "A"}, {}, nullptr, -1, "unknown option -z"},
        {{"--help", "A"}, {}, nullptr, -1, "unknown option --help"},
        {{"-n", "x", "A"}, {}, nullptr, -1, "-n takes the number of a disk image, from 0, not x"},
        {{"-d"}, {}, nullptr, -1, "option -d needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The parser gets a main-style argument list, in which the program's name comes before the
        // arguments.
        args.insert(args.begin(), "tool");
        std::vector<char*> argv;
        // These pointers refer to the strings inside args, so args must not grow or be reassigned
        // until the parsed result has been checked.
        for (auto& a : args) argv.push_back(a.data());
        // The closing null follows the convention for argv and is not part of the count, which
        // comes from args.
        argv.push_back(nullptr);
        SCOPED_TRACE(args.size() > 1 ? args[1] : "");
        const cli::Leading l = cli::parse_leading(options, static_cast<int>(args.size()), argv.data());
        // A refused row is checked for its exact reason only; its empty operand list is a filler
        // and is not compared.
        if (c.reason) {
            ASSERT_TRUE(l.reason);
            EXPECT_EQ(*l.reason, c.reason);
            continue;
        }
        // The streamed text is evaluated only if the assertion fails, so the reason is
        // dereferenced only when there is one.
        ASSERT_FALSE(l.reason) << *l.reason;
        EXPECT_EQ(l.args.operands(), c.operands);
        EXPECT_EQ(l.args.text('d'), c.folder ? std::optional<std::string>(c.folder) : std::nullopt);
        EXPECT_EQ(l.args.number('n'), c.n < 0 ? std::nullopt : std::optional<int>(c.n));
    }
}

TEST(ManyDisks, MinusNChangesThatDiskImageOnlyByteForByte) {
    const Bytes a = dirty_disk("A", 0xC2);
    const Bytes b = dirty_disk("B", 0xC3);
    const Bytes c = dirty_disk("C", 0xC4);
    fx::Sandbox box;
    box.write("b.2d", b);
    // Cleaning the same disk as a plain 2D image supplies the expected content of disk image 1.
    ASSERT_EQ(box.run("dskclean", {"b.2d"}).status, 0);
    const Bytes b_clean = box.read("b.2d");
    // Without a real change here, the D88 comparison below would also pass for a cleaner that did
    // nothing.
    ASSERT_NE(b_clean, b);

    box.write("three.d88", three_disks(a, b, c));
    const auto r = box.run("dskclean", {"-n", "1", "three.d88"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The expected file is rebuilt with a and c as they were, so a stray byte in the headers or in
    // either neighbour fails the test.
    EXPECT_EQ(box.read("three.d88"), three_disks(a, b_clean, c));

    // A store into disk 1 is the store into its 2D image, and nothing else.
    box.write("GAME.BAS", fx::sample_bytes(1000, 9));
    // Both sides start from the same state: b.2d and disk image 1 were each cleaned above, so
    // storing the same file with the same option must give the same bytes.
    ASSERT_EQ(box.run("dskput", {"-b", "b.2d", "GAME.BAS"}).status, 0);
    const auto put = box.run("dskput", {"-b", "-n", "1", "three.d88", "GAME.BAS"});
    EXPECT_EQ(put.status, 0) << put.out;
    EXPECT_EQ(box.read("three.d88"), three_disks(a, box.read("b.2d"), c));
}

TEST(ManyDisks, OlderToolsTakeTheirNewOptionsBeforeTheImageOnly) {
    fx::Sandbox box;
    // The usage texts as the tools print them without arguments.
    const std::string dskclean_usage = box.run("dskclean", {}).out;
    const std::string dskget_usage = box.run("dskget", {}).out;
    ASSERT_NE(dskclean_usage.find("usage: dskclean <filename>[.2D]\r\n"), std::string::npos);
    ASSERT_NE(dskget_usage.find("usage: dskget <filename>[.2D]\r\n"), std::string::npos);
    const Bytes a = dirty_disk("A", 0xC2);
    const Bytes b = dirty_disk("B", 0xC3);
    const Bytes d88 = three_disks(a, b, a);
    const struct {
        const char* tool;
        std::vector<std::string> args;
        int status;
        std::string out;  // all of standard output, or a part of it when `part`
        bool part;
        std::string err;
        bool d88_changed;
        bool d2_changed;
    } cases[] = {
        // The one-image forms the cleaner always had, unchanged.
        {"dskclean", {}, 1, dskclean_usage, false, "", false, false},
        {"dskclean", {"d.2d"}, 0, "", false, "", false, true},
        {"dskget", {}, 1, dskget_usage, false, "", false, false},
        {"dskget",
         {"-q", "d.2d"},
         0,
         "File:A_____.    StartAddr:ffff GoAddr:ffff\r\n\r\nCreating A_____.   \r\n",
         false,
         "",
         false,
         false},
        // A bad option gets the tool's own usage text and status, after a
        // line that says what was wrong.
        {"dskclean", {"-x", "d.2d"}, 1, "dskclean: unknown option -x\r\n" + dskclean_usage, false, "", false, false},
        {"dskclean", {"-n"}, 1, "dskclean: option -n needs a value\r\n" + dskclean_usage, false, "", false, false},
        {"dskclean", {"-n", "1"}, 1, "dskclean: no image is given\r\n" + dskclean_usage, false, "", false, false},
        {"dskget",
         {"-n", "one", "d.2d"},
         1,
         "dskget: -n takes the number of a disk image, from 0, not one\r\n" + dskget_usage,
         false,
         "",
         false,
         false},
        {"dskget", {"--json", "d.2d"}, 1, "dskget: unknown option --json\r\n" + dskget_usage, false, "", false, false},
        // -n on each form.
        {"dskclean",
         {"-n", "0", "d.2d"},
         1,
         "dskclean: d.2d: -n chooses a disk image of a D88 file, and this is a 2D image\r\n",
         false,
         "",
         false,
         false},
        {"dskclean",
         {"-n", "3", "f.d88"},
         1,
         "dskclean: f.d88: the D88 file holds 3 disk images; there is no disk image 3\r\n",
         false,
         "",
         false,
         false},
        {"dskget",
         {"-n", "1", "-q", "f.d88"},
         0,
         "File:B_____.    StartAddr:ffff GoAddr:ffff\r\n",
         true,
         "",
         false,
         false},
        {"dskget",
         {"-n", "0", "d.2d"},
         1,
         "",
         false,
         "dskget: -n chooses a disk image of a D88 file, and this is a 2D image\r\n",
         false,
         false},
        // Every image given is cleaned.
        // After the first image, "-n" is the name of an image (that is missing here).
        {"dskclean",
         {"d.2d", "-n", "f.d88"},
         1,
         "dskclean: -n: fopen error\r\n",
         false,
         "dskclean: -n: cannot open: No such file or directory\r\nf.d88: 3 disk images; this is disk 0 (-n N for "
         "another)\r\n",
         true,
         true},
        {"dskclean",
         {"f.d88", "d.2d"},
         0,
         "",
         false,
         "f.d88: 3 disk images; this is disk 0 (-n N for another)\r\n",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]) + " " +
                     std::to_string(c.args.size()));
        box.write("d.2d", a);
        box.write("f.d88", d88);
        const auto r = box.run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.part) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.read("f.d88") != d88, c.d88_changed);
        EXPECT_EQ(box.read("d.2d") != a, c.d2_changed);
    }
}

TEST(ManyDisks, ListingAndCheckingCoverEveryDiskImageWithoutN) {
    fx::Sandbox box;
    box.write("three.d88", three_disks(dirty_disk("A", 0xC2), dirty_disk("B", 0xC3), dirty_disk("C", 0xC4)));
    box.write("one.d88", fx::d88_file({writable(dirty_disk("A", 0xC2))}));

    const auto ls = box.run("dskls", {"three.d88"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::size_t at = 0;
    for (const char* line :
         {"three.d88 disk 0:\n", "A          ASCII      512   1\n", "\nthree.d88 disk 1:\n",
          "B          ASCII      768   1\n", "\nthree.d88 disk 2:\n", "C          ASCII     1024   1\n"}) {
        at = ls.out.find(fx::native(line), at);
        EXPECT_NE(at, std::string::npos) << line << ls.out;
    }
    // A file of one disk image keeps its plain listing, headed only among others.
    EXPECT_EQ(box.run("dskls", {"one.d88"}).out.find("one.d88"), std::string::npos);
    EXPECT_EQ(box.run("dskls", {"-n", "2", "three.d88"}).out.find("disk 2:"), std::string::npos);

    const auto json = box.run("dskls", {"--json", "three.d88", "one.d88"});
    for (const char* object : {"{\"image\": \"three.d88\", \"form\": \"D88\", \"disk_image\": 0,",
                               "{\"image\": \"three.d88\", \"form\": \"D88\", \"disk_image\": 1,",
                               "{\"image\": \"three.d88\", \"form\": \"D88\", \"disk_image\": 2,",
                               "{\"image\": \"one.d88\", \"form\": \"D88\", \"disk_image\": 0,"})
        EXPECT_NE(json.out.find(object), std::string::npos) << object << json.out;

    const auto check = box.run("dskcheck", {"-q", "three.d88", "one.d88"});
    EXPECT_EQ(check.out, fx::native("three.d88 disk 0: summary: clean, 1 file\n"
                                    "three.d88 disk 1: summary: clean, 1 file\n"
                                    "three.d88 disk 2: summary: clean, 1 file\n"
                                    "one.d88: summary: clean, 1 file\n"));
    const auto check_json = box.run("dskcheck", {"-q", "--json", "three.d88"});
    for (const char* disk : {"\"disk_image\":0", "\"disk_image\":1", "\"disk_image\":2"})
        EXPECT_NE(check_json.out.find(disk), std::string::npos) << check_json.out;
}

namespace {

// A D88 file of n disk images of one header each with a track that holds
// nothing: as small as a disk image can be, a few real disks after them.
Bytes tiny_images(int n, const Bytes& real_after = {}) {
    Bytes one(704, 0);
    one[0x1C] = 704 & 0xFF;  // the disk size
    one[0x1D] = 704 >> 8;
    one[0x20] = 688 & 0xFF;  // track 0 right behind the header
    one[0x21] = 688 >> 8;
    Bytes file;
    for (int k = 0; k < n; ++k) file.insert(file.end(), one.begin(), one.end());
    file.insert(file.end(), real_after.begin(), real_after.end());
    return file;
}

}  // namespace

TEST(ManyDisks, MoreThan256DiskImagesAreAllSeenAndThosePastTheBoundAreNamed) {
    Bytes img = dirty_disk("LAST", 0xC1);
    const Bytes real = fx::d88_disk_of(img, "R").write_protect(0).bytes();
    {
        // Disk image 300, the real disk behind 300 tiny ones, is read.
        fx::Sandbox box;
        box.write("T.D88", tiny_images(300, real));
        const auto r = box.run("dskls", {"-n", "300", "T.D88"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("LAST"), std::string::npos) << r.out;
        EXPECT_EQ(box.run("dskren", {"-n", "300", "T.D88", "LAST", "FIRST"}).status, 0);
        EXPECT_NE(box.run("dskls", {"-n", "300", "T.D88"}).out.find("FIRST"), std::string::npos);
    }
    // Past 4096 disk images the rest are named in a line, and no tool opens
    // them: a writer changes nothing.
    fx::Sandbox box;
    const Bytes file = tiny_images(disk::max_d88_images, real);
    box.write("T.D88", file);
    const std::string line =
        "the D88 file holds more than 4096 disk images, the most the tools read; those from byte " +
        std::to_string(4096 * 704) + " on are not read";
    const auto ls = box.run("dskls", {"-n", "4095", "T.D88"});
    EXPECT_EQ(ls.status, 1);
    EXPECT_NE(ls.err.find("dskls: T.D88: " + line + "\n"), std::string::npos) << ls.err;
    const std::string past = "disk image 4096 lies past the first 4096 of this D88 file, the most the tools read";
    EXPECT_EQ(box.run("dskls", {"-n", "4096", "T.D88"}).err, "dskls: T.D88: " + past + "\n");
    const auto ren = box.run("dskren", {"-n", "4096", "T.D88", "LAST", "FIRST"});
    EXPECT_EQ(ren.status, 1);
    EXPECT_EQ(ren.err, "dskren: T.D88: " + past + "\n");
    EXPECT_EQ(box.read("T.D88"), file);
}

TEST(ManyDisks, AToolOfOneDiskImageSaysWhichItTookOncePerFile) {
    const Bytes a = dirty_disk("A", 0xC2);
    const Bytes d88 = three_disks(a, a, a);
    const std::string line = "T.D88: 3 disk images; this is disk 0 (-n N for another)";
    const struct {
        const char* tool;
        std::vector<std::string> args;
        bool crlf;
    } cases[] = {
        {"dskget", {"-q", "T.D88"}, true},          {"dskget", {"-q", "T.D88", "A", "A_____."}, true},
        {"dskcat", {"T.D88", "A", "A"}, false},     {"dskrm", {"T.D88", "A"}, false},
        {"dskren", {"T.D88", "A", "B"}, false},     {"dskclean", {"T.D88"}, true},
        {"dskput", {"-a", "T.D88", "F.TXT"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        fx::Sandbox box;
        box.write("T.D88", d88);
        box.write("F.TXT", fx::text_bytes("text"));
        const auto r = box.run(c.tool, c.args);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.err, c.crlf ? fx::crlf(line + "\n") : fx::native(line + "\n"));
        // -n, even -n 0, says it already.
        fx::Sandbox again;
        again.write("T.D88", d88);
        again.write("F.TXT", fx::text_bytes("text"));
        std::vector<std::string> args = c.args;
        const auto at = std::find(args.begin(), args.end(), std::string("T.D88"));
        args.insert(at, {"-n", "0"});
        EXPECT_EQ(again.run(c.tool, args).err, "");
    }
    // A file of one disk image gets no line.
    fx::Sandbox box;
    box.write("O.D88", fx::d88_file({fx::d88_disk_of(a).write_protect(0)}));
    EXPECT_EQ(box.run("dskget", {"-q", "O.D88"}).err, "");
}
