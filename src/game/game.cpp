// The game integration's record, and its start and stop: the player
// positions first, since the icons need the agent ids they find, then the
// nameplate icons.
#include "game/game.h"

#include "base/log.h"
#include "game/bridge/bridge.h"
#include "game/image/game_image.h"
#include "game/integration.h"
#include "game/nameplates/icons.h"
#include "game/players/players.h"
#include "game/ui/ui.h"

#include <memory>
#include <vector>

namespace {

// The game's own placement of an icon beside a name, read off its code.
constexpr float icon_height_factor = 1.1021977663040161f; // 0x3F8D14D1
constexpr float icon_gap_factor = 0.1f;                   // 0x3DCCCCCD

// The records a stop left to a game thread still inside a handler: kept for
// the rest of the process, as the module is pinned for that thread, and
// reachable from here so that a leak check does not take them for lost.
// Never destroyed, not even at exit, when that thread may still run. Render
// thread.
std::vector<GameIntegration*>& kept_records() {
    static auto* kept = new std::vector<GameIntegration*>();
    return *kept;
}

} // namespace

GameIntegration* game_integration_create() {
    auto game = std::make_unique<GameIntegration>();
    try {
        game->image = process_image_create();
        game->bridge = game_bridge_create();
        game->positions = player_positions_create();
        game->ui = game_ui_create();
        game->icons = nameplate_icons_create();
    } catch (...) {
        game_integration_destroy(game.release());
        throw;
    }
    return game.release();
}

void game_integration_destroy(GameIntegration* game) {
    if (game == nullptr) return;
    if (game->handler_left_inside) {
        kept_records().push_back(game);
        return;
    }
    nameplate_icons_destroy(game->icons);
    game_ui_destroy(game->ui);
    player_positions_destroy(game->positions);
    game_bridge_destroy(game->bridge);
    process_image_destroy(game->image);
    delete game;
}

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
}
