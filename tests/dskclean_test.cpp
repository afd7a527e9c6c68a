// dskclean run as a user runs it, and its two passes called in-process: which
// directory entries and which bytes of which clusters it clears, where an
// invalid FAT code stops it, and what it refuses to touch.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/disk.hpp"

#include "common/host.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"
#include "dskclean/dskclean.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

using fx::dir_at;
using fx::disk_size;
using fx::track_size;

// A Japanese text as this build prints it.
std::string jp(const char* sjis, const char* utf8) { return msg::utf8_build ? utf8 : sjis; }

// Every FAT code reserved, so the cluster pass touches only what a test sets.
Bytes reserved_disk() {
    Bytes img = fx::patterned_disk();
    for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFE);
    return img;
}

void fill_from(Bytes& img, int cluster, std::size_t from) {
    const auto c = fx::cluster(img, cluster);
    std::fill(c.begin() + static_cast<std::ptrdiff_t>(from), c.end(), 0xFF);
}

Bytes directory_track(const Bytes& img) { return Bytes(img.begin() + dir_at, img.begin() + dir_at + track_size); }

}  // namespace

TEST(Dskclean, FreesDeletedEntriesInBothDirectoryBlocksAndKeepsEveryOtherByte) {
    Bytes img = reserved_disk();
    for (std::size_t i = 0xC00; i < 0xD00; ++i) img[dir_at + i] = static_cast<std::uint8_t>(i);  // sector 13
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 10, 0x1234, 0x5678);
    fx::put_entry(img, 4, "\x01ODD", 0x00, 11);  // byte 0 neither 0x00 nor 0xFF: a file entry
    fx::put_entry(img, 140, "LATE", 0x01, 12);
    const int deleted[] = {5, 127, 128, 130, 191};
    for (int i : deleted) {
        fx::put_entry(img, i, "OLD   TXT", 0x00, static_cast<std::uint8_t>(i % 150), 0x0102, 0x0304);
        fx::entry(img, i)[0] = 0x00;
    }
    // A free entry whose other bytes are not 0xFF stays as it is.
    fx::put_entry(img, 3, "\xFFJUNK", 0x42, 0x43, 0x4445, 0x4647);

    Bytes want = img;
    for (int i : deleted) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(dir_at + 16 * i), 16, 0xFF);

    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskclean", {"d.2d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(directory_track(box.read("d.2d")), directory_track(want));  // FAT copies and sector 13 included
    EXPECT_EQ(box.read("d.2d"), want);
}

TEST(Dskclean, ClearsFreeClustersAndTheUnusedSectorsOfLastClustersOnly) {
    struct Case {
        int cluster;
        std::uint8_t code;
        std::size_t kept;  // leading bytes of the cluster that keep their values
    } cases[] = {
        {5, 0xFF, 0},     {0, 0xFF, 0},     {159, 0xFF, 0},   {20, 0xC3, 768},  {21, 0xC1, 256},  {22, 0xC7, 1792},
        {158, 0xC2, 512}, {23, 0xC8, 2048}, {24, 0x00, 2048}, {25, 0x9F, 2048}, {26, 0x42, 2048}, {27, 0xFE, 2048},
    };
    Bytes img = reserved_disk();
    Bytes want = img;
    for (const auto& c : cases) {
        fx::set_fat(img, c.cluster, c.code);
        fx::set_fat(want, c.cluster, c.code);
        fill_from(want, c.cluster, c.kept);
    }

    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskclean", {"d.2d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const Bytes got = box.read("d.2d");
    ASSERT_EQ(got.size(), disk_size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cluster);
        EXPECT_EQ(fx::cluster_bytes(got, c.cluster), fx::cluster_bytes(want, c.cluster));
    }
    // Cluster 20 holds 0xC3: bytes 40960 to 41727 are the file's, 41728 to 43007 are cleared.
    EXPECT_TRUE(std::equal(got.begin() + 40960, got.begin() + 41728, img.begin() + 40960));
    EXPECT_TRUE(std::all_of(got.begin() + 41728, got.begin() + 43008, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(got, want);  // nothing else moved, the directory track with its reserved clusters included
}

TEST(Dskclean, DirectoryTrackIsNeverWipedWhateverADamagedFatSaysOfIt) {
    // A first FAT copy, the one the tools read, that calls cluster 74 free
    // and cluster 75 a last cluster would have the cleaner overwrite the
    // directory and the FAT with 0xFF. (Copies 2 and 3 still mark them
    // reserved: the disk is plainly one of this machine.)
    for (const auto& codes : {std::pair<std::uint8_t, std::uint8_t>{0xFF, 0xC1}, {0xC7, 0xFF}}) {
        Bytes img = reserved_disk();
        fx::put_entry(img, 0, "KEEP  BIN", 0x01, 10);
        img[fx::fat_at + 74] = codes.first;
        img[fx::fat_at + 75] = codes.second;
        fx::set_fat(img, 76, 0xFF);  // a free cluster behind them is still cleared
        Bytes want = img;
        fill_from(want, 76, 0);

        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskclean", {"d.2d"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("d.2d"), want);
    }
}

TEST(Dskclean, InvalidFatCodePrintsItsLineAndLeavesThatClusterAndAllBehindIt) {
    struct Case {
        int cluster;
        std::uint8_t code;
        const char* head;
    } cases[] = {
        {30, 0xA5, "FAT-No:30  DATA:A5  "},   {30, 0xC0, "FAT-No:30  DATA:C0  "},   {0, 0xA0, "FAT-No:0  DATA:A0  "},
        {159, 0xC9, "FAT-No:159  DATA:C9  "}, {100, 0xFD, "FAT-No:100  DATA:FD  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Bytes img = fx::patterned_disk();  // every cluster free but the directory track
        fx::put_entry(img, 5, "OLD", 0x00, 1);
        fx::entry(img, 5)[0] = 0x00;
        fx::set_fat(img, c.cluster, c.code);

        Bytes want = img;
        std::fill_n(want.begin() + dir_at + 16 * 5, 16, 0xFF);
        for (int n = 0; n < c.cluster; ++n)
            if (n != 74 && n != 75) fill_from(want, n, 0);

        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskclean", {"d.2d"});
        // The clusters from the invalid code on were not cleared: a script must see it.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  std::string(c.head) +
                      jp("\x83\x66\x81\x5b\x83\x5e\x82\xaa\x95\x73\x90\xb3\x82\xc5\x82\xb7", "データが不正です") +
                      "\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("d.2d"), want);
    }
}

// Of several images, every line about one names it: after the prefix on an
// error line, first on the others. One image keeps its lines as they were.
TEST(Dskclean, ManyImagesNameTheImageOfEachLine) {
    Bytes bad = fx::patterned_disk();
    fx::set_fat(bad, 30, 0xA5);
    const Bytes good = fx::patterned_disk();
    for (const bool d88 : {false, true}) {
        SCOPED_TRACE(d88 ? "D88" : "2D");
        fx::Sandbox box;
        const std::string b = d88 ? "B.D88" : "B.2D";
        box.write("A.2D", good);
        box.write(b, d88 ? fx::writable_d88_of(bad) : bad);
        const auto r = box.run("dskclean", {"A.2D", b, "NONE.2D"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  b + ": FAT-No:30  DATA:A5  " +
                      jp("\x83\x66\x81\x5b\x83\x5e\x82\xaa\x95\x73\x90\xb3\x82\xc5\x82\xb7", "データが不正です") +
                      "\r\ndskclean: NONE.2D: fopen error\r\n");
        EXPECT_EQ(r.err, "dskclean: NONE.2D: cannot open: No such file or directory\r\n");
        // A message that names the image already is not named twice.
        box.write("A.2D", Bytes(1000, 0));
        const auto short_one = box.run("dskclean", {"A.2D", "A.2D"});
        EXPECT_EQ(short_one.out.find("A.2D: A.2D"), std::string::npos) << short_one.out;
        EXPECT_EQ(short_one.out.substr(0, 16), "dskclean: A.2D: ");
    }
}

TEST(Dskclean, SecondRunLeavesTheImageAsTheFirstLeftIt) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "PROG  BIN", 0x01, 10);
    fx::chain(img, {10, 11, 13}, 0xC3);
    fx::put_entry(img, 1, "DEL", 0x00, 40);
    fx::entry(img, 1)[0] = 0x00;
    fx::set_fat(img, 50, 0xFE);

    fx::Sandbox box;
    box.write("d.2d", img);
    ASSERT_EQ(box.run("dskclean", {"d.2d"}).status, 0);
    const Bytes once = box.read("d.2d");
    ASSERT_NE(once, img);
    const auto r = box.run("dskclean", {"d.2d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.read("d.2d"), once);
}

TEST(Dskclean, UsageTheNameAsGivenAndEveryImageCleaned) {
    fx::Sandbox box;
    const auto usage = box.run("dskclean", {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, jp("\x32\x44\x2d\x46\x69\x6c\x65\x82\xcc\x96\xa2\x8e\x67\x97\x70\x83\x4e\x83\x89\x83\x58\x83"
                            "\x5e\x82\xf0\x83\x4e\x83\x8a\x83\x41\x82\xb5\x82\xdc\x82\xb7",
                            "2D-Fileの未使用クラスタをクリアします") +
                             "\r\nusage: dskclean <filename>[.2D]\r\n");
    EXPECT_EQ(usage.err, "");

    Bytes img = fx::patterned_disk();
    box.write("DISK.2D", img);
    mkdir(box.path("DIR").c_str(), 0777);
    mkfifo(box.path("FIFO").c_str(), 0666);
    struct Case {
        const char* name;
        const char* line;
        const char* err = "";
    } cases[] = {
        {"DISK", "dskclean: fopen error\r\n", "dskclean: DISK: cannot open: No such file or directory\r\n"},
        // Never opened for update, so nothing can hang on them.
        {"DIR", "dskclean: DIR is not a regular file or a block device\r\n"},
        {"FIFO", "dskclean: FIFO is not a regular file or a block device\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = box.run("dskclean", {c.name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(box.read("DISK.2D"), img);

    // Every image given is cleaned; one that fails does not stop the others.
    const auto r = box.run("dskclean", {"OTHER.2D", "DISK.2D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "dskclean: OTHER.2D: fopen error\r\n");
    EXPECT_EQ(fx::cluster_bytes(box.read("DISK.2D"), 3), Bytes(2048, 0xFF));
    EXPECT_FALSE(box.exists("OTHER.2D"));
}

TEST(Dskclean, ImageShorterThanADiskIsRefusedBeforeAnyWrite) {
    for (std::size_t length : {std::size_t{0}, std::size_t{100}, dir_at + 3072, disk_size - 1}) {
        SCOPED_TRACE(length);
        Bytes img = fx::patterned_disk();
        fx::put_entry(img, 0, "DEL", 0x00, 1);
        fx::entry(img, 0)[0] = 0x00;
        img.resize(length);
        fx::Sandbox box;
        box.write("d.2d", img);
        const auto r = box.run("dskclean", {"d.2d"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "dskclean: d.2d: " + std::to_string(length) +
                             " bytes: neither a 2D image (327680 bytes) nor a D88 file\r\n");
        EXPECT_EQ(box.read("d.2d"), img);
    }
}

TEST(Dskclean, ALongerImageIsNeitherA2DImageNorAD88AndIsRefused) {
    Bytes img = fx::patterned_disk();
    const Bytes tail = fx::sample_bytes(300);
    img.insert(img.end(), tail.begin(), tail.end());
    fx::Sandbox box;
    box.write("d.2d", img);
    const auto r = box.run("dskclean", {"d.2d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "dskclean: d.2d: 327980 bytes: neither a 2D image (327680 bytes) nor a D88 file\r\n");
    EXPECT_EQ(box.read("d.2d"), img);
}

// The passes on files whose reads or writes fail: an error, never a silent
// success, and a failed read is never followed by a write of the stale buffer.
TEST(Dskclean, PassesReportFailedReadsAndWrites) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 2, "DEL", 0x00, 1);
    fx::entry(img, 2)[0] = 0x00;

    struct Case {
        const char* what;
        host::Mode mode;
        bool directory_pass;
        std::uint8_t code;  // FAT code of cluster 7 for the cluster pass
        const char* message;
    } cases[] = {
        {"directory, read-only", host::Mode::read, true, 0, "cannot write the directory"},
        // Its reads fail from the directory track on: the form is known, the directory is not.
        {"directory, unreadable", host::Mode::update, true, 0, "cannot read the directory"},
        {"free cluster, read-only", host::Mode::read, false, 0xFF, "cannot write cluster 07 of the image"},
        {"last cluster, read-only", host::Mode::read, false, 0xC3, "cannot write cluster 07 of the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        // The cluster pass fills by the disk's own FAT: cluster 7 alone is
        // not a file's full cluster or reserved.
        Bytes disk = img;
        if (!c.directory_pass) {
            fx::entry(disk, 2)[0] = 0xFF;
            for (int n = 0; n < 160; ++n) fx::set_fat(disk, n, n == 7 ? c.code : 0xFE);
        }
        box.write("d.2d", disk);
        std::string out, err, message = "no error";
        host::capture_console(&out, &err);
        {
            std::array<std::uint8_t, 2048> buffer{};
            dskclean::Fat fat;
            fat.fill(0xFE);
            fat[7] = c.code;
            host::File file(box.path("d.2d"), c.mode);
            ASSERT_TRUE(file.is_open());
            disk::FileStore plain(file);
            fx::FaultyStore unreadable(plain);
            unreadable.reads_fail_from = dir_at;
            disk::Disk image;
            ASSERT_EQ(image.open(c.mode == host::Mode::update ? static_cast<disk::Store&>(unreadable) : plain), "");
            try {
                if (c.directory_pass) {
                    dskclean::clean_directory(buffer, image);
                } else {
                    dskclean::clean_clusters(buffer, image, fat);
                }
            } catch (const tool::ToolError& e) {
                message = e.message;
            }
        }
        host::capture_console(nullptr, nullptr);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(out, "");
        EXPECT_EQ(box.read("d.2d"), disk);
    }
}

TEST(Dskclean, DirectoryPassGivesTheFirstFatCopy) {
    Bytes img = fx::patterned_disk();
    for (int n = 0; n < 256; ++n) img[fx::fat_at + n] = static_cast<std::uint8_t>(n ^ 0x5A);  // copies 2 and 3 differ
    fx::Sandbox box;
    box.write("d.2d", img);
    std::array<std::uint8_t, 2048> buffer{};
    host::File file(box.path("d.2d"), host::Mode::update);
    disk::FileStore store(file);
    disk::Disk image;
    ASSERT_EQ(image.open(store), "");
    const dskclean::Fat fat = dskclean::clean_directory(buffer, image);
    for (int n = 0; n < 256; ++n) EXPECT_EQ(fat[static_cast<std::size_t>(n)], n ^ 0x5A) << n;
}
