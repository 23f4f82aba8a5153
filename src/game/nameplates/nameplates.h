// Microphone icons on the game's nameplates, and the start and stop of the
// whole game integration.
#pragma once

#include "base/handoff.h"

#include <vector>

// Load and unload, render thread: player positions first, then the icons.
void start_game_integration();
void stop_game_integration();
// Tick, every frame: who shows which icon (may be empty). Any thread.
void set_nameplate_states(const std::vector<NameplateState>& states);
// True when the nameplate icons started. Any thread.
bool icons_started();
