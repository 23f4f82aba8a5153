// The shell sees a subsystem through its boundary alone.
#pragma once
#include "game/game.h"
#include "game/players.h"
#include "settings/settings.h"
