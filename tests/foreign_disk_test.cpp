// Disks of other machines (a CP/M disk, a dump of an unformatted disk) as the
// file-system tools meet them, in both forms: each reader names the disk so
// in one line instead of listing its bytes as files, and each writer leaves
// it byte for byte. A damaged disk of this machine is still read as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

const std::string why =
    "no file system of this machine on it (no FAT copy marks the directory track, clusters 74 and 75, reserved)";

struct Disk {
    const char* what;
    Bytes image;
};

// A CP/M disk: its directory, and so all of track 37, is 0xE5 bytes; the
// data of a file stands elsewhere.
Bytes cpm_disk() {
    Bytes img(327680, 0xE5);
    const Bytes text = fx::text_bytes("A>DIR\r\n");
    std::copy(text.begin(), text.end(), img.begin() + 0x4000);
    return img;
}

std::vector<Disk> foreign_disks() {
    return {
        {"CP/M 2D", cpm_disk()},           {"CP/M D88", fx::writable_d88_of(cpm_disk())},
        {"zeros 2D", Bytes(327680, 0x00)}, {"zeros D88", fx::writable_d88_of(Bytes(327680, 0x00))},
        {"0xFF 2D", Bytes(327680, 0xFF)},  {"0xFF D88", fx::writable_d88_of(Bytes(327680, 0xFF))},
    };
}

}  // namespace

TEST(ForeignDisk, EveryReaderNamesItInOneLine) {
    struct Tool {
        std::vector<std::string> args;  // IMG stands for the image
        std::string out, err;           // LF line ends; IMG stands for the image
        int status;
    } tools[] = {
        {{"dskls", "IMG"}, "", "dskls: IMG: " + why + "\n", 1},
        {{"dskls", "-l", "IMG"}, "", "dskls: IMG: " + why + "\n", 1},
        {{"dskget", "IMG"}, "", "dskget: " + why + "\n", 1},
        {{"dskcat", "IMG", "DIR"}, "", "dskcat: IMG: " + why + "\n", 1},
        {{"dskcheck", "IMG"}, "IMG: summary: not checked: " + why + "\n", "", 8},
        // Nothing is repaired on it: it is not checked at all.
        {{"dskcheck", "-r", "IMG"}, "IMG: summary: not checked: " + why + "\n", "", 8},
    };
    const auto place = [](std::string s, const std::string& name) {
        for (std::size_t at; (at = s.find("IMG")) != std::string::npos;) s.replace(at, 3, name);
        return s;
    };
    for (const Disk& disk : foreign_disks()) {
        for (const Tool& t : tools) {
            SCOPED_TRACE(std::string(disk.what) + ": " + t.args[0] + " " + t.args[1]);
            fx::Sandbox box;
            box.write("d.img", disk.image);
            std::vector<std::string> args;
            for (std::size_t i = 1; i < t.args.size(); ++i) args.push_back(place(t.args[i], "d.img"));
            const auto r = box.run(t.args[0], args);
            EXPECT_EQ(r.status, t.status);
            EXPECT_EQ(r.out, fx::tool_text(t.args[0], place(t.out, "d.img")));
            EXPECT_EQ(r.err, fx::tool_text(t.args[0], place(t.err, "d.img")));
            EXPECT_EQ(box.list(), std::vector<std::string>{"d.img"});  // dskget made no file
            EXPECT_EQ(box.read("d.img"), disk.image);
        }
    }
}

TEST(ForeignDisk, EveryWriterLeavesItByteForByte) {
    struct Tool {
        std::vector<std::string> args;
        bool on_stdout;  // where the tool's errors go
    } tools[] = {
        {{"dskput", "d.img", "host.txt", "NEW   TXT", "-a"}, true},
        {{"dskclean", "d.img"}, true},
        {{"dskrm", "d.img", "*"}, false},
        {{"dskren", "d.img", "DIR", "NEW"}, false},
    };
    for (const Disk& disk : foreign_disks()) {
        for (const Tool& t : tools) {
            SCOPED_TRACE(std::string(disk.what) + ": " + t.args[0]);
            fx::Sandbox box;
            box.write("d.img", disk.image);
            box.write("host.txt", fx::text_bytes("hello\r\n"));
            const auto r = box.run(t.args[0], std::vector<std::string>(t.args.begin() + 1, t.args.end()));
            const std::string line = fx::tool_text(t.args[0], t.args[0] + ": d.img: " + why + "; it is not written\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(t.on_stdout ? r.out : r.err, line);
            EXPECT_EQ(t.on_stdout ? r.err : r.out, "");
            EXPECT_EQ(box.read("d.img"), disk.image);
        }
    }
}

TEST(ForeignDisk, ADamagedDiskOfThisMachineIsStillReadCheckedAndRepaired) {
    // ONE in clusters 1 and 2; then one FAT copy overwritten with another
    // machine's bytes, or the directory track's reserved mark lost in one
    // cluster of every copy.
    Bytes sound = fx::patterned_disk();
    fx::put_entry(sound, 0, "ONE", 0x00, 1);
    fx::chain(sound, {1, 2}, 0xC3);
    struct Case {
        const char* what;
        std::size_t at;  // bytes overwritten with 0xE5
        std::size_t count;
        int free_cluster;      // a cluster set free in every copy, or -1
        int ls_status;         // dskls, which reads copy 1 alone
        std::string repaired;  // the repair line behind "d.img: "
    } cases[] = {
        {"copy 2 overwritten", 0x25E00, 256, -1, 0,
         "FAT: repaired: copy 2 rewritten from copy 1, which is sound (256 bytes)"},
        {"copy 1 overwritten", fx::fat_at, 256, -1, 1,
         // clusters 74 and 75 and bytes 160 to 255 are marked first: the rest of the 256
         "FAT: repaired: copy 1 rewritten from copy 2, which is sound and keeps every file that reads whole under "
         "copy 1 (158 bytes)"},
        {"cluster 74 free in every copy", 0, 0, 74, 0, "FAT: cluster 4a: repaired: marked reserved"},
    };
    for (const auto& c : cases) {
        for (const bool d88 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (d88 ? " (D88)" : " (2D)"));
            Bytes img = sound;
            std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(c.at), c.count, std::uint8_t{0xE5});
            if (c.free_cluster >= 0) fx::set_fat(img, c.free_cluster, 0xFF);
            fx::Sandbox box;
            box.write("d.img", d88 ? fx::writable_d88_of(img) : img);
            const auto ls = box.run("dskls", {"d.img"});
            EXPECT_EQ(ls.status, c.ls_status) << ls.err;
            EXPECT_EQ(ls.out.find("no file system"), std::string::npos);
            EXPECT_NE(ls.out.find("ONE"), std::string::npos) << ls.out;
            const auto check = box.run("dskcheck", {"-r", "d.img"});
            EXPECT_EQ(check.status, 1) << check.out;
            EXPECT_NE(check.out.find(fx::native("d.img: " + c.repaired + "\n")), std::string::npos) << check.out;
            const auto cat = box.run("dskcat", {"d.img", "ONE"});
            EXPECT_EQ(cat.status, 0) << cat.err;
            EXPECT_EQ(cat.out.size(), 2048u + 768u);
        }
    }
}
