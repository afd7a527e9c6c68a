#include "trkdump/trkdump.hpp"

int main(int argc, char** argv) {
    host::init_console();
    const int status = trkdump::run(argc, argv);
    host::finish_console();
    return status;
}
