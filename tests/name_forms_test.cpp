// Every tool that reads a NAME finds a file by the same forms: the name field
// as typed, the host name dskget gives (raw or in its UTF-8 form), and the dot
// form the many-file dskput stores from; on a 2D image and on a D88 file.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using fx::Bytes;

namespace {

constexpr std::size_t dir_at = 0x25000;

struct File {
    const char* field;  // 9 bytes
    const char* host;   // what dskget makes of it in the C locale
    int cluster;
};
const File files[] = {
    {"T     TXT", "T_____.TXT", 0x10},
    {"A B   C  ", "A_B___.C  ", 0x11},
    {"\xB1     BAS", "\xB1_____.BAS", 0x12},
    {"README   ", "README.   ", 0x13},
};

Bytes sample_disk() {
    Bytes img = fx::patterned_disk();
    for (std::size_t i = 0; i < std::size(files); ++i) {
        fx::put_entry(img, static_cast<int>(i), files[i].field, 0x01, static_cast<std::uint8_t>(files[i].cluster));
        fx::chain(img, {files[i].cluster}, 0xC1);
    }
    return img;
}

struct Form {
    const char* file;
    Bytes (*of)(const Bytes&);
};
Bytes as_2d(const Bytes& img) { return img; }
const Form image_forms[] = {{"D.2D", as_2d}, {"D.D88", fx::writable_d88_of}};

// What a run did to which entry, told from its output and the image after it.
int found_by_dskcat(const fx::Sandbox& box, const Form& form, const Bytes& img, const std::string& name) {
    const auto r = box.run("dskcat", {form.file, name});
    if (r.status != 0) return -1;
    for (std::size_t i = 0; i < std::size(files); ++i)
        if (r.out == [&] {
                const Bytes b = fx::cluster_bytes(img, files[i].cluster, 256);
                return std::string(b.begin(), b.end());
            }())
            return static_cast<int>(i);
    return -2;
}

int found_by_dskget(const fx::Sandbox& box, const Form& form, const Bytes&, const std::string& name) {
    ::mkdir(box.path("out").c_str(), 0777);
    const auto r = box.run("dskget", {"-q", "-d", "out", form.file, name});
    if (r.status != 0) return -1;
    int found = -2;
    for (std::size_t i = 0; i < std::size(files); ++i)
        if (box.exists(std::string("out/") + files[i].host)) found = found == -2 ? static_cast<int>(i) : -3;
    return found;
}

// The entry whose bytes changed, -1 when none did, -3 when several did. The
// image after the run is read through the disk layer, 2D or D88 alike.
int changed_entry(const Bytes& before, Bytes after) {
    disk::MemoryStore store(after);
    disk::Disk d;
    if (!d.open(store).empty()) return -4;
    std::array<std::uint8_t, 256> sector{};
    if (d.read_sector({18, 1, 1}, sector) != disk::Sector::ok) return -4;
    int changed = -1;
    for (std::size_t i = 0; i < std::size(files); ++i)
        if (!std::equal(sector.begin() + static_cast<std::ptrdiff_t>(16 * i),
                        sector.begin() + static_cast<std::ptrdiff_t>(16 * i + 16),
                        before.begin() + static_cast<std::ptrdiff_t>(dir_at + 16 * i)))
            changed = changed == -1 ? static_cast<int>(i) : -3;
    return changed;
}

}  // namespace

TEST(NameForms, EveryToolFindsAFileByEachOfItsForms) {
    const Bytes img = sample_disk();
    const struct {
        const char* typed;
        int entry;  // -1: no file
    } cases[] = {
        {"T     TXT", 0},     // the field as typed
        {"T     TXT   ", 0},  // trailing blanks ignored
        {"T", -1},            // the field "T        "
        {"T_____.TXT", 0},    // dskget's host name
        {"T.TXT", 0},         // the dot form
        {"t.txt", -1},        // letters keep their case
        {"T.TX", -1},
        {"A B   C", 1},
        {"A_B___.C  ", 1},
        {"A_B.C", 1},         // '_' a blank in the dot form
        {"A B.C", 1},         // a blank stays a blank
        {"A_B   C", -1},      // no dot: no dot form, so '_' is itself
        {"\xB1     BAS", 2},  // the raw field
        {"ｱ     BAS", 2},     // in its UTF-8 form
        {"\xB1_____.BAS", 2},
        {"ｱ_____.BAS", 2},
        {"\xB1.BAS", 2},
        {"ｱ.BAS", 2},
        {"README", 3},
        {"README.", 3},
        {"README.   ", 3},
        {"NONE.TXT", -1},
    };
    for (const Form& form : image_forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form.file) + " [" + c.typed + "]");
            {
                fx::Sandbox box;
                box.write(form.file, form.of(img));
                EXPECT_EQ(found_by_dskcat(box, form, img, c.typed), c.entry) << "dskcat";
                EXPECT_EQ(found_by_dskget(box, form, img, c.typed), c.entry) << "dskget";
            }
            {
                fx::Sandbox box;
                box.write(form.file, form.of(img));
                const auto r = box.run("dskrm", {form.file, c.typed});
                EXPECT_EQ(r.status, c.entry >= 0 ? 0 : 1) << r.err;
                EXPECT_EQ(changed_entry(img, box.read(form.file)), c.entry) << "dskrm";
            }
            {
                fx::Sandbox box;
                box.write(form.file, form.of(img));
                const auto r = box.run("dskren", {form.file, c.typed, "NEW.X"});
                EXPECT_EQ(r.status, c.entry >= 0 ? 0 : 1) << r.err;
                EXPECT_EQ(changed_entry(img, box.read(form.file)), c.entry) << "dskren";
            }
        }
    }
}

TEST(NameForms, WildcardsMatchAnyFormOfAName) {
    const Bytes img = sample_disk();
    const struct {
        const char* pattern;
        std::vector<int> entries;
    } cases[] = {
        {"*.TXT", {0}},                 // the host name and the dot form
        {"T.*", {0}},                   // the dot form alone
        {"A_B.?", {1}}, {"A B*", {1}},  // the field
        {"*E*", {3}},   {"ｱ*", {2}},   {"*", {0, 1, 2, 3}}, {"X*", {}},
    };
    for (const Form& form : image_forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form.file) + " [" + c.pattern + "]");
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            ::mkdir(box.path("out").c_str(), 0777);
            const auto r = box.run("dskget", {"-q", "-d", "out", form.file, c.pattern});
            EXPECT_EQ(r.status, c.entries.empty() ? 1 : 0) << r.err;
            std::vector<int> got;
            for (std::size_t i = 0; i < std::size(files); ++i)
                if (box.exists(std::string("out/") + files[i].host)) got.push_back(static_cast<int>(i));
            EXPECT_EQ(got, c.entries);
            const auto rm = box.run("dskrm", {form.file, c.pattern});
            EXPECT_EQ(rm.status, c.entries.empty() ? 1 : 0) << rm.err;
        }
    }
}

TEST(NameForms, TheFirstFormThatFindsAnyFileDecides) {
    // "T.TXT" as typed is the field of entry 1 and the dot form of entry 0:
    // the field is tried first. "T_____.TXT" is entry 0's host name and the
    // field of entry 2 ('_' is a blank only in a dot form or a host name).
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "T     TXT", 0x01, 0x10);
    fx::chain(img, {0x10}, 0xC1);
    fx::put_entry(img, 1, "T.TXT    ", 0x01, 0x11);
    fx::chain(img, {0x11}, 0xC1);
    const struct {
        const char* typed;
        int cluster;
    } cases[] = {{"T.TXT", 0x11}, {"T     TXT", 0x10}, {"T_____.TXT", 0x10}};
    for (const Form& form : image_forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form.file) + " [" + c.typed + "]");
            fx::Sandbox box;
            box.write(form.file, form.of(img));
            const auto r = box.run("dskcat", {form.file, c.typed});
            EXPECT_EQ(r.status, 0) << r.err;
            const Bytes want = fx::cluster_bytes(img, c.cluster, 256);
            EXPECT_EQ(r.out, std::string(want.begin(), want.end()));
        }
    }
}

TEST(NameForms, TheManyFileStoreRefusesANameAnotherFileHasInAnyForm) {
    // The field "T.TXT    " is what the typed name T.TXT finds first; "PROG" is
    // the host name of an entry cut by a zero byte.
    Bytes img = fx::patterned_disk();
    for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFF);
    fx::set_fat(img, 74, 0xFE);
    fx::set_fat(img, 75, 0xFE);
    fx::put_entry(img, 0, "T.TXT    ", 0x01, 0x10);
    fx::chain(img, {0x10}, 0xC1);
    fx::put_entry(img, 1, std::string("PROG\0\0BIN", 9), 0x01, 0x11);
    fx::chain(img, {0x11}, 0xC1);
    const struct {
        std::vector<std::string> args;
        const char* input;
        std::string out;
    } cases[] = {
        {{"-a", "D", "T.TXT"}, nullptr, "dskput: T.TXT: a file of this name is on the disk already\r\n"},
        {{"-a", "--name", "PROG", "D", "-"}, "x", "dskput: -: a file of this name is on the disk already\r\n"},
        {{"-a", "--name", "PROGRAM", "D", "-"},
         "x",
         "dskput: -: the name \"PROGRAM\" does not fit a name field: without a '.' a name holds at most 6 bytes (or 9 "
         "as the field, with its blanks)\r\n"},
        {{"-a", "--name", "A.B.C", "D", "-"},
         "x",
         "dskput: -: the name \"A.B.C\" does not fit a name field: a second '.' would stand inside the field\r\n"},
        {{"-a", "--name", " ", "D", "-"},
         "x",
         "dskput: -: the name is all blanks, which no name typed could find again\r\n"},
    };
    for (const Form& form : image_forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form.file) + " " + c.args[2]);
            fx::Sandbox box;
            box.write("T.TXT", fx::text_bytes("text"));
            std::vector<std::string> args = c.args;
            std::replace(args.begin(), args.end(), std::string("D"), std::string(form.file));
            box.write(form.file, form.of(img));
            const std::string input = c.input ? c.input : "";
            const auto r = c.input ? box.run_with_input("dskput", args, input) : box.run("dskput", args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(box.read(form.file), form.of(img));
        }
    }
    // A name that no form of another file's gives is stored.
    fx::Sandbox box;
    box.write("D.2D", img);
    box.write("T.BAS", fx::text_bytes("text"));
    const auto r = box.run("dskput", {"-a", "D.2D", "T.BAS"});
    EXPECT_EQ(r.status, 0) << r.out;
}
