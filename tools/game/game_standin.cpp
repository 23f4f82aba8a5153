// The game stand-in's core: its objects, its functions, its dispatch and its
// threads. What depends on the system (the executable and its running image,
// the thread blocks) is in game_system.h.
#include "game_standin.h"

#include "game_executable.h"
#include "game_system.h"
#include "game_ui.h"
#include "module_signatures.h"

#include "game/image/game_image.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace standin {
namespace {

using Handler = uint64_t(MURMELO_GAME_CALL*)(void* message, void* argument);

// The dispatcher keeps one list of handlers per message id below this.
constexpr uint32_t message_ids = 0x68;
constexpr uint32_t message_frame = 2;
constexpr uint32_t message_end = 7;

// ---- The objects, at the byte offsets the module reads ----

struct GameAgent {
    const void* const* table;
    uint32_t id;
};

struct GameWorld {
    const void* const* table;
    std::atomic<GameAgent*> own_agent;
};

struct AccountRecord {
    uint8_t head[0x18];
    uint8_t identifier[16];
};

struct GameAccount {
    const void* const* table;
    std::atomic<const AccountRecord*> record;
};

struct GameContext {
    uint8_t head[0x30];
    void* dispatcher;
    uint8_t before_world[0x98 - 0x38];
    void* world;
    uint8_t before_account[0x1F8 - 0xA0];
    void* account;
};
static_assert(offsetof(GameContext, dispatcher) == 0x30);
static_assert(offsetof(GameContext, world) == 0x98);
static_assert(offsetof(GameContext, account) == 0x1F8);
static_assert(offsetof(AccountRecord, identifier) == 0x18);

// What the module sees of the dispatcher: the address of its handler table,
// which add and remove take. The lists themselves are the stand-in's.
struct GameDispatcher {
    uint8_t head[0x40];
    uint8_t table[message_ids * 8];
};

struct HandlerEntry {
    uint32_t message = 0;
    Handler handler = nullptr;
    void* argument = nullptr;
    bool removed = false;
};

// What a handler is given; the module ignores it.
struct GameMessage {
    uint32_t id = 0;
    uint64_t frame = 0;
};

constexpr size_t world_entries = 16;   // entry 13: the own agent
constexpr size_t agent_entries = 64;   // entry 50: the agent id
constexpr size_t account_entries = 32; // entry 29: the account record

// The game's objects at the byte offsets the module reads, made at start
// before anything can read them. Those start writes stay until stop, so the
// module reads them directly, from any thread; game_set_bad_pointer (any
// thread, under games_lock) may change the context's world and the world's
// table. agents and records, under the lock: every agent and account record
// that set_agent and set_account (any thread, under games_lock) made, kept
// until stop, since the module may still read one that is no longer current;
// the current ones are published through the world's and the account's
// atomics.
struct GameObjects {
    GameContext context{};
    GameDispatcher dispatcher{};
    GameWorld world{};
    GameAccount account{};
    uint8_t agent_views[0x100]{};
    std::array<const void*, world_entries> world_table{};
    std::array<const void*, agent_entries> agent_table{};
    std::array<const void*, account_entries> account_table{};
    std::mutex lock;
    std::vector<std::unique_ptr<GameAgent>> agents;
    std::vector<std::unique_ptr<AccountRecord>> records;
    std::atomic<uint64_t> agent_view_calls{0}; // by the module, on any thread
};

// The dispatch, under the lock: the main thread dispatches and may add and
// remove from inside a handler; the module adds and removes from any thread.
// A removal from another thread returns once the main thread is out of that
// handler (idle wakes it), so that a module may be freed after its removals;
// but not while the main thread is frozen inside a game function the handler
// called, which a real game could not wait for either.
struct GameDispatch {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<HandlerEntry> handlers;
    int depth = 0;                      // dispatches in progress on the main thread
    Handler running_handler = nullptr;  // the handler the main thread is in
    bool frozen_inside = false;         // it is frozen inside a game function
    std::vector<HandlerChange> changes; // every addition and removal, for the tests
    // Main thread only, without the lock: its first removal was made slow.
    bool slow_remove_made = false;
};

// The game's two threads and what they are told, under the lock: other
// threads ask (stop, the end of the dispatch, freezes, tasks) and the main
// thread answers (dispatch_ended, in_freeze), and wake carries both ways.
// Each thread writes its id under the lock as it starts; start waits for
// both, and from then on they are read without it. start and stop (under
// games_lock) start and join the threads.
struct GameThreads {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    bool end_requested = false;
    bool dispatch_ended = false;
    std::chrono::steady_clock::time_point frozen_until{};
    double ui_freeze_seconds = 0; // the next game function called freezes this long
    std::chrono::steady_clock::time_point ui_frozen_until{};
    bool in_freeze = false;                   // the main thread waits out a freeze
    std::vector<std::function<void()>> tasks; // to run on the main thread
    std::atomic<uint64_t> frames{0};          // messages 2 sent, counted by the main thread
    std::thread main_thread, other_thread;
    uint32_t main_id = 0, other_id = 0;
};

struct Game {
    // Written at start, before the threads run; read-only afterwards.
    GameOptions options;
    GameExecutable executable;
    GameMemory memory;
    uintptr_t main_thread_id_variable = 0;
    uintptr_t code_table_variable = 0;
    uintptr_t floater_handler = 0, image_handler = 0;

    GameObjects objects;
    GameDispatch dispatch;
    GameThreads threads;
};

// Where the system has real thread blocks, their links are its own.
const std::string no_break = "that link of the chain to the context is the system's own here, "
                             "and the game does not break it";

std::mutex games_lock; // start and stop
std::unique_ptr<Game> running;
std::atomic<Game*> current{nullptr};
// game_stand_by was called and no game has started since.
std::atomic<bool> standing_by{false};

void say(const Game& game, const std::string& line) {
    if (game.options.log) game.options.log("game: " + line);
}

// The module called the game in a way the game does not allow: the game would
// fail here, so the stand-in stops loudly.
[[noreturn]] void game_fault(const std::string& what) {
    std::fprintf(stderr, "game: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

Game& the_game(const char* function) {
    Game* game = current.load(std::memory_order_acquire);
    if (game == nullptr) game_fault(std::string(function) + " called while no game runs");
    return *game;
}

void check_table(const Game& game, const void* table, const char* function) {
    if (table != game.objects.dispatcher.table)
        game_fault(fmt::format("{} on {}, which is no handler table", function, table));
}

void erase_removed(Game& game) {
    std::erase_if(game.dispatch.handlers, [](const HandlerEntry& e) { return e.removed; });
}

// The main thread waits for the time given (or until the game stops) as
// in a freeze, where game_wait_frozen sees it.
void wait_in_freeze(Game& game, double seconds) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock hold(game.threads.lock);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    game.threads.in_freeze = true;
    game.threads.wake.notify_all();
    while (!game.threads.stop && Clock::now() < until) game.threads.wake.wait_until(hold, until);
    game.threads.in_freeze = false;
}

// ---- The game's functions, with the game's calling convention ----

void MURMELO_GAME_CALL add_handler(void* table, uint32_t message, Handler handler, void* argument) {
    Game& game = the_game("add_handler");
    check_table(game, table, "add_handler");
    if (message >= message_ids)
        game_fault(fmt::format("add_handler: id {} >= {}", message, message_ids));
    std::lock_guard hold(game.dispatch.lock);
    game.dispatch.handlers.push_back({message, handler, argument, false});
    game.dispatch.changes.push_back({true, message, reinterpret_cast<const void*>(handler), true});
}

void MURMELO_GAME_CALL remove_handler(void* table, uint32_t message, Handler handler) {
    Game& game = the_game("remove_handler");
    check_table(game, table, "remove_handler");
    std::unique_lock hold(game.dispatch.lock);
    bool found = false;
    for (HandlerEntry& entry : game.dispatch.handlers) {
        if (!entry.removed && entry.message == message && entry.handler == handler) {
            entry.removed = found = true;
            break;
        }
    }
    game.dispatch.changes.push_back(
        {false, message, reinterpret_cast<const void*>(handler), found});
    const bool on_main_thread = platform_current_thread_id() == game.threads.main_id;
    if (!on_main_thread)
        game.dispatch.idle.wait(hold, [&] {
            return game.dispatch.running_handler != handler || game.dispatch.frozen_inside;
        });
    if (game.dispatch.depth == 0) erase_removed(game);
    hold.unlock();
    if (on_main_thread && game.options.slow_remove_seconds > 0 && !game.dispatch.slow_remove_made) {
        game.dispatch.slow_remove_made = true;
        wait_in_freeze(game, game.options.slow_remove_seconds);
    }
}

void* MURMELO_GAME_CALL agent_view_context() {
    // A game that stands by has not made its agent views yet.
    if (current.load(std::memory_order_acquire) == nullptr && standing_by.load()) return nullptr;
    Game& game = the_game("the agent-view getter");
    game.objects.agent_view_calls.fetch_add(1);
    return game.options.agent_views ? game.objects.agent_views : nullptr;
}

GameAgent* MURMELO_GAME_CALL world_own_agent(GameWorld* world) {
    return world->own_agent.load(std::memory_order_acquire);
}

uint32_t MURMELO_GAME_CALL agent_id(GameAgent* agent) {
    return agent->id;
}

const AccountRecord* MURMELO_GAME_CALL account_record(GameAccount* account) {
    return account->record.load(std::memory_order_acquire);
}

void MURMELO_GAME_CALL unexpected_virtual_call(void*) {
    game_fault("a virtual function that the game stand-in does not have was called");
}

// The functions the module finds by their signatures.
struct SignatureFunction {
    const char* signature;
    const void* implementation;
};
std::vector<SignatureFunction> signature_functions() {
    std::vector<SignatureFunction> functions = {
        {"add_handler_sig", reinterpret_cast<const void*>(add_handler)},
        {"remove_handler_sig", reinterpret_cast<const void*>(remove_handler)},
        {"agent_views_sig", reinterpret_cast<const void*>(agent_view_context)},
        {"agent_views_alt_sig", reinterpret_cast<const void*>(agent_view_context)},
    };
    for (const UiFunction& function : ui_signature_functions())
        functions.push_back({function.signature, function.implementation});
    return functions;
}

// The virtual functions, in the stand-in's own part of the code section.
enum OwnFunction {
    own_trap,
    own_world_agent,
    own_agent_id,
    own_account_record,
    own_counted_destroy,
    own_count
};
const void* own_function(OwnFunction function) {
    switch (function) {
    case own_world_agent:
        return reinterpret_cast<const void*>(world_own_agent);
    case own_agent_id:
        return reinterpret_cast<const void*>(agent_id);
    case own_account_record:
        return reinterpret_cast<const void*>(account_record);
    case own_counted_destroy:
        return ui_counted_destroy_function();
    case own_trap:
    case own_count:
        break;
    }
    return reinterpret_cast<const void*>(unexpected_virtual_call);
}

const SignatureEntry* signature_named(const std::vector<SignatureEntry>& entries,
                                      std::string_view name) {
    for (const SignatureEntry& entry : entries)
        if (name == entry.name) return &entry;
    return nullptr;
}

// Writes the jumps into the running image's code and finds the variables,
// before the code is made read-only and executable.
bool install_functions(Game& game, std::string* error) {
    GameImage image;
    const std::vector<uint8_t>& file = game.executable.file;
    auto base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(game.memory.base));
    if (!game_image_build(image, file.data(), file.size(), game.memory.base, base)) {
        if (error) *error = "the laid-out game image does not match its file";
        return false;
    }
    const std::vector<SignatureEntry> entries = module_signature_entries();
    for (const SignatureFunction& function : signature_functions()) {
        const SignatureEntry* entry = signature_named(entries, function.signature);
        uintptr_t at = entry ? resolve_signature(image, *entry) : 0;
        if (at == 0) continue; // broken on purpose: nothing finds it
        if (!is_game_code_address(image, at) || !is_game_code_address(image, at + jump_size - 1)) {
            if (error) *error = std::string(function.signature) + " does not lead into the code";
            return false;
        }
        write_jump(reinterpret_cast<uint8_t*>(at), function.implementation);
    }
    for (int i = 0; i < own_count; ++i)
        write_jump(game.memory.base + game.executable.own_code_rva + 16 * i,
                   own_function(static_cast<OwnFunction>(i)));
    auto address_of = [&](std::string_view name) {
        const SignatureEntry* entry = signature_named(entries, name);
        return entry != nullptr ? resolve_signature(image, *entry) : 0;
    };
    game.main_thread_id_variable = address_of("main_thread_id_sig");
    game.code_table_variable = address_of("code_table_sig");
    game.floater_handler = address_of("floater_handler_sig");
    game.image_handler = address_of("image_handler_sig");
    return true;
}

const void* own_code(const Game& game, OwnFunction function) {
    return game.memory.base + game.executable.own_code_rva + 16 * function;
}

void make_objects(Game& game) {
    game.objects.world_table.fill(own_code(game, own_trap));
    game.objects.world_table[13] =
        game.options.world_entry_outside_code
            ? system_code_outside_image(reinterpret_cast<const void*>(world_own_agent))
            : own_code(game, own_world_agent);
    game.objects.agent_table.fill(own_code(game, own_trap));
    game.objects.agent_table[50] = own_code(game, own_agent_id);
    game.objects.account_table.fill(own_code(game, own_trap));
    game.objects.account_table[29] = own_code(game, own_account_record);
    game.objects.world.table = game.objects.world_table.data();
    game.objects.account.table = game.objects.account_table.data();
    game.objects.context.dispatcher = &game.objects.dispatcher;
    game.objects.context.world = &game.objects.world;
    game.objects.context.account = &game.objects.account;
}

void set_agent(Game& game, uint32_t id) {
    GameAgent* agent = nullptr;
    if (id != 0) {
        std::lock_guard hold(game.objects.lock);
        for (const auto& made : game.objects.agents)
            if (made->id == id) agent = made.get();
        if (agent == nullptr) {
            game.objects.agents.push_back(
                std::make_unique<GameAgent>(GameAgent{game.objects.agent_table.data(), id}));
            agent = game.objects.agents.back().get();
        }
    }
    game.objects.world.own_agent.store(agent, std::memory_order_release);
}

void set_account(Game& game, const std::optional<GameAccountBytes>& bytes) {
    const AccountRecord* record = nullptr;
    if (bytes) {
        auto made = std::make_unique<AccountRecord>();
        std::memset(made->head, 0, sizeof made->head);
        std::memcpy(made->identifier, bytes->data(), bytes->size());
        record = made.get();
        std::lock_guard hold(game.objects.lock);
        game.objects.records.push_back(std::move(made));
    }
    game.objects.account.record.store(record, std::memory_order_release);
}

std::string hex(const GameAccountBytes& bytes) {
    std::string text;
    for (uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

// False when the link is the system's own here.
bool apply_bad_pointer(Game& game, GameBadPointer link) {
    const uint64_t bad = system_unreadable_address();
    auto* unreadable = reinterpret_cast<void*>(static_cast<uintptr_t>(bad));
    game.objects.context.world = link == GameBadPointer::world ? unreadable : &game.objects.world;
    game.objects.world.table = link == GameBadPointer::world_table
                                   ? static_cast<const void* const*>(unreadable)
                                   : game.objects.world_table.data();
    ChainLink chain = link == GameBadPointer::thread_block ? ChainLink::thread_block
                      : link == GameBadPointer::tls_array  ? ChainLink::tls_array
                      : link == GameBadPointer::tls_block  ? ChainLink::tls_block
                      : link == GameBadPointer::context    ? ChainLink::context
                                                           : ChainLink::none;
    return system_break_chain(game.threads.main_id, chain);
}

void dispatch_message(Game& game, uint32_t message) {
    std::unique_lock hold(game.dispatch.lock);
    ++game.dispatch.depth;
    GameMessage record{message, game.threads.frames.load()};
    // Handlers added during this dispatch wait for the next one; entries are
    // only marked while it runs, so the indices hold.
    const size_t count = game.dispatch.handlers.size();
    for (size_t i = 0; i < count; ++i) {
        const HandlerEntry entry = game.dispatch.handlers[i];
        if (entry.removed || entry.message != message) continue;
        game.dispatch.running_handler = entry.handler;
        hold.unlock();
        entry.handler(&record, entry.argument);
        hold.lock();
        game.dispatch.running_handler = nullptr;
        game.dispatch.idle.notify_all();
    }
    if (--game.dispatch.depth == 0) erase_removed(game);
}

// Runs what other threads asked the main thread to do; the lock is held on
// entry and on return.
void run_tasks(Game& game, std::unique_lock<std::mutex>& hold) {
    std::vector<std::function<void()>> tasks;
    tasks.swap(game.threads.tasks);
    if (tasks.empty()) return;
    hold.unlock();
    for (std::function<void()>& task : tasks) task();
    hold.lock();
}

Game* running_game() {
    return current.load(std::memory_order_acquire);
}

uint32_t running_main_thread_id() {
    Game* game = running_game();
    return game != nullptr ? game->threads.main_id : 0;
}

void set_frozen_inside(Game& game, bool frozen) {
    {
        std::lock_guard hold(game.dispatch.lock);
        game.dispatch.frozen_inside = frozen;
    }
    game.dispatch.idle.notify_all();
}

// At the start of each game function the module calls: a freeze asked for
// with game_freeze_in_ui happens here, inside the module's handler.
void freeze_inside_if_asked() {
    Game* game = running_game();
    if (game == nullptr) return;
    std::unique_lock hold(game->threads.lock);
    if (game->threads.ui_freeze_seconds <= 0) return;
    using Clock = std::chrono::steady_clock;
    game->threads.ui_frozen_until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(game->threads.ui_freeze_seconds));
    game->threads.ui_freeze_seconds = 0;
    game->threads.in_freeze = true;
    game->threads.wake.notify_all();
    hold.unlock();
    set_frozen_inside(*game, true);
    hold.lock();
    while (!game->threads.stop && Clock::now() < game->threads.ui_frozen_until)
        game->threads.wake.wait_until(hold, game->threads.ui_frozen_until);
    game->threads.in_freeze = false;
    hold.unlock();
    set_frozen_inside(*game, false);
}

void run_main_thread(Game& game) {
    system_thread_enter(&game.objects.context);
    std::unique_lock hold(game.threads.lock);
    game.threads.main_id = platform_current_thread_id();
    game.threads.wake.notify_all();
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / game.options.frames_per_second));
    Clock::time_point next = Clock::now();
    while (!game.threads.stop) {
        next += frame;
        game.threads.wake.wait_until(hold, next, [&] { return game.threads.stop; });
        if (Clock::now() < game.threads.frozen_until) {
            game.threads.in_freeze = true;
            game.threads.wake.notify_all();
            // A longer freeze, or a thaw, may come while it waits.
            while (!game.threads.stop && Clock::now() < game.threads.frozen_until)
                game.threads.wake.wait_until(hold, game.threads.frozen_until);
            game.threads.in_freeze = false;
            next = Clock::now(); // the frames it missed are not made up
        }
        if (game.threads.stop) continue;
        run_tasks(game, hold);
        if (game.threads.stop || game.threads.dispatch_ended) continue;
        const bool end = game.threads.end_requested;
        hold.unlock();
        dispatch_message(game, end ? message_end : message_frame);
        hold.lock();
        if (end) {
            game.threads.dispatch_ended = true;
            say(game, "the dispatch ended (message 7)");
        } else {
            game.threads.frames.fetch_add(1);
        }
        game.threads.wake.notify_all();
    }
    const bool ended = game.threads.dispatch_ended;
    hold.unlock();
    if (!ended) dispatch_message(game, message_end); // the game ends its dispatch as it closes
    system_thread_leave();
}

// A thread of the game without a game context: a thread block, nothing in it.
void run_other_thread(Game& game) {
    system_thread_enter(nullptr);
    std::unique_lock hold(game.threads.lock);
    game.threads.other_id = platform_current_thread_id();
    game.threads.wake.notify_all();
    game.threads.wake.wait(hold, [&] { return game.threads.stop; });
    hold.unlock();
    system_thread_leave();
}

void stop_threads(Game& game) {
    {
        std::lock_guard hold(game.threads.lock);
        game.threads.stop = true;
    }
    game.threads.wake.notify_all();
    if (game.threads.main_thread.joinable()) game.threads.main_thread.join();
    if (game.threads.other_thread.joinable()) game.threads.other_thread.join();
}

bool start(Game& game, std::string* error) {
    GameExecutableOptions built;
    built.tls_directory = game.options.tls_directory;
    built.broken_signatures = game.options.broken_signatures;
    built.differing_signatures = game.options.differing_signatures;
    built.filler_megabytes = game.options.executable_megabytes;
    if (!system_load(built, game.options.executable_path, game.executable, game.memory, error))
        return false;
    if (!install_functions(game, error)) return false;
    if (!system_protect(game.memory)) {
        if (error) *error = "cannot protect the game's image";
        return false;
    }
    make_objects(game);
    UiSetup ui;
    ui.floater_handler = game.floater_handler;
    ui.image_handler = game.image_handler;
    ui.code_table = game.code_table_variable;
    ui.counted_destroy = own_code(game, own_counted_destroy);
    ui.trap = own_code(game, own_trap);
    ui.main_thread_id = running_main_thread_id;
    ui.on_call = freeze_inside_if_asked;
    ui_start(ui);
    set_agent(game, game.options.agent);
    set_account(game, game.options.account);
    current.store(&game, std::memory_order_release);

    game.threads.main_thread = std::thread(run_main_thread, std::ref(game));
    game.threads.other_thread = std::thread(run_other_thread, std::ref(game));
    {
        std::unique_lock hold(game.threads.lock);
        game.threads.wake.wait(
            hold, [&] { return game.threads.main_id != 0 && game.threads.other_id != 0; });
    }
    if (!apply_bad_pointer(game, game.options.bad_pointer)) {
        if (error) *error = "bad pointer: " + no_break;
        return false;
    }
    if (game.main_thread_id_variable != 0) {
        uint32_t hint = game.options.hint == GameHint::main_thread    ? game.threads.main_id
                        : game.options.hint == GameHint::other_thread ? game.threads.other_id
                                                                      : 0;
        std::memcpy(reinterpret_cast<void*>(game.main_thread_id_variable), &hint, 4);
    }
    system_publish(game.executable.path, reinterpret_cast<uintptr_t>(game.memory.base));
    say(game,
        fmt::format("{} running at {}; main thread {}, agent {}, account {}", game.executable.path,
                    static_cast<void*>(game.memory.base), game.threads.main_id, game.options.agent,
                    game.options.account ? hex(*game.options.account) : "none"));
    return true;
}

void release(Game& game) {
    stop_threads(game);
    ui_stop();
    system_publish("", 0);
    current.store(nullptr, std::memory_order_release);
    system_release(game.memory);
}

// Runs the function on the running game, between starts and stops; without a
// game it does nothing and the result is the default.
template <class Function>
auto with_game(Function function) {
    std::lock_guard hold(games_lock);
    using Result = decltype(function(std::declval<Game&>()));
    if constexpr (std::is_void_v<Result>) {
        if (running) function(*running);
    } else {
        return running ? function(*running) : Result{};
    }
}

} // namespace

bool game_start(const GameOptions& options, std::string* error) {
    std::lock_guard hold(games_lock);
    if (running) {
        if (error) *error = "a game runs already";
        return false;
    }
    auto game = std::make_unique<Game>();
    game->options = options;
    if (options.frames_per_second <= 0 || options.frames_per_second > 100000) {
        if (error) *error = "frames per second out of range";
        return false;
    }
    if (!(options.slow_remove_seconds >= 0 && options.slow_remove_seconds <= 1e6)) {
        if (error) *error = "slow remove seconds out of range";
        return false;
    }
    if (!start(*game, error)) {
        release(*game);
        return false;
    }
    running = std::move(game);
    standing_by.store(false);
    return true;
}

bool game_stand_by(std::string* error) {
    std::lock_guard hold(games_lock);
    if (running) {
        if (error) *error = "a game runs already";
        return false;
    }
    if (!system_program_is_game()) return true;
    // The program's code gets the jumps a game would write; nothing starts.
    auto idle = std::make_unique<Game>();
    const bool loaded =
        system_load(GameExecutableOptions(), "", idle->executable, idle->memory, error);
    bool ready = loaded && install_functions(*idle, error);
    if (loaded && !system_protect(idle->memory)) {
        if (ready && error) *error = "cannot protect the game's image";
        ready = false;
    }
    system_release(idle->memory);
    if (ready) standing_by.store(true);
    return ready;
}

void game_stop() {
    std::lock_guard hold(games_lock);
    if (!running) return;
    release(*running);
    say(*running, fmt::format("stopped after {} frames", running->threads.frames.load()));
    running.reset();
}

bool game_running() {
    std::lock_guard hold(games_lock);
    return running != nullptr;
}

void game_set_agent(uint32_t agent) {
    with_game([&](Game& game) {
        set_agent(game, agent);
        say(game, agent != 0 ? fmt::format("agent {}", agent) : "no character");
    });
}

void game_set_account(const std::optional<GameAccountBytes>& account) {
    with_game([&](Game& game) {
        set_account(game, account);
        say(game, account ? "account " + hex(*account) : "no account");
    });
}

void game_log_out() {
    with_game([&](Game& game) {
        set_agent(game, 0);
        set_account(game, std::nullopt);
        say(game, "logged out");
    });
}

// Any script number stays a time the clock can add.
double freeze_seconds(double seconds) {
    return std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e6) : 0.0;
}

void game_freeze(double seconds) {
    seconds = freeze_seconds(seconds);
    with_game([&](Game& game) {
        {
            std::lock_guard hold(game.threads.lock);
            const auto now = std::chrono::steady_clock::now();
            game.threads.frozen_until =
                now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
            if (seconds == 0) game.threads.ui_frozen_until = now;
        }
        game.threads.wake.notify_all();
        say(game, seconds > 0 ? fmt::format("the main thread freezes for {} s", seconds)
                              : "the main thread thaws");
    });
}

void game_freeze_in_ui(double seconds) {
    seconds = freeze_seconds(seconds);
    with_game([&](Game& game) {
        {
            std::lock_guard hold(game.threads.lock);
            game.threads.ui_freeze_seconds = seconds;
        }
        say(game, fmt::format("the main thread freezes for {} s in the next user-interface call",
                              seconds));
    });
}

void game_post(std::function<void()> task) {
    with_game([&](Game& game) {
        {
            std::lock_guard hold(game.threads.lock);
            game.threads.tasks.push_back(std::move(task));
        }
        game.threads.wake.notify_all();
    });
}

bool game_run_on_main_thread(std::function<void()> task, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    game_post([task = std::move(task), done] {
        task();
        done->set_value();
    });
    if (finished.wait_for(timeout) != std::future_status::ready) return false;
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false; // the game stopped before it ran
    }
}

void game_end_dispatch() {
    with_game([&](Game& game) {
        std::lock_guard hold(game.threads.lock);
        game.threads.end_requested = true;
    });
}

void game_set_bad_pointer(GameBadPointer link) {
    with_game([&](Game& game) {
        if (!apply_bad_pointer(game, link)) say(game, no_break);
    });
}

std::vector<HandlerChange> game_handler_changes() {
    return with_game([](Game& game) {
        std::lock_guard hold(game.dispatch.lock);
        return game.dispatch.changes;
    });
}

size_t game_handler_count(uint32_t message) {
    return with_game([&](Game& game) {
        std::lock_guard hold(game.dispatch.lock);
        size_t count = 0;
        for (const HandlerEntry& entry : game.dispatch.handlers)
            if (!entry.removed && entry.message == message) ++count;
        return count;
    });
}

uint64_t game_frames() {
    return with_game([](Game& game) { return game.threads.frames.load(); });
}

bool game_wait_frames(uint64_t count, std::chrono::milliseconds timeout) {
    Game* game = current.load(std::memory_order_acquire);
    if (game == nullptr) return false;
    std::unique_lock hold(game->threads.lock);
    return game->threads.wake.wait_for(hold, timeout,
                                       [&] { return game->threads.frames.load() >= count; });
}

bool game_dispatch_ended() {
    return with_game([](Game& game) {
        std::lock_guard hold(game.threads.lock);
        return game.threads.dispatch_ended;
    });
}

bool game_wait_frozen(std::chrono::milliseconds timeout) {
    Game* game = current.load(std::memory_order_acquire);
    if (game == nullptr) return false;
    std::unique_lock hold(game->threads.lock);
    return game->threads.wake.wait_for(hold, timeout, [&] { return game->threads.in_freeze; });
}

uint32_t game_main_thread_id() {
    return with_game([](Game& game) { return game.threads.main_id; });
}

uint32_t game_other_thread_id() {
    return with_game([](Game& game) { return game.threads.other_id; });
}

uint64_t game_thread_queries() {
    return system_thread_queries();
}

std::vector<uint32_t> game_queried_threads() {
    return system_queried_threads();
}

uint64_t game_agent_view_calls() {
    return with_game([](Game& game) { return game.objects.agent_view_calls.load(); });
}

uint64_t game_image_base() {
    return with_game([](Game& game) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(game.memory.base));
    });
}

} // namespace standin
