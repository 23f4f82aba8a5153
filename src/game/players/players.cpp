// The player positions: the start that finds the game's agent views and puts
// the handlers into the game's dispatch, the handlers themselves, and the own
// agent id and account identifier, read from the game's objects.
#include "game/players/players.h"

#include "base/clock.h"
#include "base/guard.h"
#include "game/bridge/bridge.h"
#include "game/bridge/once_per_load.h"
#include "game/image/game_image.h"
#include "game/integration.h"
#include "game/signatures/tables.h"

#include <cstring>

namespace {

// Byte offsets in the game's objects; entries of their virtual tables.
constexpr uint64_t context_world = 0x98;
constexpr uint64_t context_account = 0x1F8;
constexpr size_t world_own_agent_entry = 13;
constexpr size_t agent_id_entry = 50;
constexpr size_t account_record_entry = 29;
constexpr uint64_t record_account_identifier = 0x18;

using AgentViewsGetter = void*(MURMELO_GAME_CALL*)();
using ObjectGetter = void*(MURMELO_GAME_CALL*)(void* self);
using AgentIdGetter = uint32_t(MURMELO_GAME_CALL*)(void* self);

struct AgentViews {
    void* context = nullptr;
};

} // namespace

// Shared between start and stop (render thread) and the handlers (game thread).
struct PlayerPositions {
    std::atomic<bool> started{false}; // the handlers are registered
    std::atomic<int> handler_runs{0}; // runs of the three handlers in progress
    // Written at start before the handlers are registered, read by them.
    LogFunction info = nullptr;
    LogFunction warning = nullptr;
    std::atomic<uint8_t> positions_first_run{0};
    std::atomic<uint8_t> masters_first_run{0};
    // The handlers' work; off after a failure. Its warning is set at start.
    FailureGuard guard{"player positions"};
    OncePerLoad<AgentViews> agent_views; // decided at the first start of the load
};

namespace {

// Entry n of the object's table of virtual functions; null without a table.
template <class Function>
Function virtual_entry(void* object, size_t n) {
    auto* table = field<void* const*>(object, 0);
    return table != nullptr ? reinterpret_cast<Function>(table[n]) : nullptr;
}

std::unique_ptr<AgentViews> find_agent_views(GameIntegration& game) {
    auto views = std::make_unique<AgentViews>();
    const GameImage* image = game_image(game);
    if (image == nullptr) return views;
    // The second signature only when the first is gone, not when its getter says null.
    uintptr_t getter = resolve_game_signature(*image, agent_views_sig);
    if (getter == 0) getter = resolve_game_signature(*image, agent_views_alt_sig);
    if (getter != 0) views->context = reinterpret_cast<AgentViewsGetter>(getter)();
    return views;
}

void* agent_views(GameIntegration& game) {
    return game.positions->agent_views.get([&] { return find_agent_views(game); }).context;
}

// What both handlers do on the game's thread: a counted run that logs the
// handler's first one.
void run_handler(const char* name, std::atomic<uint8_t> PlayerPositions::*first_run) {
    GameIntegration* game = current_game_integration();
    if (game == nullptr) return;
    PlayerPositions& positions = *game->positions;
    const HandlerRun counted(positions.handler_runs);
    run_guarded(positions.guard, [&] {
        FirstRunLog run = first_run_begin(name, positions.*first_run, positions.info);
        first_run_end(run);
    });
}

uint64_t MURMELO_GAME_CALL positions_handler(void*, void*) {
    run_handler("player positions", &PlayerPositions::positions_first_run);
    return 0;
}

uint64_t MURMELO_GAME_CALL masters_handler(void*, void*) {
    run_handler("masters", &PlayerPositions::masters_first_run);
    return 0;
}

struct Registration {
    uint32_t message;
    GameHandler handler;
};
uint64_t MURMELO_GAME_CALL positions_end_handler(void*, void*);
const Registration registrations[] = {
    {game_message_frame, positions_handler},
    {game_message_frame, masters_handler},
    {game_message_end, positions_end_handler},
};

// Stop and message 7 both come here; whichever is first takes the handlers out.
void stop_handlers(GameIntegration& game) {
    if (!game.positions->started.exchange(false)) return;
    for (const Registration& r : registrations) unregister_game_handler(game, r.message, r.handler);
}

uint64_t MURMELO_GAME_CALL positions_end_handler(void*, void*) {
    GameIntegration* game = current_game_integration();
    if (game == nullptr) return 0;
    // Counted before it takes the flag: it then calls the game's remove, and
    // a stop that finds the flag taken waits for it to come back out.
    const HandlerRun counted(game->positions->handler_runs);
    run_guarded(game->positions->guard, [game] { stop_handlers(*game); });
    return 0;
}

} // namespace

PlayerPositions* player_positions_create() {
    return new PlayerPositions();
}

void player_positions_destroy(PlayerPositions* positions) {
    delete positions;
}

void start_player_positions(LogFunction info, LogFunction warning) {
    GameIntegration& game = game_integration();
    PlayerPositions& positions = *game.positions;
    positions.info = info;
    positions.warning = warning;
    positions.guard.warning = warning;
    positions.guard.failed = false;
    positions.positions_first_run = 0;
    positions.masters_first_run = 0;
    if (info) info("player positions: searching the game");
    if (agent_views(game) == nullptr) {
        if (warning)
            warning("The game's agent views could not be found, so nothing knows where a player's "
                    "head is.");
        return;
    }
    if (info) info("player positions: starting");
    size_t added = 0;
    for (const Registration& r : registrations) {
        if (!register_game_handler(game, r.message, r.handler)) break;
        ++added;
    }
    if (added < std::size(registrations)) {
        for (size_t i = 0; i < added; ++i)
            unregister_game_handler(game, registrations[i].message, registrations[i].handler);
        if (warning)
            warning("The game's event dispatch could not be reached, so nothing knows where a "
                    "player's head is.");
        return;
    }
    positions.started.exchange(true);
    if (info) info("player positions: started");
}

void stop_player_positions(int64_t deadline_ns) {
    GameIntegration& game = game_integration();
    PlayerPositions& positions = *game.positions;
    stop_handlers(game);
    switch (await_handler_runs(game, positions.handler_runs, deadline_ns)) {
    case HandlerRunsLeft::none:
        break;
    case HandlerRunsLeft::module_pinned:
        if (positions.info)
            positions.info("player positions: the game's thread is still inside a handler of the "
                           "player positions, so the module stays in memory");
        break;
    case HandlerRunsLeft::module_not_pinned:
        if (positions.warning)
            positions.warning("player positions: the game's thread is still inside a handler of "
                              "the player positions and the module could not be kept in memory");
        break;
    }
}

uint32_t own_agent_id() {
    void* context = find_game_context(game_integration());
    if (context == nullptr) return 0;
    void* world = field<void*>(context, context_world);
    if (world == nullptr) return 0;
    auto own_agent = virtual_entry<ObjectGetter>(world, world_own_agent_entry);
    void* agent = own_agent ? own_agent(world) : nullptr;
    if (agent == nullptr) return 0;
    auto id = virtual_entry<AgentIdGetter>(agent, agent_id_entry);
    return id ? id(agent) : 0;
}

std::optional<AccountIdentifier> game_account_id() {
    void* context = find_game_context(game_integration());
    if (context == nullptr) return std::nullopt;
    void* account = field<void*>(context, context_account);
    if (account == nullptr) return std::nullopt;
    auto record_of = virtual_entry<ObjectGetter>(account, account_record_entry);
    void* record = record_of ? record_of(account) : nullptr;
    if (record == nullptr) return std::nullopt;
    AccountIdentifier identifier;
    std::memcpy(identifier.data(), static_cast<const uint8_t*>(record) + record_account_identifier,
                identifier.size());
    return identifier;
}

bool positions_started() {
    const PlayerPositions& positions = *game_integration().positions;
    return positions.started.load() && !positions.guard.failed.load();
}
