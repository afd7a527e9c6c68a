/*
 * Prepares the console, runs the map tool and settles its exit status.
 */
#include "dskmap/dskmap.hpp"

#include "common/host.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskmap::run(argc, argv);
    return host::finish_console(status, "dskmap");
}
