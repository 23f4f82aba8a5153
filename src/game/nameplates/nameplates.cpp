// The game integration's start and stop. Until the icons are built, the
// nameplate states are only kept.
#include "game/nameplates/nameplates.h"

#include "base/log.h"
#include "game/players/players.h"

#include <mutex>

namespace {
struct NameplateStore {
    std::mutex lock;
    std::vector<NameplateState> states;
};
NameplateStore store;
} // namespace

void start_game_integration() {
    start_player_positions(log_info, log_warning);
}

void stop_game_integration() {
    stop_player_positions();
    std::lock_guard hold(store.lock);
    store.states.clear();
}

void set_nameplate_states(const std::vector<NameplateState>& states) {
    std::lock_guard hold(store.lock);
    store.states = states;
}

bool icons_started() {
    return false;
}
