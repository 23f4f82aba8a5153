// The player's own agent id and account identifier from the game, and the
// game-thread handlers that stand for the module in the game's dispatch. The
// agent, the account and whether the handlers are registered are declared in
// the game integration's header.
#pragma once

#include "base/log.h"
#include "game/bridge/bridge.h"
#include "game/game.h"

struct PlayerPositions;
// The game integration's part that the positions' start, stop and handlers share.
PlayerPositions* player_positions_create();
void player_positions_destroy(PlayerPositions* positions);

// Load and unload, render thread. Start logs its progress and warns when the
// game's agent views or its event dispatch cannot be reached.
void start_player_positions(LogFunction info, LogFunction warning);
// Stop waits for a handler still running on the game's thread until the
// deadline (game_stop_deadline), which the icons' stop before it may share.
void stop_player_positions(int64_t deadline_ns = game_stop_deadline());
