/*
 * Passes the tool's status through finish_console(), whose result is the exit status.
 */
#include "common/host.hpp"
#include "dsksum/dsksum.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dsksum::run(argc, argv);
    return host::finish_console(status);
}
