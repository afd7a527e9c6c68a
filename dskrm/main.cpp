/*
 * Prepares the console, runs dskrm and returns the status finish_console gives.
 */
#include "dskrm/dskrm.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskrm::run(argc, argv);
    return host::finish_console(status, "dskrm");
}
