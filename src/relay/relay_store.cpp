// Until the client is built, the relay side keeps the intent it is handed and
// has no members and no connection.
#include "relay/account.h"
#include "relay/relay.h"

#include <fmt/format.h>
#include <mutex>

namespace {
struct RelayStore {
    std::mutex lock;
    std::optional<RelayIntent> intent;
};
RelayStore store;
} // namespace

void relay_start() {}
void relay_stop() {}

void set_intent(const std::optional<RelayIntent>& intent) {
    std::lock_guard hold(store.lock);
    store.intent = intent;
}
std::vector<RoomMember> members() {
    return {};
}
std::string display_name(const RoomMember& member) {
    return member.name.empty() ? fmt::format("#{}", member.id) : member.name;
}
const std::vector<RelayServer>& relay_servers() {
    static const std::vector<RelayServer> table = {{"US-West", MURMELO_RELAY_HOST, 443, true}};
    return table;
}
void relay_queue_voice(const float*, const uint8_t*, size_t) {}
RelayStatus relay_status() {
    return RelayStatus::Off;
}
std::string relay_status_text() {
    return "off";
}

std::string account_id() {
    return {};
}
