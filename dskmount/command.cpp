// The command line, the image's lock and the run of the mount.
#include "dskmount/dskmount.hpp"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_opt.h>

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>

#include "common/cli.hpp"
#include "common/host.hpp"
#include "common/tool.hpp"

extern char** environ;

namespace dskmount {

namespace {

// The image of a mount and its lock. A mount holds the image shared for its
// whole life, as a reader does: readers (dskls, dskcat, dskget, dskcheck,
// dskmap) run beside it, and a writer, which needs the lock exclusive, waits
// and refuses as for any holder. Only for the few milliseconds of each change
// is the lock made exclusive, so that no reader sees half a change. The host
// may drop the shared lock while it tries for the exclusive one, and a writer
// could take the image in that instant: so each change first compares the
// image's stamp (size and change times) and the disk's bytes with those left
// by the last change of the mount, and any difference means another program
// wrote the image; the mount then takes no further change, since what it holds in
// memory may no longer be the disk.
class MountImage final : public Image {
public:
    // In the background the mount runs in the root folder: the image is
    // opened again (snapshot, reopen) under its absolute path, and named in
    // messages as the user gave it.
    MountImage(std::string path, std::optional<int> image) : path_(std::move(path)), open_path_(path_), image_(image) {
        char real[PATH_MAX];
        if (::realpath(path_.c_str(), real)) open_path_ = real;
    }

    disk::ImageFile::Opened open(bool update) {
        disk::ImageFile::Opened opened = file_.open(open_path_, update, image_);
        // Its messages name the image as the user gave it.
        if (!opened && opened.message.rfind(open_path_, 0) == 0)
            opened.message = path_ + opened.message.substr(open_path_.size());
        if (opened && update) {
            stamp_ = host::file_stamp(file_.file());
            kept_ = snapshot();
            host::relock(file_.file(), host::Lock::shared);
        }
        return opened;
    }
    void close_readable() {
        file_.close();
        if (const auto again = file_.open(open_path_, false, image_); !again)
            tool::fail(path_ + ": cannot be opened again");
    }
    bool close() { return file_.close(); }
    disk::Disk& disk() override { return file_.disk(); }
    host::File& file() { return file_.file(); }

    int begin(std::string& why) override {
        why.clear();
        if (!host::relock(file_.file(), host::Lock::exclusive)) {
            if (host::file_stamp(file_.file()) == stamp_ && host::relock(file_.file(), host::Lock::shared, 0))
                return -EBUSY;
            why = path_ + ": another program holds the image";
            return -EROFS;
        }
        if (host::file_stamp(file_.file()) != stamp_ || snapshot() != kept_) {
            why = path_ + ": another program changed the image";
            host::relock(file_.file(), host::Lock::shared);
            return -EROFS;
        }
        return 0;
    }
    void end() override {
        file_.disk().flush();
        stamp_ = host::file_stamp(file_.file());
        kept_ = snapshot();
        host::relock(file_.file(), host::Lock::shared);
    }
    std::string reopen() override {
        // The host file keeps a block of what was to be written: it is let go
        // with the file, and the image read again as the host holds it.
        file_.close();
        if (const auto again = open(true); !again) return again.message;
        return {};
    }

private:
    // The disk's bytes as the host holds them now, read through a file of
    // their own (the image's file buffers a block). A file system whose
    // clock moves in steps of milliseconds can leave the stamp unchanged by
    // a write right after the mount's own: the bytes tell.
    std::vector<std::uint8_t> snapshot() {
        const auto [at, count] = file_.disk().extent();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        host::File f(open_path_, host::Mode::read);
        if (!f || !f.seek(at)) return {};
        bytes.resize(f.read(bytes.data(), bytes.size()));
        return bytes;
    }

    std::string path_;
    std::string open_path_;
    std::optional<int> image_;
    disk::ImageFile file_;
    std::optional<host::FileStamp> stamp_;
    std::vector<std::uint8_t> kept_;
};

constexpr cli::Option options[] = {
    {'n', nullptr, cli::Value::image_number, "disk image N (from 0) of a D88 file; without it the first"},
    {'r', nullptr, cli::Value::none, "read-only: no program can change the disk through the folder"},
    {'f', nullptr, cli::Value::none, "stay in the foreground until the folder is unmounted"},
    {'o', nullptr, cli::Value::text,
     "OPT[,OPT...]: text (ASCII files as host text: LF line ends, no end\n"
     "mark, no padding), data (machine-language files as their data, the\n"
     "load address in user.load), kind=ascii, kind=basic, kind=machine or\n"
     "kind=machine:ADDR (what a file created through the folder is stored\n"
     "as; without it ASCII; with ADDR its bytes are the data and a load\n"
     "header for ADDR, hexadecimal, is put before them)"},
    {0, "nonempty", cli::Value::none, "mount over a folder that is not empty, hiding what it holds"},
    {'u', nullptr, cli::Value::none, "unmount DIR (the only operand then), a folder dskmount mounted"},
};
constexpr cli::Operand operands[] = {
    {"IMAGE", "a 2D image or a D88 file"},
    {"DIR", "an empty folder, where the disk's files appear"},
};
constexpr cli::Command command = {
    "dskmount",
    "dskmount shows a disk of a 2D image or a D88 file as a folder",
    "[-n N] [-r] [-f] [-o OPT] [--nonempty] IMAGE DIR | -u DIR",
    options,
    operands,
    "Exit status: 0 when the folder is mounted (or unmounted with -u), 1 when the\n"
    "image or the folder cannot be used, 2 for a bad command line.",
    1,
    2,
    2,
};

// True when dir is where a folder of dskmount is mounted, as the mount table
// says (its type is fuse.dskmount).
bool mounted_here(const std::string& dir) {
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) tool::fail(dir + ": " + std::strerror(errno));
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (!table) tool::fail("cannot read the mount table: " + std::string(std::strerror(errno)));
    bool ours = false;
    bool any = false;
    while (const struct mntent* m = getmntent(table)) {
        if (std::strcmp(m->mnt_dir, real) != 0) continue;
        // The last mount on a folder is the one seen there.
        any = true;
        ours = std::strcmp(m->mnt_type, "fuse.dskmount") == 0;
    }
    endmntent(table);
    if (!any) tool::fail(dir + ": nothing is mounted there");
    return ours;
}

int unmount(const std::string& dir) {
    if (!mounted_here(dir)) tool::fail(dir + ": not a folder of dskmount; left mounted");
    const char* argv[] = {"fusermount3", "-u", dir.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        tool::fail("cannot run fusermount3: " + std::string(std::strerror(errno)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) tool::fail("cannot wait for fusermount3");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) tool::fail(dir + ": not unmounted");
    return 0;
}

bool folder_empty(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) tool::fail(dir + ": " + std::strerror(errno));
    bool empty = true;
    while (const struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

struct MountOptions {
    NewKind kind;
    bool kind_given = false;
    View view = View::bytes;
};

// -o's words, each given alone or several in one list: "text,kind=basic".
std::optional<std::string> read_options(const std::vector<std::string>& texts, MountOptions& m) {
    bool text = false;
    bool data = false;
    for (const std::string& t : texts) {
        std::size_t at = 0;
        while (at <= t.size()) {
            const std::size_t comma = std::min(t.find(',', at), t.size());
            const std::string word = t.substr(at, comma - at);
            at = comma + 1;
            constexpr std::string_view prefix = "kind=";
            if (word == "text") {
                text = true;
            } else if (word == "data") {
                data = true;
            } else if (word.compare(0, prefix.size(), prefix) == 0) {
                const auto k = parse_kind(std::string_view(word).substr(prefix.size()));
                if (!k) return "-o takes kind=ascii, kind=basic, kind=machine or kind=machine:ADDR, not " + word;
                m.kind = *k;
                m.kind_given = true;
            } else {
                return "-o takes text, data and kind=K, not " + word;
            }
        }
    }
    if (text && data) return "-o text and -o data exclude each other";
    m.view = text ? View::text : data ? View::data : View::bytes;
    if (m.view == View::data && m.kind.attr == 0x01 && !m.kind.load)
        return "-o data takes kind=machine:ADDR, with the load address of the files it stores";
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
    const cli::Parsed line = cli::parse(command, argc, argv);
    if (line.status) return *line.status;
    const cli::Args& args = line.args;
    const std::vector<std::string>& ops = args.operands();
    if (args.has('u')) {
        if (ops.size() != 1 || args.has('r') || args.has('f') || args.has('n') || !args.texts('o').empty() ||
            args.has("nonempty"))
            return cli::bad_usage(command, "-u takes the folder alone");
    } else if (ops.size() != 2) {
        return cli::bad_usage(command, "2 operands expected, " + std::to_string(ops.size()) + " given");
    }
    MountOptions mo;
    if (const auto bad = read_options(args.texts('o'), mo)) return cli::bad_usage(command, *bad);
    return tool::run_frame(host::Stream::err, "dskmount: ", [&] {
        if (args.has('u')) return unmount(ops[0]);
        const std::string& path = ops[0];
        const std::string& dir = ops[1];
        struct stat dir_st {};
        if (::stat(dir.c_str(), &dir_st) != 0) tool::fail(dir + ": " + std::strerror(errno));
        if (!S_ISDIR(dir_st.st_mode)) tool::fail(dir + ": " + std::strerror(ENOTDIR));
        if (!args.has("nonempty") && !folder_empty(dir))
            tool::fail(dir + ": the folder is not empty (--nonempty mounts over what it holds)");

        const std::optional<int> image = args.number('n');
        bool writable = !args.has('r');
        MountImage file(path, image);
        auto opened = file.open(writable);
        if (!opened && writable &&
            (opened.problem == disk::ImageFile::Problem::cannot_open ||
             opened.problem == disk::ImageFile::Problem::archive)) {
            // An image the user may only read, or a member of an archive, is mounted read-only.
            disk::ImageFile::Opened ro = file.open(false);
            if (ro) {
                host::print(host::Stream::err, "dskmount: %s; mounted read-only\n", opened.message.c_str());
                writable = false;
                opened = ro;
            }
        }
        if (!opened) tool::fail(opened.message);
        disk::say_which_image(file.disk(), path, image);
        fs::Tables tables;
        if (const auto why = fs::read_tables(file.disk(), tables)) tool::fail(path + ": " + *why);
        if (writable) {
            std::optional<std::string> why = fs::refuse_change(file.disk(), path);
            if (why) {
                host::print(host::Stream::err, "dskmount: %s; mounted read-only\n", why->c_str());
                writable = false;
                file.close_readable();
            }
        }
        const auto stamp = host::file_stamp(file.file());

        Volume vol(file, writable, mo.kind, mo.view);
        Mounted m{&vol, stamp ? stamp->modified_ns : 0, static_cast<unsigned>(getuid()),
                  static_cast<unsigned>(getgid())};
        // The image's name reaches FUSE escaped, as one option's value: a
        // comma or a backslash in it is no option of its own.
        char* fuse_opts = nullptr;
        if (fuse_opt_add_opt_escaped(&fuse_opts, ("fsname=" + path).c_str()) != 0 ||
            fuse_opt_add_opt(&fuse_opts, vol.writable() ? "subtype=dskmount,default_permissions"
                                                        : "subtype=dskmount,default_permissions,ro") != 0)
            tool::fail("cannot set up the folder");
        std::string opts_text = fuse_opts;
        std::free(fuse_opts);
        std::vector<std::string> fuse_argv_text = {"dskmount", "-o", opts_text};
        std::vector<char*> fuse_argv;
        for (std::string& s : fuse_argv_text) fuse_argv.push_back(s.data());
        struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
        const struct fuse_operations ops_table = operations();
        struct fuse* f = fuse_new(&fargs, &ops_table, sizeof ops_table, &m);
        if (!f) tool::fail("cannot set up the folder");
        if (fuse_mount(f, dir.c_str()) != 0) {
            fuse_destroy(f);
            tool::fail(dir + ": cannot mount the disk there");
        }
        if (!args.has('f') && fuse_daemonize(0) != 0) {
            fuse_unmount(f);
            fuse_destroy(f);
            tool::fail("cannot run in the background");
        }
        struct fuse_session* se = fuse_get_session(f);
        fuse_set_signal_handlers(se);
        const int loop = fuse_loop(f);
        fuse_remove_signal_handlers(se);
        fuse_unmount(f);
        // Nothing is stored at the end: a file still being written, or one
        // whose name the disk cannot hold, is named with what the disk keeps.
        vol.close_all();
        fuse_destroy(f);
        fuse_opt_free_args(&fargs);
        if (!file.close()) tool::fail("cannot write " + path);
        // A loop ended by SIGTERM, SIGINT or SIGHUP gives the signal's number:
        // an end as asked for.
        return loop == 0 || loop == SIGTERM || loop == SIGINT || loop == SIGHUP ? 0 : 1;
    });
}

}  // namespace dskmount
