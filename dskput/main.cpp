#include "dskput/dskput.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::crlf);
    const int status = dskput::run(argc, argv);
    return host::finish_console(status, "dskput");
}
