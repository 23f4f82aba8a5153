// What the hub's two files share: relay_hub.cpp (clients, rooms, lists) and
// hub_cluster.cpp (the other processes of a cluster). Not for the network
// layer, which uses relay_hub.h.
#pragma once

#include "relay_hub.h"

#include <string>

namespace relay_server::hub_detail {

void log_line(Hub& hub, const std::string& line);
// A per-client line: not while stopping, and within the log budget.
bool should_log(Hub& hub, LogKind kind);
// Takes dropped clients out of their rooms, then wakes every client that was
// given something; the end of every hub call that changes anything.
void flush_wakes(Hub& hub);
void queue_voice(Hub& hub, HubClient& client, const SharedFrame& frame, int64_t now_ns);
// A member's voice frame as its receivers get it: header, the speaker's id,
// the frame.
SharedFrame relayed_frame(uint32_t speaker, const uint8_t* frame, size_t bytes);
void send_error(Hub& hub, HubClient& client, const std::string& reason, int64_t now_ns);
// The room's list to its members, now or when its interval has passed.
void request_list(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns);
void leave_room(Hub& hub, HubClient& client, int64_t now_ns);

// hub_cluster.cpp, for relay_hub.cpp; each but cluster_stamp does nothing for
// a relay on its own (its stamps then follow the order of the joins).
// The next id of this process: its node number above its own counter.
uint32_t cluster_next_id(Hub& hub);
// The stamp of a join now: later than every earlier one of this process.
int64_t cluster_stamp(Hub& hub, int64_t now_ns);
// The room got its first member of this process, or its members changed:
// its state goes to the others (now, or at the end of its interval).
void cluster_room_opened(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns);
void cluster_room_changed(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns);
// The room lost its last member of this process and is about to go.
void cluster_room_closing(Hub& hub, uint64_t key, HubRoom& room, int64_t now_ns);
// A member's frame, for the room's members on other processes.
void cluster_forward_voice(Hub& hub, uint64_t key, const HubRoom& room, const HubClient& sender,
                           const uint8_t* data, size_t length);
void cluster_tick(Hub& hub, int64_t now_ns);

} // namespace relay_server::hub_detail
