/*
 * Runs the tool between console setup and finish, which returns the final exit status.
 */
#include "trkdump/trkdump.hpp"

int main(int argc, char** argv) {
    host::init_console();
    const int status = trkdump::run(argc, argv);
    return host::finish_console(status);
}
