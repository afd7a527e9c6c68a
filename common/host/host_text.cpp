#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/charset.hpp"
#include "common/host.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#endif

namespace host {

namespace {

// Asked once a run: a listing shows many names, and a stream does not change
// from a terminal to a pipe while it runs.
bool stream_is_terminal(Stream s) {
#ifdef _WIN32
    static const bool out = _isatty(_fileno(stdout)) != 0;
    static const bool err = _isatty(_fileno(stderr)) != 0;
#else
    static const bool out = isatty(STDOUT_FILENO) == 1;
    static const bool err = isatty(STDERR_FILENO) == 1;
#endif
    return s == Stream::out ? out : err;
}

// CR LF until a tool's main says otherwise: routines run in-process under
// tests and fuzzers keep the older tools' line end.
bool crlf_line_end = true;

// The user's character set. Looking the locale up loads its tables from
// disk, which costs more than the start of a run, and most runs show no text
// that depends on it (names and messages in ASCII, or output to a file or a
// pipe, which gets the disk's raw bytes): init_console only marks it as wanted,
// and the first text that depends on it looks it up, under a lock, so that a
// lookup is whole wherever it is asked from.
enum class Charset { unset, wanted, utf8, other };
Charset charset_state = Charset::unset;
bool names_utf8 = false;
std::mutex charset_lock;

bool utf8_charset() {
    std::lock_guard<std::mutex> hold(charset_lock);
#ifndef _WIN32
    if (charset_state == Charset::wanted) {
        // Only the character set: messages of the C library and the form of
        // numbers stay those of the "C" locale.
        std::setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        const bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
        charset_state = utf8 ? Charset::utf8 : Charset::other;
        names_utf8 = utf8;
    }
#endif
    return charset_state == Charset::utf8;
}

bool is_control(unsigned char b) { return b < 0x20 || b == 0x7F; }

std::string* captured_out = nullptr;
std::string* captured_err = nullptr;
bool console_discarded = false;
bool console_write_failed = false;
// The host's reason for the first write to standard output that failed, 0
// while none has.
int stdout_errno = 0;

// The bytes of one formatted text, gathered in a buffer of its own and
// handed to the string a buffer at a time: a line is made of a few pieces,
// and under the sanitizers each append to a string cost more than its bytes.
class Gather {
public:
    explicit Gather(std::string& out) : out_(out) {}
    void put(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > sizeof buf_ - n_) {
            flush();
            if (s.size() > sizeof buf_) {
                out_.append(s);
                return;
            }
        }
        std::memcpy(buf_ + n_, s.data(), s.size());
        n_ += s.size();
    }
    void fill(std::size_t count, char c) {
        for (std::size_t k = 0; k < count; ++k) put(c);
    }
    void flush() {
        out_.append(buf_, n_);
        n_ = 0;
    }

private:
    std::string& out_;
    char buf_[256];
    std::size_t n_ = 0;
};

void pad(Gather& out, std::string_view digits, int width, bool zero, bool left) {
    const int fill = width - static_cast<int>(digits.size());
    if (left) {
        out.put(digits);
        if (fill > 0) out.fill(static_cast<std::size_t>(fill), ' ');
        return;
    }
    if (fill > 0) {
        // Zero padding goes behind a minus sign.
        if (zero && !digits.empty() && digits[0] == '-') {
            out.put('-');
            digits.remove_prefix(1);
        }
        out.fill(static_cast<std::size_t>(fill), zero ? '0' : ' ');
    }
    out.put(digits);
}

// The digits of v, written backwards from the end of buf (room for a sign
// and the ten digits of any 32-bit value): a number costs no string of its own.
struct Digits {
    char buf[16];
};
std::string_view unsigned_digits(std::uint32_t v, unsigned base, bool upper, Digits& d, bool minus = false) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* at = d.buf + sizeof d.buf;
    do {
        *--at = set[v % base];
        v /= base;
    } while (v != 0);
    if (minus) *--at = '-';
    return {at, static_cast<std::size_t>(d.buf + sizeof d.buf - at)};
}

}  // namespace

namespace {

void vformat_to(std::string& to, const char* fmt, std::va_list ap) {
    Gather out(to);
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            // The text up to the next conversion in one piece.
            const char* end = std::strchr(p, '%');
            const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
            out.put(std::string_view(p, n));
            p += n - 1;
            continue;
        }
        ++p;
        bool zero = false;
        bool left = false;
        for (; *p == '0' || *p == '-'; ++p) {
            if (*p == '0') zero = true;
            if (*p == '-') left = true;
        }
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        switch (*p) {
            case '%': out.put('%'); break;
            case 's': {
                const char* s = va_arg(ap, const char*);
                pad(out, s ? s : "(null)", width, false, left);
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(ap, int));
                pad(out, std::string_view(&c, 1), width, false, left);
                break;
            }
            case 'd': {
                const long long v = is_long ? static_cast<long long>(static_cast<std::int32_t>(va_arg(ap, long)))
                                            : static_cast<long long>(static_cast<std::int16_t>(va_arg(ap, int)));
                Digits d;
                pad(out, unsigned_digits(static_cast<std::uint32_t>(v < 0 ? -v : v), 10, false, d, v < 0), width, zero,
                    left);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const std::uint32_t v = is_long ? static_cast<std::uint32_t>(va_arg(ap, unsigned long))
                                                : static_cast<std::uint16_t>(va_arg(ap, unsigned));
                Digits d;
                pad(out, unsigned_digits(v, *p == 'u' ? 10 : 16, *p == 'X', d), width, zero, left);
                break;
            }
            case '\0':  // a lone % at the end
                out.flush();
                return;
            default:  // not a conversion the tools use: keep it as it stands
                out.put('%');
                out.put(*p);
                break;
        }
    }
    out.flush();
}

}  // namespace

std::string vformat(const char* fmt, std::va_list ap) {
    std::string out;
    // Room for the text and a few numbers at once: a line that outgrows the
    // string's own small buffer is not copied again and again as it grows.
    if (const std::size_t n = std::strlen(fmt); n > 8) out.reserve(n + 24);
    vformat_to(out, fmt, ap);
    return out;
}

void append_format(std::string& out, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    vformat_to(out, fmt, ap);
    va_end(ap);
}

std::string format(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

std::string_view text_line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

namespace {

// Appends text to out with each LF made CR LF, whole runs between line ends
// at a time, gathered a buffer at a time.
void append_crlf(std::string& out, std::string_view text) {
    Gather g(out);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
            g.put(text.substr(at));
            break;
        }
        g.put(text.substr(at, lf - at));
        g.put("\r\n");
        at = lf + 1;
    }
    g.flush();
}

void append_line_ends(std::string& out, std::string_view text) {
    if (crlf_line_end)
        append_crlf(out, text);
    else
        out.append(text);
}

// The text of one print, and its line ends, built in storage that stays from
// line to line: a tool prints a line per track or per file, and two fresh
// strings for each cost more than its formatting.
std::string& scratch() {
    thread_local std::string s;
    s.clear();
    return s;
}
std::string& scratch_ends() {
    thread_local std::string s;
    s.clear();
    return s;
}

}  // namespace

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_crlf(out, text);
    return out;
}

void write_text(Stream s, std::string_view text) {
    if (console_discarded) return;
    std::string* capture = s == Stream::out ? captured_out : captured_err;
    if (capture) {
        append_line_ends(*capture, text);
        return;
    }
    std::string_view bytes = text;
    if (crlf_line_end) {
        std::string& ends = scratch_ends();
        append_crlf(ends, text);
        bytes = ends;
    }
    std::FILE* f = s == Stream::out ? stdout : stderr;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (s == Stream::out && stdout_errno == 0) stdout_errno = errno ? errno : EIO;
        console_write_failed = true;
    }
}

bool write_text(File& f, std::string_view text) {
    std::string& ends = scratch_ends();
    append_line_ends(ends, text);
    return f.write(ends.data(), ends.size());
}

void print(Stream s, const char* fmt, ...) {
    if (console_discarded) return;
    std::string& text = scratch();
    std::va_list ap;
    va_start(ap, fmt);
    vformat_to(text, fmt, ap);
    va_end(ap);
    write_text(s, text);
}

bool print(File& f, const char* fmt, ...) {
    std::string& text = scratch();
    std::va_list ap;
    va_start(ap, fmt);
    vformat_to(text, fmt, ap);
    va_end(ap);
    return write_text(f, text);
}

void capture_console(std::string* out, std::string* err) {
    captured_out = out;
    captured_err = err;
    console_discarded = false;
}

void discard_console() {
    captured_out = nullptr;
    captured_err = nullptr;
    console_discarded = true;
}

void init_console(LineEnd line_end) {
#ifdef _WIN32
    // Windows' own line end is CR LF too.
    static_cast<void>(line_end);
    crlf_line_end = true;
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    std::lock_guard<std::mutex> hold(charset_lock);
    charset_state = GetConsoleOutputCP() == CP_UTF8 ? Charset::utf8 : Charset::other;
    names_utf8 = GetACP() == CP_UTF8;
#else
    crlf_line_end = line_end == LineEnd::crlf;
    std::lock_guard<std::mutex> hold(charset_lock);
    charset_state = Charset::wanted;
    names_utf8 = false;
#endif
}

bool utf8_locale() { return utf8_charset(); }

bool plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F && c != 0x5C && c != 0x7E; });
}

bool utf8_file_names() {
    utf8_charset();
    std::lock_guard<std::mutex> hold(charset_lock);
    return names_utf8;
}

int finish_console(int status, const char* tool, int failed_status) {
    errno = 0;
    bool unsaid = false;  // a failure whose reason the host did not give here
    const bool said = stdout_errno == EPIPE;
    if (std::fflush(stdout) != 0) {
        if (stdout_errno == 0) stdout_errno = errno ? errno : EIO;
        console_write_failed = true;
    } else if (std::ferror(stdout)) {
        unsaid = !said && stdout_errno == 0;
        console_write_failed = true;
    }
    if (std::ferror(stderr)) console_write_failed = true;
    // A closed pipe ends a run by SIGPIPE, or, where that is ignored, with
    // EPIPE: the reader left, and nobody waits for a line about it.
    if ((unsaid || (stdout_errno != 0 && stdout_errno != EPIPE)) && tool != nullptr) {
        const std::string why = unsaid ? "" : ": " + reason(stdout_errno);
        write_text(Stream::err, std::string(tool) + ": cannot write standard output" + why + "\n");
        stdout_failure_said();
    }
    return console_write_failed ? std::max(status, failed_status) : status;
}

void stdout_failure_said() {
    console_write_failed = true;
    stdout_errno = EPIPE;
}

bool console_failed() { return console_write_failed; }

std::string terminal_text(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (is_control(static_cast<unsigned char>(c))) c = '?';
    return s;
}

std::string terminal_name(std::string_view name, bool utf8) {
    if (!utf8) return terminal_text(name);
    std::string s;
    s.reserve(name.size());
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        const std::uint32_t cp = charset::jis_char(b);
        if (is_control(b) || cp == 0xFFFD) {
            s.push_back('?');
        } else {
            charset::append_utf8(s, cp);
        }
    }
    return s;
}

std::string terminal_title(std::string_view title, bool utf8) {
    if (!utf8) return terminal_text(title);
    std::string s;
#ifdef _WIN32
    // Code page 932 is the Windows form of Shift-JIS. A byte that is no part
    // of a character comes back as U+FFFD, or as the code page's default.
    const int n = static_cast<int>(title.size());
    const int wide_n = n == 0 ? 0 : MultiByteToWideChar(932, 0, title.data(), n, nullptr, 0);
    if (wide_n <= 0) return terminal_text(title);
    std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
    MultiByteToWideChar(932, 0, title.data(), n, wide.data(), wide_n);
    for (wchar_t& w : wide)
        if (w == 0xFFFD) w = L'?';
    const int out_n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, nullptr, 0, nullptr, nullptr);
    if (out_n <= 0) return terminal_text(title);
    s.resize(static_cast<std::size_t>(out_n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, s.data(), out_n, nullptr, nullptr);
#else
    const iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
    if (cd == reinterpret_cast<iconv_t>(-1)) return terminal_text(title);
    std::string in(title);
    char* from = in.data();
    std::size_t from_left = in.size();
    char buf[256];
    while (from_left > 0) {
        char* to = buf;
        std::size_t to_left = sizeof buf;
        const std::size_t r = iconv(cd, &from, &from_left, &to, &to_left);
        s.append(buf, static_cast<std::size_t>(to - buf));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A byte that starts no character, or a character cut off by the
            // end of the title: one '?' for it, and on with the next byte.
            s.push_back('?');
            ++from;
            --from_left;
        }
    }
    iconv_close(cd);
#endif
    return terminal_text(s);
}

namespace {

bool raw_to(Stream stream) {
    return console_discarded || (stream == Stream::out ? captured_out : captured_err) || !stream_is_terminal(stream);
}

}  // namespace

bool is_terminal(Stream s) { return !raw_to(s); }

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

bool colour_wanted(Stream s) {
    if (!is_terminal(s) || no_color()) return false;
#ifdef _WIN32
    // A console shows the sequences only once it is told to; an older one
    // that cannot be told gets plain text.
    HANDLE h = GetStdHandle(s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

std::string shown(std::string_view name, Stream stream) {
    return raw_to(stream) || plain_ascii(name) ? std::string(name) : terminal_name(name, utf8_charset());
}

std::string shown_title(std::string_view title, Stream stream) {
    return raw_to(stream) || plain_ascii(title) ? std::string(title) : terminal_title(title, utf8_charset());
}

std::string shown_text(std::string_view text, Stream stream) {
    return raw_to(stream) ? std::string(text) : terminal_text(text);
}

}  // namespace host
