#include "common/host.hpp"

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace host {

namespace {

// A byte that key_hit() has taken off a non-console standard input already.
int pending_key = -1;
bool input_ended = false;

// One byte of standard input, waiting for it; -1 at its end or on an error.
int read_stdin_byte() {
    unsigned char b;
#ifdef _WIN32
    return _read(0, &b, 1) == 1 ? b : -1;
#else
    return read(STDIN_FILENO, &b, 1) == 1 ? b : -1;
#endif
}

#ifdef _WIN32

// The keyboard of a console window, which has a key test of its own.
bool console_keyboard() { return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR; }

// True when reading a byte of standard input would not wait (its end counts).
bool byte_waiting() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        input_ended = true;
        return false;
    }
    if (GetFileType(in) != FILE_TYPE_PIPE) return true;  // a file never waits
    DWORD avail = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr)) {
        input_ended = true;  // the writer has gone
        return false;
    }
    return avail > 0;
}

#else

// A terminal is read like any other input, in the mode KeyboardSession sets.
bool byte_waiting() {
    struct pollfd p {};
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLNVAL) {  // no standard input at all
        input_ended = true;
        return false;
    }
    return (p.revents & (POLLIN | POLLHUP)) != 0;
}

bool terminal_saved = false;
struct termios saved_mode;
struct sigaction saved_int, saved_term;

void restore_terminal() {
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

// Ctrl-C or a kill while the terminal is raw: put the terminal back, then
// end the way the signal would have without us.
extern "C" void on_signal(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

#endif

}  // namespace

void reset_keyboard() {
    pending_key = -1;
    input_ended = false;
}

bool key_hit() {
    if (pending_key >= 0) return true;
    if (input_ended) return false;
#ifdef _WIN32
    if (console_keyboard()) return _kbhit() != 0;
#endif
    if (!byte_waiting()) return false;
    const int b = read_stdin_byte();
    if (b < 0) {
        input_ended = true;  // end of input, or it cannot be read
        return false;
    }
    pending_key = b;
    return true;
}

int key_read() {
    if (pending_key >= 0) {
        const int k = pending_key;
        pending_key = -1;
        return k;
    }
#ifdef _WIN32
    if (console_keyboard()) return _getch();
#endif
    return read_stdin_byte();
}

#ifdef _WIN32

KeyboardSession::KeyboardSession() = default;
KeyboardSession::~KeyboardSession() = default;

#else

KeyboardSession::KeyboardSession() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    terminal_saved = true;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &saved_int);
    sigaction(SIGTERM, &sa, &saved_term);
    struct termios raw = saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

KeyboardSession::~KeyboardSession() {
    if (!terminal_saved) return;
    restore_terminal();
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
    terminal_saved = false;
}

#endif

}  // namespace host
