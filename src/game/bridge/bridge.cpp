// The context search, the context check and the handler registration. The
// game's memory is read through read_own_memory until a context has passed the
// check; from then on its fields and what they lead to are read directly.
#include "game/bridge/bridge.h"

#include "base/clock.h"
#include "game/bridge/once_per_load.h"
#include "game/image/game_image.h"
#include "game/integration.h"
#include "game/signatures/tables.h"
#include "platform/files.h"
#include "platform/process.h"

#include <cstring>
#include <string>

namespace {

// Byte offsets in the thread environment block and the game's objects.
constexpr uint64_t teb_tls_array = 0x58;
constexpr uint64_t context_dispatcher = 0x30;
constexpr uint64_t context_world = 0x98;
constexpr uint64_t dispatcher_handler_table = 0x40;
constexpr uint64_t world_own_agent_entry_offset = 13 * 8; // of entry 13 in the world's table
constexpr uint64_t search_interval_ms = 1000;

using GameAddHandler = void(MURMELO_GAME_CALL*)(void* table, uint32_t message_id,
                                                GameHandler handler, void* argument);
using GameRemoveHandler = void(MURMELO_GAME_CALL*)(void* table, uint32_t message_id,
                                                   GameHandler handler);

struct ContextFinder {
    const GameImage* image = nullptr; // null: nothing is found
    uint32_t context_offset = 0;
    bool context_offset_known = false;
    uint32_t tls_index = 0;
    bool tls_index_known = false;
    std::atomic<void*> cached_context{nullptr}; // written once, by the search that found it
    std::atomic<uint64_t> next_attempt_ms{0};   // steady clock; a search may start at or past it
    uintptr_t main_thread_id = 0;               // address of the game's variable, 0 when unresolved
};

struct DispatchFunctions {
    GameAddHandler add = nullptr;
    GameRemoveHandler remove = nullptr;
};

bool read_u64(uint64_t address, uint64_t& value) {
    return read_own_memory(static_cast<uintptr_t>(address), &value, sizeof value);
}

// The world object's entry 13 must lie in the game's code.
bool context_passes(const GameImage* image, uint64_t context) {
    uint64_t world = 0, table = 0, entry = 0;
    if (!read_u64(context + context_world, world) || !read_u64(world, table) ||
        !read_u64(table + world_own_agent_entry_offset, entry))
        return false;
    return image != nullptr && is_game_code_address(*image, static_cast<uintptr_t>(entry));
}

std::unique_ptr<ContextFinder> make_finder(GameIntegration& game) {
    auto finder = std::make_unique<ContextFinder>();
    const GameImage* image = game_image(game);
    finder->image = image;
    if (image == nullptr) return finder;
    if (uintptr_t at = resolve_game_signature(*image, tls_context_offset_sig); at != 0) {
        std::memcpy(&finder->context_offset, reinterpret_cast<const void*>(at), 4);
        finder->context_offset_known = true;
    }
    if (image->tls_index_offset != 0)
        finder->tls_index_known =
            read_own_memory(static_cast<uintptr_t>(image->loaded_base + image->tls_index_offset),
                            &finder->tls_index, sizeof finder->tls_index);
    finder->main_thread_id = resolve_game_signature(*image, main_thread_id_sig);
    return finder;
}

// The thread's TLS block of the game's executable, and the context in it.
void* try_thread(const ContextFinder& finder, uint32_t thread_id) {
    uint64_t teb = platform_thread_block(thread_id);
    if (teb == 0) return nullptr;
    uint64_t tls_array = 0, tls_block = 0, context = 0;
    if (!read_u64(teb + teb_tls_array, tls_array) ||
        !read_u64(tls_array + 8 * uint64_t{finder.tls_index}, tls_block) ||
        !read_u64(tls_block + finder.context_offset, context))
        return nullptr;
    if (context == 0 || !context_passes(finder.image, context)) return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(context));
}

void* search_with_hint(ContextFinder& finder, uint32_t hint) {
    if (void* cached = finder.cached_context.load(std::memory_order_acquire)) return cached;
    if (!finder.context_offset_known || !finder.tls_index_known) return nullptr;
    int64_t now_ns = steady_now_ns();
    uint64_t now_ms = now_ns > 0 ? static_cast<uint64_t>(now_ns / 1'000'000) : 0;
    uint64_t next = finder.next_attempt_ms.load();
    if (now_ms < next) return nullptr;
    // One search at a time: whoever moves the next attempt on does it.
    if (!finder.next_attempt_ms.compare_exchange_strong(next, now_ms + search_interval_ms))
        return nullptr;
    void* context = hint != 0 ? try_thread(finder, hint) : nullptr;
    if (context == nullptr) {
        for (uint32_t id : platform_thread_ids()) {
            if (id == hint) continue;
            context = try_thread(finder, id);
            if (context != nullptr) break;
        }
    }
    if (context != nullptr) finder.cached_context.store(context, std::memory_order_release);
    return context;
}

std::unique_ptr<DispatchFunctions> make_dispatch_functions(GameIntegration& game) {
    auto functions = std::make_unique<DispatchFunctions>();
    if (const GameImage* image = game_image(game)) {
        functions->add =
            reinterpret_cast<GameAddHandler>(resolve_game_signature(*image, add_handler_sig));
        functions->remove =
            reinterpret_cast<GameRemoveHandler>(resolve_game_signature(*image, remove_handler_sig));
    }
    return functions;
}

// The dispatcher's handler table, or null.
void* handler_table(GameIntegration& game) {
    void* context = find_game_context(game);
    if (context == nullptr) return nullptr;
    auto* dispatcher = field<uint8_t*>(context, context_dispatcher);
    return dispatcher != nullptr ? dispatcher + dispatcher_handler_table : nullptr;
}

} // namespace

// What this load found of the game's context and dispatch, each made at its
// first use (any thread).
struct GameBridge {
    OncePerLoad<ContextFinder> finder;
    OncePerLoad<DispatchFunctions> dispatch;
};

GameBridge* game_bridge_create() {
    return new GameBridge();
}

void game_bridge_destroy(GameBridge* bridge) {
    delete bridge;
}

bool read_own_memory(uintptr_t address, void* buffer, size_t size) {
    return platform_read_own_memory(address, buffer, size);
}

void* find_game_context(GameIntegration& game) {
    ContextFinder& finder = game.bridge->finder.get([&] { return make_finder(game); });
    if (void* cached = finder.cached_context.load(std::memory_order_acquire)) return cached;
    // The game sets its main thread's id before any addon runs.
    uint32_t hint = 0;
    if (finder.main_thread_id != 0)
        std::memcpy(&hint, reinterpret_cast<const void*>(finder.main_thread_id), sizeof hint);
    return search_with_hint(finder, hint);
}

bool register_game_handler(GameIntegration& game, uint32_t message_id, GameHandler handler) {
    const DispatchFunctions& functions =
        game.bridge->dispatch.get([&] { return make_dispatch_functions(game); });
    void* table = handler_table(game);
    // Nothing is added that could not be removed again.
    if (table == nullptr || functions.add == nullptr || functions.remove == nullptr) return false;
    functions.add(table, message_id, handler, nullptr);
    return true;
}

bool unregister_game_handler(GameIntegration& game, uint32_t message_id, GameHandler handler) {
    const DispatchFunctions& functions =
        game.bridge->dispatch.get([&] { return make_dispatch_functions(game); });
    void* table = handler_table(game);
    if (table == nullptr || functions.remove == nullptr) return false;
    functions.remove(table, message_id, handler);
    return true;
}

int64_t game_stop_deadline() {
    return steady_now_ns() + 250'000'000;
}

HandlerRunsLeft await_handler_runs(GameIntegration& game, const std::atomic<int>& runs,
                                   int64_t deadline_ns) {
    while (runs.load() != 0 && steady_now_ns() < deadline_ns) platform_sleep_ms(1);
    if (runs.load() == 0) return HandlerRunsLeft::none;
    // The run reaches its part through this record, which must outlive it.
    game.handler_left_inside = true;
    return platform_pin_module() ? HandlerRunsLeft::module_pinned
                                 : HandlerRunsLeft::module_not_pinned;
}

FirstRunLog first_run_begin(const char* name, std::atomic<uint8_t>& once, LogFunction log) {
    FirstRunLog run{name, log, false};
    if (once.exchange(1) == 0) {
        run.first_run = true;
        if (log) log(std::string(name) + ": first run");
    }
    return run;
}

void first_run_end(const FirstRunLog& run) {
    if (run.first_run && run.log) run.log(std::string(run.name) + ": first run done");
}
