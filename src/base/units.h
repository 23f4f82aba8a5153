// The game's unit of distance, the inch. The settings and the panel give
// ranges and distances in it; inside the module they are metres.
#pragma once

constexpr float metres_per_game_unit = 0.0254f;
