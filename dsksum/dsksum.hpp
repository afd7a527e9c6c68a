// dsksum: tells which disk an image holds. Per image file its length, CRC32
// and SHA-1 (and MD5), as catalogues list a dump; per disk image the content
// hash, the SHA-1 of the 327680 bytes imgconv -2d writes for it, which is the
// same for a 2D image and for every D88 of that disk whatever its title or
// write-protect flag; per file on the disk the hashes of the bytes dskget and
// dskcat -x write. Catalogue files (XML dat files) name the known dumps, and
// groups of images that hold one disk are found. It only reads the images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dsksum {

using Sha1 = std::array<std::uint8_t, 20>;
using Md5 = std::array<std::uint8_t, 16>;

// ---- Hashes ----------------------------------------------------------------------

struct Sums {
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    Sha1 sha1{};
    std::optional<Md5> md5;
};

// CRC32 (zlib's), SHA-1 and, when asked, MD5 (libcrypto's) of bytes handed
// in pieces; used again after finish() for the next bytes.
class Hasher {
public:
    Hasher(bool crc32, bool md5);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // The sums of the bytes since the last finish(); starts again.
    Sums finish();

private:
    void start();
    bool crc_;
    std::uint64_t size_ = 0;
    unsigned long crc32_ = 0;
    void* sha1_ = nullptr;  // EVP_MD_CTX
    void* md5_ = nullptr;
};

std::string hex(std::span<const std::uint8_t> bytes);
std::string crc_hex(std::uint32_t crc);

// ---- Catalogues --------------------------------------------------------------------

// One dump a dat file lists: a rom of a game (or of a software's part). It
// has a size and at least one of the hashes.
struct Entry {
    int dat = 0;  // which dat file, in the order given
    std::string game;
    std::string rom;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc32;
    std::optional<Md5> md5;
    std::optional<Sha1> sha1;
};

// A dat file that is no well-formed XML, or that declares an entity: the run
// ends with exit status 2.
struct DatError {
    std::string message;
};

class Catalogue {
public:
    std::vector<std::string> dats;  // the dat files' names, as given
    std::vector<Entry> entries;
    // Lines for the entries skipped for what they lack (name, size, a hash)
    // or for a value that is no number or hash.
    std::vector<std::string> skipped;

    void add(Entry e);
    // A dat lists an MD5 where it gives no SHA-1: the images' MD5s are needed.
    bool needs_md5() const { return md5_only_; }
    // The entries a file matches as a whole: its size and the SHA-1 of an
    // entry that lists one, else its MD5, else its CRC32.
    std::vector<const Entry*> file_matches(const Sums& s) const;
    // The 327680-byte entries whose SHA-1 (or, listing none, MD5) is the
    // content hash: dumps of the same disk in another container.
    std::vector<const Entry*> content_matches(const Sums& content) const;

private:
    std::vector<const Entry*> lookup(const Sums& s, bool content_only) const;
    std::unordered_multimap<std::string, std::size_t> by_sha1_, by_md5_, by_crc_;
    bool md5_only_ = false;
};

// Reads one dat file, given in pieces, into the catalogue with an XML parser
// hardened for hostile files: no DTD is fetched or opened (a DOCTYPE naming
// one is read over), the declarations of an internal subset are read over, and
// a dat that declares any entity, or refers to one that is not predefined, is
// refused at once (DatError), before anything is expanded. The predefined
// entities and character references are decoded. Memory and time stay linear
// in the dat's size.
class DatReader {
public:
    DatReader(Catalogue& catalogue, const std::string& name);
    ~DatReader();
    DatReader(const DatReader&) = delete;
    DatReader& operator=(const DatReader&) = delete;
    // The next piece; last on the final one (which may be empty). Throws
    // DatError.
    void feed(std::span<const std::uint8_t> bytes, bool last);

    struct State;

private:
    State* state_;
};

// A whole dat file in memory, or read from the host in pieces.
void read_dat(Catalogue& catalogue, const std::string& name, std::span<const std::uint8_t> bytes);
void read_dat_file(Catalogue& catalogue, const std::string& path);

// ---- The tool ---------------------------------------------------------------------

// The whole tool. Gives the exit status.
int run(int argc, char** argv);

}  // namespace dsksum
