/*
 * Runs the tool between console setup and finish_console, whose result becomes the exit status.
 */
#include "dskcat/dskcat.hpp"

#include "common/host.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskcat::run(argc, argv);
    return host::finish_console(status, "dskcat");
}
