// The game account's identifier: 16 bytes that the game integration reads
// from the game and the relay client turns into the announced account id.
#pragma once

#include <array>
#include <cstdint>

// An optional one is absent while the game has not made it available.
using AccountIdentifier = std::array<uint8_t, 16>;
