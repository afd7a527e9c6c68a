/*
 * Sets up the console, runs dskclean and returns what finish_console makes of its status.
 */
#include "dskclean/dskclean.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::crlf);
    const int status = dskclean::run(argc, argv);
    return host::finish_console(status, "dskclean");
}
