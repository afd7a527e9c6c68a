/*
 * Prepares the console, runs the disk listing and settles its exit status.
 */
#include "dskls/dskls.hpp"

#include "common/host.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskls::run(argc, argv);
    return host::finish_console(status, "dskls");
}
