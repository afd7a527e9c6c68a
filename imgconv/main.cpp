/*
 * Sets CRLF console output before the run, then lets finish_console settle the exit status.
 */
#include "imgconv/imgconv.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::crlf);
    const int status = imgconv::run(argc, argv);
    return host::finish_console(status, "imgkit");
}
