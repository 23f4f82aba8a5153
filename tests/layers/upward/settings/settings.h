// One half of a circle: game and settings include each other.
#pragma once
#include "game/players.h"
