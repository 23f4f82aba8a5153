// The operators' metrics: a plain-text HTTP endpoint in the Prometheus
// exposition format on the address of --metrics, served on the server's
// thread. It answers GET /metrics and nothing else (404, 405, 400), reads at
// most 4 KiB of a request within 5 s, keeps at most 8 connections and closes
// each after its answer, so that it offers nothing beyond the numbers.
#pragma once

#include <cstdint>
#include <string>

namespace relay_server {

struct Server;
struct Metrics;

// Binds and listens on "ADDR:PORT" ("[ADDR]:PORT" for IPv6); null with `error`.
Metrics* metrics_create(Server& server, const std::string& address, std::string& error);
void metrics_start(Metrics& metrics);
// No more requests: the listener and the connections close.
void metrics_stop(Metrics& metrics);
void metrics_destroy(Metrics* metrics);
uint16_t metrics_port(const Metrics& metrics);

// The exposition text of the server as it is now.
std::string metrics_text(const Server& server);

// "ADDR:PORT" or "[ADDR]:PORT" with a port of 0 to 65535; false when not.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);

} // namespace relay_server
