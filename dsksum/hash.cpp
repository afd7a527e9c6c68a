/*
 * Computes the length, SHA-1 and optional CRC32 and MD5 of a byte stream in one pass, and turns
 * digests into lower-case hex. The constructor and finish() both end up in start(), so update()
 * can follow either. The object owns its digest contexts, and a null MD5 context means that MD5
 * was not asked for.
 */
#include <openssl/evp.h>
#include <zlib.h>

#include <new>

#include "dsksum/dsksum.hpp"

namespace dsksum {

namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Hasher::Hasher(bool crc32, bool md5) : crc_(crc32) {
    sha1_ = EVP_MD_CTX_new();
    if (md5) md5_ = EVP_MD_CTX_new();
    if (!sha1_ || (md5 && !md5_)) {
        EVP_MD_CTX_free(ctx(sha1_));
        EVP_MD_CTX_free(ctx(md5_));
        throw std::bad_alloc();
    }
    start();
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(ctx(sha1_));
    EVP_MD_CTX_free(ctx(md5_));
}

void Hasher::start() {
    size_ = 0;
    crc32_ = ::crc32(0L, Z_NULL, 0);
    if (EVP_DigestInit_ex(ctx(sha1_), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
    if (md5_ && EVP_DigestInit_ex(ctx(md5_), EVP_md5(), nullptr) != 1) throw std::bad_alloc();
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
    size_ += bytes.size();
    if (crc_) {
        // zlib takes at most a 32-bit length a call.
        std::span<const std::uint8_t> rest = bytes;
        while (!rest.empty()) {
            // A span of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, each continuing the running
            // CRC.
            const std::size_t n = rest.size() < (1u << 30) ? rest.size() : (1u << 30);
            crc32_ = ::crc32(crc32_, rest.data(), static_cast<uInt>(n));
            rest = rest.subspan(n);
        }
    }
    EVP_DigestUpdate(ctx(sha1_), bytes.data(), bytes.size());
    if (md5_) EVP_DigestUpdate(ctx(md5_), bytes.data(), bytes.size());
}

Sums Hasher::finish() {
    Sums s;
    s.size = size_;
    // This is 0 when the constructor was told to leave the CRC out, since update() then skips it.
    s.crc32 = static_cast<std::uint32_t>(crc32_);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx(sha1_), s.sha1.data(), &n);
    if (md5_) {
        Md5 m{};
        EVP_DigestFinal_ex(ctx(md5_), m.data(), &n);
        s.md5 = m;
    }
    // A finalised context takes no more bytes until it is initialised again.
    start();
    return s;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0x0F]);
    }
    return s;
}

std::string crc_hex(std::uint32_t crc) {
    // High byte first, with leading zeros kept: 0x0000beef gives "0000beef".
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    return hex(b);
}

}  // namespace dsksum
