// The Windows host stand-in has no game stand-in yet: there the game is the
// process's executable itself, built with real implicit TLS, which is a task
// of its own. Until then the host runs as with --no-game, and says so once.
#include "game_standin.h"
#include "game_ui.h"

namespace standin {

bool game_start(const GameOptions& options, std::string*) {
    if (options.log) options.log("this build has no game stand-in; the module finds no game");
    return true;
}
void game_stop() {}
bool game_running() {
    return false;
}
void game_set_agent(uint32_t) {}
void game_set_account(const std::optional<GameAccountBytes>&) {}
void game_log_out() {}
void game_freeze(double) {}
void game_freeze_in_ui(double) {}
void game_end_dispatch() {}
void game_post(std::function<void()>) {}

// Without a game there are no nameplates.
void ui_add_nameplate(uint32_t, const std::string&, float, float) {}
void ui_remove_nameplate(uint32_t) {}
void ui_move_nameplate(uint32_t, float, float) {}
void ui_move_name_text(uint32_t, float, float) {}
void ui_hide_name_text(uint32_t, bool) {}
void ui_rebuild(bool) {}
std::vector<NameplateView> ui_nameplates() {
    return {};
}

} // namespace standin
