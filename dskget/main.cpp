/*
 * Runs the tool between console setup and finish, whose result becomes the exit status.
 */
#include "dskget/dskget.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::crlf);
    const int status = dskget::run(argc, argv);
    return host::finish_console(status, "dskget");
}
