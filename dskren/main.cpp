/*
 * Prepares the console, runs dskren and returns the status finish_console gives.
 */
#include "dskren/dskren.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskren::run(argc, argv);
    return host::finish_console(status, "dskren");
}
