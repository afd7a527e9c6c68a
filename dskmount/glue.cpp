// The FUSE glue: each call of the kernel handed to the volume.
#include "dskmount/dskmount.hpp"

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dskmount {

using namespace layout2d;

namespace {

const std::string dot = ".";
const std::string dot_dot = "..";

Mounted& mounted() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }
Volume& volume() { return *mounted().volume; }

// "/NAME" as the folder's name; false for the folder itself or a deeper path.
bool file_name(const char* path, std::string& name) {
    // A file deleted while open has no path any more.
    if (path == nullptr || path[0] != '/' || path[1] == '\0') return false;
    name = path + 1;
    return name.find('/') == std::string::npos;
}

// At most this many other spellings of the folder's names are noted
// (Mounted::spellings); past them a spelling's size may show late by the
// kernel's second of keeping it.
constexpr std::size_t most_spellings = 4096;

// Runs a change of the volume. When it changed the folder or the disk, what
// the kernel keeps of the folder itself and of every name the folder showed
// before or shows now is made stale, attributes and cached bytes alike: a
// stored file ends at a whole sector, a file may be known under more than
// one name (notes.txt and notes_.txt), whose cached sizes the kernel cannot
// tie together, and a change that fails may put back files the kernel saw go.
template <class F>
int changing(F&& change) {
    Volume& v = volume();
    const std::uint64_t before = v.changes();
    std::vector<std::string> names = v.names();
    const int result = change(v);
    if (v.changes() != before) {
        for (std::string& n : v.names()) names.push_back(std::move(n));
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        struct fuse* f = fuse_get_context()->fuse;
        fuse_invalidate_path(f, "/");
        for (const std::string& n : names) fuse_invalidate_path(f, ("/" + n).c_str());
        // Other spellings the kernel knows: each is asked for afresh, and
        // noted again then.
        for (const std::string& n : mounted().spellings) fuse_invalidate_path(f, ("/" + n).c_str());
        mounted().spellings.clear();
    }
    return result;
}

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // An open with O_TRUNC comes as one call: emptying a file is then part
    // of the writer's change, stored (or refused) at its close.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Every change comes through this program, so the kernel may keep names
    // and attributes for a second; a size that changes when a file is stored
    // (to whole sectors) is made stale at once (stored()). Names the kernel
    // has not seen are always asked for: a file created is found at once.
    cfg->entry_timeout = 1;
    cfg->attr_timeout = 1;
    cfg->negative_timeout = 0;
    // An open file that is deleted goes at once, never under a hidden name.
    cfg->hard_remove = 1;
    // An open file's calls carry its handle alone, so a file deleted while
    // open still answers fstat and ftruncate.
    cfg->nullpath_ok = 1;
    return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    const Mounted& m = mounted();
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(m.time_ns / 1000000000);
    t.tv_nsec = static_cast<long>(m.time_ns % 1000000000);
    st->st_atim = st->st_mtim = st->st_ctim = t;
    const bool w = m.volume->writable();
    if (path && std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | (w ? 0755 : 0555);
        st->st_nlink = 2;
        return 0;
    }
    std::string name;
    Stat s;
    if (file_name(path, name)) {
        if (const int r = m.volume->stat(name, s); r != 0) return r;
        if (!m.volume->shows(name) && mounted().spellings.size() < most_spellings) mounted().spellings.insert(name);
    } else if (!fi || m.volume->stat_handle(fi->fh, s) != 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | (w ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(s.size);
    st->st_blksize = cluster_size;
    st->st_blocks = static_cast<blkcnt_t>(fs::clusters_for(s.size) * (cluster_size / 512));
    return 0;
}

// A listing is the folder's names as they were at its start (an opendir,
// or a rewind to offset 0), kept for the folder's handle, so that a file
// created or deleted while a program reads a long listing (one the kernel
// asks for in several parts) moves no other name out of it or into it twice.
int op_opendir(const char*, struct fuse_file_info* fi) {
    Mounted& m = mounted();
    fi->fh = m.next_listing++;
    m.listings[fi->fh];
    return 0;
}
int op_releasedir(const char*, struct fuse_file_info* fi) {
    mounted().listings.erase(fi->fh);
    return 0;
}

// The listing from `offset` on, each entry given its place + 1 as the
// offset of the next. A listing asked for with attributes (ls -l) gives
// each file's with its name, so the kernel asks for no file alone.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
    if (path && std::strcmp(path, "/") != 0) return -ENOTDIR;  // the folder is the only one
    const auto it = mounted().listings.find(fi->fh);
    if (it == mounted().listings.end()) return -EBADF;
    std::vector<std::string>& names = it->second;
    if (offset <= 0) names = volume().names();
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    for (std::size_t k = offset < 0 ? 0 : static_cast<std::size_t>(offset); k < names.size() + 2; ++k) {
        const std::string& n = k == 0 ? dot : k == 1 ? dot_dot : names[k - 2];
        struct stat st;
        const bool with_stat = plus && k >= 2 && op_getattr(("/" + n).c_str(), &st, nullptr) == 0;
        if (fill(buf, n.c_str(), with_stat ? &st : nullptr, static_cast<off_t>(k + 1),
                 with_stat ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;  // the kernel's buffer is full: it asks again from there
    }
    return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
    std::string name;
    if (!file_name(path, name)) return -EISDIR;
    const int mode = fi->flags & O_ACCMODE;
    std::uint64_t h = 0;
    const int r = volume().open(name, mode != O_RDONLY, (fi->flags & O_TRUNC) != 0, h);
    if (r != 0) return r;
    fi->fh = h;
    fi->direct_io = volume().damaged(h) ? 1 : 0;
    // What the kernel cached of a file stays true until this program changes
    // the file, and each change makes the folder's names of it stale
    // (changing()): a file opened for reading again under its name keeps
    // the cache, so a second copy costs no read of the disk. Another
    // spelling that finds it (NOTES.TXT for NOTES_.TXT) is another file to
    // the kernel, which no change makes stale: its cache goes at each open.
    const bool reader = mode == O_RDONLY && (fi->flags & O_TRUNC) == 0;
    fi->keep_cache = (reader && !fi->direct_io && volume().shows(name)) ? 1 : 0;
    // A reader's close stores nothing (Volume::flush): the kernel need not
    // send it.
    fi->noflush = reader ? 1 : 0;
    return 0;
}

int op_create(const char* path, mode_t, struct fuse_file_info* fi) {
    std::string name;
    if (!file_name(path, name)) return -EINVAL;
    std::uint64_t h = 0;
    const int r = volume().create(name, h);
    if (r == 0) fi->fh = h;
    return r;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return static_cast<int>(volume().read(fi->fh, static_cast<std::uint64_t>(offset),
                                          std::span(reinterpret_cast<std::uint8_t*>(buf), size)));
}

int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return static_cast<int>(volume().write(fi->fh, static_cast<std::uint64_t>(offset),
                                           std::span(reinterpret_cast<const std::uint8_t*>(buf), size)));
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    std::string name;
    if (!file_name(path, name) && !fi) return -EISDIR;
    if (size < 0) return -EINVAL;
    return changing([&](Volume& v) { return v.truncate(name, fi ? fi->fh : 0, static_cast<std::uint64_t>(size)); });
}

// True when the process that closes a file is being ended by a signal (a
// kill, a crash): the host closes its files for it, and what it wrote is
// no finished change. Linux tells it in /proc: the process is exiting
// (PF_EXITING in the flags, field 9) with a signal as its exit code (field
// 52). Elsewhere, or when /proc says nothing, a close counts as finished.
bool closed_by_a_signal(pid_t pid) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char text[2048];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p) return false;
    // Fields from the third (the state) on, after the command's name.
    std::vector<unsigned long long> fields;
    for (char* q = const_cast<char*>(p + 1); *q;) {
        while (*q == ' ') ++q;
        if (!*q || *q == '\n') break;
        char* end = nullptr;
        fields.push_back(std::strtoull(q, &end, 10));
        if (end == q) {  // the state letter
            while (*q && *q != ' ') ++q;
        } else {
            q = end;
        }
    }
    constexpr unsigned long long exiting = 0x4;
    if (fields.size() < 50) return false;
    return (fields[6] & exiting) != 0 && (fields[49] & 0x7F) != 0;
}

int op_flush(const char*, struct fuse_file_info* fi) {
    if (closed_by_a_signal(fuse_get_context()->pid)) return volume().abandon(fi->fh);
    return changing([&](Volume& v) { return v.flush(fi->fh); });
}
int op_fsync(const char*, int, struct fuse_file_info* fi) {
    return changing([&](Volume& v) { return v.flush(fi->fh); });
}
int op_release(const char*, struct fuse_file_info* fi) {
    return changing([&](Volume& v) { return v.release(fi->fh); });
}

int op_unlink(const char* path) {
    std::string name;
    if (!file_name(path, name)) return -ENOENT;
    return changing([&](Volume& v) { return v.unlink(name); });
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    std::string a, b;
    if (!file_name(from, a) || !file_name(to, b)) return -EINVAL;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    return changing([&](Volume& v) { return v.rename(a, b, (flags & RENAME_NOREPLACE) != 0); });
}

int op_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    const Space s = volume().space();
    st->f_bsize = st->f_frsize = cluster_size;
    st->f_blocks = s.clusters;
    st->f_bfree = st->f_bavail = s.free;
    st->f_files = s.entries;
    st->f_ffree = st->f_favail = s.free_entries;
    st->f_namemax = 10;  // "NAME__.EXT"
    return 0;
}

int op_setxattr(const char* path, const char* attr, const char* value, size_t size, int) {
    std::string name;
    if (!file_name(path, name)) return -ENOTSUP;
    std::string v(value, size);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\0')) v.pop_back();
    return changing([&](Volume& vol) { return vol.set_attribute(name, attr, v); });
}

int op_getxattr(const char* path, const char* attr, char* value, size_t size) {
    std::string name;
    // The folder itself keeps no attribute, and none outside the user
    // namespace as its files (Volume::get_attribute).
    if (!file_name(path, name)) return std::strncmp(attr, "user.", 5) == 0 ? -ENODATA : -ENOTSUP;
    std::string v;
    if (const int r = volume().get_attribute(name, attr, v); r != 0) return r;
    if (size == 0) return static_cast<int>(v.size());
    if (size < v.size()) return -ERANGE;
    std::memcpy(value, v.data(), v.size());
    return static_cast<int>(v.size());
}

int op_listxattr(const char* path, char* list, size_t size) {
    std::string name;
    if (!file_name(path, name)) return 0;
    std::vector<std::string> attrs;
    if (const int r = volume().list_attributes(name, attrs); r != 0) return r;
    std::string all;
    for (const std::string& a : attrs) all += a + '\0';
    if (size == 0) return static_cast<int>(all.size());
    if (size < all.size()) return -ERANGE;
    std::memcpy(list, all.data(), all.size());
    return static_cast<int>(all.size());
}

int op_removexattr(const char*, const char* attr) {
    if (std::strncmp(attr, "system.posix_acl_", 17) == 0) return -ENOTSUP;
    return volume().writable() ? -ENOTSUP : -EROFS;
}

// Modes, owners and times are not kept by this file system: a change of them
// is taken and forgotten, so cp -p and editors work.
int op_chmod(const char*, mode_t, struct fuse_file_info*) { return volume().writable() ? 0 : -EROFS; }
// Owners: the mount's own (or -1, no change) is taken; any other is refused,
// since the folder could not show it.
int op_chown(const char*, uid_t uid, gid_t gid, struct fuse_file_info*) {
    const Mounted& m = mounted();
    if (!m.volume->writable()) return -EROFS;
    if ((uid != static_cast<uid_t>(-1) && uid != m.uid) || (gid != static_cast<gid_t>(-1) && gid != m.gid))
        return -EPERM;
    return 0;
}
int op_utimens(const char*, const struct timespec*, struct fuse_file_info*) { return volume().writable() ? 0 : -EROFS; }
// The folder has no subfolders and no links.
int op_mkdir(const char*, mode_t) { return volume().writable() ? -EPERM : -EROFS; }
int op_link(const char*, const char*) { return volume().writable() ? -EPERM : -EROFS; }
int op_symlink(const char*, const char*) { return volume().writable() ? -EPERM : -EROFS; }

}  // namespace

fuse_operations operations() {
    struct fuse_operations ops {};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.unlink = op_unlink;
    ops.rename = op_rename;
    ops.statfs = op_statfs;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.utimens = op_utimens;
    ops.mkdir = op_mkdir;
    ops.link = op_link;
    ops.symlink = op_symlink;
    return ops;
}

}  // namespace dskmount
