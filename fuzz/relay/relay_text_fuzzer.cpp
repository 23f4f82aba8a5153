// Any text message from the relay: it is dropped, rejected or applied, and the
// member list stays free of the client's own id once that is known.
#include "relay_fuzz_state.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool own_known = size > 0 && (data[0] & 1);
    FuzzClient client(own_known);
    accept_text(client.relay, std::string_view(reinterpret_cast<const char*>(data), size));
    std::lock_guard hold(client.relay.relay_lock);
    const RelayConnection& connection = client.relay.state.connection;
    if (connection.own_id)
        for (const RoomMember& member : connection.members)
            if (member.id == *connection.own_id) std::abort();
    return 0;
}
