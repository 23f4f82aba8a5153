// The server table and the status that the options panel shows.
#include "base/log.h"
#include "platform/files.h"
#include "relay/relay_internal.h"

#include <fmt/format.h>

#include <charconv>

// Turns relay addresses into server entries, picks the table the program uses, and words the relay
// client's state for display. Addresses are parsed by hand into host, port and security, with
// anything malformed refused whole. A configured table takes precedence over the built-in one. The
// status functions each take relay_lock for themselves and read the shared state once, so two
// calls in a row may describe different moments.
std::optional<RelayServer> parse_relay_address(std::string_view address) {
    RelayServer server;
    if (address.starts_with("wss://")) {
        server.secure = true;
        address.remove_prefix(6);
    } else if (address.starts_with("ws://")) {
        server.secure = false;
        address.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    server.port = server.secure ? 443 : 80;
    std::string_view host = address, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8443"
    // gives host "::1" and port "8443". After the bracket only a colon or the end may follow.
    if (address.starts_with("[")) {
        size_t close = address.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = address.substr(1, close - 1);
        std::string_view rest = address.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    // The second test catches "host:", whose empty port would otherwise pass for no port at all;
    // from_chars then fails on the empty text.
    if (!port.empty() || address.ends_with(":")) {
        unsigned value = 0;
        auto [end, fault] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be digits: "80x" stops before the end, and a number too large for
        // unsigned sets fault. The range check comes before the cast, which would turn 65536 into
        // 0.
        if (fault != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        server.port = static_cast<uint16_t>(value);
    }
    server.host = std::string(host);
    server.label = std::string(address);
    return server;
}

std::vector<RelayServer> relay_builtin_servers() {
    // The built-in server comes first and so has index 0, the default of the server setting; one
    // from the environment follows at index 1.
    std::vector<RelayServer> table = {{"US-West", MURMELO_RELAY_HOST, 443, true}};
    if (std::optional<std::string> address = platform_environment("MURMELO_RELAY")) {
        if (std::optional<RelayServer> server = parse_relay_address(*address))
            table.push_back(*server);
        else
            log_warning(fmt::format(
                "relay: MURMELO_RELAY holds \"{}\", not ws://host:port or wss://host:port, so it "
                "is left out",
                *address));
    }
    return table;
}

namespace {

// The label of the intent's server: relay_lock held, intent present.
std::string intent_label(const RelayClient& relay) {
    const std::vector<RelayServer>& servers = relay.config.servers;
    int32_t index = relay.state.intent->server;
    // The index may be any 32-bit number, so both ends are checked before it is used.
    if (index < 0 || static_cast<size_t>(index) >= servers.size()) return "?";
    return servers[static_cast<size_t>(index)].label;
}

} // namespace

const std::vector<RelayServer>& relay_servers() {
    const RelayClient& relay = relay_client();
    if (!relay.config.servers.empty()) return relay.config.servers;
    // Built on the first call that needs it and then kept, so a later change to MURMELO_RELAY has
    // no effect here.
    static const std::vector<RelayServer> builtin = relay_builtin_servers();
    return builtin;
}

RelayStatus relay_status() {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    const RelayState& state = relay.state;
    // No wish to connect and no session both count as Off; relay_status_text tells them apart.
    if (!state.intent || !relay.session) return RelayStatus::Off;
    if (state.phase == RelayPhase::RetryWait) return RelayStatus::Retrying;
    if (in_announced_room(state) && state.connection.own_id) return RelayStatus::InRoom;
    // What remains is connecting, joining, or being connected with no room.
    return RelayStatus::Busy;
}

std::string relay_status_text() {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    const RelayState& state = relay.state;
    // Tested before the intent, so a failed start shows even while the relay is off.
    if (!relay.session) return "WinHTTP did not start";
    if (!state.intent) return "off";
    switch (state.phase) {
    case RelayPhase::Idle:
    case RelayPhase::Connecting:
        return fmt::format("connecting to {}", intent_label(relay));
    case RelayPhase::Connected:
        // The intent's room is the one wanted and the announced room is where the client stands,
        // so comparing them tells joining from leaving.
        if (!state.intent->room.empty()) {
            if (in_announced_room(state) && state.connection.own_id)
                return fmt::format("in this map's room on {}", intent_label(relay));
            return fmt::format("joining on {}", intent_label(relay));
        }
        if (in_announced_room(state))
            return fmt::format("leaving the room on {}", intent_label(relay));
        return fmt::format("between maps on {}", intent_label(relay));
    case RelayPhase::RetryWait:
        return fmt::format("{}; trying again", state.last_error);
    }
    return "off";
}

std::string relay_status_hint() {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    const RelayState& state = relay.state;
    // Hints go only with the wait before a retry; in other phases the last error may be long past.
    if (!relay.session || !state.intent || state.phase != RelayPhase::RetryWait) return {};
    switch (state.last_error_kind) {
    case WebSocketFailure::NameNotResolved:
        return "The relay's name was not found: the address may be wrong, or the network's name "
               "server did not answer.";
    case WebSocketFailure::CannotConnect:
        return "The relay refused the connection, or the network has no way to it.";
    case WebSocketFailure::TimedOut:
        return "The relay did not answer in time.";
    case WebSocketFailure::Cancelled:
        return "The connection was closed here, as when the relay had gone quiet.";
    case WebSocketFailure::ConnectionLost:
        return "The connection was lost: the relay or the network ended it.";
    case WebSocketFailure::SecureFailure:
        return "The secure connection failed: the relay's certificate is not trusted, not made "
               "out to its name, or out of date.";
    case WebSocketFailure::InvalidResponse:
        return "The relay's answer broke the protocol: it may not be a relay, or something on "
               "the way changed it.";
    case WebSocketFailure::OutOfResources:
        return "The computer ran short of memory or threads.";
    case WebSocketFailure::Internal:
        return "Something failed inside the connection; the log has the details.";
    // These kinds have no hint, and the panel's text still carries last_error.
    case WebSocketFailure::None:
    case WebSocketFailure::MessageTooLong:
        break;
    }
    return {};
}
