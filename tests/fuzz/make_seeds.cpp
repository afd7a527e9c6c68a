// Writes small seed corpora for the fuzz targets, built from the test
// fixtures: a blank disk, a disk with files, D88 images of them, two disks in
// one D88 file, and damaged variants of each: D88 records with CRC errors,
// missing records and tracks, records of other sectors, a disk image cut short.
//   make_seeds <folder>   makes <folder>/<target>/<seed files>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/d88_builder.hpp"
#include "tests/support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

fs::path root;

void seed(const std::string& target, const std::string& name, const Bytes& data) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes disk_with_files() {
    Bytes img = fx::patterned_disk();
    fx::put_entry(img, 0, "PROG  BIN", 0x01, 0, 0xC000, 0xC000);
    fx::chain(img, {0, 1, 2}, 0xC3);
    img[0x25000 + 16] = 0x00;  // a deleted entry
    fx::put_entry(img, 2, "NOTES TXT", 0x00, 5);
    fx::chain(img, {5}, 0xC8);
    fx::put_entry(img, 3, "HELLO BAS", 0x80, 9);
    fx::chain(img, {9, 7}, 0xC1);
    return img;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::uint32_t get_le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3])
                                                                                      << 24;
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The D88 file of one disk image with only the given tracks kept, in their
// order, the others' table entries 0: a small file whose every run is quick,
// and whose missing tracks are a case of their own. A track's bytes run from
// its entry to the next entry above it, or to the end of the disk image.
Bytes few_tracks(const Bytes& d88, std::initializer_list<int> keep) {
    const std::uint32_t disk_size = std::min<std::uint32_t>(get_le32(d88, 28), static_cast<std::uint32_t>(d88.size()));
    Bytes out(d88.begin(), d88.begin() + 688);
    for (std::size_t k = 0; k < 164; ++k) put_le32(out, 32 + 4 * k, 0);
    for (const int t : keep) {
        const std::uint32_t from = get_le32(d88, 32 + 4 * static_cast<std::size_t>(t));
        if (from == 0 || from >= disk_size) continue;
        std::uint32_t to = disk_size;
        for (std::size_t k = 0; k < 164; ++k) {
            const std::uint32_t e = get_le32(d88, 32 + 4 * k);
            if (e > from && e < to) to = e;
        }
        put_le32(out, 32 + 4 * static_cast<std::size_t>(t), static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), d88.begin() + from, d88.begin() + to);
    }
    put_le32(out, 28, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    root = argv[1];

    const Bytes blank = fx::blank_disk();
    const Bytes files = disk_with_files();
    Bytes loop = files;
    fx::set_fat(loop, 2, 0);  // 0 -> 1 -> 2 -> 0 ...
    Bytes broken = files;
    fx::set_fat(broken, 9, 0xA5);
    Bytes cut = files;
    cut.resize(2048 * 8 + 100);
    Bytes full_dir = files;
    for (int i = 4; i < 192; ++i) fx::put_entry(full_dir, i, "X", 0x00, 5);

    const std::pair<const char*, const Bytes*> disks[] = {
        {"blank", &blank},   {"files", &files}, {"loop", &loop},
        {"broken", &broken}, {"cut", &cut},     {"fulldir", &full_dir},
    };
    // Edits that image_from_input makes to the D88 file of a 2D image: op,
    // track, record's place in it, value.
    const std::pair<const char*, Bytes> edit_sets[] = {
        {"d88", {}},
        {"d88crc", {1, 37, 0, 0xB0, 1, 0, 1, 0xB0, 1, 37, 13, 0xB0, 1, 60, 4, 0xB0}},
        {"d88missing", {2, 0, 2, 0, 2, 40, 0, 0, 10, 10, 0, 0, 2, 37, 14, 0}},
        {"d88ids", {5, 1, 0, 17, 6, 2, 3, 2, 3, 3, 5, 9, 9, 4, 1, 0x40, 8, 5, 0, 7, 7, 6, 0, 15, 4, 7, 2, 1}},
        {"d88dir", {2, 37, 3, 0, 5, 37, 12, 1}},
        {"d88cut", {11, 70, 3, 100, 12, 0, 0, 20}},
    };
    const std::uint8_t protect = 4;

    // Archives of small disks for the archive reader: a D88 of a few tracks
    // and a text in an lzh file of stored members.
    {
        const Bytes small = fx::D88Disk().track(0, {fx::D88Record{}}).bytes();
        seed("dskls_archive_fuzz", "lzh", fx::lzh_stored({{"A.D88", small}, {"README.TXT", fx::text_bytes("x\n")}}));
        // A tar of the same disk: one 512-byte ustar header, the data padded
        // to a block, two zero blocks.
        Bytes tar(512, 0);
        const std::string name = "A.D88";
        std::copy(name.begin(), name.end(), tar.begin());
        const std::string size = [&] {
            char octal[12];
            std::snprintf(octal, sizeof octal, "%011o", static_cast<unsigned>(small.size()));
            return std::string(octal);
        }();
        std::copy(size.begin(), size.end(), tar.begin() + 124);
        tar[156] = '0';
        const std::string magic = "ustar";
        std::copy(magic.begin(), magic.end(), tar.begin() + 257);
        tar[263] = tar[264] = '0';
        std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
        unsigned sum = 0;
        for (const std::uint8_t b : tar) sum += b;
        char field[8];
        std::snprintf(field, sizeof field, "%06o", sum);
        std::copy(field, field + 7, tar.begin() + 148);
        tar.insert(tar.end(), small.begin(), small.end());
        tar.resize((tar.size() + 511) / 512 * 512 + 1024, 0);
        seed("dskls_archive_fuzz", "tar", tar);
        // The disk gzipped with stored deflate blocks (no compression to
        // compute), behind its CRC-32 and length.
        Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
        for (std::size_t at = 0; at < small.size(); at += 65535) {
            const std::size_t n = std::min<std::size_t>(65535, small.size() - at);
            gz.push_back(at + n == small.size() ? 1 : 0);
            gz.insert(gz.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
            gz.insert(gz.end(), small.begin() + static_cast<std::ptrdiff_t>(at),
                      small.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        std::uint32_t crc = 0xFFFFFFFF;
        for (const std::uint8_t b : small) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        crc = ~crc;
        const auto size32 = static_cast<std::uint32_t>(small.size());
        for (int k = 0; k < 4; ++k) gz.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
        for (int k = 0; k < 4; ++k) gz.push_back(static_cast<std::uint8_t>(size32 >> (8 * k)));
        seed("dskls_archive_fuzz", "gz", gz);
    }

    // The targets that take a disk in image_from_input's layout; those that
    // begin with control bytes get them in front.
    const char* const image_targets[] = {"dskget_fuzz", "dskls_fuzz", "dskrm_fuzz", "dskcheck_fuzz", "dskmap_fuzz"};
    for (const auto& [name, disk] : disks) {
        std::vector<std::pair<std::string, Bytes>> inputs = {{name, fuzz::input_from_disk(*disk)}};
        for (const auto& [edits_name, edits] : edit_sets) {
            Bytes in = fuzz::input_from_d88(*disk, edits);
            if (std::string(edits_name) == "d88cut") in[0] |= protect;
            inputs.emplace_back(std::string(name) + "-" + edits_name, in);
        }
        for (const auto& [in_name, in] : inputs) {
            for (const char* target : image_targets) {
                // The full directory's entries are one file 188 times: once
                // a FAT change makes its chain loop, each extraction copies
                // 30000 clusters, three times a run.
                if (std::string(target) == "dskget_fuzz" && std::string(name) == "fulldir") continue;
                seed(target, in_name, in);
            }
            // dskclean: no failing write, or the first or the 40th.
            for (const std::uint8_t fail : {0xFF, 0x00, 0x27})
                seed("dskclean_fuzz", in_name + "-" + std::to_string(fail), concat({fail}, in));
            // dskput: kind, start address, host file length (3 bytes), the
            // failing write, then the disk.
            const std::uint8_t lengths[][3] = {
                {0x00, 0x00, 0x00}, {0x01, 0x00, 0x00}, {0xFC, 0x07, 0x00}, {0x01, 0x30, 0x00}, {0x00, 0x00, 0x01}};
            for (int kind = 0; kind < 3; ++kind)
                for (const auto& len : lengths)
                    for (const std::uint8_t fail : {0xFF, 0x02, 0x41}) {
                        // The D88 files with one length, each with and without a failing
                        // write, to keep the corpus small.
                        const bool d88 = in_name != name;
                        if (d88 ? len[1] != 0x30 : fail != 0xFF) continue;
                        Bytes s = {static_cast<std::uint8_t>(kind), 0x00, 0xC0, len[0], len[1], len[2], fail};
                        s.insert(s.end(), in.begin(), in.end());
                        seed("dskput_store_fuzz",
                             in_name + "-" + std::to_string(kind) + "-" +
                                 std::to_string(len[0] | len[1] << 8 | len[2] << 16) + "-" + std::to_string(fail),
                             s);
                    }
        }
    }

    // dskmerge and dskdiff: two reads of the disk with files, each damaged
    // in its own way, behind the length of the first.
    {
        const auto pair = [&](const char* name, const Bytes& first, const Bytes& second) {
            Bytes s = {static_cast<std::uint8_t>(first.size()), static_cast<std::uint8_t>(first.size() >> 8)};
            s.insert(s.end(), first.begin(), first.end());
            s.insert(s.end(), second.begin(), second.end());
            seed("dskmerge_fuzz", name, s);
        };
        const Bytes crc = fuzz::input_from_d88(files, edit_sets[1].second);
        const Bytes missing = fuzz::input_from_d88(files, edit_sets[2].second);
        const Bytes dir = fuzz::input_from_d88(files, edit_sets[4].second);
        pair("crc-missing", crc, missing);
        pair("missing-dir", missing, dir);
        pair("2d-crc", fuzz::input_from_disk(files), crc);
        pair("broken-crc", fuzz::input_from_d88(broken, edit_sets[1].second), crc);
    }

    // Every writer on disks with files, as they stand and changed the ways a
    // writer must refuse: writer, change, its value (4 bytes), the disk.
    struct Change {
        const char* name;
        std::uint8_t op;
        std::uint32_t value;
    };
    const Change changes[] = {
        {"as-built", 0, 0},
        {"cut", 1, 4095},                               // 4096 bytes cut off
        {"media", 2, 0x10},                             // a 2DD disk
        {"overlap", 3, 0x80000000u | 36u << 16 | 99},   // track 37 on, 100 bytes into track 36's last record
        {"moved", 3, 0x109C | 37u << 16 | 36u << 24},   // track 37's entry inside track 36's last record
        {"longer", 5, 3},                               // 4 bytes behind
        {"datasize", 7, 0x0200 | 5u << 16 | 2u << 24},  // a record says 512 data bytes
    };
    // Damaged file systems as well: FAT copy 1 cut short in the first file's
    // chain (the copies disagree), and that chain run into a cluster whose
    // code reads free in every copy.
    Bytes disagree = files, free_chain = files;
    for (int i = 0; i < 192; ++i) {
        const std::size_t e = 0x25000 + 16 * static_cast<std::size_t>(i);
        if (files[e] == 0x00 || files[e] == 0xFF) continue;
        const std::size_t fat = 0x25000 + 13 * 256;
        const std::uint8_t start = files[e + 10];
        if (start >= 160) break;
        disagree[fat + start] = 0xFF;
        const std::uint8_t next = files[fat + start];
        if (next < 160)
            for (int k = 0; k < 3; ++k) free_chain[fat + 256 * static_cast<std::size_t>(k) + next] = 0xFF;
        break;
    }
    for (const char* edits_name :
         {"", "d88", "d88cut", "d88missing", "d88crc", "disagree", "freechain", "d88disagree"}) {
        const std::string edits = edits_name;
        const Bytes& disk = edits.find("disagree") != std::string::npos ? disagree
                            : edits == "freechain"                      ? free_chain
                                                                        : files;
        Bytes in = fuzz::input_from_disk(disk);
        for (const auto& [name, edit_list] : edit_sets)
            if (std::string(name) == edits_name || (edits == "d88disagree" && std::string(name) == "d88"))
                in = fuzz::input_from_d88(disk, edit_list);
        for (std::uint8_t writer = 0; writer < 7; ++writer)
            for (const Change& c : changes) {
                Bytes s = {writer,
                           c.op,
                           static_cast<std::uint8_t>(c.value),
                           static_cast<std::uint8_t>(c.value >> 8),
                           static_cast<std::uint8_t>(c.value >> 16),
                           static_cast<std::uint8_t>(c.value >> 24)};
                s.insert(s.end(), in.begin(), in.end());
                seed("writers_fuzz",
                     std::string(*edits_name ? edits_name : "2d") + "-" + std::to_string(writer) + "-" + c.name, s);
            }
    }
    // D88 files for the targets that take any file: a plain one, one with
    // files, two disks, one cut short, a bare header, each holding only the
    // tracks of the boot sector, the files and the directory.
    const std::initializer_list<int> used_tracks = {0, 1, 2, 4, 37};
    const Bytes d88 = few_tracks(fx::d88_of(files, "SEED"), used_tracks);
    Bytes d88_cut = d88;
    d88_cut.resize(688 + 4352 * 3 + 100);
    Bytes d88_odd = few_tracks(fx::d88_of(blank), used_tracks);
    d88_odd[688 + 2] = 17;                                    // R 17
    d88_odd[688 + 272 + 3] = 2;                               // N 2
    d88_odd[688 + 4352 + 4] = 15;                             // secn 15 on track 1
    d88_odd[688 + 8] = 0xB0;                                  // a CRC error
    for (int i = 0; i < 4; ++i) d88_odd[32 + 4 * 2 + i] = 0;  // track 2 missing
    std::vector<std::pair<std::string, Bytes>> d88s = {
        {"plain", few_tracks(fx::d88_of(blank), used_tracks)},
        {"files", d88},
        {"two", concat(d88, few_tracks(fx::d88_of(blank, "B"), {0, 37}))},
        {"cut", d88_cut},
        {"odd", d88_odd},
        {"header", Bytes(d88.begin(), d88.begin() + 688)},
    };
    for (const auto& [edits_name, edits] : edit_sets) {
        const Bytes in = fuzz::input_from_d88(files, edits);
        // The tracks that the edits change.
        d88s.emplace_back(
            std::string("built-") + edits_name,
            few_tracks(fuzz::image_from_input(in.data(), in.size()).bytes, {0, 1, 2, 3, 4, 5, 6, 7, 37, 60, 70}));
    }
    // Whole disks described in image_from_input's layout, for the targets
    // that take a description as well as a file: 2D images and D88 files of
    // every track.
    std::vector<std::pair<std::string, Bytes>> described = {
        {"files", fuzz::input_from_disk(files)},
        {"loop", fuzz::input_from_disk(loop)},
        {"cut", fuzz::input_from_disk(cut)},
        {"blank-d88", fuzz::input_from_d88(blank, {})},
    };
    for (const auto& [edits_name, edits] : edit_sets)
        described.emplace_back(std::string("files-") + edits_name, fuzz::input_from_d88(files, edits));

    // imgconv: the mode (which of the two files are described), then the file.
    for (const auto& [name, data] : d88s) {
        seed("imgconv_fuzz", name, concat({0x00}, data));
        seed("trkdump_fuzz", name, data);
    }
    // More disk images than the 2D files have names for, each of one record
    // of track 0: the mutators add a few disk images at most.
    Bytes tiny = few_tracks(fx::d88_of(blank), {0});
    tiny.resize(688 + 272);
    tiny[688 + 4] = 1;  // secn 1
    put_le32(tiny, 28, static_cast<std::uint32_t>(tiny.size()));
    Bytes many = {0x00};
    for (int k = 0; k < 38; ++k) many.insert(many.end(), tiny.begin(), tiny.end());
    seed("imgconv_fuzz", "many", many);
    for (const auto& [name, data] : described) seed("imgconv_fuzz", "described-" + name, concat({0x03}, data));

    // The disk layer: control bytes (the disk image chosen, the writes), then the file.
    const Bytes no_writes(34, 0);
    Bytes writes = {0, 8};
    for (const std::uint8_t w : {0, 1, 2, 3, 4, 5, 6, 7})
        writes.insert(writes.end(), {static_cast<std::uint8_t>(w * 11), static_cast<std::uint8_t>(w * 3),
                                     static_cast<std::uint8_t>(w == 0 ? 0 : w * 37), static_cast<std::uint8_t>(w + 1)});
    Bytes second = writes;
    second[0] = 0x81;  // disk image 1
    // Writes over the records that the "d88crc" edits mark bad, and over
    // ones the D88 files lack or hold twice.
    Bytes bad_ones = {0, 8};
    const std::uint8_t places[][2] = {{37, 1}, {0, 2}, {37, 14}, {60, 5}, {0, 1}, {4, 2}, {10, 1}, {40, 1}};
    for (const auto& [t, r] : places)
        bad_ones.insert(bad_ones.end(), {t, static_cast<std::uint8_t>(r - 1), 0, static_cast<std::uint8_t>(t + r)});
    for (const auto& [name, data] : d88s) {
        seed("disk_fuzz", name, concat(no_writes, data));
        seed("disk_fuzz", name + "-writes", concat(writes, data));
        seed("disk_fuzz", name + "-bad-writes", concat(bad_ones, data));
        if (name == "two") seed("disk_fuzz", name + "-second", concat(second, data));
    }
    seed("disk_fuzz", "2d-cut", concat(writes, cut));
    for (const auto& [suffix, how] : {std::pair<std::string, const Bytes*>{"", &writes}, {"-bad", &bad_ones}}) {
        Bytes control = *how;
        control[1] |= 0x80;  // a described disk follows
        for (const auto& [name, data] : described)
            seed("disk_fuzz", "described-" + name + suffix, concat(control, data));
    }

    // Load-header files.
    Bytes ml = {0x00, 0x10, 0x23, 0x11};
    const Bytes body = fx::sample_bytes(0x123 + 0xD9, 3);
    ml.insert(ml.end(), body.begin(), body.end());
    seed("hdrstrip_fuzz", "512", ml);
    seed("hdrstrip_fuzz", "empty-range", {0x00, 0x10, 0x00, 0x10});
    seed("hdrstrip_fuzz", "wrap", concat({0x00, 0xE0, 0x00, 0x10}, fx::sample_bytes(0x3000, 4)));
    seed("hdrstrip_fuzz", "short", {0x00, 0x10, 0x00, 0x20, 0x01});
    // A file the size of a 2D image, which is never cut to a load range.
    seed("hdrstrip_fuzz", "2d-image", files);

    for (const char* text : {"C000", "c000", "0", "12345", "FFFF", "-b", "-a", "0x1000", "$1000", "1000H", ""})
        seed("dskput_addr_fuzz", std::string("a") + std::to_string(std::hash<std::string>{}(text) % 100000),
             Bytes(text, text + std::char_traits<char>::length(text)));

    // Catalogue files: both forms, a DOCTYPE, an internal subset, entities.
    const std::pair<const char*, const char*> dats[] = {
        {"datafile",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile PUBLIC \"-//X//DTD D//EN\" \"d.dtd\">\n<datafile>"
         "<header><name>N &amp; M</name></header><game name=\"G &#x41;\"><rom name=\"g.2d\" size=\"327680\" "
         "crc=\"01234567\" md5=\"0123456789abcdef0123456789abcdef\" "
         "sha1=\"0123456789abcdef0123456789abcdef01234567\"/><rom name=\"x\"/></game></datafile>\n"},
        {"softlist", "<softwarelist name=\"l\"><software name=\"s\"><part name=\"flop1\"><dataarea name=\"flop\" "
                     "size=\"0x50000\"><rom name=\"s.d88\" size=\"348848\" crc=\"89abcdef\" offset=\"0\"/></dataarea>"
                     "</part></software></softwarelist>"},
        {"subset", "<!DOCTYPE d [<!ELEMENT d ANY><!ATTLIST rom name CDATA #REQUIRED>]><d><machine name=\"m\">"
                   "<rom name=\"r\" size=\"1\" crc=\"00000000\"/></machine></d>"},
        {"entity", "<!DOCTYPE d [<!ENTITY a \"b\">]><d>&a;</d>"},
    };
    for (const auto& [name, text] : dats)
        seed("dsksum_dat_fuzz", name, Bytes(text, text + std::char_traits<char>::length(text)));
    return 0;
}
