// The game stand-in's system part on Windows: the game is the program itself.
// Its file holds every signature (game_code.s, generated from the module's
// tables, in .text, .rdata and .data); its code pages are made writable for
// the jumps the stand-in writes; its threads have real environment blocks and
// real implicit TLS, where the game context sits in a thread_local
// (game_tls_win32.cpp) that the game's TLS access function reads. The module
// finds it all through the system's own calls, so nothing is published, and
// the links of the chain that belong to the system are not broken.
#include "game_system.h"

#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

extern "C" {
// game_code.s: the code of the game's functions, and the stand-in's own room
// at its end, 16 bytes per function.
extern uint8_t murmelo_game_code[];
extern uint8_t murmelo_game_own_code[];
extern uint8_t murmelo_game_code_end[];
// The game's TLS access function in game_code.s: the calling thread's context.
void* murmelo_game_context_function();
// game_tls_win32.cpp: the calling thread's context slot.
void** murmelo_game_context_slot();
// The program's TLS index, which the loader writes (mingw's runtime).
extern ULONG _tls_index;
}

namespace standin {
namespace {

struct Thread {
    void** slot = nullptr; // the thread's own murmelo_game_context
    void* context = nullptr;
    bool broken = false;
};

struct Threads {
    std::mutex lock;
    std::map<uint32_t, Thread> by_id;
};
Threads threads;

DWORD code_protection = PAGE_EXECUTE_READ;

bool fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

size_t code_size() {
    return static_cast<size_t>(murmelo_game_code_end - murmelo_game_code);
}

void* unreadable() {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(system_unreadable_address()));
}

} // namespace

bool system_load(const GameExecutableOptions& options, const std::string&,
                 GameExecutable& executable, GameMemory& memory, std::string* error) {
    if (!options.tls_directory || !options.broken_signatures.empty())
        return fail(error, "this game is the program itself, with a TLS directory and every "
                           "signature in its file; leaving one out is for the Linux build");
    std::optional<PlatformGameModule> module = platform_game_module();
    if (!module) return fail(error, "the program's own file cannot be named");
    std::optional<PlatformFileView> view = platform_map_file_read_only(module->file_path);
    if (!view) return fail(error, "cannot read the program's own file " + module->file_path);
    executable = GameExecutable();
    executable.path = module->file_path;
    executable.file.assign(view->data, view->data + view->size);
    platform_unmap_file(*view);

    auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(module->loaded_base));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    memory.base = base;
    memory.size = nt->OptionalHeader.SizeOfImage;
    executable.tls_index_rva =
        static_cast<uint32_t>(reinterpret_cast<uint8_t*>(&_tls_index) - base);
    executable.own_code_rva = static_cast<uint32_t>(murmelo_game_own_code - base);
    executable.own_code_size = static_cast<uint32_t>(murmelo_game_code_end - murmelo_game_own_code);
    if (!VirtualProtect(murmelo_game_code, code_size(), PAGE_EXECUTE_READWRITE, &code_protection))
        return fail(error, "cannot make the game's code writable");
    return true;
}

bool system_protect(const GameMemory&) {
    DWORD writable = 0;
    return VirtualProtect(murmelo_game_code, code_size(), code_protection, &writable) &&
           FlushInstructionCache(GetCurrentProcess(), murmelo_game_code, code_size());
}

void system_release(GameMemory& memory) {
    // The image is the program's: it stays, jumps and all, for the next game.
    memory = GameMemory();
}

void system_thread_enter(void* context) {
    void** slot = murmelo_game_context_slot();
    std::lock_guard hold(threads.lock);
    Thread& thread = threads.by_id[GetCurrentThreadId()];
    thread.slot = slot;
    thread.context = context;
    *slot = thread.broken ? unreadable() : context;
    // Where the module will look, the game's own function must find it.
    if (murmelo_game_context_function() != *slot) {
        std::fprintf(stderr, "game: the TLS access function does not find the thread's context\n");
        std::abort();
    }
}

void system_thread_leave() {
    std::lock_guard hold(threads.lock);
    auto found = threads.by_id.find(GetCurrentThreadId());
    if (found == threads.by_id.end()) return;
    *found->second.slot = nullptr;
    threads.by_id.erase(found);
}

bool system_break_chain(uint32_t thread_id, ChainLink link) {
    if (link != ChainLink::none && link != ChainLink::context) return false;
    std::lock_guard hold(threads.lock);
    if (link == ChainLink::none && !threads.by_id.count(thread_id)) return true;
    Thread& thread = threads.by_id[thread_id];
    thread.broken = link == ChainLink::context;
    if (thread.slot) *thread.slot = thread.broken ? unreadable() : thread.context;
    return true;
}

void system_publish(const std::string&, uint64_t) {
    // The module finds the program and its threads through the system.
}

uint64_t system_thread_queries() {
    return 0;
}

std::vector<uint32_t> system_queried_threads() {
    return {};
}

uint64_t system_unreadable_address() {
    // Reserved, never committed: no read succeeds there.
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    return page != nullptr ? reinterpret_cast<uintptr_t>(page) + 16 : UINT64_MAX - 4095;
}

const void* system_code_outside_image(const void* function) {
    static std::mutex lock;
    static std::map<const void*, void*> jumps; // one page each, for the process's life
    std::lock_guard hold(lock);
    void*& page = jumps[function];
    if (page == nullptr) {
        page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (page == nullptr) return nullptr;
        write_jump(static_cast<uint8_t*>(page), function);
        DWORD writable = 0;
        VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &writable);
        FlushInstructionCache(GetCurrentProcess(), page, jump_size);
    }
    return page;
}

} // namespace standin
