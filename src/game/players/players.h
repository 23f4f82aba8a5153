// The player's own agent id and account identifier from the game, and the
// game-thread handlers that stand for the module in the game's dispatch.
#pragma once

#include "base/log.h"
#include "game/bridge/bridge.h"

#include <array>
#include <cstdint>

struct GameAccountId {
    std::array<uint8_t, 16> bytes{};
    bool valid = false; // when false the bytes mean nothing
};

// Load and unload, render thread. Start logs its progress and warns when the
// game's agent views or its event dispatch cannot be reached.
void start_player_positions(LogFunction info, LogFunction warning);
// Stop waits for a handler still running on the game's thread until the
// deadline (game_stop_deadline), which the icons' stop before it may share.
void stop_player_positions(int64_t deadline_ns = game_stop_deadline());
// Render thread: the own agent id, 0 when the game offers none now.
uint32_t own_agent_id();
// Render thread: the game's 16-byte account identifier.
GameAccountId game_account_id();
// True while the handlers are registered with the game. Any thread.
bool positions_started();

// For tests only, while nothing runs: forget the agent views this load found.
void players_reset_for_testing();
