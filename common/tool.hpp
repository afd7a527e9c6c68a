// The frame every tool shares: its one error routine throws ToolError, ESC
// throws ToolBreak, and the tool's main catches both, prints the error line and
// hands back the exit status. Routines therefore never end the process, and
// every open file is closed by unwinding.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "common/host.hpp"

namespace tool {

struct ToolError {
    std::string message;
};

struct ToolBreak {
    int status;
};

// Runs body; a ToolError prints "<prefix><message>\n" on the tool's error
// stream and gives exit status 1.
template <class Body>
int run_frame(host::Stream error_stream, const char* prefix, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const ToolError& e) {
        host::print(error_stream, "%s%s\n", prefix, e.message.c_str());
        return 1;
    } catch (const ToolBreak& b) {
        return b.status;
    } catch (const std::bad_alloc&) {
        host::print(error_stream, "%s%s\n", prefix, "out of memory");
        return 1;
    }
}

}  // namespace tool
