// The game integration's record: one per load of the module, so that a new
// load finds nothing of the last one. Each folder of the game integration
// keeps its part in a record of its own, defined, made and destroyed there;
// this record holds them. Only the game integration's folders include this.
#pragma once

#include "base/module.h"

struct ProcessImage;    // image/: the game's executable, built at its first use
struct GameBridge;      // bridge/: the context finder and the dispatch's functions
struct PlayerPositions; // players/: the positions' handlers and the agent views
struct GameUi;          // ui/: the frame tree's root
struct NameplateIcons;  // nameplates/: the icons' handlers and the tick's list

struct GameIntegration {
    ProcessImage* image = nullptr;
    GameBridge* bridge = nullptr;
    PlayerPositions* positions = nullptr;
    GameUi* ui = nullptr;
    NameplateIcons* icons = nullptr;
    // A stop found the game's thread still inside a handler, which reaches
    // its part through the record it started with: this record then outlives
    // the load, as the module pinned for it does. Render thread.
    bool handler_left_inside = false;
};

// The current module's game integration (render thread, and the game's
// thread inside the module's handlers).
inline GameIntegration& game_integration() {
    return *current_module()->game;
}

// The game calls the module's handlers without a context, and may call one
// late: each asks for the record first and returns at once without one.
inline GameIntegration* current_game_integration() {
    Module* module = current_module();
    return module != nullptr ? module->game : nullptr;
}
