// The reference relay server on 127.0.0.1 with a free port, on a thread of
// its own, for the tests and the benchmark.
#pragma once

#include "relay_server.h"

#include <stdexcept>
#include <string>
#include <thread>

struct ReferenceRelay {
    explicit ReferenceRelay(const std::string& cert = "", const std::string& key = "") {
        relay_server::ServerConfig config;
        config.listen = "127.0.0.1";
        config.port = 0;
        config.cert_file = cert;
        config.key_file = key;
        config.log = [](const std::string&) {};
        std::string error;
        server = relay_server::server_create(config, error);
        if (!server) throw std::runtime_error(error);
        port = relay_server::server_port(*server);
        thread = std::thread([this] { relay_server::server_run(*server); });
    }
    ~ReferenceRelay() {
        relay_server::server_stop(*server);
        thread.join();
        relay_server::server_destroy(server);
    }
    ReferenceRelay(const ReferenceRelay&) = delete;
    ReferenceRelay& operator=(const ReferenceRelay&) = delete;

    relay_server::Server* server = nullptr;
    uint16_t port = 0;
    std::thread thread;
};
