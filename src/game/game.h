// The game integration: the player's own agent and account from the game, and
// microphone icons on the game's nameplates. Everything outside the game
// integration reaches it through this header alone.
#pragma once

#include "base/account_identifier.h"
#include "base/handoff.h"
#include "base/icon_image.h"

#include <cstdint>
#include <optional>
#include <vector>

struct GameIntegration;
// The record of one load, made before the start and destroyed after the stop
// (render thread). One that a stop left to a game thread still inside a
// handler is kept instead, for the rest of the process.
GameIntegration* game_integration_create();
void game_integration_destroy(GameIntegration* game);

// Load and unload, render thread: player positions first, then the nameplate
// icons with these images, indexed by TalkState. Each part that cannot start
// warns once and stays off.
void start_game_integration(std::vector<IconImage> icon_images);
void stop_game_integration();
// Render thread: the own agent id, 0 when the game offers none now.
uint32_t own_agent_id();
// Render thread: the game's 16-byte account identifier, none while the game
// offers none.
std::optional<AccountIdentifier> game_account_id();
// True while the player positions' handlers are registered with the game. Any thread.
bool positions_started();
// Tick, every frame: who shows which icon (may be empty). Any thread.
void set_nameplate_states(const std::vector<NameplateState>& states);
// True when the nameplate icons started. Any thread.
bool icons_started();
