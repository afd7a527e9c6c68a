#include "dskprotect/dskprotect.hpp"

int main(int argc, char** argv) {
    host::init_console(host::LineEnd::host);
    const int status = dskprotect::run(argc, argv);
    return host::finish_console(status, "dskprotect");
}
