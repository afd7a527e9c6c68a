/*
 * Runs dskmount between console setup and finish_console, whose result is the exit status.
 */
#include "dskmount/dskmount.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskmount::run(argc, argv);
    return host::finish_console(status, "dskmount");
}
