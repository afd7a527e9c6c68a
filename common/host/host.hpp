// The host layer: the only code that knows whether it runs on POSIX or Windows.
// Buffered files, outputs that appear only when whole, locks, the console
// text writer (every LF goes out as the tool's line end), the keyboard test and read, file
// identity, and the one handler of the signals that end a tool.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// ---- Files ---------------------------------------------------------------

enum class Mode {
    read,    // "rb": read only
    write,   // "wb": create or empty, then write
    update,  // "r+b": read and write in place; the file must exist
    append,  // "at": append text (line ends CR LF), created when missing
    create,  // a new file for writing; fails when the name exists already
};

struct FileId;

// A buffered binary file, closed (and written out) when it goes out of scope.
// It keeps its own position and one buffer of block_size bytes: reads and
// writes reach the host in whole blocks at the position they belong to, so a
// positioning costs no call to the host and stepping over a record or a
// cluster never re-reads what the buffer already holds.
class File {
public:
    static constexpr std::size_t block_size = 8192;

    File() = default;
    File(const std::string& path, Mode mode);
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    explicit operator bool() const { return is_open(); }

    // Bytes actually read; fewer than n at the end of the file or on an error.
    std::size_t read(void* p, std::size_t n);
    // True when all n bytes were taken; they reach the host at the latest on
    // flush() or close(), which report whether they did.
    bool write(const void* p, std::size_t n);
    bool seek(std::uint64_t pos);  // from the start
    // Makes the block buffer hold the file's bytes [at, at + n), reading the
    // block that begins at `at` when it does not already, so that writes in
    // place there change the buffer and go out together in one write.
    void prefetch(std::uint64_t at, std::size_t n);
    std::optional<std::uint64_t> tell() const;
    // Length of the open file, leaving its position where it is.
    std::optional<std::uint64_t> length();
    bool flush();
    // Writes out and closes; false when any write since opening failed.
    bool close();
    // True once a read or a write of this file has failed.
    bool failed() const { return failed_; }

    // The host's error number of a failed open (0 after one that worked).
    int open_error() const { return open_error_; }

    int descriptor() const { return fd_; }
    // True when the path named something that is not a regular file or a
    // block device (a FIFO, a socket, a folder, a character device): such a
    // file is never opened for reading or update, so no read can hang on it.
    bool not_a_file() const { return not_a_file_; }

private:
    friend class Output;
    friend std::optional<FileId> file_id(const File& file);
    // Takes over a descriptor the host layer opened itself.
    explicit File(int fd) : fd_(fd) {}

    bool fill();
    bool flush_buffer();
    bool write_out(const std::uint8_t* p, std::size_t n, std::uint64_t at);

    int fd_ = -1;
    int open_error_ = 0;
    bool not_a_file_ = false;
    // An input's identity, from the look at it when it was opened, so that
    // asking for it again costs no call to the host.
    bool has_id_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t index_ = 0;
    bool append_ = false;
    bool failed_ = false;
    bool write_failed_ = false;
    std::uint64_t pos_ = 0;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::uint64_t buf_pos_ = 0;  // file offset of buf_[0]
    std::size_t buf_len_ = 0;    // bytes of buf_ in use
    bool dirty_ = false;         // buf_[dirty_lo_, dirty_hi_) not yet written
    std::size_t dirty_lo_ = 0;
    std::size_t dirty_hi_ = 0;
};

// Identity of a file on the host: the same file whatever path spells it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path);
std::optional<FileId> file_id(const File& file);
// True when path names the file that is open as `file`.
bool is_same_file(const std::string& path, const File& file);
// True when path names a file (or a folder) that exists.
bool exists(const std::string& path);

// ---- Libraries loaded when first needed ----------------------------------------

// Opens the first of `names` that loads as a shared library, for a library
// that only some runs need, so the others start without loading it. Nothing
// when none loads (always on Windows).
void* load_library(std::initializer_list<const char*> names);
// The address of a function of a loaded library, or nullptr.
void* library_symbol(void* library, const char* name);

// While it lives, this thread converts multibyte text under a UTF-8 locale's
// character type (when the host has one), whatever the process's locale is:
// a library that converts names to the locale's charset then loses none.
class Utf8Ctype {
public:
    Utf8Ctype();
    ~Utf8Ctype();
    Utf8Ctype(const Utf8Ctype&) = delete;
    Utf8Ctype& operator=(const Utf8Ctype&) = delete;

private:
    void* old_ = nullptr;
};

bool remove_file(const std::string& path);

// The host's text for an error number: "No such file or directory".
std::string reason(int error);

// A file name from a disk as this host can create it. On Windows the
// characters it refuses in a name (< > : " | ? * and bytes below 0x20) and the
// folder separators \ and / become '_', and a device name (CON, PRN, AUX,
// NUL, COM0-COM9, LPT0-LPT9, with or without an extension) gets a '_' behind
// it, so no name opens a device, an alternate data stream or another folder.
// Elsewhere the name stays as it is.
std::string local_name(std::string_view name);
// The last component of a path: what follows its last folder separator ('/',
// and on Windows also '\\' and a drive's ':').
std::string_view last_component(std::string_view path);
// The Windows mapping itself, on every host, so that it is tested everywhere;
// COM and LPT with a superscript digit (bytes B9, B2, B3) count as devices too.
std::string windows_name(std::string_view name);

// How the file systems of a kind of host tell two file names apart.
enum class NameRules : std::uint8_t {
    exact,        // byte for byte (Linux and the other POSIX systems)
    ignore_case,  // the case of the letters A to Z aside (macOS)
    windows,      // after windows_name(), the case of A to Z aside, and without
                  // the blanks and dots that end a name, which Windows drops
};
// The rules of the host the tool runs on.
NameRules name_rules();

// ---- Whole-or-nothing outputs -----------------------------------------------

// A file that appears under its name only when it is whole, mode 0666 less
// the umask as for any new file. Where the host allows it (Linux, a file
// system with unnamed files, /proc) it is written as an unnamed file in the
// name's folder, which no kill can leave behind, and given its name by a
// link when whole: straight under the name when nothing stood there, else
// under a temporary name that is at once renamed over the name, so that a
// kill -9 can leave that one name between the two calls. Elsewhere (Windows,
// vfat, NFS, CIFS, no /proc) it is written under a new temporary name in the
// same folder (the name and ".tmp-" and six characters, made with an
// exclusive create) and renamed over its name by commit(). Whatever stood
// under the name before (a file, a symlink, a FIFO) is replaced by the rename
// and never followed or opened; until then it stays as it was. discard(), or
// the destructor without a commit, removes the file, and so do SIGINT,
// SIGTERM, SIGHUP, SIGQUIT and SIGPIPE when they end the process (and SIGXFSZ,
// SIGXCPU and SIGALRM: a limit or an alarm that ends it) for a temporary name.
class Output {
public:
    Output() = default;
    explicit Output(const std::string& path);
    ~Output();
    Output(Output&& other) noexcept;
    Output& operator=(Output&& other) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False when the file could not be created, or a folder stands under the
    // name (no file is ever renamed over one).
    bool is_open() const { return file_.is_open(); }
    // The host's error number when the temporary file could not be created.
    int open_error() const { return open_error_; }
    File& file() { return file_; }
    // The final name.
    const std::string& path() const { return path_; }
    // The temporary name while the file is being written under one; empty
    // for an unnamed file and once the output is committed or discarded.
    const std::string& temp_path() const { return temp_; }
    // True when the file being written has no name yet (nothing to remove).
    bool unnamed() const { return unnamed_; }

    // True when what stood under the name as the output was opened is the
    // open file `f` itself (the same file, not a symlink to it): a commit
    // would take that name from it.
    bool replaces(const File& f) const;

    // Writes out and closes the file and puts it under its name, replacing
    // what stood there; false, with the file removed, when a write, the close
    // or the rename failed.
    bool commit();
    // The same for a name that must not be taken yet: nothing that stands
    // under it is ever replaced. False (file removed) when a write or the
    // close failed or the name was taken; name_taken() tells which.
    bool commit_new();
    // Closes and removes the file; the name keeps what it had.
    void discard();

    // Gives the file the permission bits of the open file `original`, so
    // that a file rewritten through an Output keeps them.
    bool keep_mode_of(const File& original);

private:
    void forget();
    bool open_named();
    bool name_unnamed();
    bool place_linked();

    File file_;
    std::string path_;
    std::string temp_;
    int open_error_ = 0;
    int slot_ = -1;           // its place in the table of names removed on a signal
    bool unnamed_ = false;    // file_ is an unnamed file of path_'s folder
    bool was_taken_ = false;  // something stood under the name when the output was opened
    FileId was_there_;        // its identity, when it was a file
};

// How outputs are made, so that tests see every way on one host: `automatic`
// as the tools do; `named` as on a file system without unnamed files;
// `no_proc` as on a host without /proc, where an unnamed file is written but
// cannot be linked, and is copied into a named temporary file at the commit.
enum class OutputWay { automatic, named, no_proc };
void set_output_way(OutputWay way);

// True when something (a file, a folder, a symlink, even a dangling one)
// stands under path.
bool name_taken(const std::string& path);
// True when path names (or a symlink at path leads to) a FIFO or a socket:
// opened for writing, it would wait for a reader for ever.
bool is_pipe(const std::string& path);
// True when the file at path may be opened for writing (it is not read-only
// and not a running program); it is opened without blocking and closed at
// once, never emptied.
bool can_write(const std::string& path);
// True when path names a folder (or a symlink to one).
bool is_folder(const std::string& path);
// Why path is no folder: the host's reason when there is nothing there to
// look at ("No such file or directory"), empty when it is something else; nothing
// when it is a folder.
std::optional<std::string> no_folder_reason(const std::string& path);
// The path of a file called name inside the folder: "DIR/name", with no
// second separator when the folder's name ends in one.
std::string in_folder(const std::string& folder, const std::string& name);
// All the bytes of standard input, read as bytes (no line end changed), up
// to its end or to more than `most` bytes, whichever comes first; nothing
// when a read failed.
std::optional<std::string> read_standard_input(std::size_t most);

// The one handler of the signals that end a tool (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM; on Windows SIGINT, SIGTERM and
// SIGBREAK): it puts a keyboard terminal back into its mode, removes the
// temporary files of every Output alive, and then lets the signal end the
// process as it would have without the handler. Installed once, on first
// need, for the signals whose action is the default one at that moment: one
// that is ignored stays ignored, one with a handler of its own keeps it.
namespace signals {
void install();
// The terminal's restore routine, which the handler calls (nullptr: none).
// It must be async-signal-safe.
void set_terminal_restore(void (*restore)());
}  // namespace signals

// ---- Locks -----------------------------------------------------------------

// Advisory locks on a whole open file: shared while a tool only reads an
// image, exclusive for the whole read-modify-write of one that changes it.
// The lock goes with the file's closing.
enum class Lock { shared, exclusive };
inline constexpr int lock_wait_ms = 5000;
// True once the lock is held; false when another program held the file for
// all of wait_ms (or the host refused the lock).
bool lock(File& f, Lock kind, int wait_ms = lock_wait_ms);
inline constexpr const char* in_use_message = "the image is in use by another program";

// Changes the lock this file holds to `kind`, waiting up to wait_ms for the
// other holders. The host may drop the old lock while it tries for the new
// one; between tries the file is held shared again at once, so another
// program can take it only in the instant of a try. A caller that must know
// nothing changed the file meanwhile compares its stamp (file_stamp) from
// before. False when the new lock was not had in time: the file is then held
// shared, or (when another program took it in that instant) not at all.
bool relock(File& f, Lock kind, int wait_ms = lock_wait_ms);

// What changes whenever a program writes a file: its size, and the times of
// its last change of data and of status, to the host's finest step.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const File& f);

// ---- Console and log text ------------------------------------------------

enum class Stream { out, err };

// printf-like formatting with the few conversions the tools use: %s %c %d %u
// %x %X %lx, a width, and 0 for zero padding. %d is taken as a signed 16-bit
// value, %u %x %X as unsigned 16-bit values, %lx as a 32-bit value.
std::string vformat(const char* fmt, std::va_list ap);
std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The same, appended to out: a long text made of many formatted pieces
// costs no string for each.
void append_format(std::string& out, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Every LF of text becomes CR LF.
std::string to_crlf(std::string_view text);

// The line end a tool writes: CR LF for the six older tools, whose texts
// their users' scripts and files hold byte for byte; the host's own (LF on
// POSIX, CR LF on Windows) for the newer ones, whose output is read by grep
// and awk.
enum class LineEnd { crlf, host };
// The line end of this host's text files: LF, or CR LF on Windows.
std::string_view text_line_end();

// Writes text to the console, each LF as the tool's line end.
void write_text(Stream s, std::string_view text);
// Appends text to a file, each LF as the tool's line end; false when the
// write failed.
bool write_text(File& f, std::string_view text);

void print(Stream s, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
bool print(File& f, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Sends console text to the given strings instead of the console (nullptr:
// back to the console), so routines can run in-process under tests and fuzzers.
void capture_console(std::string* out, std::string* err);
// Throws all console text away until capture_console is called again, for
// in-process callers that check none of it: print then returns before it
// formats anything. The streams count as captured (no terminal, no colour),
// so the routines run as they would with their text kept.
void discard_console();

// Prepares the console for a tool's run: the tool's line end (CR LF until
// this is called); binary standard streams on Windows, so that CR LF is not
// doubled; and the user's character set, looked up when a text first depends
// on it (utf8_locale): the locale's LC_CTYPE is taken from the environment
// (the other categories stay "C", so the C library's error texts stay as it
// gives them) and its codeset read, and the Japanese messages follow it (see
// common/messages.hpp). On Windows the console's output code page 65001
// counts as UTF-8.
void init_console(LineEnd line_end);
// True when the locale init_console was told to follow is a UTF-8 one; false
// before it ran, as in in-process tests and fuzzers.
bool utf8_locale();
// True when the host names made for the files of a disk are UTF-8: under a
// UTF-8 locale, and on Windows, whose file calls take a name in the ANSI code
// page, when that code page is 65001.
bool utf8_file_names();
// True when every byte of text is printable ASCII other than 0x5C and 0x7E
// (which JIS X 0201 and Shift-JIS read as a yen sign and an overline): text
// that is the same in every character set the tools show, so showing it
// needs no look at the locale.
bool plain_ascii(std::string_view text);
// Writes out standard output at the end of a run and gives the tool's exit
// status: status itself, or failed_status when it was 0 but console text
// could not be written (a full disk, a closed pipe), so a cut listing never
// passes. A failed write to standard output other than to a closed pipe is
// said once, as "TOOL: cannot write standard output: REASON" on standard
// error.
int finish_console(int status, const char* tool = nullptr, int failed_status = 1);
// A tool that wrote standard output itself and said that it failed calls
// this, so finish_console does not say it again.
void stdout_failure_said();
// True once a write of console text has failed.
bool console_failed();

// Text from a disk or the host as it may be shown on stream s: when it is a
// terminal it is made readable there and no control byte (0x00-0x1F, 0x7F)
// reaches it, as '?' instead, so a disk cannot drive the terminal; sent to a
// pipe or a file (or captured) the text stays its raw bytes.
//
// A name from a disk: bytes of the machine's character set, JIS X 0201.
std::string shown(std::string_view name, Stream s = Stream::out);
// The title of a D88 disk image, which is Shift-JIS.
std::string shown_title(std::string_view title, Stream s = Stream::out);
// Text of this host, such as a host file name made for a file of a disk.
std::string shown_text(std::string_view text, Stream s = Stream::out);

// True when text written to stream s reaches a terminal (a console window
// on Windows): not when it goes to a pipe or a file, and not while it is
// captured.
bool is_terminal(Stream s);
// True when the user asks for no colour: NO_COLOR is set and not empty.
bool no_color();
// True when colour may be sent to stream s unasked: it reaches a terminal
// that understands ANSI colour sequences (on Windows, a console that could be
// switched to them) and NO_COLOR does not forbid it.
bool colour_wanted(Stream s);

// What those show on a terminal, whatever the streams are. Under a UTF-8
// locale a name's bytes become the JIS X 0201 characters in UTF-8, '?' for a
// control byte and for the bytes JIS X 0201 lacks (0x80-0xA0, 0xE0-0xFF), and
// a title is converted from Shift-JIS, '?' for each byte that is no part of a
// character; in any other locale both keep their bytes, control bytes as '?'.
std::string terminal_name(std::string_view name, bool utf8);
std::string terminal_title(std::string_view title, bool utf8);
std::string terminal_text(std::string_view text);

// ---- Keyboard --------------------------------------------------------------

// The keyboard is a person at a terminal: standard input counts as one only
// when it is a terminal (a console window on Windows) and the tool runs in the
// terminal's foreground process group. A pipe, a file or /dev/null on standard
// input is never read, so a script's input stays whole for the commands after
// the tool; a tool started in the background never touches the terminal.

// For the lifetime of a session a keyboard terminal is in non-canonical,
// no-echo mode; its mode is restored on every way out: the session's end
// (a normal end, ESC, an error unwinding) and SIGINT, SIGTERM, SIGHUP, SIGQUIT
// and SIGPIPE, after which the signal ends the tool as it would have. A signal
// that was ignored when the handler was installed stays ignored.
class KeyboardSession {
public:
    KeyboardSession();
    ~KeyboardSession();
    KeyboardSession(const KeyboardSession&) = delete;
    KeyboardSession& operator=(const KeyboardSession&) = delete;

private:
    bool active_ = false;  // this session changed the mode and restores it
};

// True when a keystroke is waiting on the keyboard; never waits. Always false
// when standard input is not the keyboard (see above).
bool key_hit();
// Reads one keystroke without echo; call only after key_hit() said true.
int key_read();
// Forgets what key_hit() looked ahead at and any keys fed (for in-process tests).
void reset_keyboard();
// Keystrokes that key_hit() and key_read() hand out before looking at the
// keyboard, for in-process tests and fuzzers.
void feed_keys(std::string_view keys);

inline constexpr int key_esc = 0x1B;

}  // namespace host
