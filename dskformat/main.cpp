/*
 * Sets up the console with host line ends, runs dskformat and returns finish_console's result.
 */
#include "common/host.hpp"
#include "dskformat/dskformat.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskformat::run(argc, argv);
    return host::finish_console(status, "dskformat");
}
