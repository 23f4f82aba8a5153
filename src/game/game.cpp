// The start and stop of the game integration: the player positions first,
// since the icons need the agent ids they find, then the nameplate icons.
#include "game/game.h"

#include "base/log.h"
#include "game/bridge/bridge.h"
#include "game/nameplates/icons.h"
#include "game/players/players.h"

namespace {

// The game's own placement of an icon beside a name, read off its code.
constexpr float icon_height_factor = 1.1021977663040161f; // 0x3F8D14D1
constexpr float icon_gap_factor = 0.1f;                   // 0x3DCCCCCD

} // namespace

void start_game_integration(std::vector<IconImage> icon_images) {
    start_player_positions(log_info, log_warning);
    start_nameplate_icons(std::move(icon_images), icon_height_factor, icon_gap_factor, log_info,
                          log_warning);
}

void stop_game_integration() {
    // One quarter second for the game's thread, whichever part it keeps.
    const int64_t deadline = game_stop_deadline();
    stop_nameplate_icons(deadline);
    stop_player_positions(deadline);
    set_nameplate_states({});
}
