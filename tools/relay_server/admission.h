// Whom the listener lets in, without sockets: the connections at once and
// the new connections a second from one address, the time a handshake gets
// near the cap of handshakes, and the pacing of the lines about refusals.
// The time is given, so tests give it exactly.
#pragma once

#include "token_bucket.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace relay_server {

// The key by which connections from one address are counted: an IPv4
// address as it is (also when it comes mapped into IPv6), an IPv6 address by
// its /64, the network a single host is usually given.
std::string key_of(const boost::asio::ip::address& address);
// The same for an address given as text ("10.0.0.1", "2001:db8::1",
// "::ffff:10.0.0.1"); text that is no address is its own key.
std::string address_key(const std::string& address);

// Connections from one address: how many are open, and the rate of new ones.
struct AddressState {
    size_t connections = 0;
    TokenBucket connects; // full when the address is first seen
};
using AddressTable = std::unordered_map<std::string, AddressState>;

enum class Admission { Admitted, TooMany, TooFast };

// A new connection from the address: admitted while it has fewer than
// max_per_address open and a token of its rate (per_second, bursts of the
// larger of max_per_address and twice the rate), which it then takes. The
// connection counts as open from address_opened to address_closed.
Admission admit_connection(AddressTable& table, const std::string& key, size_t max_per_address,
                           double per_second, int64_t now_ns);
void address_opened(AddressTable& table, const std::string& key);
void address_closed(AddressTable& table, const std::string& key);
// Forgets the addresses with no connection whose rate has recovered, as if
// they had never been seen.
void forget_idle_addresses(AddressTable& table, size_t max_per_address, double per_second,
                           int64_t now_ns);

// The time a handshake that begins now may take, TCP accept to open
// WebSocket: a fifth of handshake_ns while three quarters of the cap of
// handshakes in progress are taken.
int64_t handshake_time(size_t in_progress, size_t max_handshakes, int64_t handshake_ns);

// At most one line a second about refused connections; the next line that
// is written says how many were left out.
struct RefusalLog {
    int64_t last_ns = 0; // 0: none written yet
    uint64_t unlogged = 0;
};
std::optional<std::string> refusal_line(RefusalLog& log, const std::string& line, int64_t now_ns);

} // namespace relay_server
