// The game's unit of distance, the inch. The settings and the panel give
// ranges and distances in it; inside the module they are metres.
#pragma once

constexpr float kMetresPerGameUnit = 0.0254f;
