// An inner folder sees its subsystem's boundary, but not the folder above it.
#pragma once
#include "game/game.h"
#include "game/players.h"
