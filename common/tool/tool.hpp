// The frame every tool shares: its one error routine throws ToolError, ESC
// throws ToolBreak, and the tool's main catches both, prints the error line and
// hands back the exit status. Routines therefore never end the process, and
// every open file is closed by unwinding.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/host.hpp"

namespace tool {

struct ToolError {
    std::string message;
    // Where a fixed message of an older tool names neither the file nor the
    // host's reason, they follow in a second line on standard error, under
    // the same prefix ("PROG.BIN: cannot open: No such file or directory").
    std::string detail = {};
};

struct ToolBreak {
    int status;
};

// Every tool's one error routine: ends the run by unwinding to the tool's
// frame (run_frame), which prints "<tool>: <message>" on the tool's error
// stream and gives exit status 1. Files open on the way are closed as it goes.
[[noreturn]] inline void fail(const std::string& message) { throw ToolError{message}; }

// Runs body; a ToolError prints "<prefix><message>\n" on the tool's error
// stream and gives exit status 1.
template <class Body>
int run_frame(host::Stream error_stream, const char* prefix, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const ToolError& e) {
        host::print(error_stream, "%s%s\n", prefix, e.message.c_str());
        if (!e.detail.empty()) host::print(host::Stream::err, "%s%s\n", prefix, e.detail.c_str());
        return 1;
    } catch (const ToolBreak& b) {
        return b.status;
    } catch (const std::bad_alloc&) {
        host::print(error_stream, "%s%s\n", prefix, "out of memory");
        return 1;
    }
}

#ifndef DISKTOOLS_VERSION
#define DISKTOOLS_VERSION "0"
#endif

// "--help" or "--version" as the only argument: the usage text, or the tool's
// name and version, on standard output, and exit status 0; nothing else is
// touched. Empty for every other command line.
// An older tool's usage text stands first in --help, as it always did; then
// `gained`, what it has learnt since (cli::gained_help).
inline std::optional<int> standard_option(int argc, char** argv, const char* name, std::string_view usage,
                                          std::string_view gained = {}) {
    if (argc != 2) return std::nullopt;
    const std::string_view arg = argv[1];
    if (arg == "--help") {
        host::write_text(host::Stream::out, std::string(usage) + "\n" + std::string(gained));
        return 0;
    }
    if (arg == "--version") {
        host::print(host::Stream::out, "%s %s\n", name, DISKTOOLS_VERSION);
        return 0;
    }
    return std::nullopt;
}

// The same for a usage text from the table of Japanese messages, which is
// only looked up (and with it the locale) when --help asks for it.
inline std::optional<int> standard_option(int argc, char** argv, const char* name, const char* (*usage)(),
                                          std::string_view gained = {}) {
    if (argc != 2 || std::string_view(argv[1]) != "--help") return standard_option(argc, argv, name, "", gained);
    return standard_option(argc, argv, name, usage(), gained);
}

}  // namespace tool
