/*
 * Runs the tool between console setup and finish_console, whose result becomes the exit status.
 */
#include "trkdump/trkdump.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::crlf);
    const int status = trkdump::run(argc, argv);
    return host::finish_console(status, "trkdump");
}
