// The keyboard: a person at a terminal in the foreground. Standard input that
// is anything else (a pipe, a file, /dev/null) is never read, and a tool in the
// background never changes the terminal's mode.
#include <string>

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

// Keystrokes fed by an in-process test, handed out first.
std::string fed_keys;
// A byte that key_hit() has taken off the terminal already.
int pending_key = -1;
bool input_ended = false;

#ifdef _WIN32

// A console window's keyboard; a pipe or a file on standard input is none.
bool keyboard_present() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

#else

// A terminal on standard input, and this process in its foreground: only
// then is a byte there a keystroke, and only then may its mode change (from
// the background, tcsetattr would stop the tool).
bool keyboard_present() {
    // Whether standard input is a terminal does not change during a run, so
    // it is asked once; whether the tool runs in its foreground can.
    static const bool terminal = isatty(STDIN_FILENO) == 1;
    return terminal && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// True when reading a byte of the terminal would not wait (its end counts).
bool byte_waiting() {
    struct pollfd p {};
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int read_terminal_byte() {
    unsigned char b;
    return read(STDIN_FILENO, &b, 1) == 1 ? b : -1;
}

// The terminal's mode before the session; written before the flag is set, so
// that the signal handler only ever sees a whole saved mode.
struct termios saved_mode;
volatile sig_atomic_t terminal_saved = 0;

// Called by the signal handler too: tcsetattr is safe there.
void restore_terminal() {
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

#endif

}  // namespace

void reset_keyboard() {
    fed_keys.clear();
    pending_key = -1;
    input_ended = false;
}

void feed_keys(std::string_view keys) { fed_keys.append(keys); }

bool key_hit() {
    if (!fed_keys.empty() || pending_key >= 0) return true;
    if (input_ended || !keyboard_present()) return false;
#ifdef _WIN32
    return _kbhit() != 0;
#else
    if (!byte_waiting()) return false;
    const int b = read_terminal_byte();
    if (b < 0) {
        input_ended = true;  // the terminal has hung up, or it cannot be read
        return false;
    }
    pending_key = b;
    return true;
#endif
}

int key_read() {
    if (!fed_keys.empty()) {
        const int k = static_cast<unsigned char>(fed_keys.front());
        fed_keys.erase(0, 1);
        return k;
    }
    if (pending_key >= 0) {
        const int k = pending_key;
        pending_key = -1;
        return k;
    }
    if (!keyboard_present()) return -1;
#ifdef _WIN32
    return _getch();
#else
    return read_terminal_byte();
#endif
}

#ifdef _WIN32

// A console reads keys through _kbhit and _getch without changing its mode.
KeyboardSession::KeyboardSession() { static_cast<void>(active_); }
KeyboardSession::~KeyboardSession() = default;

#else

KeyboardSession::KeyboardSession() {
    if (terminal_saved || !keyboard_present() || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    signals::install();
    signals::set_terminal_restore(restore_terminal);
    terminal_saved = 1;
    active_ = true;
    struct termios raw = saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

KeyboardSession::~KeyboardSession() {
    if (!active_) return;
    restore_terminal();
    terminal_saved = 0;
    signals::set_terminal_restore(nullptr);
}

#endif

}  // namespace host
