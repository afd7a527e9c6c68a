// Runs a built tool with a pseudo-terminal as its standard input and
// controlling terminal, in the terminal's foreground, as a person at the
// console runs it; keys are typed before it starts.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/runner.hpp"

namespace fx {

// Standard output is kept (as bytes), standard error too; *after, when given,
// receives the terminal's mode once the tool has ended.
RunResult run_on_terminal(const Sandbox& box, const std::string& tool, const std::vector<std::string>& args,
                          const std::string& typed, struct termios* after = nullptr);

}  // namespace fx
