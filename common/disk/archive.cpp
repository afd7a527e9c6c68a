#include "common/archive.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/bytes.hpp"
#include "common/d88.hpp"
#include "common/disk.hpp"
#include "common/host.hpp"
#include "common/layout2d.hpp"

#ifdef DISKTOOLS_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

namespace disk {

namespace {

bool starts_with(std::span<const std::uint8_t> head, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    if (head.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
}

#ifdef DISKTOOLS_LIBARCHIVE
// An uncompressed tar member: "ustar" at offset 257 of its first block.
bool tar_signature(std::span<const std::uint8_t> head) { return starts_with(head, {'u', 's', 't', 'a', 'r'}, 257); }

// The suffixes of compressed files of one image: GAME.D88.gz holds GAME.D88.
std::string without_compression_suffix(const std::string& name) {
    for (const char* suffix : {".gz", ".GZ", ".xz", ".XZ", ".bz2", ".BZ2", ".lzma", ".Z", ".zst", ".lz", ".lz4"}) {
        const std::size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
    }
    return name;
}

// Text whose every character is below U+0100, taken back to the bytes those
// characters stand for (an ISO-8859-1 name read as UTF-8); nothing for any other.
std::optional<std::string> latin1_bytes(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string latin1_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

#endif

}  // namespace

bool archive_signature(std::span<const std::uint8_t> head) {
    return starts_with(head, {'P', 'K', 3, 4}) || starts_with(head, {'P', 'K', 5, 6}) ||
           starts_with(head, {'P', 'K', 7, 8}) ||                    // zip, an empty one, a spanned one
           starts_with(head, {0x1F, 0x8B}) ||                        // gzip
           starts_with(head, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) ||  // 7z
           starts_with(head, {'-', 'l', 'h'}, 2) || starts_with(head, {'-', 'l', 'z'}, 2) ||  // lzh
           starts_with(head, {'R', 'a', 'r', '!', 0x1A, 0x07}) ||                             // rar
           starts_with(head, {0xFD, '7', 'z', 'X', 'Z', 0x00}) ||                             // xz
           starts_with(head, {'B', 'Z', 'h'});                                                // bzip2
}

std::string member_label(const std::string& archive, const std::string& member) {
    return archive + std::string(member_separator) + member;
}

std::optional<MemberName> split_member(const std::string& name) {
    for (std::size_t at = name.find(member_separator); at != std::string::npos;
         at = name.find(member_separator, at + 1)) {
        std::string left = name.substr(0, at);
        if (!left.empty() && host::exists(left))
            return MemberName{std::move(left), name.substr(at + member_separator.size())};
    }
    return std::nullopt;
}

std::string member_note(const Member& m) {
    switch (m.kind) {
        case MemberKind::image: return "a disk image";
        case MemberKind::other: return "not a disk image; passed over";
        case MemberKind::nested: return "an archive or a compressed file inside the archive; not opened";
        case MemberKind::encrypted: return "encrypted; passed over";
        case MemberKind::too_large:
            return host::format("more than %u MB uncompressed; passed over",
                                static_cast<unsigned>(member_most / (1024 * 1024)));
        case MemberKind::damaged: return "cannot be read whole (" + m.why + "); passed over";
        case MemberKind::folder: return "not a file; passed over";
    }
    return "";
}

bool note_verbose(const Member& m) {
    return m.kind == MemberKind::other || m.kind == MemberKind::nested || m.kind == MemberKind::folder;
}

std::string no_archives() {
#ifdef DISKTOOLS_LIBARCHIVE
    if (!archives_read()) return "an archive: libarchive could not be loaded, so it is not read";
#endif
    return "an archive: this build reads no archives";
}

#ifndef DISKTOOLS_LIBARCHIVE

bool archives_read() { return false; }

bool is_archive(Store& store) {
    std::array<std::uint8_t, 8> head{};
    const std::size_t got = store.read_at(0, head);
    return archive_signature(std::span<const std::uint8_t>(head.data(), got));
}

struct Archive::Impl {};
Archive::Archive() = default;
Archive::~Archive() = default;
std::string Archive::open(Store&, const std::string&) { return no_archives(); }
bool Archive::next(Member&) { return false; }

#else

// What the bytes of a member are, by the same two rules that take a file.
static MemberKind kind_of(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() == layout2d::image_size) return MemberKind::image;
    if (bytes.size() >= d88::header_size &&
        is_d88_header(
            d88::D88Header::decode(std::span<const std::uint8_t, d88::header_size>(bytes.data(), d88::header_size))))
        return MemberKind::image;
    if (archive_signature(bytes) || tar_signature(bytes)) return MemberKind::nested;
    return MemberKind::other;
}

namespace {

// libarchive is loaded the first time an archive is met, so every run that
// meets none starts without it and the libraries it pulls in.
// clang-format off
#define DISKTOOLS_ARCHIVE_CALLS(X) \
    X(archive_read_new) \
    X(archive_read_free) \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_filter_bzip2) \
    X(archive_read_support_filter_xz) \
    X(archive_read_support_filter_lzma) \
    X(archive_read_support_filter_lzip) \
    X(archive_read_support_filter_compress) \
    X(archive_read_support_filter_zstd) \
    X(archive_read_support_format_zip) \
    X(archive_read_support_format_7zip) \
    X(archive_read_support_format_lha) \
    X(archive_read_support_format_rar) \
    X(archive_read_support_format_rar5) \
    X(archive_read_support_format_tar) \
    X(archive_read_support_format_cab) \
    X(archive_read_support_format_cpio) \
    X(archive_read_support_format_raw) \
    X(archive_read_set_options) \
    X(archive_read_set_callback_data) \
    X(archive_read_set_read_callback) \
    X(archive_read_set_seek_callback) \
    X(archive_read_set_skip_callback) \
    X(archive_read_open1) \
    X(archive_read_next_header) \
    X(archive_read_data) \
    X(archive_error_string) \
    X(archive_set_error) \
    X(archive_format) \
    X(archive_filter_count) \
    X(archive_read_header_position) \
    X(archive_entry_pathname) \
    X(archive_entry_is_encrypted) \
    X(archive_entry_filetype)
// clang-format on

struct Calls {
#define X(f) decltype(&::f) f = nullptr;
    DISKTOOLS_ARCHIVE_CALLS(X)
#undef X
    bool loaded = false;
};

const Calls& calls() {
    static const Calls c = [] {
        Calls made;
        void* lib = host::load_library({"libarchive.so.13", "libarchive.13.dylib",
#ifdef DISKTOOLS_LIBARCHIVE_PATH
                                        DISKTOOLS_LIBARCHIVE_PATH,
#endif
                                        "libarchive.so"});
        if (!lib) return made;
        bool all = true;
#define X(f)                                                                                                           \
    made.f = reinterpret_cast<decltype(&::f)>(host::library_symbol(lib, #f));                                          \
    all &= made.f != nullptr;
        DISKTOOLS_ARCHIVE_CALLS(X)
#undef X
        made.loaded = all;
        return made;
    }();
    return c;
}

// The bytes of an archive handed to libarchive from a store, block by block.
struct Feed {
    Store* store = nullptr;
    std::uint64_t pos = 0;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(64 * 1024);
};

la_ssize_t feed_read(struct archive* a, void* data, const void** buffer) {
    Feed& f = *static_cast<Feed*>(data);
    const std::size_t got = f.store->read_at(f.pos, f.block);
    if (got == 0 && f.store->failed()) {
        calls().archive_set_error(a, EIO, "the host reported a read error");
        return -1;
    }
    f.pos += got;
    *buffer = f.block.data();
    return static_cast<la_ssize_t>(got);
}

la_int64_t feed_seek(struct archive*, void* data, la_int64_t offset, int whence) {
    Feed& f = *static_cast<Feed*>(data);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(f.pos);
    if (whence == SEEK_END) base = static_cast<std::int64_t>(f.length);
    const std::int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    f.pos = static_cast<std::uint64_t>(to);
    return to;
}

la_int64_t feed_skip(struct archive*, void* data, la_int64_t request) {
    Feed& f = *static_cast<Feed*>(data);
    if (request <= 0) return 0;
    const auto left = f.length > f.pos ? f.length - f.pos : 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
    f.pos += n;
    return static_cast<la_int64_t>(n);
}

enum class Formats : std::uint8_t { archives, raw };

struct Handle {
    struct archive* a = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (a) calls().archive_read_free(a);
        a = nullptr;
    }
    std::string why() const {
        const char* text = a ? calls().archive_error_string(a) : nullptr;
        return text && *text ? text : "the archive cannot be read";
    }
};

// Opens store's bytes through libarchive: every archive format the tools read,
// behind any compression, or (raw) a compressed file of one image.
int open_handle(Handle& h, Feed& feed, Store& store, Formats formats) {
    const Calls& c = calls();
    feed.store = &store;
    feed.pos = 0;
    feed.length = store.length().value_or(0);
    h.a = c.archive_read_new();
    if (!h.a) return ARCHIVE_FATAL;
    // The compressions libarchive decodes itself (none that it would hand to
    // an outside program), and the archive formats.
    using Support = int (*)(struct archive*);
    for (const Support f :
         {c.archive_read_support_filter_gzip, c.archive_read_support_filter_bzip2, c.archive_read_support_filter_xz,
          c.archive_read_support_filter_lzma, c.archive_read_support_filter_lzip,
          c.archive_read_support_filter_compress, c.archive_read_support_filter_zstd})
        f(h.a);
    if (formats == Formats::archives)
        for (const Support f :
             {c.archive_read_support_format_zip, c.archive_read_support_format_7zip, c.archive_read_support_format_lha,
              c.archive_read_support_format_rar, c.archive_read_support_format_rar5, c.archive_read_support_format_tar,
              c.archive_read_support_format_cab, c.archive_read_support_format_cpio})
            f(h.a);
    c.archive_read_support_format_raw(h.a);
    // Names of lzh files and of zip members without the UTF-8 flag are bytes
    // in the maker's charset (Shift-JIS mostly): read as ISO-8859-1, each byte
    // comes back as one character and so maps back to itself.
    c.archive_read_set_options(h.a, "lha:hdrcharset=ISO-8859-1,zip:hdrcharset=ISO-8859-1");
    c.archive_read_set_callback_data(h.a, &feed);
    c.archive_read_set_read_callback(h.a, feed_read);
    c.archive_read_set_seek_callback(h.a, feed_seek);
    c.archive_read_set_skip_callback(h.a, feed_skip);
    return c.archive_read_open1(h.a);
}

bool compressed(struct archive* a) { return calls().archive_filter_count(a) > 1; }

}  // namespace

bool archives_read() { return calls().loaded; }

struct Archive::Impl {
    Feed feed;
    Handle h;
    std::string name;
    struct archive_entry* pending = nullptr;  // the first header, read by open()
    bool pending_eof = false;
    bool done = false;
};

bool is_archive(Store& store) {
    std::array<std::uint8_t, 8> head{};
    const std::size_t got = store.read_at(0, head);
    if (archive_signature(std::span<const std::uint8_t>(head.data(), got))) return true;
    if (!archives_read()) return false;
    Archive a;
    return a.open(store, "").empty();
}

Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() = default;

std::string Archive::open(Store& store, const std::string& name) {
    if (!archives_read()) return no_archives();
    const host::Utf8Ctype utf8;
    const Calls& c = calls();
    impl_ = std::make_unique<Impl>();
    impl_->name = without_compression_suffix(std::string(host::last_component(name)));
    error_.clear();
    single_ = false;
    Impl& i = *impl_;
    if (open_handle(i.h, i.feed, store, Formats::archives) != ARCHIVE_OK) return i.h.why();
    struct archive_entry* e = nullptr;
    const int r = c.archive_read_next_header(i.h.a, &e);
    const int format = c.archive_format(i.h.a) & ARCHIVE_FORMAT_BASE_MASK;
    // Raw bytes behind no compression are no archive at all.
    if (format == ARCHIVE_FORMAT_RAW && !compressed(i.h.a)) return "not an archive";
    if (r == ARCHIVE_EOF) {
        // A compressed disk whose first 512 bytes are zero reads as a tar
        // with no entry: it is read again as the one file it is. The same
        // zeros uncompressed are a short disk, not an archive.
        if (!compressed(i.h.a)) {
            std::array<std::uint8_t, 8> head{};
            const std::size_t got = store.read_at(0, head);
            if (!archive_signature(std::span<const std::uint8_t>(head.data(), got))) return "not an archive";
            i.pending_eof = true;
            return "";
        }
        i.h.reset();
        if (open_handle(i.h, i.feed, store, Formats::raw) != ARCHIVE_OK) return i.h.why();
        if (c.archive_read_next_header(i.h.a, &e) != ARCHIVE_OK) return i.h.why();
        single_ = true;
        i.pending = e;
        return "";
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return i.h.why();
    single_ = (c.archive_format(i.h.a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
    i.pending = e;
    return "";
}

bool Archive::next(Member& m) {
    m = Member{};
    Impl& i = *impl_;
    if (i.done || !i.h.a) return false;
    const host::Utf8Ctype utf8;
    const Calls& c = calls();
    struct archive_entry* e = i.pending;
    i.pending = nullptr;
    if (!e) {
        if (i.pending_eof) {
            i.done = true;
            return false;
        }
        const int r = c.archive_read_next_header(i.h.a, &e);
        if (r == ARCHIVE_EOF) {
            i.done = true;
            return false;
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            i.done = true;
            error_ = i.h.why();
            return false;
        }
    }
    const int format = c.archive_format(i.h.a) & ARCHIVE_FORMAT_BASE_MASK;
    if (single_) {
        m.name = i.name;
    } else {
        const char* path = c.archive_entry_pathname(e);
        m.name = path ? path : "";
        if (format == ARCHIVE_FORMAT_LHA) {
            if (auto bytes = latin1_bytes(m.name)) m.name = std::move(*bytes);
        } else if (format == ARCHIVE_FORMAT_ZIP) {
            // A zip name comes through ISO-8859-1 only when the UTF-8 flag
            // is clear and no UTF-8 copy of it is stored: the member's local
            // header tells, as its name bytes read that way give this name.
            const auto at = c.archive_read_header_position(i.h.a);
            std::array<std::uint8_t, 30> local{};
            if (at >= 0 && i.feed.store->read_at(static_cast<std::uint64_t>(at), local) == local.size() &&
                starts_with(local, {'P', 'K', 3, 4})) {
                std::string raw(bytes::get_le16(local, 26), '\0');
                const std::size_t got =
                    i.feed.store->read_at(static_cast<std::uint64_t>(at) + local.size(),
                                          std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
                if (got == raw.size() && latin1_utf8(raw) == m.name) m.name = std::move(raw);
            }
        }
    }
    if (!single_ && c.archive_entry_filetype(e) != AE_IFREG) {
        m.kind = MemberKind::folder;
        return true;
    }
    if (c.archive_entry_is_encrypted(e)) {
        m.kind = MemberKind::encrypted;
        return true;
    }
    // The member's bytes, counted as they come out of the decompressor: a
    // size its header gives is never trusted.
    std::vector<std::uint8_t>& bytes = m.bytes;
    std::size_t have = 0;
    bytes.resize(64 * 1024);
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > member_most) break;
            bytes.resize(std::min(bytes.size() * 2, member_most + 1));
        }
        const la_ssize_t got = c.archive_read_data(i.h.a, bytes.data() + have, bytes.size() - have);
        if (got == 0) break;
        if (got < 0) {
            // A member whose bytes are damaged is passed over; one the
            // archive cannot be read past ends the reading.
            if (got == ARCHIVE_FATAL) {
                i.done = true;
                error_ = "cannot be read past " + m.name + ": " + i.h.why();
                m = Member{};
                return false;
            }
            m.kind = MemberKind::damaged;
            m.why = i.h.why();
            m.bytes.clear();
            return true;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have > member_most) {
        m.kind = MemberKind::too_large;
        m.bytes.clear();
        m.bytes.shrink_to_fit();
        // Passing over the rest of a member inside a compressed stream (a
        // .tar.gz, a solid 7z) means decompressing all of it: the archive is
        // not read further. A zip member's rest is stepped over.
        if (single_) {
            i.done = true;
        } else if (format != ARCHIVE_FORMAT_ZIP || compressed(i.h.a)) {
            i.done = true;
            error_ = "the rest of the archive is not read";
        }
        return true;
    }
    bytes.resize(have);
    m.kind = kind_of(bytes);
    if (m.kind != MemberKind::image) {
        m.bytes.clear();
        m.bytes.shrink_to_fit();
    }
    return true;
}

#endif

}  // namespace disk
