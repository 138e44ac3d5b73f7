// quendal-cli: sends one JSON-RPC command to a running node and prints the reply.

#include <cli/cli.h>

#include <util/exception.h>

#include <csignal>
#include <exception>

#include <event2/event.h>

int main(int argc, char* argv[])
{
    // A node that drops the connection must give an error, not end us by signal.
    std::signal(SIGPIPE, SIG_IGN);
    event_set_log_callback(ClientLibeventLog);
    try {
        const int ret{AppInitRPC(argc, argv)};
        if (ret != -1) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRPC()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRPC()");
        return 1;
    }
    try {
        return CommandLineRPC(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRPC()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
    }
    return 1;
}
