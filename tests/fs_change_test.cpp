// The file-system layer's changes on disks in memory, 2D and D88: what each
// writes, what each refuses with every byte kept, and that a write failing
// or a run cut off at any write leaves the disk readable with no file hurt.
#include "common/fs_change.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/fs_invariant.hpp"

using fx::Bytes;

namespace {

using fx::dir_at;

Bytes track_of(const Bytes& img) { return Bytes(img.begin() + dir_at, img.begin() + dir_at + 4096); }

fs::NameField field(const char* nine) {
    fs::NameField f{};
    std::copy_n(nine, 9, f.begin());
    return f;
}

struct Form {
    const char* name;
    bool d88;
};
const Form forms[] = {{"2D", false}, {"D88", true}};

// The disk in the bytes of one form: the sample's 2D image, or a D88 of it
// that may be written.
Bytes in_form(const Bytes& img, const Form& f) { return f.d88 ? fx::writable_d88_of(img) : img; }

// The 2D image the form's bytes hold.
Bytes as_2d(const Bytes& bytes, const Form& f) { return f.d88 ? fsinv::image_2d(bytes) : bytes; }

// A disk with two files and a deleted entry before the first free one.
Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "GAME  BAS", 0x80, 0x10, 0x1234, 0x5678);
    fx::chain(img, {0x10, 0x11}, 0xC3);
    fx::put_entry(img, 1, "OLD   TXT", 0x00, 0x20);
    img[dir_at + 16] = 0x00;  // deleted
    fx::put_entry(img, 2, "PROG  BIN", 0x01, 0x05, 0xC000, 0xC000);
    fx::chain(img, {0x05}, 0xC1);
    return img;
}

// Every file reads whole by its chain and no two share a cluster.
// copies_agree: the three FAT copies are one, as every whole change leaves
// them.
void expect_no_file_hurt(const Bytes& img, bool copies_agree = true) {
    Bytes copy = img;
    disk::MemoryStore s(copy);
    disk::Disk d;
    ASSERT_EQ(d.open(s), "");
    const fs::DirTrack t = fs::read_dir_track(d);
    const fs::Owners owners(fs::Dir(t.dir), t.fat[0]);
    for (const int i : fs::files(fs::Dir(t.dir)))
        EXPECT_FALSE(fs::damage(d, t.fat[0], owners, i).hurt()) << "entry " << i;
    // Copies may differ only in clusters no file reaches.
    EXPECT_TRUE(fs::agree(fs::Dir(t.dir), t.fat[0], t.fat[1]));
    EXPECT_TRUE(fs::agree(fs::Dir(t.dir), t.fat[0], t.fat[2]));
    if (!copies_agree) return;
    EXPECT_EQ(t.fat[0], t.fat[1]);
    EXPECT_EQ(t.fat[0], t.fat[2]);
}

// The bytes of entry i as the extractor writes them.
Bytes file_bytes(const Bytes& img, int i) {
    Bytes copy = img;
    disk::MemoryStore s(copy);
    disk::Disk d;
    EXPECT_EQ(d.open(s), "");
    const fs::DirTrack t = fs::read_dir_track(d);
    struct Sink final : fs::ReadEvents {
        Bytes out;
        bool bytes(std::span<const std::uint8_t> b) override {
            out.insert(out.end(), b.begin(), b.end());
            return true;
        }
    } sink;
    fs::read_file(d, t.fat[0], fs::entry(fs::Dir(t.dir), i).start_cluster, sink);
    return sink.out;
}

// Runs change on the form's bytes of img, on a disk opened over them.
template <class F>
fs::Change on_disk(Bytes& bytes, F&& change) {
    disk::MemoryStore s(bytes);
    disk::Disk d;
    EXPECT_EQ(d.open(s), "");
    return change(d);
}

}  // namespace

TEST(FsChange, AStoredFileReadsBackAsWrittenInTheLowestFreeClustersAndTheFirstFreeEntry) {
    for (const Form& form : forms) {
        for (const std::size_t size : {std::size_t{1}, std::size_t{256}, std::size_t{2048}, std::size_t{2049},
                                       std::size_t{5000}, std::size_t{155} * 2048}) {
            SCOPED_TRACE(std::string(form.name) + " " + std::to_string(size));
            Bytes bytes = in_form(sample_disk(), form);
            const Bytes data = fx::sample_bytes(size, 7);
            const fs::Change c =
                on_disk(bytes, [&](disk::Disk& d) { return fs::store_file(d, field("NEW   DAT"), 0x01, data); });
            ASSERT_TRUE(c) << c.message;
            EXPECT_EQ(c.entry, 3);  // entry 1 is deleted, not free
            const Bytes img = as_2d(bytes, form);
            const auto e = layout2d::DirEnt::decode(std::span<const std::uint8_t>(img).subspan(dir_at + 48, 16));
            EXPECT_EQ(std::string(e.name.begin(), e.name.end()), "NEW   DAT");
            EXPECT_EQ(e.attr, 0x01);
            EXPECT_EQ(e.start_cluster, 0x00);
            EXPECT_EQ(e.start_addr, 0xFFFF);  // as the free entry held it
            const Bytes back = file_bytes(img, 3);
            ASSERT_EQ(back.size(), (size + 255) / 256 * 256);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
            expect_no_file_hurt(img);
            // The clusters of the other files are untouched.
            EXPECT_EQ(fx::cluster_bytes(img, 0x10), fx::cluster_bytes(sample_disk(), 0x10));
        }
    }
}

TEST(FsChange, RefusalsKeepEveryByte) {
    const auto full_directory = [] {
        Bytes img = sample_disk();
        for (int i = 3; i < 192; ++i) fx::put_entry(img, i, "X", 0x00, 0x05);
        return img;
    };
    const auto short_2d = [] {
        Bytes img = sample_disk();
        img.resize(300000);
        return img;
    };
    struct Case {
        const char* what;
        std::function<Bytes()> disk;
        std::function<fs::Change(disk::Disk&)> change;
        fs::Refusal refusal;
    } cases[] = {
        {"a file larger than the free space", sample_disk,
         [](disk::Disk& d) { return fs::store_file(d, field("BIG   DAT"), 0, fx::sample_bytes(156 * 2048)); },
         fs::Refusal::no_space},
        {"an empty file", sample_disk, [](disk::Disk& d) { return fs::store_file(d, field("NIL   DAT"), 0, {}); },
         fs::Refusal::no_space},
        {"a full directory", full_directory,
         [](disk::Disk& d) { return fs::store_file(d, field("ONE   DAT"), 0, fx::sample_bytes(10)); },
         fs::Refusal::dir_full},
        {"a 2D image cut short", short_2d,
         [](disk::Disk& d) { return fs::store_file(d, field("ONE   DAT"), 0, fx::sample_bytes(10)); },
         fs::Refusal::unreadable},
        {"a rewrite that fits only once the old chain is freed",
         [] {
             Bytes img = sample_disk();
             for (int n = 0x30; n < 160; ++n)
                 if (n != 74 && n != 75) fx::set_fat(img, n, 0xC8);  // lost clusters
             return img;
         },
         [](disk::Disk& d) { return fs::rewrite_file(d, 0, fx::sample_bytes(46 * 2048)); },  // 45 free, 2 held
         fs::Refusal::no_space},
        {"a rewrite of a deleted entry", sample_disk,
         [](disk::Disk& d) { return fs::rewrite_file(d, 1, fx::sample_bytes(10)); }, fs::Refusal::no_file},
        {"a delete of a free entry", sample_disk, [](disk::Disk& d) { return fs::remove_file(d, 9); },
         fs::Refusal::no_file},
        {"a rename to another file's name", sample_disk,
         [](disk::Disk& d) { return fs::rename_file(d, 0, field("PROG  BIN")); }, fs::Refusal::name_taken},
        {"a rename over itself", sample_disk,
         [](disk::Disk& d) { return fs::rename_file(d, 0, field("PROG  BIN"), 0); }, fs::Refusal::no_file},
    };
    for (const Form& form : forms) {
        for (const Case& c : cases) {
            if (form.d88 && std::string(c.what) == "a 2D image cut short") continue;
            SCOPED_TRACE(std::string(form.name) + ": " + c.what);
            Bytes bytes = in_form(c.disk(), form);
            const Bytes before = bytes;
            const fs::Change r = on_disk(bytes, c.change);
            EXPECT_EQ(r.refusal, c.refusal) << r.message;
            EXPECT_FALSE(r.message.empty());
            EXPECT_EQ(bytes, before);
        }
    }
}

TEST(FsChange, RewriteKeepsTheEntryAndFreesTheOldChain) {
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        Bytes bytes = in_form(sample_disk(), form);
        const Bytes data = fx::sample_bytes(3000, 3);
        ASSERT_TRUE(on_disk(bytes, [&](disk::Disk& d) { return fs::rewrite_file(d, 0, data); }));
        const Bytes img = as_2d(bytes, form);
        const Bytes was = sample_disk();
        // Name, kind, addresses and spare byte stay; only the start cluster moves.
        for (std::size_t k = 0; k < 16; ++k)
            if (k != 10) {
                EXPECT_EQ(img[dir_at + k], was[dir_at + k]) << k;
            }
        EXPECT_EQ(img[dir_at + 10], 0x00);
        EXPECT_EQ(fx::fat(img, 0x00), 0x01);
        EXPECT_EQ(fx::fat(img, 0x01), 0xC4);  // 3000 bytes: 4 sectors of the second cluster
        EXPECT_EQ(fx::fat(img, 0x10), 0xFF);
        EXPECT_EQ(fx::fat(img, 0x11), 0xFF);
        const Bytes back = file_bytes(img, 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        expect_no_file_hurt(img);
    }
}

// The machine's delete marks byte 0 of the entry with 0x00; the mount's
// (as_folder) frees the entry whole. Both free the same clusters.
TEST(FsChange, DeleteMarksTheEntryAndKeepsAClusterAnotherFileReaches) {
    for (const Form& form : forms)
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(std::string(form.name) + (folder ? " as_folder" : " default"));
            Bytes img = sample_disk();
            fx::put_entry(img, 3, "TWIN  BAS", 0x80, 0x11);  // shares cluster 11 with GAME
            Bytes bytes = in_form(img, form);
            ASSERT_TRUE(on_disk(bytes, [&](disk::Disk& d) {
                return fs::remove_file(d, 0, folder ? fs::as_folder : fs::DeleteOptions{});
            }));
            const Bytes after = as_2d(bytes, form);
            EXPECT_EQ(fx::fat(after, 0x10), 0xFF);
            EXPECT_EQ(fx::fat(after, 0x11), 0xC3);  // TWIN's
            for (int copy = 1; copy < 3; ++copy) EXPECT_EQ(fx::fat(after, 0x10, copy), 0xFF);
            // Nothing but the entry and the FAT changed.
            Bytes expect = img;
            if (folder)
                std::fill_n(expect.begin() + dir_at, 16, std::uint8_t{0xFF});
            else
                expect[dir_at] = 0x00;
            fx::set_fat(expect, 0x10, 0xFF);
            EXPECT_EQ(after, expect);
        }
}

TEST(FsChange, RenameOverAnotherFileReplacesIt) {
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        Bytes bytes = in_form(sample_disk(), form);
        ASSERT_TRUE(on_disk(bytes, [&](disk::Disk& d) { return fs::rename_file(d, 2, field("GAME  BAS"), 0); }));
        const Bytes after = as_2d(bytes, form);
        EXPECT_EQ(after[dir_at], 0x00);  // the replaced file is deleted as the machine deletes
        EXPECT_TRUE(
            std::equal(after.begin() + dir_at + 1, after.begin() + dir_at + 16, sample_disk().begin() + dir_at + 1));
        EXPECT_EQ(std::string(after.begin() + dir_at + 32, after.begin() + dir_at + 41), "GAME  BAS");
        EXPECT_EQ(after[dir_at + 32 + 9], 0x01);  // the renamed file keeps its kind
        EXPECT_EQ(fx::fat(after, 0x10), 0xFF);
        EXPECT_EQ(fx::fat(after, 0x05), 0xC1);
        expect_no_file_hurt(after);

        Bytes plain = in_form(sample_disk(), form);
        ASSERT_TRUE(on_disk(plain, [&](disk::Disk& d) { return fs::rename_file(d, 0, field("NEW   BAS")); }));
        Bytes expect = sample_disk();
        std::copy_n("NEW   BAS", 9, expect.begin() + dir_at);
        EXPECT_EQ(as_2d(plain, form), expect);
    }
}

TEST(FsChange, SettingTheKindChangesTheAttributeByteAlone) {
    Bytes img = sample_disk();
    ASSERT_TRUE(on_disk(img, [](disk::Disk& d) { return fs::set_attribute(d, 2, 0x00); }));
    Bytes expect = sample_disk();
    expect[dir_at + 32 + 9] = 0x00;
    EXPECT_EQ(img, expect);
}

// Every change cut off at each of its writes: killed there (the later writes
// never arrive) the disk holds the file before or after, no file is hurt, and
// at worst clusters are lost; failing from there, the tables are given back.
TEST(FsChange, AChangeCutOffAtAnyWriteLeavesNoFileHurt) {
    struct Case {
        const char* what;
        std::function<fs::Change(disk::Disk&)> change;
    } cases[] = {
        {"store", [](disk::Disk& d) { return fs::store_file(d, field("NEW   DAT"), 0, fx::sample_bytes(5000)); }},
        {"rewrite", [](disk::Disk& d) { return fs::rewrite_file(d, 0, fx::sample_bytes(7000)); }},
        {"delete", [](disk::Disk& d) { return fs::remove_file(d, 0); }},
        {"rename over", [](disk::Disk& d) { return fs::rename_file(d, 2, field("GAME  BAS"), 0); }},
    };
    for (const Case& c : cases) {
        for (const bool fail : {false, true}) {
            for (int n = 0;; ++n) {
                SCOPED_TRACE(std::string(c.what) + (fail ? " failing" : " killed") + " at write " + std::to_string(n));
                Bytes img = sample_disk();
                // The (n+1)-th write goes wrong: with fail it fails and the
                // writes after it are taken (a write the host refused once),
                // without it that write and every later one are silently
                // dropped (a run killed there, whose later writes never reach
                // the file).
                fx::FaultyStore store(img);
                (fail ? store.fail_write : store.lose_writes_from) = n + 1;
                disk::Disk d;
                ASSERT_EQ(d.open(store), "");
                const fs::Change r = c.change(d);
                expect_no_file_hurt(img, !store.write_went_wrong());
                if (fail && store.write_went_wrong()) {
                    EXPECT_EQ(r.refusal, fs::Refusal::write_failed);
                }
                // A store that fails is given back whole: its clusters were free.
                if (fail && store.write_went_wrong() && std::string(c.what) == "store") {
                    EXPECT_EQ(track_of(img), track_of(sample_disk()));
                }
                if (!store.write_went_wrong()) {
                    EXPECT_TRUE(r) << r.message;
                    break;
                }
                ASSERT_LT(n, 64);
            }
        }
    }
}
