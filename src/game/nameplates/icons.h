// The nameplate icons' own start and stop, which the game integration's start
// and stop call with the four images; tests call them with their own.
#pragma once

#include "base/log.h"
#include "base/icon_image.h"
#include "game/bridge/bridge.h"

#include <vector>

struct NameplateIcons;
// The game integration's part that the icons' start, stop, handlers and the
// tick's list share.
NameplateIcons* nameplate_icons_create();
void nameplate_icons_destroy(NameplateIcons* icons);

// Render thread. Finds the game's user interface, checks its layouts and puts
// the icons' handlers into the game's dispatch; false, with a warning, when
// any of it fails. images are indexed by TalkState.
bool start_nameplate_icons(std::vector<IconImage> images, float height_factor, float gap_factor,
                           LogFunction info, LogFunction warning);
// Render thread. Asks the game's thread to take every icon down, waits for it
// until the deadline (a quarter second from now unless given), and takes the
// handlers out of the dispatch.
void stop_nameplate_icons(int64_t deadline_ns = game_stop_deadline());
