#include "imgconv/imgconv.hpp"

int main(int argc, char** argv) {
    host::init_console();
    const int status = imgconv::run(argc, argv);
    host::finish_console();
    return status;
}
