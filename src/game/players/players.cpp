// Until the game integration is built, the game offers nothing.
#include "game/players/players.h"

void start_player_positions(LogFunction, LogFunction) {}
void stop_player_positions() {}
uint32_t own_agent_id() {
    return 0;
}
GameAccountId game_account_id() {
    return {};
}
bool positions_started() {
    return false;
}
