// The folder of a mount without FUSE: the names, sizes, bytes, attributes
// and every change, each answer an errno value, so tests drive it in-process.
//
// What the folder shows may run ahead of the disk, never the other way: a
// file written is stored only when a program that wrote it closes it or asks
// for fsync; a rename over a file, or of a file not stored yet, reaches the
// disk in the same transaction as the new bytes; a name the disk cannot hold
// (vim's README.TXT~, sed's temporary file) is kept in memory, and a stored
// file renamed to one keeps its old entry on the disk until another file
// stored under that name replaces it. So however the mount ends, every file
// on the disk is whole, old or new.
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
// is set before it is stored.
struct NewKind {
    std::uint8_t attr = 0x00;  // ASCII
    // A machine-language file given -o kind=machine:ADDR: its bytes are the
    // data alone, and a load header for ADDR is put before them.
    std::optional<std::uint16_t> load;
};
// "ascii", "basic", "machine" or "machine:ADDR" (ADDR hexadecimal, at most
// four digits); nothing for any other text.
std::optional<NewKind> parse_kind(std::string_view text);

// How the folder shows the bytes of a file.
enum class View : std::uint8_t {
    bytes,  // as dskget writes them: every sector, a machine-language file with its load header
    text,   // ASCII files as host text (as dskget -t); others as bytes
    data,   // machine-language files as their data (as dskcat -x), the load address in user.load
};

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

// Where the disk lies, and the lock around each change of it. The mount's
// holds the image file; a plain disk (tests) needs nothing around a change.
class Image {
public:
    virtual ~Image() = default;
    virtual disk::Disk& disk() = 0;
    // Before a change: the image held for this change alone and unchanged
    // since the last one. 0; -EBUSY when readers kept it past the wait (this
    // change fails, later ones may work); -EROFS with the reason in why when
    // the disk can no longer be trusted (the volume takes no further change).
    virtual int begin(std::string& why) {
        why.clear();
        return 0;
    }
    // After a change: what was written reaches the host, and the lock lets
    // readers in again.
    virtual void end() {}
    // After a write to the image failed: the image read afresh, so that the
    // next change starts from what the host holds. An empty text, or why not.
    virtual std::string reopen() { return {}; }
};

class Volume {
public:
    // The disk stays the caller's, open (and locked) for as long as the
    // volume lives. writable: changes may be made.
    Volume(disk::Disk& d, bool writable, NewKind kind = {}, View view = View::bytes);
    Volume(Image& image, bool writable, NewKind kind = {}, View view = View::bytes);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    bool writable() const { return writable_; }
    // Counts the changes tried on the folder or the disk: what the folder
    // shows may differ after each.
    std::uint64_t changes() const { return changes_; }

    // The folder's names: the disk's files in directory order, then the
    // ones made through the folder.
    std::vector<std::string> names() const;
    // True when a file of the folder has exactly this name (not another
    // spelling that finds it, as NOTES.TXT finds NOTES_.TXT).
    bool shows(const std::string& name) const;
    // 0, or -ENOENT.
    int stat(const std::string& name, Stat& st);
    // The same of an open file, which may have left the folder meanwhile.
    int stat_handle(std::uint64_t handle, Stat& st);
    Space space() const;

    // Opens a file; handle is set on success. write: for writing; truncate:
    // its bytes are dropped first.
    int open(const std::string& name, bool write, bool truncate, std::uint64_t& handle);
    // Creates a file (EEXIST when the name finds one), open for writing.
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
    // close(2) and fsync(2): a handle open for writing stores the file's
    // bytes when they changed. A name the disk cannot hold stores nothing.
    int flush(std::uint64_t handle);
    int release(std::uint64_t handle);
    // The close of a writer that a signal ended: nothing is stored, and once
    // no other program writes the file its changes are dropped.
    int abandon(std::uint64_t handle);
    int unlink(const std::string& name);
    // A rename over an existing file replaces it; no_replace: EEXIST then.
    int rename(const std::string& from, const std::string& to, bool no_replace);

    // The value of an extended attribute, or -ENODATA.
    int get_attribute(const std::string& name, const std::string& attribute, std::string& value);
    int set_attribute(const std::string& name, const std::string& attribute, const std::string& value);
    int list_attributes(const std::string& name, std::vector<std::string>& list);

    // At the end of the mount nothing more is stored: each file whose bytes
    // or name the disk does not hold gets a line on standard error saying
    // what the disk keeps. Gives the lines' count.
    int close_all();

private:
    struct Node;
    struct Handle {
        std::shared_ptr<Node> node;
        bool write = false;
    };
    using NodeP = std::shared_ptr<Node>;

    void scan();
    NodeP find(const std::string& name) const;
    std::optional<fs::NameField> disk_field(int entry) const;
    int claimable(const fs::NameField& field, const Node* except) const;
    int load(Node& n);
    void keep_readers(int entry, const Node* except);
    bool pending(const Node& n) const;
    int fits(const Node& n, std::uint64_t size) const;
    int stored_form(const Node& n, std::vector<std::uint8_t>& out) const;
    int store(Node& n);
    void revert(const NodeP& n);
    void leave_folder(const NodeP& n);
    int apply(const fs::Change& c);
    int begin();
    void end();
    bool shown_size(Node& n, std::uint64_t& size);

    std::unique_ptr<Image> own_image_;
    Image& image_;
    bool writable_;
    NewKind kind_;
    View view_;
    fs::DirTrack tables_;
    bool foreign_ = false;
    std::vector<NodeP> folder_;
    std::map<std::uint64_t, Handle> handles_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t changes_ = 0;
};

}  // namespace dskmount
