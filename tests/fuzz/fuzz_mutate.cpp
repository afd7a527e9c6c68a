#include "tests/fuzz/fuzz_mutate.hpp"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

// image_from_input's layout: control bytes, the directory, the FAT, then the
// image's data, whose first 64 bytes are the D88 edits.
constexpr std::size_t dir_at = 4, fat_at = dir_at + 3072, data_at = fat_at + 256;
constexpr std::size_t edits = 16, edit_size = 4;
constexpr std::size_t data_tail_at = data_at + edits * edit_size;

// D88 header and record fields.
constexpr std::size_t d88_header = 688, record_header = 16;
constexpr std::size_t table_at = 32, table_entries = 164;

std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_le16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The disk images of a D88 file as their headers' disk sizes chain them,
// up to the first size too small for a header.
constexpr std::size_t max_disk_images = 8;
std::size_t disk_images(const std::uint8_t* file, std::size_t length) {
    std::size_t n = 0;
    for (std::size_t at = 0; at + d88_header <= length && n < max_disk_images; ++n) {
        const std::uint32_t disk_size = get_le32(file + at + 28);
        if (disk_size < d88_header) return n + 1;
        at += disk_size;
    }
    return n;
}

// Makes the input at least `need` bytes long when max_size allows, the new
// bytes `fill`; false when it cannot be.
bool reach(std::uint8_t* data, std::size_t& size, std::size_t max_size, std::size_t need, std::uint8_t fill) {
    if (size >= need) return true;
    if (need > max_size) return false;
    std::memset(data + size, fill, need - size);
    size = need;
    return true;
}

// A cluster number as the FAT and the directory use it: mostly a real one,
// sometimes one of the directory track or none at all.
std::uint8_t cluster_value(Random& rng) {
    static const std::uint8_t odd[] = {74, 75, 159, 160, 0xC0, 0xFE, 0xFF};
    return rng.one_in(4) ? rng.pick(odd) : static_cast<std::uint8_t>(rng.below(160));
}

void mutate_entry(Random& rng, std::uint8_t* entry, const std::uint8_t* other) {
    static const std::uint8_t firsts[] = {0x00, 0xFF, 'A',  'Z',  '*',  '?',  '.', '/',
                                          ' ',  0x01, 0x0A, 0x1B, 0x7F, 0x80, 0xE5};
    static const std::uint8_t names[] = {' ',  '*',  '?',  '.',  '/',  '\\', ':', 0x00, 0x0A, 0x0D,
                                         0x1B, 0x7F, 0x81, 0xA0, 0xDF, 0xFF, 'A', 'B',  'a',  '0'};
    static const std::uint8_t attrs[] = {0x00, 0x01, 0x80, 0x10, 0x20, 0x40, 0x81, 0xFF};
    switch (rng.below(8)) {
        case 0: entry[0] = rng.pick(firsts); break;
        case 1: entry[1 + rng.below(8)] = rng.one_in(4) ? rng.byte() : rng.pick(names); break;
        case 2: entry[9] = rng.one_in(4) ? rng.byte() : rng.pick(attrs); break;
        case 3: entry[10] = cluster_value(rng); break;
        case 4: entry[11 + rng.below(4)] = rng.byte(); break;
        case 5: entry[15] = rng.one_in(2) ? 0xFF : rng.byte(); break;
        case 6: std::memcpy(entry, other, 16); break;
        default: {
            // A file entry of its own: a short name, a kind, a start cluster.
            std::memset(entry, ' ', 9);
            entry[0] = static_cast<std::uint8_t>('A' + rng.below(26));
            if (rng.one_in(2)) entry[1] = static_cast<std::uint8_t>('0' + rng.below(10));
            entry[9] = rng.pick(attrs);
            entry[10] = cluster_value(rng);
            for (int k = 11; k < 15; ++k) entry[k] = rng.byte();
            entry[15] = 0xFF;
            break;
        }
    }
}

void mutate_fat(Random& rng, std::uint8_t* fat) {
    const std::size_t n = rng.one_in(8) ? rng.below(256) : rng.below(160);
    if (rng.one_in(4)) {
        // A chain of a few clusters from n on, ending in a last-cluster code.
        const std::size_t length = 1 + rng.below(6);
        std::size_t at = n;
        for (std::size_t k = 1; k < length && at < 159; ++k, ++at) fat[at] = static_cast<std::uint8_t>(at + 1);
        fat[at] = static_cast<std::uint8_t>(0xC1 + rng.below(8));
        return;
    }
    static const std::uint8_t codes[] = {0xFF, 0xFE, 0xC0, 0xC9, 0xFD, 0x00};
    switch (rng.below(5)) {
        case 0: fat[n] = static_cast<std::uint8_t>(0xC1 + rng.below(8)); break;
        case 1: fat[n] = static_cast<std::uint8_t>(std::min<std::size_t>(n + 1, 255)); break;
        case 2: fat[n] = cluster_value(rng); break;
        case 3: fat[n] = rng.pick(codes); break;
        default: fat[n] = rng.byte(); break;
    }
}

// An edit of image_from_input: op, track, record's place, value.
void mutate_edit(Random& rng, std::uint8_t* edit) {
    static const std::uint8_t tracks[] = {0, 1, 2, 4, 36, 37, 38, 79};
    switch (rng.below(5)) {
        case 0: edit[0] = static_cast<std::uint8_t>(rng.below(13)); break;
        case 1: edit[1] = rng.one_in(2) ? rng.pick(tracks) : static_cast<std::uint8_t>(rng.below(80)); break;
        case 2: edit[2] = static_cast<std::uint8_t>(rng.below(16)); break;
        case 3: {
            static const std::uint8_t values[] = {0x00, 0xB0, 0xA0, 0x10, 1, 2, 3, 7, 15, 16, 17, 0x7F, 0x80, 0xFF};
            edit[3] = rng.one_in(3) ? rng.byte() : rng.pick(values);
            break;
        }
        default:
            edit[0] = static_cast<std::uint8_t>(1 + rng.below(12));
            edit[1] = rng.one_in(2) ? rng.pick(tracks) : static_cast<std::uint8_t>(rng.below(80));
            edit[2] = static_cast<std::uint8_t>(rng.below(16));
            edit[3] = rng.byte();
            break;
    }
}

// The offset of record k of the track whose records begin at `at`, walked as
// the readers walk it: each header is followed by its N's data, or, for an N
// outside 1 to 6, by the next header. 0 when it lies past the end.
std::size_t record_at(const std::uint8_t* file, std::size_t size, std::size_t at, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
        if (at + record_header > size) return 0;
        const std::uint8_t n = file[at + 3];
        at += record_header + (n >= 1 && n <= 6 ? std::size_t{128} << n : 0);
    }
    return at + record_header <= size ? at : 0;
}

// The start of a track that lies inside the file, or 0.
std::size_t some_track(Random& rng, const std::uint8_t* file, std::size_t size, std::size_t& t) {
    for (int tries = 0; tries < 8; ++tries) {
        t = rng.one_in(8) ? rng.below(table_entries) : rng.below(80);
        const std::uint32_t entry = get_le32(file + table_at + 4 * t);
        if (entry >= d88_header && entry + record_header <= size) return entry;
    }
    return 0;
}

void mutate_record(Random& rng, std::uint8_t* head, std::size_t t) {
    switch (rng.below(8)) {
        case 0: head[0] = rng.one_in(2) ? static_cast<std::uint8_t>(t / 2 + rng.below(3) - 1) : rng.byte(); break;
        case 1: head[1] = rng.one_in(2) ? static_cast<std::uint8_t>(rng.below(2)) : rng.byte(); break;
        case 2: head[2] = rng.one_in(4) ? rng.byte() : static_cast<std::uint8_t>(rng.below(18)); break;
        case 3: {
            static const std::uint8_t ns[] = {0, 1, 1, 2, 3, 6, 7, 0x81, 0xFF};
            head[3] = rng.pick(ns);
            break;
        }
        case 4: {
            static const std::uint8_t counts[] = {16, 16, 0, 1, 15, 17, 0x7F, 0x80, 0xFF};
            head[4] = rng.pick(counts);
            head[5] = rng.one_in(4) ? rng.byte() : 0;
            break;
        }
        case 5: {
            static const std::uint8_t states[] = {0x00, 0xB0, 0xB0, 0xA0, 0x10, 0xE0, 0xF0};
            head[8] = rng.one_in(4) ? rng.byte() : rng.pick(states);
            break;
        }
        case 6: head[6 + rng.below(2)] = rng.one_in(2) ? 0x00 : rng.byte(); break;
        default: {
            static const unsigned sizes[] = {256, 0, 128, 512, 255, 0xFFFF};
            put_le16(head + 14, sizes[rng.below(6)]);
            break;
        }
    }
}

}  // namespace

std::size_t mutate_layout(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                          std::size_t prefix) {
    Random rng(seed);
    const std::size_t choice = rng.below(16);
    // Without its control bytes and tables the input is no disk of this
    // layout yet: libFuzzer's own mutations, or the tables of a blank disk.
    if (choice < 2 || size < prefix + data_at) {
        if (choice >= 2 && reach(data, size, max_size, prefix + data_at, 0xFF)) return size;
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::uint8_t* in = data + prefix;
    switch (choice) {
        case 2:
            // A control byte of the target's, or of the layout (the cut, the
            // D88 and write-protect flags, the cut's length).
            if (prefix > 0 && rng.one_in(2)) {
                std::uint8_t& b = data[rng.below(static_cast<std::uint32_t>(prefix))];
                b = rng.one_in(2) ? static_cast<std::uint8_t>(b ^ (1u << rng.below(8))) : rng.byte();
            } else {
                in[rng.below(4)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            }
            break;
        case 3: {
            // The flags alone, or a cut at a sector's end or anywhere.
            if (rng.one_in(2)) {
                in[0] ^= static_cast<std::uint8_t>(1u << rng.below(3));
                break;
            }
            in[0] |= 1;
            const std::uint32_t length = rng.one_in(2) ? rng.below(1281) * 256 : rng.below(331776);
            for (int k = 0; k < 3; ++k) in[1 + k] = static_cast<std::uint8_t>(length >> (8 * k));
            break;
        }
        case 4:
        case 5:
        case 6:
        case 7: {
            // Mostly the first entries, where the fixtures' files stand.
            const std::size_t e = rng.one_in(4) ? rng.below(192) : rng.below(8);
            mutate_entry(rng, in + dir_at + 16 * e, in + dir_at + 16 * rng.below(8));
            break;
        }
        case 8:
        case 9:
        case 10: mutate_fat(rng, in + fat_at); break;
        case 11:
        case 12:
        case 13: {
            const std::size_t k = rng.below(edits);
            if (!reach(data, size, max_size, prefix + data_at + edit_size * (k + 1), 0x00)) return size;
            in = data + prefix;
            mutate_edit(rng, in + data_at + edit_size * k);
            // An edit is useless on a 2D image: most of the time it comes with a D88.
            if (!rng.one_in(4)) in[0] |= 2;
            break;
        }
        case 14:
            // The first bytes of a cluster's first sector: a machine-language
            // file's load addresses.
            if (size > prefix + data_tail_at) {
                const std::size_t clusters = (size - prefix - data_at) / 2048 + 1;
                const std::size_t at = data_at + 2048 * rng.below(static_cast<std::uint32_t>(clusters)) + rng.below(4);
                if (prefix + at < size) in[at] = rng.byte();
                break;
            }
            [[fallthrough]];
        default: {
            // libFuzzer's own mutations of the file data behind the tables.
            if (!reach(data, size, max_size, prefix + data_tail_at + 1, 0xE5)) return size;
            const std::size_t from = prefix + data_tail_at;
            return from + LLVMFuzzerMutate(data + from, size - from, max_size - from);
        }
    }
    return size;
}

std::size_t mutate_file(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed, std::size_t prefix) {
    Random rng(seed);
    const std::size_t choice = rng.below(16);
    if (choice < 3 || size < prefix + d88_header) return LLVMFuzzerMutate(data, size, max_size);
    if (choice == 3 && prefix > 0) {
        std::uint8_t& b = data[rng.below(static_cast<std::uint32_t>(prefix))];
        b = rng.one_in(2) ? static_cast<std::uint8_t>(b ^ (1u << rng.below(8))) : rng.byte();
        return size;
    }
    std::uint8_t* file = data + prefix;
    const std::size_t length = size - prefix;
    std::size_t t = 0;
    switch (choice) {
        case 3:
        case 4: {
            // A header field: the title, write protection, the media, the disk size.
            static const std::uint8_t protects[] = {0x00, 0x10, 0x01, 0xFF};
            static const std::uint8_t media[] = {0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0xFF};
            switch (rng.below(4)) {
                case 0: file[rng.below(26)] = rng.byte(); break;
                case 1: file[26] = rng.pick(protects); break;
                case 2: file[27] = rng.pick(media); break;
                default: {
                    const std::uint32_t sizes[] = {static_cast<std::uint32_t>(length),
                                                   static_cast<std::uint32_t>(length) - 272,
                                                   static_cast<std::uint32_t>(length) + 16,
                                                   688,
                                                   0,
                                                   rng.below(static_cast<std::uint32_t>(length) + 1),
                                                   get_le32(file + 28) - 16};
                    put_le32(file + 28, sizes[rng.below(7)]);
                    break;
                }
            }
            break;
        }
        case 5:
        case 6: {
            // A track-table entry: gone, another track's, a record of another
            // track, a little off, anywhere.
            const std::size_t e = rng.one_in(8) ? rng.below(table_entries) : rng.below(80);
            std::uint8_t* entry = file + table_at + 4 * e;
            std::size_t other_t = 0;
            const std::size_t other = some_track(rng, file, length, other_t);
            switch (rng.below(5)) {
                case 0: put_le32(entry, 0); break;
                case 1: put_le32(entry, static_cast<std::uint32_t>(other)); break;
                case 2:
                    put_le32(entry, static_cast<std::uint32_t>(record_at(file, length, other, rng.below(18))));
                    break;
                case 3: put_le32(entry, get_le32(entry) + (rng.one_in(2) ? 16u : 0u - 16u)); break;
                default:
                    put_le32(entry,
                             static_cast<std::uint32_t>(d88_header + rng.below(static_cast<std::uint32_t>(length))));
                    break;
            }
            break;
        }
        case 7:
        case 8:
        case 9:
        case 10: {
            // A field of a record's header, most often the first of its track,
            // whose secn says how many there are.
            const std::size_t start = some_track(rng, file, length, t);
            if (start == 0) return LLVMFuzzerMutate(data, size, max_size);
            const std::size_t at = record_at(file, length, start, rng.one_in(3) ? 0 : rng.below(17));
            if (at == 0) return LLVMFuzzerMutate(data, size, max_size);
            mutate_record(rng, file + at, t);
            break;
        }
        case 11: {
            // The file cut: inside a record, behind one, or anywhere.
            const std::size_t start = some_track(rng, file, length, t);
            const std::size_t at = start ? record_at(file, length, start, rng.below(17)) : 0;
            std::size_t keep = at && rng.one_in(2) ? at + rng.below(record_header + 256)
                                                   : d88_header + rng.below(static_cast<std::uint32_t>(length));
            keep = std::min(keep, length);
            return prefix + keep;
        }
        case 12: {
            // A copy of a record right behind it: the track's later records
            // and the tracks behind move.
            const std::size_t start = some_track(rng, file, length, t);
            const std::size_t at = start ? record_at(file, length, start, rng.below(16)) : 0;
            if (at == 0 || at + record_header + 256 > length || size + record_header + 256 > max_size)
                return LLVMFuzzerMutate(data, size, max_size);
            const std::size_t n = record_header + 256;
            std::memmove(file + at + n, file + at, length - at);
            return size + n;
        }
        case 13: {
            // A second disk image behind the first: a copy of its header and
            // of what fits of its tracks. A few disk images reach every path
            // of the walk from one to the next; a file of dozens would make
            // each run convert or list them all (the seeds hold one).
            const std::size_t room = max_size - size;
            if (room < d88_header || disk_images(file, length) >= max_disk_images)
                return LLVMFuzzerMutate(data, size, max_size);
            const std::size_t n = std::min(length, room);
            std::memmove(data + size, file, n);
            put_le32(file + 28, static_cast<std::uint32_t>(length));
            put_le32(data + size + 28, static_cast<std::uint32_t>(n));
            return size + n;
        }
        default:
            // libFuzzer's own mutations of the bytes behind the header.
            return prefix + d88_header +
                   LLVMFuzzerMutate(file + d88_header, length - d88_header, max_size - prefix - d88_header);
    }
    return size;
}

}  // namespace fuzz
