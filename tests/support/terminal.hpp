// Runs a built tool with a pseudo-terminal as its standard input and
// controlling terminal, in the terminal's foreground, as a person at the
// console runs it; keys are typed before it starts. Or with its standard
// output on a pseudo-terminal, to see what a person at it would see.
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

// Standard output on a pseudo-terminal in raw mode, so that out holds exactly
// the bytes the tool wrote to it; standard error is kept as bytes, standard
// input is /dev/null. out is "no pty" when the host has none.
RunResult run_with_output_on_terminal(const Sandbox& box, const std::string& tool,
                                      const std::vector<std::string>& args);

}  // namespace fx
