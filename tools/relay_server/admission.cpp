/*
 * Keeps one table entry per address key, with its open connections and a token bucket for new
 * ones, and decides from that entry who gets in. An admission spends a token but does not count
 * the connection; address_opened and address_closed do that. Entries stay until
 * forget_idle_addresses drops them. The caller owns the table and gives the time, and nothing here
 * locks.
 */
#include "admission.h"

#include <fmt/format.h>

#include <algorithm>

namespace relay_server {
namespace {

constexpr int64_t refusal_log_interval_ns = 1'000'000'000;

// Shared by admit_connection and forget_idle_addresses, which must agree on what a full bucket is.
// With 8 connections and 10 a second the burst is 20.
double connect_burst(size_t max_per_address, double per_second) {
    return std::max(static_cast<double>(max_per_address), 2 * per_second);
}

} // namespace

std::string key_of(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (!address.is_v6()) return address.to_string();
    ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Clears the lower 64 bits, so 2001:db8:1:2:3::9 is counted under 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::address_v6(bytes).to_string() + "/64";
}

std::string address_key(const std::string& address) {
    boost::system::error_code ec;
    boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
    return ec ? address : key_of(parsed);
}

Admission admit_connection(AddressTable& table, const std::string& key, size_t max_per_address,
                           double per_second, int64_t now_ns) {
    double burst = connect_burst(max_per_address, per_second);
    auto [it, added] = table.try_emplace(key);
    AddressState& from = it->second;
    if (added) from.connects = {burst, now_ns};
    // Checked before the bucket, so a refusal for too many connections costs no token.
    if (from.connections >= max_per_address) return Admission::TooMany;
    if (!bucket_take(from.connects, per_second, burst, now_ns)) return Admission::TooFast;
    return Admission::Admitted;
}

void address_opened(AddressTable& table, const std::string& key) {
    table[key].connections++;
}

void address_closed(AddressTable& table, const std::string& key) {
    auto it = table.find(key);
    // The count is unsigned, so without this check a surplus close would wrap it to a huge number.
    if (it != table.end() && it->second.connections > 0) it->second.connections--;
}

void forget_idle_addresses(AddressTable& table, size_t max_per_address, double per_second,
                           int64_t now_ns) {
    double burst = connect_burst(max_per_address, per_second);
    std::erase_if(table, [&](const auto& entry) {
        return entry.second.connections == 0 &&
               bucket_full(entry.second.connects, per_second, burst, now_ns);
    });
}

// With a cap of 100 and 10 seconds, 74 in progress still give 10 seconds and 75 give 2.
int64_t handshake_time(size_t in_progress, size_t max_handshakes, int64_t handshake_ns) {
    return in_progress >= max_handshakes * 3 / 4 ? std::max<int64_t>(1, handshake_ns / 5)
                                                 : handshake_ns;
}

std::optional<std::string> refusal_line(RefusalLog& log, const std::string& line, int64_t now_ns) {
    if (log.last_ns != 0 && now_ns - log.last_ns < refusal_log_interval_ns) {
        log.unlogged++;
        return std::nullopt;
    }
    std::string extra = log.unlogged ? fmt::format(" ({} more not logged)", log.unlogged) : "";
    log.unlogged = 0;
    log.last_ns = now_ns;
    return line + extra;
}

} // namespace relay_server
