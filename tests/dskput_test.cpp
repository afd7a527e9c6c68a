// dskput run as a user runs it, and its routines called in-process: the
// directory entry, the cluster chain and its codes, the load header, the three
// FAT copies, the start address, the order of the errors and what each error
// leaves in the image, and a round trip through dskget.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk.hpp"
#include "common/filekind.hpp"
#include "common/host.hpp"
#include "common/messages.hpp"
#include "common/tool.hpp"
#include "dskput/dskput.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/runner.hpp"

using filekind::FileKind;
using fx::Bytes;

namespace {

using fx::dir_at;
using fx::fat_at;

// The outcome of one run together with the image read back after it, so a test can check both what
// dskput said and what it left on the disk.
struct Put {
    fx::RunResult r;
    Bytes image;
};

// Runs dskput on the image, with the host file's bytes as F.BIN.
Put put(const Bytes& image, const Bytes& host, const std::string& name, const std::string& kind) {
    // Each call has its own sandbox and works on a copy there. The caller's image stays as the
    // state before the run, and several cases can start from the same one.
    fx::Sandbox box;
    box.write("D.2D", image);
    box.write("F.BIN", host);
    fx::RunResult r = box.run("dskput", {"D.2D", "F.BIN", name, kind});
    // The image is read back after a refusal as well, which lets the error cases compare it byte
    // for byte with the one that went in.
    return {r, box.read("D.2D")};
}

// The whole output expected of a failed run. Tests compare it with r.out, since dskput reports its
// errors on standard output. Errors caught in-process carry neither the prefix nor the line end,
// so those tests compare the bare text.
std::string error_line(const std::string& message) { return fx::crlf("dskput: " + message + "\n"); }

// Builds what a machine-language file occupies on the disk: a header of start and end address, low
// byte first, then the host file's bytes. The stored length is therefore four more than the host
// length, which shifts every cluster boundary in the tests below.
Bytes machine_data(std::uint16_t start, const Bytes& host) {
    // The end is one past the last byte and is kept modulo 65536: start E000 with 0x3000 bytes
    // gives 0x11000, stored as 1000.
    const auto end = static_cast<std::uint16_t>(start + host.size());
    Bytes out(4 + host.size());
    out[0] = static_cast<std::uint8_t>(start);
    out[1] = static_cast<std::uint8_t>(start >> 8);
    out[2] = static_cast<std::uint8_t>(end);
    out[3] = static_cast<std::uint8_t>(end >> 8);
    std::copy(host.begin(), host.end(), out.begin() + 4);
    return out;
}

// The clusters of the chain from start, along the first FAT copy.
std::vector<int> chain_of(const Bytes& img, int start) {
    // A code below 160 names the next cluster and anything else ends the chain. With 0 holding 1
    // and 1 holding C4 the result is {0, 1}. The start is listed before its code is looked at, so
    // the result is never empty.
    std::vector<int> out;
    int c = start;
    // The bound lets a chain that loops back on itself end after 160 steps instead of running
    // forever.
    for (int i = 0; i < 160; ++i) {
        out.push_back(c);
        const std::uint8_t code = fx::fat(img, c);
        if (code >= 160) break;
        c = code;
    }
    return out;
}

std::vector<int> range(int from, int to) {  // from .. to - 1
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The blank disk's free clusters, lowest first.
std::vector<int> blank_free(std::size_t n) {
    // Clusters 74 and 75 are the directory track and are left out, which leaves 74 + 84 = 158. A
    // larger n would be filled up with zeros by the resize, so callers must not ask for more than
    // 158.
    std::vector<int> v = range(0, 74);
    const std::vector<int> high = range(76, 160);
    v.insert(v.end(), high.begin(), high.end());
    v.resize(n);
    return v;
}

// What the image holds after a store: the entry's bytes 0 to 10, the data over
// the clusters (only the data's bytes), the chain in the first FAT copy with
// its bytes 160 to 255 zero, and that copy written over the other two.
Bytes stored_image(Bytes img, int index, std::string_view name, std::uint8_t attr, const std::vector<int>& clusters,
                   const Bytes& data) {
    auto e = fx::entry(img, index);
    std::fill_n(e.begin(), 9, ' ');
    std::copy(name.begin(), name.end(), e.begin());
    e[9] = attr;
    e[10] = static_cast<std::uint8_t>(clusters.front());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const std::size_t from = i * 2048;
        const std::size_t n = std::min<std::size_t>(2048, data.size() - from);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), n, fx::cluster(img, clusters[i]).begin());
        img[fat_at + static_cast<std::size_t>(clusters[i])] =
            static_cast<std::uint8_t>(i + 1 < clusters.size() ? clusters[i + 1] : 0xC0 + (n + 255) / 256);
    }
    const auto first = img.begin() + fat_at;
    std::fill_n(first + 160, 96, std::uint8_t{0});
    std::copy_n(first, 256, first + 256);
    std::copy_n(first, 256, first + 512);
    return img;
}

// Calls store_file on the image in memory as a fuzzer does; the host file
// holds host's bytes from `skip` on but claims all of host's length. Gives
// the error message, or nothing when the file was stored; img becomes what
// the image holds.
std::optional<std::string> store_in_process(Bytes& img, const Bytes& host, std::string_view name, FileKind kind,
                                            std::uint16_t start_addr, std::uint64_t skip = 0) {
    Bytes held(host.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, host.size())), host.end());
    fx::FaultyStore source(held);  // a host file that says it has host's length and holds what it holds
    source.claimed_length = host.size();
    source.writes_fail = true;
    disk::MemoryStore store(img);
    disk::Disk image;
    EXPECT_EQ(image.open(store), "");
    try {
        dskput::store_file(source, image, name, kind, start_addr);
    } catch (const tool::ToolError& e) {
        return e.message;
    }
    return std::nullopt;
}

}  // namespace

TEST(Dskput, UsageUnlessExactlyFourArguments) {
    const std::string usage = fx::crlf(std::string(msg::dskput_usage()) + "\n");
    const std::string lead = "usage: dskput <.2D-file> <Store-file> <\"Internal-name\"> <Start-Addr>\r\n"
                             "       dskput <.2D-file> <Store-file> <\"Internal-name\"> <-b>\r\n"
                             "       dskput <.2D-file> <Store-file> <\"Internal-name\"> <-a>\r\n"
                             "          <Start-Addr> ";
    EXPECT_EQ(usage.substr(0, lead.size()), lead);

    const Bytes img = fx::blank_disk();
    const std::vector<std::vector<std::string>> calls = {
        {},
        {"D.2D", "F.BIN", "NAME"},
        {"D.2D", "F.BIN", "NAME", "-a", "extra"},
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(args.size());
        fx::Sandbox box;
        box.write("D.2D", img);
        box.write("F.BIN", fx::text_bytes("data"));
        const auto r = box.run("dskput", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("D.2D"), img);
    }
}

TEST(Dskput, StartAddrIsHexDigitsOnlyAndTheLastFourCount) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> want;
    } cases[] = {
        {"0", 0x0000},       {"c000", 0xC000}, {"C000", 0xC000}, {"12345", 0x2345}, {"10000", 0x0000},
        {"0001234", 0x1234}, {"FFFF", 0xFFFF}, {"ffff", 0xFFFF}, {"7FFFF", 0xFFFF}, {"9aFb", 0x9AFB},
        {"-B", {}},          {"-A", {}},       {"-bx", {}},      {"-b ", {}},       {"0x1000", {}},
        {"$1000", {}},       {"1000H", {}},    {"", {}},         {" 1000", {}},     {"10 00", {}},
        {"+10", {}},         {"G", {}},        {"g", {}},        {"/", {}},         {":", {}},
        {"@", {}},           {"`", {}},        {"1\x80", {}},    {"\xC1", {}},      {std::string("1\0", 2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dskput::parse_start_addr(c.text), c.want);
    }
}

TEST(Dskput, FourthArgumentChoosesKindAndStartAddress) {
    const Bytes host = fx::text_bytes("10 PRINT\r\n");
    const Bytes img = fx::patterned_disk();
    struct Case {
        std::string arg;
        bool valid;
        std::uint8_t attr;
        std::uint16_t start;  // machine-language files only
    } cases[] = {
        {"-b", true, 0x80, 0},         {"-a", true, 0x00, 0},
        {"0", true, 0x01, 0x0000},     {"c000", true, 0x01, 0xC000},
        {"C000", true, 0x01, 0xC000},  {"12345", true, 0x01, 0x2345},
        {"10000", true, 0x01, 0x0000}, {"0001234", true, 0x01, 0x1234},
        {"FFFF", true, 0x01, 0xFFFF},  {"123FFFF", true, 0x01, 0xFFFF},
        {"-B", false, 0, 0},           {"-A", false, 0, 0},
        {"-bx", false, 0, 0},          {"-b ", false, 0, 0},
        {"0x1000", false, 0, 0},       {"$1000", false, 0, 0},
        {"1000H", false, 0, 0},        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const Put p = put(img, host, "PROG", c.arg);
        if (!c.valid) {
            EXPECT_EQ(p.r.status, 1);
            EXPECT_EQ(p.r.out, error_line(msg::dskput_bad_address()));
            EXPECT_EQ(p.image, img);
            continue;
        }
        EXPECT_EQ(p.r.status, 0) << p.r.out;
        EXPECT_EQ(p.r.out, "");
        EXPECT_EQ(p.r.err, "");
        const Bytes data = c.attr == 0x01 ? machine_data(c.start, host) : host;
        EXPECT_EQ(p.image, stored_image(img, 0, "PROG", c.attr, {0}, data));
    }
}

TEST(Dskput, ErrorsComeInOrderAddressThenHostFileThenImage) {
    struct Case {
        const char* what;
        bool image, host;
        const char* kind;
        std::string message;
        std::string err = "";  // the second line, on standard error, with the file and the reason
    } cases[] = {
        {"bad address, both files missing", false, false, "0x10", msg::dskput_bad_address()},
        {"bad address, both files there", true, true, "0x10", msg::dskput_bad_address()},
        {"host file and image missing", false, false, "-a", msg::dskput_host_open(),
         "dskput: F.BIN: cannot open: No such file or directory\r\n"},
        {"host file missing", true, false, "C000", msg::dskput_host_open(),
         "dskput: F.BIN: cannot open: No such file or directory\r\n"},
        {"image missing", false, true, "-b", msg::dskput_image_open(),
         "dskput: D.2D: cannot open: No such file or directory\r\n"},
    };
    const Bytes img = fx::blank_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        if (c.image) box.write("D.2D", img);
        if (c.host) box.write("F.BIN", fx::text_bytes("x"));
        const auto r = box.run("dskput", {"D.2D", "F.BIN", "N", c.kind});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, error_line(c.message));
        EXPECT_EQ(r.err, c.err);
        if (c.image) {
            EXPECT_EQ(box.read("D.2D"), img);
        }
        EXPECT_EQ(box.exists("D.2D"), c.image);  // a missing image is not created
    }
}

TEST(Dskput, ClusterCountAndLastClusterCodeFollowTheStoredLength) {
    struct Case {
        const char* kind;
        std::size_t size;  // of the host file
        std::vector<int> clusters;
        std::uint8_t last_code;
    } cases[] = {
        {"-a", 1, {0}, 0xC1},         {"-a", 2048, {0}, 0xC8},  {"-a", 2049, {0, 1}, 0xC1}, {"-a", 4096, {0, 1}, 0xC8},
        {"-b", 3000, {0, 1}, 0xC4},   {"-b", 256, {0}, 0xC1},   {"-b", 257, {0}, 0xC2},     {"C000", 2044, {0}, 0xC8},
        {"C000", 2045, {0, 1}, 0xC1}, {"C000", 252, {0}, 0xC1}, {"C000", 253, {0}, 0xC2},   {"C000", 0, {0}, 0xC1},
    };
    const Bytes img = fx::patterned_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
        const bool machine = std::string(c.kind) == "C000";
        const Bytes host = fx::sample_bytes(c.size, static_cast<unsigned>(c.size));
        const Put p = put(img, host, "F", c.kind);
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        EXPECT_EQ(p.image[dir_at + 10], c.clusters.front());
        EXPECT_EQ(chain_of(p.image, c.clusters.front()), c.clusters);
        EXPECT_EQ(fx::fat(p.image, c.clusters.back()), c.last_code);

        // Behind the file's last byte its last cluster keeps what it held.
        const Bytes data = machine ? machine_data(0xC000, host) : host;
        const std::size_t used = data.size() - (c.clusters.size() - 1) * 2048;
        const Bytes last_before = fx::cluster_bytes(img, c.clusters.back());
        const Bytes last_after = fx::cluster_bytes(p.image, c.clusters.back());
        EXPECT_TRUE(std::equal(last_after.begin() + static_cast<std::ptrdiff_t>(used), last_after.end(),
                               last_before.begin() + static_cast<std::ptrdiff_t>(used)));

        EXPECT_EQ(p.image,
                  stored_image(img, 0, "F", machine ? 0x01 : (c.kind[1] == 'b' ? 0x80 : 0x00), c.clusters, data));
    }
}

TEST(Dskput, LoadHeaderHoldsStartAndExclusiveEndAddress) {
    struct Case {
        const char* addr;
        std::size_t size;
        std::uint8_t header[4];
    } cases[] = {
        {"1000", 0x123, {0x00, 0x10, 0x23, 0x11}},
        {"E000", 0x3000, {0x00, 0xE0, 0x00, 0x10}},  // the range wraps past FFFF
        {"C000", 0, {0x00, 0xC0, 0x00, 0xC0}},
        {"FFFF", 1, {0xFF, 0xFF, 0x00, 0x00}},
        {"0", 0xFFFF, {0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const Bytes host = fx::sample_bytes(c.size, 7);
        const Put p = put(fx::blank_disk(), host, "ML", c.addr);
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        EXPECT_EQ(p.image[dir_at + 9], 0x01);
        EXPECT_EQ(Bytes(p.image.begin(), p.image.begin() + 4), Bytes(c.header, c.header + 4));
        // The header opens the first cluster; the file's bytes follow it.
        const std::size_t first = std::min<std::size_t>(c.size, 2044);
        EXPECT_TRUE(std::equal(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(first), p.image.begin() + 4));
    }
}

TEST(Dskput, ClustersAreTheLowestFreeOnesAndMustAllBeThere) {
    struct Case {
        const char* what;
        std::vector<int> free;
        std::size_t size;
        std::vector<int> chain;  // empty: the space message
        bool fat_tail_free = false;
    } cases[] = {
        {"free 3, 4 and 9 for three clusters", {9, 3, 4}, 5000, {3, 4, 9}},
        {"one cluster short", {3, 4}, 5000, {}},
        {"one cluster short of four", {3, 4, 9}, 6145, {}},
        {"FAT bytes past cluster 159 belong to no cluster", {5}, 2049, {}, true},
        {"the directory track is never taken", {73, 74, 75, 76}, 4000, {73, 76}},
        {"not even to make room", {74, 75, 80}, 4096, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = fx::patterned_disk();
        for (int n = 0; n < 160; ++n) fx::set_fat(img, n, 0xFE);
        for (int n : c.free) fx::set_fat(img, n, 0xFF);
        // Only the first copy, the one the storer reads, calls the directory
        // track free; the others mark it reserved, as on any disk of this machine.
        for (const int n : {74, 75})
            for (int copy = 1; copy < 3; ++copy) img[fat_at + 256 * copy + n] = 0xFE;
        if (c.fat_tail_free)
            for (int copy = 0; copy < 3; ++copy) std::fill_n(img.begin() + fat_at + 256 * copy + 160, 96, 0xFF);
        const Bytes host = fx::sample_bytes(c.size, 3);
        const Put p = put(img, host, "F", "-a");
        if (c.chain.empty()) {
            EXPECT_EQ(p.r.status, 1);
            EXPECT_EQ(p.r.out, error_line(msg::dskput_no_space()));
            // The second line names the file and the clusters it needs and finds.
            const std::size_t needed = (c.size + 2047) / 2048;
            std::size_t free = 0;
            for (const int n : c.free) free += n < 160 && n != 74 && n != 75;
            EXPECT_EQ(p.r.err, host::format("dskput: F.BIN: no room: the file needs %d cluster%s, and %d %s free\r\n",
                                            static_cast<int>(needed), needed == 1 ? "" : "s", static_cast<int>(free),
                                            free == 1 ? "is" : "are"));
            EXPECT_EQ(p.image, img);
            continue;
        }
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        EXPECT_EQ(p.image[dir_at + 10], c.chain.front());
        EXPECT_EQ(chain_of(p.image, c.chain.front()), c.chain);
        EXPECT_EQ(p.image, stored_image(img, 0, "F", 0x00, c.chain, host));
    }
}

TEST(Dskput, LengthsAreNotCutTo16Bits) {
    struct Case {
        const char* kind;
        std::size_t size;
        std::size_t clusters;  // 0: refused with the message
        std::string message;
    } cases[] = {
        {"-a", 70000, 35, ""},
        {"-b", 158 * 2048, 158, ""},  // the whole disk, free count equal to what is needed
        {"-a", 158 * 2048 + 1, 0, msg::dskput_no_space()},
        {"8000", 65535, 33, ""},
        {"8000", 65536, 0, "the Store-File is longer than 65535 bytes, more than a load header can describe"},
        {"8000", 200000, 0, "the Store-File is longer than 65535 bytes, more than a load header can describe"},
    };
    const Bytes img = fx::blank_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
        const Bytes host = fx::sample_bytes(c.size, 11);
        const Put p = put(img, host, "BIG", c.kind);
        if (c.clusters == 0) {
            EXPECT_EQ(p.r.status, 1);
            EXPECT_EQ(p.r.out, error_line(c.message));
            EXPECT_EQ(p.image, img);
            continue;
        }
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        const bool machine = c.kind[0] != '-';
        const Bytes data = machine ? machine_data(0x8000, host) : host;
        EXPECT_EQ(p.image, stored_image(img, 0, "BIG", machine ? 0x01 : (c.kind[1] == 'b' ? 0x80 : 0x00),
                                        blank_free(c.clusters), data));
    }
}

TEST(Dskput, EmptyHostFileIsRefusedAsAsciiOrBasicAndAHeaderAloneAsMachineLanguage) {
    const Bytes img = fx::patterned_disk();
    for (const char* kind : {"-a", "-b"}) {
        SCOPED_TRACE(kind);
        // The empty list creates a host file of zero bytes. It exists and can be opened, so this
        // is a different error from a missing file.
        const Put p = put(img, {}, "E", kind);
        EXPECT_EQ(p.r.status, 1);
        EXPECT_EQ(p.r.out, error_line("the Store-File is empty; an ASCII or BASIC file needs at least one byte"));
        EXPECT_EQ(p.image, img);
    }
    // As machine language the same empty file has four bytes to store, the header with start and
    // end both 4000, and so it takes a cluster like any other file.
    const Put p = put(img, {}, "E", "4000");
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    EXPECT_EQ(p.image, stored_image(img, 0, "E", 0x01, {0}, {0x00, 0x40, 0x00, 0x40}));
}

TEST(Dskput, NameFieldIsNineBlanksWithTheNameOverItsStart) {
    struct Case {
        std::string name;
        const char* field;
    } cases[] = {
        {"AB", "AB       "},   {"GAME  BAS", "GAME  BAS"},  // given in double quotes: one argument of nine bytes
        {"", "         "},     {"\xB1\xB2\xB3", "\xB1\xB2\xB3      "},  // the machine's own codes, taken as they stand
        {"ab.c", "ab.c     "},
    };
    Bytes img = fx::patterned_disk();
    // The free entry's bytes 11 to 15 are not the 0xFF of a cleaned entry.
    for (int i = 11; i < 16; ++i) img[dir_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 + i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const Put p = put(img, fx::text_bytes("x"), c.name, "-a");
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        const Bytes want_entry = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
        };
        Bytes got(p.image.begin() + dir_at, p.image.begin() + dir_at + 16);
        Bytes want = want_entry;
        std::copy_n(c.field, 9, want.begin());
        EXPECT_EQ(got, want);
        EXPECT_EQ(p.image, stored_image(img, 0, c.name, 0x00, {0}, fx::text_bytes("x")));
    }
}

TEST(Dskput, NamesThatWouldNotReadBackAreRefusedBeforeAnyWrite) {
    const Bytes img = fx::patterned_disk();
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {"ABCDEFGHIJ", "the internal name is longer than 9 bytes"},
        {"GAME   BAS", "the internal name is longer than 9 bytes"},
        {"\xFF"
         "AB",
         "the internal name begins with byte FF, which marks a free or deleted entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Put p = put(img, fx::text_bytes("x"), c.name, "-a");
        EXPECT_EQ(p.r.status, 1);
        EXPECT_EQ(p.r.out, error_line(c.message));
        EXPECT_EQ(p.image, img);
    }
    // A zero byte cannot come through a command line, but can through a caller.
    Bytes in_process = img;
    EXPECT_EQ(store_in_process(in_process, fx::text_bytes("x"), std::string_view("\0AB", 3), FileKind::ascii, 0),
              "the internal name begins with byte 00, which marks a free or deleted entry");
    EXPECT_EQ(in_process, img);
}

TEST(Dskput, ANameInItsUtf8FormIsStoredAsTheMachinesBytes) {
    const Bytes img = fx::patterned_disk();
    struct Case {
        std::string name;
        std::string field;  // 9 bytes, or empty when the name is refused
        std::string message;
    } cases[] = {
        {"ｱｲｳ", "\xB1\xB2\xB3      ", ""},
        {"ｱｲ¥%E0", "\xB1\xB2\x5C\xE0     ", ""},
        {"ｱｲ\\%e0", "\xB1\xB2\x5C\xE0     ", ""},       // '\' for the yen sign, hex in lower case
        {"ｱｲｳｴｵ BAS", "\xB1\xB2\xB3\xB4\xB5 BAS", ""},  // 9 bytes on the disk, more in UTF-8
        {"‾%25", "~%       ", ""},
        {"A%41", "A%41     ", ""},  // %41 is no escape: the name's own bytes
        {"ｱｲｳｴｵｶｷｸｹｺ", "", "the internal name is longer than 9 bytes"},
        {"%FFAB", "", "the internal name begins with byte FF, which marks a free or deleted entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names are taken back the same way in every locale.
        for (const char* locale : {"C", fx::utf8_locale}) {
            const fx::Locale in(locale);
            const Put p = put(img, fx::text_bytes("x"), c.name, "-a");
            if (c.field.empty()) {
                EXPECT_EQ(p.r.status, 1);
                EXPECT_EQ(p.r.out, error_line(c.message));
                EXPECT_EQ(p.image, img);
                continue;
            }
            ASSERT_EQ(p.r.status, 0) << p.r.out;
            EXPECT_EQ(p.image, stored_image(img, 0, c.field, 0x00, {0}, fx::text_bytes("x")));
        }
    }
}

TEST(Dskput, FirstFreeEntryIsTakenAndDeletedEntriesAreNotFree) {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "OLD", 0x00, 0x20);
    img[dir_at] = 0x00;  // deleted, though it looks like a file otherwise
    fx::put_entry(img, 1, "KEEP", 0x80, 0x21);
    fx::set_fat(img, 0x21, 0xC1);
    const Put p = put(img, fx::text_bytes("new"), "NEW", "-a");
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    EXPECT_EQ(p.image, stored_image(img, 2, "NEW", 0x00, {0}, fx::text_bytes("new")));
}

TEST(Dskput, FullDirectoryIsRefusedAfterTheSpaceCheck) {
    Bytes img = fx::patterned_disk();
    for (int i = 0; i < 192; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "F%d", i);
        fx::put_entry(img, i, name, 0x00, 0x50);
    }
    fx::set_fat(img, 0x50, 0xC1);
    for (int i : {0, 100, 191}) img[dir_at + 16 * static_cast<std::size_t>(i)] = 0x00;  // deleted, not free

    struct Case {
        const char* what;
        std::size_t size;
        std::string message;
    } cases[] = {
        {"room for the data", 100, msg::dskput_dir_full()},
        {"too little room as well", 157 * 2048 + 1, msg::dskput_no_space()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Put p = put(img, fx::sample_bytes(c.size), "N", "-b");
        EXPECT_EQ(p.r.status, 1);
        EXPECT_EQ(p.r.out, error_line(c.message));
        EXPECT_EQ(p.image, img);
    }
}

TEST(Dskput, AllThreeFatCopiesAreWrittenFromTheFirstWithTheTailZeroed) {
    Bytes img = fx::patterned_disk();
    for (int copy = 0; copy < 3; ++copy)
        std::fill_n(img.begin() + fat_at + 256 * copy + 160, 96, static_cast<std::uint8_t>(0xA0 + copy));
    // The second and third copies differ from the first; only the first is read.
    img[fat_at + 256 + 0] = 0xFE;
    img[fat_at + 512 + 1] = 0xC3;
    img[fat_at + 512 + 100] = 0x07;
    const Bytes first_copy(img.begin() + fat_at, img.begin() + fat_at + 256);

    const Put p = put(img, fx::sample_bytes(3000), "F", "-a");
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    Bytes want = first_copy;
    want[0] = 0x01;
    want[1] = 0xC4;
    std::fill(want.begin() + 160, want.end(), std::uint8_t{0});
    for (int copy = 0; copy < 3; ++copy) {
        SCOPED_TRACE(copy);
        const auto at = p.image.begin() + fat_at + 256 * copy;
        EXPECT_EQ(Bytes(at, at + 256), want);
    }
    // Sector 13 of the directory track, between the directory and the FAT, is not touched.
    EXPECT_TRUE(std::equal(img.begin() + 0x25C00, img.begin() + fx::fat_at, p.image.begin() + 0x25C00));
}

TEST(Dskput, ImagesAndHostFilesThatCannotServeAreRefusedAndTheImageKeepsEveryByte) {
    const Bytes disk = fx::patterned_disk();
    Bytes short_disk = disk;
    // A 2D image is 160 * 2048 = 327680 bytes long, so this one misses by a single byte.
    short_disk.resize(327679);
    struct Case {
        const char* what;
        Bytes image;
        const char* host;  // path in the sandbox, or a device
        const char* kind;
        std::string message;
    } cases[] = {
        {"an image one byte short", short_disk, "F.BIN", "-a",
         "D.2D: 327679 bytes: neither a 2D image (327680 bytes) nor a D88 file"},
        {"an empty image", {}, "F.BIN", "C000", "D.2D: 0 bytes: neither a 2D image (327680 bytes) nor a D88 file"},
        // Never opened, so nothing can hang on reading them.
        {"a folder as the host file", disk, "DIR", "-a", "the Store-File is not a regular file"},
        {"a folder as a machine-language host file", disk, "DIR", "C000", "the Store-File is not a regular file"},
        {"a device with no length", disk, "/dev/zero", "C000", "the Store-File is not a regular file"},
        {"a FIFO as the host file", disk, "FIFO", "-a", "the Store-File is not a regular file"},
        {"the image as its own host file", disk, "D.2D", "-a", "the Store-File is the 2D file itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::Sandbox box;
        box.write("D.2D", c.image);
        box.write("F.BIN", fx::sample_bytes(100));
        // The folder and the FIFO are made for every case, though only some name them as the host
        // file. Opening a FIFO that has no writer would block, so the kind of file has to be found
        // out without opening it.
        mkdir(box.path("DIR").c_str(), 0777);
        mkfifo(box.path("FIFO").c_str(), 0666);
        const auto r = box.run("dskput", {"D.2D", c.host, "N", c.kind});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, error_line(c.message));
        EXPECT_EQ(box.read("D.2D"), c.image);
    }

    // A folder in place of the image needs a run of its own, because the cases above write D.2D as
    // a file and compare its bytes afterwards.
    fx::Sandbox box;
    mkdir(box.path("D.2D").c_str(), 0777);
    box.write("F.BIN", fx::sample_bytes(100));
    const auto r = box.run("dskput", {"D.2D", "F.BIN", "N", "-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_line("the 2D file is not a regular file"));
}

TEST(Dskput, FailedWriteOfTheFatIsAnErrorAndOnlyFreeClustersChange) {
    // Writes at or past the directory track fail: the data goes to clusters 0
    // and 1 below it, and the FAT write that would claim them fails, so no
    // entry and no FAT byte may change.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < dir_at) GTEST_SKIP() << "file size limit too low";
    const Bytes img = fx::patterned_disk();
    fx::Sandbox box;
    box.write("D.2D", img);
    box.write("F.BIN", fx::sample_bytes(3000));

    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = dir_at;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto r = box.run("dskput", {"D.2D", "F.BIN", "N", "-a"});
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_line("cannot write the 2D file"));
    const Bytes after = box.read("D.2D");
    ASSERT_EQ(after.size(), img.size());
    EXPECT_TRUE(std::equal(img.begin() + 2 * 2048, img.end(), after.begin() + 2 * 2048));
}

TEST(Dskput, HostFileThatEndsPartWayLeavesEntryAndFatAsTheyWere) {
    // A host file that says 6000 bytes but holds 4500 fills two clusters and
    // then runs dry in the third; by then two free clusters are written, and
    // neither the FAT nor the directory may name them.
    const Bytes img = fx::patterned_disk();
    Bytes after = img;
    // Skipping 1500 of 6000 bytes leaves 4500. The first two clusters take 4096, and the third
    // finds 404 of the 1904 bytes it needs.
    EXPECT_EQ(store_in_process(after, fx::sample_bytes(6000), "CUT", FileKind::ascii, 0, 1500),
              "cannot read the Store-File");
    // The 160 clusters make up the whole image. Clusters 74 and 75 are among them, so this also
    // checks the directory and all three FAT copies.
    for (int n = 0; n < 160; ++n) {
        if (n == 0 || n == 1) continue;  // free clusters that took the data
        SCOPED_TRACE(n);
        EXPECT_EQ(fx::cluster_bytes(after, n), fx::cluster_bytes(img, n));
    }
}

TEST(Dskput, StoreFileIsSafeOnDamagedImages) {
    // Random images with half their FAT free and a few free entries: every
    // call either stores the file exactly where a valid disk would take it or
    // refuses with the image unchanged.
    const std::size_t sizes[] = {0, 1, 2044, 2045, 5000, 70000};
    const FileKind kinds[] = {FileKind::ascii, FileKind::basic, FileKind::machine};
    const char* names[] = {"A", "", "ABCDEFGHI", "\x01\x80"};
    int stored = 0;
    for (unsigned seed = 1; seed <= 36; ++seed) {
        SCOPED_TRACE(seed);
        Bytes img = fx::sample_bytes(327680, seed);
        for (int n = 0; n < 160; ++n)
            if (img[fat_at + static_cast<std::size_t>(n)] & 1) img[fat_at + static_cast<std::size_t>(n)] = 0xFF;
        // The three copies agree, or the store is refused before it looks further.
        for (int copy = 1; copy < 3; ++copy)
            std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(fat_at), 256,
                        img.begin() + static_cast<std::ptrdiff_t>(fat_at + 256 * copy));
        for (int i = 0; i < 192; i += 1 + static_cast<int>(seed % 7)) {
            if (img[dir_at + 16 * static_cast<std::size_t>(i) + 1] & 1)
                img[dir_at + 16 * static_cast<std::size_t>(i)] = 0xFF;
        }
        // What the files' chains reach is not free, whatever its own code says:
        // a start cluster and every cluster a next code names, up to a repeat
        // or a code of 160 or more.
        std::vector<bool> reached(160);
        for (int i = 0; i < 192; ++i) {
            const std::uint8_t first = img[dir_at + 16 * static_cast<std::size_t>(i)];
            if (first == 0x00 || first == 0xFF) continue;
            std::vector<bool> seen(160);
            for (int n = img[dir_at + 16 * static_cast<std::size_t>(i) + 10];
                 n < 160 && !seen[static_cast<std::size_t>(n)]; n = fx::fat(img, n)) {
                seen[static_cast<std::size_t>(n)] = true;
                reached[static_cast<std::size_t>(n)] = true;
            }
        }
        const std::size_t size = sizes[seed % 6];
        const FileKind kind = kinds[(seed / 6) % 3];
        const std::string_view name = names[(seed / 3) % 4];
        const Bytes host = fx::sample_bytes(size, seed + 100);
        Bytes after = img;
        const auto message = store_in_process(after, host, name, kind, 0x1234);
        if (message) {
            EXPECT_EQ(after, img) << *message;
            continue;
        }
        ++stored;
        int index = 0;
        while (img[dir_at + 16 * static_cast<std::size_t>(index)] != 0xFF) ++index;
        std::vector<int> free;
        for (int n = 0; n < 160; ++n)
            if (fx::fat(img, n) == 0xFF && n != 74 && n != 75 && !reached[static_cast<std::size_t>(n)])
                free.push_back(n);
        const Bytes data = kind == FileKind::machine ? machine_data(0x1234, host) : host;
        free.resize((data.size() + 2047) / 2048);
        EXPECT_EQ(after, stored_image(img, index, name, static_cast<std::uint8_t>(kind), free, data));
    }
    EXPECT_GT(stored, 10);  // the cases reach the writing path, not only the checks
}

TEST(Dskput, StoredFilesComeBackOutThroughDskget) {
    struct File {
        const char* name;
        const char* kind;
        std::size_t size;
        const char* host;  // the name dskget gives it
    } files[] = {
        {"ONE", "-a", 1, "ONE___.   "},
        {"SECTORBAS", "-b", 256, "SECTOR.BAS"},
        {"ML", "C000", 2044, "ML____.   "},
        {"TWO   TXT", "-a", 2049, "TWO___.TXT"},
        {"PROG  BIN", "1000", 5000, "PROG__.BIN"},
        {"BIG", "-b", 70000, "BIG___.   "},
        {"EMPTY", "8000", 0, "EMPTY_.   "},
    };
    fx::Sandbox box;
    box.write("W.2D", fx::blank_disk());
    std::string listing;
    std::vector<Bytes> data;
    for (const auto& f : files) {
        const Bytes host = fx::sample_bytes(f.size, static_cast<unsigned>(f.size) + 5);
        box.write("in.bin", host);
        const auto r = box.run("dskput", {"W.2D", "in.bin", f.name, f.kind});
        ASSERT_EQ(r.status, 0) << f.name << r.out;
        data.push_back(
            f.kind[0] == '-' ? host : machine_data(static_cast<std::uint16_t>(std::stoul(f.kind, nullptr, 16)), host));
        listing += std::string("File:") + f.host + " StartAddr:ffff GoAddr:ffff\n";
    }
    const auto r = box.run("dskget", {"W.2D"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, fx::crlf(listing + "\n").size()), fx::crlf(listing + "\n"));
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        // dskget copies whole sectors: the file's bytes, then what the blank
        // disk held behind them in the last sector.
        Bytes want = data[i];
        want.resize((want.size() + 255) / 256 * 256, 0xFF);
        EXPECT_EQ(box.read(files[i].host), want);
    }
}
