// Disk images inside archives (zip, lzh, 7z, rar, tar, ...) and compressed
// files (gz, xz, bz2), read in place through libarchive: members are read one
// at a time into memory, each at most member_most bytes, so memory stays flat
// whatever the archive's size, and nothing of an archive ever reaches the
// host's disk. A member that the 2D and D88 rules take is a disk image; every
// other member is passed over with a note. Without libarchive (and on Windows)
// the common archive signatures are still known, so an archive is never read
// as a short 2D image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace disk {

class Store;

// A member is read into memory up to this many bytes (more than 380 disk
// images); one that yields more is passed over. The bytes counted are those
// the decompressor gives, whatever a header says the member holds.
inline constexpr std::size_t member_most = 128u * 1024 * 1024;

// True when the bytes begin like a zip, gzip, 7z, lzh, rar, xz or bz2 file.
bool archive_signature(std::span<const std::uint8_t> head);

// True when this build reads archives and libarchive could be loaded.
bool archives_read();
// Why an archive cannot be read here: "an archive: this build reads no
// archives", or why libarchive did not load.
std::string no_archives();

// Whether the bytes in store are an archive this layer reads: a known
// signature, or a format libarchive recognises (an uncompressed tar with no
// entry, as the zeros at the start of many disks read, is none).
bool is_archive(Store& store);

// What a member is, from its bytes.
enum class MemberKind : std::uint8_t {
    image,      // a 2D image or a D88 file
    other,      // neither (a text, a picture): passed over
    nested,     // an archive or a compressed file inside the archive: not opened
    encrypted,  // passed over: its bytes cannot be read
    too_large,  // yields more than member_most bytes: passed over
    damaged,    // its bytes could not be read whole: passed over
    folder,     // a folder, a link or a device entry
};

struct Member {
    // The name as stored: the bytes of lzh and of zip names without the UTF-8
    // flag as they stand in the archive, others in UTF-8. A compressed file
    // of one image has the file's name without its compression suffix.
    std::string name;
    MemberKind kind = MemberKind::other;
    std::vector<std::uint8_t> bytes;  // an image's bytes; empty for the others
    std::string why;                  // damaged: what the decompressor said
};

// Reads the members of an archive, one after another.
class Archive {
public:
    Archive();
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Opens the archive in store (it stays the caller's); `name` is the
    // archive's own name, for a compressed file of one image. Empty on
    // success, else the reason (a plain English phrase).
    std::string open(Store& store, const std::string& name);
    // The next member, read into m: false at the end, or when the archive
    // could not be read further (error() then says why).
    bool next(Member& m);
    const std::string& error() const { return error_; }
    // A compressed file of one image rather than an archive of members.
    bool single() const { return single_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
    bool single_ = false;
};

// The note for a member passed over, without the archive's name in front:
// "not a disk image", "an archive inside the archive: not opened", ...
std::string member_note(const Member& m);
// Whether that note is printed only under -v (other files, nested archives).
bool note_verbose(const Member& m);

// "ARCHIVE::MEMBER": the name of a member on the command line and in output.
inline constexpr std::string_view member_separator = "::";
std::string member_label(const std::string& archive, const std::string& member);

// A name of the form ARCHIVE::MEMBER, split at the first "::" (from the left)
// whose left part is an existing file; nothing when no split names one.
struct MemberName {
    std::string archive, member;
};
std::optional<MemberName> split_member(const std::string& name);

}  // namespace disk
