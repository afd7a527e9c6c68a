/*
 * Runs the converter between console set-up and finish_console, which yields the exit status.
 */
#include "imgconv/imgconv.hpp"

int main(int argc, char** argv) {
    host::init_console();
    const int status = imgconv::run(argc, argv);
    return host::finish_console(status);
}
