// The game thread bridge: the game context of the game's main thread, found
// from outside that thread, and the module's handlers in the game's event
// dispatch. Nothing here logs a failure: every operation gives null or false,
// and its callers write the warnings.
#pragma once

#include "base/log.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A function of the module that the game's dispatch calls on the game's main
// thread. It ignores what the game passes and returns 0.
using GameHandler = uint64_t(MURMELO_GAME_CALL*)(void* message, void* argument);

// The game's message ids in use: the recurring one on its main thread, and the
// one that ends the dispatch.
inline constexpr uint32_t game_message_frame = 2;
inline constexpr uint32_t game_message_end = 7;

struct GameIntegration;
struct GameBridge;
// The game integration's part that keeps what the bridge found.
GameBridge* game_bridge_create();
void game_bridge_destroy(GameBridge* bridge);

// Copies size bytes of the process's memory at address; false, never a fault,
// when they cannot all be read or the address is 0. Any thread.
bool read_own_memory(uintptr_t address, void* buffer, size_t size);

// A field of a game object that has passed the check (or that the game hands
// the module), read directly, at its byte offset.
template <class T>
T field(const void* object, uint64_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
    return value;
}

// The game context of the game's main thread, or null. Once found it is kept
// for the load; before that a search runs at most once a second. Any thread.
void* find_game_context(GameIntegration& game);

// True when the handler was handed to the game's add function. Any thread.
bool register_game_handler(GameIntegration& game, uint32_t message_id, GameHandler handler);
// True when the handler was handed to the game's remove function. Any thread.
bool unregister_game_handler(GameIntegration& game, uint32_t message_id, GameHandler handler);

// Counts a run of one of a subsystem's handlers for as long as it is in
// progress: its first and last statement. The game's thread may still be
// inside a handler after a stop has taken it out of the dispatch (inside the
// game's remove, called from the end handler, say), and then returns into
// the module's code; the stop waits for such runs.
struct HandlerRun {
    explicit HandlerRun(std::atomic<int>& runs) : in_progress(runs) { in_progress.fetch_add(1); }
    ~HandlerRun() { in_progress.fetch_sub(1); }
    HandlerRun(const HandlerRun&) = delete;
    HandlerRun& operator=(const HandlerRun&) = delete;
    std::atomic<int>& in_progress;
};

// How long the game integration's stop waits for the game's thread, in all:
// the deadline a quarter second from now (steady clock).
int64_t game_stop_deadline();

// What a stop found of its handlers' runs: none in progress, or one still in
// progress at the deadline, for which the module was pinned in the process
// (so that the run returns into mapped code) or could not be.
enum class HandlerRunsLeft { none, module_pinned, module_not_pinned };
// Waits until no run is in progress, up to deadline_ns (steady clock); when
// one is left, marks the load's record as one to keep for it. Render thread,
// after the handlers were taken out.
HandlerRunsLeft await_handler_runs(GameIntegration& game, const std::atomic<int>& runs,
                                   int64_t deadline_ns);

// Logs a handler's first run ("NAME: first run") and, at its end, that the
// first run came back ("NAME: first run done"). Game thread.
struct FirstRunLog {
    const char* name = nullptr;
    LogFunction log = nullptr;
    bool first_run = false;
};
FirstRunLog first_run_begin(const char* name, std::atomic<uint8_t>& once, LogFunction log);
void first_run_end(const FirstRunLog& run);
