// The game stand-in: the game the module runs in, written from what the module
// expects of the game and nothing else. Its executable holds every signature
// the module searches for and is laid out in memory as the running image; the
// code at each function the module finds jumps into the stand-in's own
// implementation, called with the game's calling convention. Its objects sit at
// the byte offsets the module reads, its main thread dispatches message 2 about
// 60 times a second to the registered handlers and message 7 when the dispatch
// ends, and each of its threads has a thread block through which the module
// finds the game context in the thread's TLS block.
//
// One game per process, like the real one; the operations may be called from
// any thread. Every failure path of the module can be reached through the
// options (the executable and the objects) and the changes (a running game).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Which thread the game's main-thread-id variable names.
enum class GameHint { main_thread, none, other_thread };

// A link of the chain from the main thread to the world's code that leads to
// memory no read succeeds at.
enum class GameBadPointer { none, thread_block, tls_array, tls_block, context, world, world_table };

using GameAccountBytes = std::array<uint8_t, 16>;

// The account identifier of a game that was told none: "stand-in account".
inline constexpr GameAccountBytes game_default_account = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n',
                                                          ' ', 'a', 'c', 'c', 'o', 'u', 'n', 't'};
inline constexpr uint32_t game_default_agent = 4242;

struct GameOptions {
    std::string executable_path;                // where the executable is written
    bool tls_directory = true;                  // false: no TLS directory, so no TLS index
    bool world_entry_outside_code = false;      // the world's entry 13 points outside the image
    std::vector<std::string> broken_signatures; // left out of the executable
    // In the executable, but the code after the anchor differs: the value its
    // first check compares is another (a changed structure offset, say).
    std::vector<std::string> differing_signatures;
    uint32_t executable_megabytes = 0; // grown to this size with filler code (0: small)
    GameHint hint = GameHint::main_thread;
    GameBadPointer bad_pointer = GameBadPointer::none;
    bool agent_views = true;             // false: the agent-view getter returns null
    uint32_t agent = game_default_agent; // the own character's agent id; 0: no character
    std::optional<GameAccountBytes> account = game_default_account; // none: no account record
    double frames_per_second = 60;
    // The first removal of a handler that the main thread makes (from inside
    // a handler, as at message 7) takes this long before it returns.
    double slow_remove_seconds = 0;
    void (*log)(std::string_view line) = nullptr; // one line per change
};

// Builds and lays out the executable, makes the objects, starts the threads
// and publishes the image. False, with the reason, when the options cannot be
// built or a game is running already.
bool game_start(const GameOptions& options, std::string* error);
// Where the program is the game itself (Windows), the game's functions are in
// its code whether a game runs or not: this makes them answer as a game that
// has not started, with no agent views, until a game starts. Elsewhere it does
// nothing: without a game the module finds none. False, with the reason, when
// the functions cannot be written or a game is running.
bool game_stand_by(std::string* error);
// Ends the dispatch (message 7, unless it has ended), joins the threads and
// withdraws the image. Nothing of the module may call into the game afterwards.
void game_stop();
bool game_running();

// ---- Changes while it runs ----

// The own character: agent id 0 is none (logged out, a loading screen).
void game_set_agent(uint32_t agent);
// The account identifier; none while nobody is logged in.
void game_set_account(const std::optional<GameAccountBytes>& account);
// Logs out: no character and no account.
void game_log_out();
// The main thread stops for the time given, between two frames; 0 thaws it.
void game_freeze(double seconds);
// The main thread stops for the time given inside the next game function the
// module calls, that is inside the module's handler. A removal of that
// handler from another thread does not wait for it; game_freeze(0) thaws it.
void game_freeze_in_ui(double seconds);
// The next frame sends message 7, and no message follows it.
void game_end_dispatch();
// Runs the task on the main thread between two frames (also after the
// dispatch ended); the frame tree (game_ui.h) is changed only so.
void game_post(std::function<void()> task);
// The same, waiting for it; false when it did not run within the timeout.
bool game_run_on_main_thread(std::function<void()> task, std::chrono::milliseconds timeout);
// Breaks one link of the chain to the game context, or mends it (none). A
// module that has found the context already reads it directly: for tests.
void game_set_bad_pointer(GameBadPointer link);

// ---- What it saw ----

struct HandlerChange {
    bool added = false; // else removed
    uint32_t message = 0;
    const void* handler = nullptr;
    bool found = true; // a removal found the handler registered
};
std::vector<HandlerChange> game_handler_changes();
// Handlers registered for the message now.
size_t game_handler_count(uint32_t message);
// Messages 2 sent so far; waits until count were sent (false on timeout).
uint64_t game_frames();
bool game_wait_frames(uint64_t count, std::chrono::milliseconds timeout);
bool game_dispatch_ended();
// Waits until the main thread sits in a freeze, or in a slow removal
// (false on timeout).
bool game_wait_frozen(std::chrono::milliseconds timeout);
uint32_t game_main_thread_id();
uint32_t game_other_thread_id();
// Thread blocks the module asked for, and the ids asked, in order.
uint64_t game_thread_queries();
std::vector<uint32_t> game_queried_threads();
// Calls of the agent-view getter.
uint64_t game_agent_view_calls();
uint64_t game_image_base();

} // namespace standin
