// A relay process as a member of a cluster joined through NATS. It takes a
// node number that no living process of the cluster has (listening to the
// heartbeats for a while, choosing a free number at random, and keeping it
// unless an earlier claim of the same number shows), beats its heartbeat,
// maps rooms to NATS subjects (a keyed hash of the room key, so that a
// subject does not tell the room) and feeds what arrives to the hub.
// Everything here runs on the server's thread; the link (nats_link.h) does
// the waiting on NATS.
//
// Subjects, under the prefix P (--nats-prefix):
//   P.nodes        heartbeats of every process
//   P.room.HASH    room states and voice of one room (HASH: 32 hex digits)
#pragma once

#include "cluster_wire.h"
#include "nats_link.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay_server {

struct Server;

struct ClusterCounts {
    std::array<uint64_t, static_cast<size_t>(ClusterFault::Count)> faults{};
    uint64_t unknown_subject = 0; // messages for a room no longer subscribed
};

struct Cluster;

// Checks the prefix and starts the link; null with `error` set.
Cluster* cluster_create(Server& server, std::string& error);
// Begins the claim; `serve` runs on the server's thread once the process has
// its node number.
void cluster_start(Server& server, void (*serve)(Server&));
// The stop: a last heartbeat that tells the others to forget this process,
// then the link's end. After server_run returned.
void cluster_destroy(Server& server);

uint16_t cluster_node(const Cluster& cluster);
const ClusterCounts& cluster_counts(const Cluster& cluster);
const LinkCounts& cluster_link_counts(const Cluster& cluster);

// The subject of a room: P.room and the first 16 bytes of HMAC-SHA-256 over
// the room key's 16 digits with the secret (empty without one), in hex.
std::string room_subject(std::string_view prefix, std::string_view secret, uint64_t room);
// Whether the prefix is one or more tokens of letters, digits, '-' and '_'
// separated by dots, at most 64 characters.
bool valid_subject_prefix(std::string_view prefix);

} // namespace relay_server
