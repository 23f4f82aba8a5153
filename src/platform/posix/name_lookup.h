// Name lookups for the WebSocket client, each on a thread of its own:
// getaddrinfo cannot be cancelled, so a caller that stops waiting (its
// connection closed, or the time-out passed) leaves the lookup to finish by
// itself. The threads run the module's code, so they are kept in a list and
// joined before the module may go (name_lookups_finish).
#pragma once

#include "platform/websocket.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <string>
#include <vector>

// Looks host up for TCP to port, waiting up to timeout_ms, and in slices of
// 10 ms, so that closed turning true from another thread is seen soon.
WebSocketError name_lookup(const std::string& host, uint16_t port, int timeout_ms,
                           const std::atomic<bool>& closed,
                           std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Waits up to wait_ms for the lookups still running and joins them; false
// when some are still running: their threads were let go.
bool name_lookups_finish(int wait_ms);
