// murmelo_relay: the reference relay server of Murmelo's voice chat
// (docs/relay-server.md).
#include "relay_server.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace relay_server;
    ServerConfig config;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool help = false;
    std::string error;
    if (!parse_flags(args, config, help, error)) {
        std::fprintf(stderr, "relay: %s\n%s", error.c_str(), usage_text().c_str());
        return 2;
    }
    if (help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    config.handle_signals = true;
    // A reader of stderr that goes away must not end the relay: the write
    // fails instead (sockets are written with MSG_NOSIGNAL anyway).
    std::signal(SIGPIPE, SIG_IGN);
    Server* server = server_create(config, error);
    if (!server) {
        std::fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }
    server_run(*server);
    server_destroy(server);
    return 0;
}
