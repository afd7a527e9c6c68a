// dskmount: one disk image of a 2D image or a D88 file as a folder for every
// program of the host, through FUSE. Every file of the disk is a regular file
// under the host name dskget gives it, holding the bytes dskget writes for
// it; a file written through the folder is held in memory and stored whole
// when it is closed, in one transaction of the file-system layer.
//
// Volume is the folder without FUSE: the names, sizes, bytes, attributes and
// every change, each answer an errno value, so tests drive it in-process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/disk.hpp"
#include "common/fs.hpp"
#include "common/fs_change.hpp"

namespace dskmount {

// What a file created through the folder is stored as, unless its user.kind
// is set before it is closed.
struct NewKind {
    std::uint8_t attr = 0x00;  // ASCII
    // A machine-language file given -o kind=machine:ADDR: its bytes are the
    // data alone, and a load header for ADDR is put before them.
    std::optional<std::uint16_t> load;
};
// "ascii", "basic" or "machine:ADDR" (ADDR hexadecimal, at most four
// digits); nothing for any other text.
std::optional<NewKind> parse_kind(std::string_view text);

struct Stat {
    std::uint64_t size = 0;
    bool writable = false;
};

struct Space {
    std::uint64_t clusters = 0;  // clusters a file may take on the disk (160 less the directory track)
    std::uint64_t free = 0;
    std::uint64_t entries = 0;
    std::uint64_t free_entries = 0;
};

class Volume {
public:
    // The disk stays the caller's, open (and locked) for as long as the
    // volume lives. writable: changes may be made.
    Volume(disk::Disk& d, bool writable, NewKind kind = {});
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    bool writable() const { return writable_; }
    // Counts the changes tried on the disk (a failed one may have written
    // too): what the folder shows may differ after each.
    std::uint64_t changes() const { return changes_; }

    // The folder's names in directory order, the files being created last.
    std::vector<std::string> names() const;
    // 0, or -ENOENT.
    int stat(const std::string& name, Stat& st) const;
    // The same of an open file, which may have been deleted meanwhile.
    int stat_handle(std::uint64_t handle, Stat& st) const;
    Space space() const;

    // Opens a file; handle is set on success. write: for writing; truncate:
    // its bytes are dropped first.
    int open(const std::string& name, bool write, bool truncate, std::uint64_t& handle);
    // Creates a file (EEXIST when the name finds one); it is stored when
    // closed, unless it is empty then.
    int create(const std::string& name, std::uint64_t& handle);
    // Bytes read, or -errno: EIO for a read that reaches a damaged file's
    // first sector that cannot be read.
    long read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> into);
    // True when the open file holds a sector that cannot be read: its reads
    // must reach the volume as they are asked, so a short one is no end.
    bool damaged(std::uint64_t handle) const;
    long write(std::uint64_t handle, std::uint64_t offset, std::span<const std::uint8_t> from);
    // With a handle, or by name when the file is not open (handle 0).
    int truncate(const std::string& name, std::uint64_t handle, std::uint64_t size);
    // Stores the file's bytes when they changed: close(2) and fsync(2).
    int flush(std::uint64_t handle);
    int release(std::uint64_t handle);
    int unlink(const std::string& name);
    // A rename over an existing file replaces it; no_replace: EEXIST then.
    int rename(const std::string& from, const std::string& to, bool no_replace);

    // The value of an extended attribute, or -ENODATA.
    int get_attribute(const std::string& name, const std::string& attribute, std::string& value);
    int set_attribute(const std::string& name, const std::string& attribute, const std::string& value);
    int list_attributes(const std::string& name, std::vector<std::string>& list);

    // At the end of the mount: every file still open with bytes not stored
    // is stored when it can be, else dropped; a line for each, on standard
    // error. Gives the lines' count.
    int close_all();

private:
    // A file held in memory while it is open.
    struct Open {
        int entry = -1;         // its directory entry; -1 while it is not stored
        fs::NameField field{};  // the name it is stored under
        std::uint8_t attr = 0;
        std::optional<std::uint16_t> load;  // a load header to put before the bytes
        std::vector<std::uint8_t> bytes;
        bool loaded = false;
        bool dirty = false;
        bool gone = false;  // deleted while open: nothing of it is stored
        int refused = 0;    // a write refused for room (-ENOSPC, -EFBIG): nothing of it is stored
        int opens = 0;
    };
    // What the folder knows of a file of the disk, from the directory track.
    struct Shown {
        int entry = -1;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t good = 0;  // bytes that read as the chain says; size when whole
    };

    void refresh();
    // The open file or the entry a name finds: the listing's name first,
    // then any host name that maps to the name field.
    struct Found {
        std::shared_ptr<Open> open;  // set for a file being created, or an open one
        int entry = -1;
        explicit operator bool() const { return open || entry >= 0; }
    };
    Found find(const std::string& name) const;
    const Shown* shown(int entry) const;
    std::shared_ptr<Open> hold(int entry);
    int load(Open& f);
    int commit(Open& f);
    int fits(const Open& f, std::uint64_t size) const;
    int apply(const fs::Change& c);

    disk::Disk& d_;
    bool writable_;
    NewKind kind_;
    fs::DirTrack tables_;
    bool foreign_ = false;
    std::vector<Shown> shown_;
    std::map<int, std::shared_ptr<Open>> by_entry_;   // open files that are stored
    std::vector<std::shared_ptr<Open>> creating_;     // files being created, not stored
    std::map<std::uint64_t, std::shared_ptr<Open>> handles_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t changes_ = 0;
};

// The tool's one error routine: ends the run with "dskmount: <message>" on
// standard error and exit status 1.
[[noreturn]] void error(const std::string& message);

// The whole tool: [-n N] [-r] [-f] [-o kind=K] IMAGE DIR, or -u DIR.
int run(int argc, char** argv);

}  // namespace dskmount
