// dskmount: the folder in-process: names, sizes, bytes, kinds, every change
// and its errno.
#include "dskmount/dskmount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dskmount_fixture.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;
using fx::dir_at;
using mount_fx::InMemory;
using mount_fx::sample_disk;

TEST(MountFolder, NamesAreDskgetsWithLaterCollidingEntriesSuffixed) {
    InMemory m(sample_disk());
    EXPECT_EQ(m.volume->names(),
              (std::vector<std::string>{"GAME__.BAS", "PROG__.BIN", "NOTE__.TXT", "NOTE__.TXT~2", "BROKE_.DAT"}));
    // Any host name that maps to a name field finds its file.
    dskmount::Stat st;
    EXPECT_EQ(m.volume->stat("GAME.BAS", st), 0);
    EXPECT_EQ(st.size, 2048u + 3 * 256);
    EXPECT_EQ(m.volume->stat("GAME_.BAS", st), 0);
    EXPECT_EQ(m.volume->stat("NOTE__.TXT~2", st), 0);
    EXPECT_EQ(m.volume->stat("game.bas", st), -ENOENT);  // letters keep their case
    EXPECT_EQ(m.volume->stat("NONE.BAS", st), -ENOENT);

    // A name that would be "." or ".." is never hidden.
    Bytes dots = fx::blank_disk();
    fx::put_entry(dots, 0, std::string_view("..\0", 3), 0x00, 0x01);
    fx::chain(dots, {0x01}, 0xC1);
    InMemory d(dots);
    const auto names = d.volume->names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], "..");
    EXPECT_NE(names[0], ".");
}

TEST(MountFolder, ADamagedFileCountsUpToItsFirstBadSectorAndAReadThereFails) {
    InMemory m(sample_disk());
    dskmount::Stat st;
    ASSERT_EQ(m.volume->stat("BROKE_.DAT", st), 0);
    EXPECT_EQ(st.size, 2048u + 256);
    Bytes got;
    EXPECT_EQ(m.read_all("BROKE_.DAT", got), -EIO);
    EXPECT_EQ(got, fx::cluster_bytes(sample_disk(), 0x30));  // what reads before the break
    // Its bytes cannot be kept by a rewrite: writing it is refused, emptying it is not.
    std::uint64_t h = 0;
    EXPECT_EQ(m.volume->open("BROKE_.DAT", true, false, h), -EIO);
    EXPECT_EQ(m.volume->truncate("BROKE_.DAT", 0, 10), -EIO);
    EXPECT_EQ(m.bytes, sample_disk());
    EXPECT_EQ(m.read_all("GAME__.BAS", got), 0);
    EXPECT_EQ(got, fx::concat({fx::cluster_bytes(sample_disk(), 0x10), fx::cluster_bytes(sample_disk(), 0x11, 768)}));
}

TEST(MountFolder, KindsAndLoadAddressesAreAttributes) {
    InMemory m(sample_disk());
    std::string v;
    EXPECT_EQ(m.volume->get_attribute("GAME__.BAS", "user.kind", v), 0);
    EXPECT_EQ(v, "basic");
    EXPECT_EQ(m.volume->get_attribute("PROG__.BIN", "user.kind", v), 0);
    EXPECT_EQ(v, "machine");
    EXPECT_EQ(m.volume->get_attribute("PROG__.BIN", "user.load", v), 0);
    EXPECT_EQ(v, "c000 - c0ff");
    EXPECT_EQ(m.volume->get_attribute("GAME__.BAS", "user.load", v), -ENODATA);
    std::vector<std::string> list;
    EXPECT_EQ(m.volume->list_attributes("PROG__.BIN", list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"user.kind", "user.load"}));
    EXPECT_EQ(m.volume->set_attribute("GAME__.BAS", "user.kind", "ascii"), 0);
    EXPECT_EQ(m.bytes[dir_at + 9], 0x00);
    EXPECT_EQ(m.volume->set_attribute("GAME__.BAS", "user.kind", "text"), -EINVAL);
    EXPECT_EQ(m.volume->set_attribute("GAME__.BAS", "user.load", "c000 - c0ff"), -ENOTSUP);
}

TEST(MountFolder, CreatedFilesAreStoredWholeAtCloseAndEmptyOnesGo) {
    InMemory m(fx::blank_disk());
    const Bytes data = fx::sample_bytes(5000, 4);
    std::uint64_t h = 0;
    ASSERT_EQ(m.volume->create("notes.txt", h), 0);
    ASSERT_EQ(m.volume->write(h, 0, data), 5000);
    // Nothing reaches the disk before the close.
    EXPECT_EQ(m.bytes, fx::blank_disk());
    EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"notes_.txt"}));
    EXPECT_EQ(m.volume->flush(h), 0);
    EXPECT_EQ(m.volume->release(h), 0);
    EXPECT_EQ(std::string(m.bytes.begin() + dir_at, m.bytes.begin() + dir_at + 10), std::string("notes txt\0", 10));
    Bytes got;
    EXPECT_EQ(m.read_all("notes.txt", got), 0);
    ASSERT_EQ(got.size(), 5120u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));

    // Created and closed empty: the close works, the file stays in the
    // folder, empty, and never reaches the disk.
    const Bytes before = m.bytes;
    ASSERT_EQ(m.volume->create("EMPTY.TXT", h), 0);
    EXPECT_EQ(m.volume->flush(h), 0);
    EXPECT_EQ(m.volume->release(h), 0);
    EXPECT_EQ(m.bytes, before);
    EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"notes_.txt", "EMPTY_.TXT"}));
    EXPECT_EQ(m.volume->unlink("EMPTY.TXT"), 0);

    // A name the disk cannot hold is held aside in memory: it can be written,
    // read and fsynced, and nothing of it is stored.
    ASSERT_EQ(m.volume->create("LONGNAME.TXT", h), 0);
    EXPECT_EQ(m.volume->write(h, 0, data), 5000);
    EXPECT_EQ(m.volume->flush(h), 0);
    EXPECT_EQ(m.volume->release(h), 0);
    EXPECT_EQ(m.bytes, before);
    EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"notes_.txt", "LONGNAME.TXT"}));
    EXPECT_EQ(m.read_all("LONGNAME.TXT", got), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(m.volume->create("notes_.txt", h), -EEXIST);
    // Renamed to a name the disk holds, it is stored in that transaction.
    EXPECT_EQ(m.volume->rename("LONGNAME.TXT", "LONG.TXT", false), 0);
    EXPECT_EQ(std::string(m.bytes.begin() + dir_at + 16, m.bytes.begin() + dir_at + 26),
              std::string("LONG  TXT\0", 10));
    // At the end the lines name what the disk does not hold.
    std::string err;
    host::capture_console(nullptr, &err);
    ASSERT_EQ(m.volume->create("sedAb12Cde", h), 0);
    ASSERT_EQ(m.volume->create("4913", h), 0);
    EXPECT_EQ(m.volume->close_all(), 2);
    host::capture_console(nullptr, nullptr);
    EXPECT_NE(err.find("sedAb12Cde: a name the disk cannot hold; dropped"), std::string::npos) << err;
    EXPECT_NE(err.find(": empty; not stored"), std::string::npos) << err;
    EXPECT_NE(err.find("4913"), std::string::npos) << err;
}

TEST(MountFolder, MachineFilesAreALoadHeaderAndData) {
    InMemory m(fx::blank_disk());
    std::uint64_t h = 0;
    ASSERT_EQ(m.volume->create("P.BIN", h), 0);
    ASSERT_EQ(m.volume->set_attribute("P.BIN", "user.kind", "machine"), 0);
    ASSERT_EQ(m.volume->write(h, 0, Bytes{0x00, 0xC0}), 2);
    EXPECT_EQ(m.volume->flush(h), -EINVAL);  // too short for its header
    ASSERT_EQ(m.volume->write(h, 2, Bytes{0x10, 0xC0, 1, 2, 3}), 5);
    EXPECT_EQ(m.volume->flush(h), -EINVAL);  // the header wants 16 bytes of data, 3 follow
    ASSERT_EQ(m.volume->write(h, 2, Bytes{0x03, 0xC0}), 2);
    EXPECT_EQ(m.volume->flush(h), 0);
    m.volume->release(h);
    EXPECT_EQ(m.bytes[dir_at + 9], 0x01);
    std::string v;
    EXPECT_EQ(m.volume->get_attribute("P_____.BIN", "user.load", v), 0);
    EXPECT_EQ(v, "c000 - c002");

    // -o kind=machine:ADDR: the bytes are the data, the header is made.
    InMemory k(fx::blank_disk(), true, *dskmount::parse_kind("machine:d000"));
    ASSERT_EQ(k.put("Q.BIN", Bytes{9, 8, 7}), 0);
    EXPECT_EQ(fx::cluster_bytes(k.bytes, 0, 7), (Bytes{0x00, 0xD0, 0x03, 0xD0, 9, 8, 7}));
    EXPECT_FALSE(dskmount::parse_kind("machine:12345"));
    EXPECT_FALSE(dskmount::parse_kind("machine:"));
    EXPECT_FALSE(dskmount::parse_kind("text"));
}

TEST(MountFolder, WritesGiveEnospcAsSoonAsTheOpenFilesNoLongerFit) {
    Bytes img = fx::blank_disk();
    for (int n = 4; n < 160; ++n)
        if (n != 74 && n != 75) fx::set_fat(img, n, 0xC8);  // 4 clusters free
    InMemory m(img);
    std::uint64_t a = 0, b = 0;
    ASSERT_EQ(m.volume->create("A", a), 0);
    ASSERT_EQ(m.volume->create("B", b), 0);
    EXPECT_EQ(m.volume->write(a, 0, fx::sample_bytes(3 * 2048)), 3 * 2048);
    EXPECT_EQ(m.volume->write(b, 0, fx::sample_bytes(2048)), 2048);
    EXPECT_EQ(m.volume->write(b, 2048, fx::sample_bytes(1)), -ENOSPC);
    EXPECT_EQ(m.volume->flush(a), 0);
    EXPECT_EQ(m.volume->flush(b), -ENOSPC);  // the close says it
    m.volume->release(a);
    m.volume->release(b);
    // A stored; nothing of B, which had no room.
    dskmount::Space s = m.volume->space();
    EXPECT_EQ(s.free, 1u);
    EXPECT_EQ(s.clusters, 158u);
    EXPECT_EQ(s.free_entries, 191u);
}

TEST(MountFolder, RenameReplacesAndDeleteFreesTheEntry) {
    InMemory m(sample_disk());
    ASSERT_EQ(m.put("new.bas", fx::sample_bytes(300)), 0);
    // Over an existing file, as an editor saves: its entry and clusters go.
    ASSERT_EQ(m.volume->rename("new.bas", "GAME.BAS", false), 0);
    EXPECT_EQ(m.volume->names(),
              (std::vector<std::string>{"PROG__.BIN", "NOTE__.TXT", "NOTE__.TXT~2", "BROKE_.DAT", "GAME__.BAS"}));
    EXPECT_EQ(Bytes(m.bytes.begin() + dir_at, m.bytes.begin() + dir_at + 16), Bytes(16, 0xFF));
    EXPECT_EQ(fx::fat(m.bytes, 0x10), 0xFF);
    EXPECT_EQ(m.volume->rename("GAME.BAS", "PROG.BIN", true), -EEXIST);
    EXPECT_EQ(m.volume->unlink("PROG__.BIN"), 0);
    EXPECT_EQ(Bytes(m.bytes.begin() + dir_at + 16, m.bytes.begin() + dir_at + 32), Bytes(16, 0xFF));
    EXPECT_EQ(fx::fat(m.bytes, 0x20), 0xFF);
    EXPECT_EQ(m.volume->unlink("PROG__.BIN"), -ENOENT);
}

// Bytes as a stored file of `sectors` sectors shows them: data, then the
// 0xFF of the sectors' free bytes.
Bytes padded(Bytes data) {
    data.resize((data.size() + 255) / 256 * 256, 0xFF);
    return data;
}

TEST(MountFolder, ARenameOverAFileReachesTheDiskOnlyWithTheNewBytes) {
    InMemory m(fx::blank_disk());
    const Bytes old_bytes = fx::sample_bytes(600, 1), new_bytes = fx::sample_bytes(900, 2);
    ASSERT_EQ(m.put("FILE3.BIN", old_bytes), 0);
    const Bytes stored = m.bytes;
    std::uint64_t reader = 0;
    ASSERT_EQ(m.volume->open("FILE3.BIN", false, false, reader), 0);
    // A program writes TMP.BIN and renames it over FILE3 before closing it:
    // the folder shows the new state, the disk keeps the old file.
    const std::uint64_t h = m.start("TMP.BIN", new_bytes);
    ASSERT_EQ(m.volume->rename("TMP.BIN", "FILE3.BIN", false), 0);
    EXPECT_EQ(m.bytes, stored);
    EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"FILE3_.BIN"}));
    EXPECT_EQ(m.read("FILE3.BIN"), new_bytes);
    // Its close stores the new bytes in the old entry, in one transaction.
    EXPECT_EQ(m.volume->flush(h), 0);
    m.volume->release(h);
    EXPECT_EQ(m.read("FILE3.BIN"), padded(new_bytes));
    EXPECT_EQ(std::string(m.bytes.begin() + dir_at, m.bytes.begin() + dir_at + 9), "FILE3 BIN");
    EXPECT_EQ(m.bytes[dir_at + 16], 0xFF);  // one entry
    // The program that opened FILE3 before goes on reading what it had.
    std::uint8_t buf[1024];
    EXPECT_EQ(m.volume->read(reader, 0, buf), 768);
    EXPECT_TRUE(std::equal(old_bytes.begin(), old_bytes.end(), buf));
    m.volume->release(reader);

    // An empty file that was never stored cannot replace a stored one.
    const Bytes now = m.bytes;
    std::uint64_t e = 0;
    ASSERT_EQ(m.volume->create("4913", e), 0);
    m.volume->release(e);
    EXPECT_EQ(m.volume->rename("4913", "FILE3.BIN", false), -EINVAL);
    // Emptied and closed, a stored file stays as it was, and the close says so.
    std::string err;
    host::capture_console(nullptr, &err);
    ASSERT_EQ(m.volume->open("FILE3.BIN", true, true, e), 0);
    EXPECT_EQ(m.volume->flush(e), -EINVAL);
    m.volume->release(e);
    host::capture_console(nullptr, nullptr);
    EXPECT_NE(err.find("FILE3_.BIN: empty; the disk keeps the file as it was"), std::string::npos) << err;
    EXPECT_EQ(m.bytes, now);
    EXPECT_EQ(m.read("FILE3.BIN"), padded(new_bytes));

    // Renamed over, and the mount ends before the close: nothing changes.
    m.start("TMP.BIN", old_bytes);
    ASSERT_EQ(m.volume->rename("TMP.BIN", "FILE3.BIN", false), 0);
    host::capture_console(nullptr, &err);
    EXPECT_EQ(m.volume->close_all(), 2);  // and 4913, empty
    host::capture_console(nullptr, nullptr);
    EXPECT_NE(err.find("FILE3_.BIN: still open at the end; dropped"), std::string::npos) << err;
    EXPECT_EQ(m.bytes, now);
}

TEST(MountFolder, AStoredFileRenamedToANameTheDiskCannotHoldKeepsItsEntryUntilReplaced) {
    for (const bool remove_backup : {true, false}) {
        SCOPED_TRACE(remove_backup);
        InMemory m(fx::blank_disk());
        const Bytes a = fx::sample_bytes(300, 1), b = fx::sample_bytes(700, 2);
        ASSERT_EQ(m.put("README.TXT", a), 0);
        const Bytes stored = m.bytes;
        // vim's save: the file becomes its backup, a new one takes its name.
        ASSERT_EQ(m.volume->rename("README.TXT", "README.TXT~", false), 0);
        EXPECT_EQ(m.bytes, stored);
        EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"README.TXT~"}));
        const std::uint64_t h = m.start("README.TXT", b);
        EXPECT_EQ(m.bytes, stored);
        EXPECT_EQ(m.volume->flush(h), 0);  // an fsync
        m.volume->release(h);
        EXPECT_EQ(m.bytes[dir_at + 16], 0xFF);  // the save took the backup's entry
        EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 10], 700), b);
        EXPECT_EQ(m.read("README.TXT~"), padded(a));
        const Bytes saved = m.bytes;
        if (remove_backup) {
            // The backup, held aside, renamed to a name the disk holds: it is
            // stored anew, and the saved file stays.
            ASSERT_EQ(m.volume->rename("README.TXT~", "OLD.TXT", false), 0);
            EXPECT_EQ(m.read("OLD.TXT"), padded(a));
            EXPECT_EQ(m.read("README.TXT"), padded(b));
            EXPECT_EQ(std::string(m.bytes.begin() + dir_at + 16, m.bytes.begin() + dir_at + 25), "OLD   TXT");
            ASSERT_EQ(m.volume->rename("OLD.TXT", "README.TXT~", false), 0);
            EXPECT_EQ(m.volume->unlink("README.TXT~"), 0);
            EXPECT_EQ(m.bytes, saved);
            continue;
        }
        // A second save whose new file is empty: the old entry stays.
        ASSERT_EQ(m.volume->unlink("README.TXT~"), 0);
        ASSERT_EQ(m.volume->rename("README.TXT", "README.TXT~", false), 0);
        std::uint64_t e = 0;
        std::string err;
        host::capture_console(nullptr, &err);
        ASSERT_EQ(m.volume->create("README.TXT", e), 0);
        EXPECT_EQ(m.volume->flush(e), -EINVAL);
        m.volume->release(e);
        EXPECT_EQ(m.bytes, saved);
        // The mount ends: the disk keeps the file under its old name.
        m.volume->unlink("README.TXT");
        m.volume->close_all();
        host::capture_console(nullptr, nullptr);
        EXPECT_NE(err.find("README.TXT~: a name the disk cannot hold; the disk keeps it as README.TXT"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("README.TXT~"), std::string::npos) << err;
        EXPECT_EQ(m.bytes, saved);
    }
}

// A disk whose writes and flushes fail while set_failing(true) holds;
// reopen() reads it afresh.
class FlakyImage final : public dskmount::Image {
public:
    explicit FlakyImage(Bytes& bytes) : store_(bytes) { EXPECT_EQ(disk_.open(store_), ""); }
    disk::Disk& disk() override { return disk_; }
    std::string reopen() override {
        ++reopened;
        return disk_.open(store_);
    }
    void set_failing(bool failing) { store_.writes_fail = store_.flush_fails = failing; }
    int reopened = 0;

private:
    fx::FaultyStore store_;
    disk::Disk disk_;
};

TEST(MountFolder, AFailedWriteFailsThatChangeAloneAndLaterOnesWork) {
    Bytes bytes = fx::blank_disk();
    FlakyImage image(bytes);
    dskmount::Volume v(image, true);
    std::uint64_t h = 0;
    ASSERT_EQ(v.create("A.TXT", h), 0);
    ASSERT_EQ(v.write(h, 0, fx::sample_bytes(3000)), 3000);
    image.set_failing(true);
    EXPECT_EQ(v.flush(h), -EIO);
    v.release(h);
    EXPECT_GE(image.reopened, 1);
    image.set_failing(false);
    EXPECT_EQ(bytes, fx::blank_disk());
    // The host has room again: a new file, a delete and a rename all work.
    ASSERT_EQ(v.create("B.TXT", h), 0);
    ASSERT_EQ(v.write(h, 0, fx::sample_bytes(100)), 100);
    EXPECT_EQ(v.flush(h), 0);
    v.release(h);
    EXPECT_EQ(v.rename("B.TXT", "C.TXT", false), 0);
    EXPECT_EQ(std::string(bytes.begin() + dir_at, bytes.begin() + dir_at + 9), "C     TXT");
    EXPECT_EQ(v.unlink("C.TXT"), 0);
    EXPECT_EQ(bytes[dir_at], 0xFF);
}

TEST(MountFolder, KindMachineTakesOnlyBytesThatReadAsALoadHeaderAndData) {
    InMemory m(fx::blank_disk());
    ASSERT_EQ(m.put("T.TXT", Bytes{'h', 'i', '\r', '\n'}), 0);  // 0x6968: no header for 256 bytes
    EXPECT_EQ(m.volume->set_attribute("T.TXT", "user.kind", "machine"), -EINVAL);
    EXPECT_EQ(m.bytes[dir_at + 9], 0x00);
    Bytes code(20, 0x3E);
    code[0] = 0x00, code[1] = 0xC0, code[2] = 0x10, code[3] = 0xC0;  // c000 - c00f
    ASSERT_EQ(m.put("M.BIN", code), 0);
    EXPECT_EQ(m.volume->set_attribute("M.BIN", "user.kind", "machine"), 0);
    EXPECT_EQ(m.bytes[dir_at + 16 + 9], 0x01);
    // ACLs are not kept: ENOTSUP, which sed -i takes in silence.
    std::string v;
    EXPECT_EQ(m.volume->get_attribute("M.BIN", "system.posix_acl_access", v), -ENOTSUP);
    EXPECT_EQ(m.volume->set_attribute("M.BIN", "system.posix_acl_access", "x"), -ENOTSUP);
}

TEST(MountFolder, TheTextViewShowsHostTextAndStoresTheMachinesText) {
    Bytes img = fx::blank_disk();
    {
        InMemory raw(img);
        Bytes stored = {'a', '\r', '\n', 'b', '\r', '\n', 0x1A, 'x'};
        ASSERT_EQ(raw.put("T.TXT", stored), 0);
        img = raw.bytes;
    }
    InMemory m(img, true, {}, dskmount::View::text);
    dskmount::Stat st;
    ASSERT_EQ(m.volume->stat("T.TXT", st), 0);
    EXPECT_EQ(st.size, 4u);  // the text's, to its end mark, without padding
    EXPECT_EQ(m.read("T.TXT"), (Bytes{'a', '\n', 'b', '\n'}));
    ASSERT_EQ(m.put("U.TXT", Bytes{'c', '\n'}), 0);
    EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 16 + 10], 5), (Bytes{'c', '\r', '\n', 0x1A, 0xFF}));
    EXPECT_EQ(m.read("U.TXT"), (Bytes{'c', '\n'}));
    // An empty text is stored as its end mark alone, one sector.
    ASSERT_EQ(m.put("E.TXT", Bytes{}), 0);
    EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 32 + 10], 2), (Bytes{0x1A, 0xFF}));
    EXPECT_EQ(fx::fat(m.bytes, m.bytes[dir_at + 32 + 10]), 0xC1);  // one sector
}

TEST(MountFolder, TheDataViewShowsMachineFilesAsDataWithTheirLoadAddress) {
    InMemory m(fx::blank_disk(), true, {}, dskmount::View::data);
    std::uint64_t h = m.start("P.BIN", Bytes{1, 2, 3});
    ASSERT_EQ(m.volume->set_attribute("P.BIN", "user.kind", "machine"), 0);
    EXPECT_EQ(m.volume->flush(h), -EINVAL);  // no load address yet
    ASSERT_EQ(m.volume->set_attribute("P.BIN", "user.load", "d000 - d002"), 0);
    EXPECT_EQ(m.volume->flush(h), 0);
    m.volume->release(h);
    EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 10], 7), (Bytes{0x00, 0xD0, 0x03, 0xD0, 1, 2, 3}));
    EXPECT_EQ(m.read("P.BIN"), (Bytes{1, 2, 3}));
    std::string v;
    EXPECT_EQ(m.volume->get_attribute("P.BIN", "user.load", v), 0);
    EXPECT_EQ(v, "d000 - d002");
    // A copy with its attributes (cp --preserve=xattr) is stored the same.
    h = m.start("Q.BIN", m.read("P.BIN"));
    ASSERT_EQ(m.volume->set_attribute("Q.BIN", "user.kind", "machine"), 0);
    ASSERT_EQ(m.volume->set_attribute("Q.BIN", "user.load", v), 0);
    EXPECT_EQ(m.volume->flush(h), 0);
    m.volume->release(h);
    EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 16 + 10], 256),
              fx::cluster_bytes(m.bytes, m.bytes[dir_at + 10], 256));
    EXPECT_EQ(m.bytes[dir_at + 16 + 9], 0x01);
}

TEST(MountFolder, KindMachineWithoutAddressTakesTheHeaderFromTheBytes) {
    InMemory m(fx::blank_disk(), true, *dskmount::parse_kind("machine"));
    Bytes code(8, 0x3E);
    code[0] = 0x00, code[1] = 0xC0, code[2] = 0x04, code[3] = 0xC0;  // c000 - c003
    ASSERT_EQ(m.put("A.BIN", code), 0);
    EXPECT_EQ(m.bytes[dir_at + 9], 0x01);
    EXPECT_EQ(fx::cluster_bytes(m.bytes, m.bytes[dir_at + 10], 8), code);  // one header, the file's own
    EXPECT_EQ(m.put("B.BIN", Bytes{1, 2, 3}), -EINVAL);
    EXPECT_EQ(m.bytes[dir_at + 16], 0xFF);
}

TEST(MountFolder, ARenameIntoAFullDirectoryGivesEnospc) {
    Bytes img = fx::blank_disk();
    for (int i = 0; i < 192; ++i) img[dir_at + static_cast<std::size_t>(i) * 16] = 0x00;  // deleted, not free
    InMemory m(img);
    const std::uint64_t h = m.start("sedAb12Cde", Bytes{'x'});
    EXPECT_EQ(m.volume->flush(h), 0);  // held aside: nothing to store
    m.volume->release(h);
    EXPECT_EQ(m.volume->rename("sedAb12Cde", "X.TXT", false), -ENOSPC);
    EXPECT_EQ(m.volume->names(), (std::vector<std::string>{"sedAb12Cde"}));
    EXPECT_EQ(m.bytes, img);
}

TEST(MountFolder, AReadOnlyFolderRefusesEveryChange) {
    InMemory m(sample_disk(), false);
    std::uint64_t h = 0;
    EXPECT_EQ(m.volume->create("X", h), -EROFS);
    EXPECT_EQ(m.volume->open("GAME__.BAS", true, false, h), -EROFS);
    EXPECT_EQ(m.volume->unlink("GAME__.BAS"), -EROFS);
    EXPECT_EQ(m.volume->rename("GAME__.BAS", "X", false), -EROFS);
    EXPECT_EQ(m.volume->truncate("GAME__.BAS", 0, 1), -EROFS);
    EXPECT_EQ(m.volume->set_attribute("GAME__.BAS", "user.kind", "ascii"), -EROFS);
    EXPECT_EQ(m.bytes, sample_disk());
}
