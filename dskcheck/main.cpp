/*
 * Runs the tool between console setup and the finish that yields its exit status.
 */
#include "dskcheck/dskcheck.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskcheck::run(argc, argv);
    return host::finish_console(status, "dskcheck", 8);
}
