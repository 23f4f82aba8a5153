// The game stand-in's system part on Windows: the game is the program itself.
// Its file holds every signature (game_code.s, generated from the module's
// tables, in .text, .rdata and .data); its code pages are made writable for
// the jumps the stand-in writes; its threads have real environment blocks and
// real implicit TLS, where the game context sits in a thread_local
// (game_tls_win32.cpp) that the game's TLS access function reads. The module
// finds it all through the system's own calls, so nothing is published, and
// the links of the chain that belong to the system are not broken. The
// thread queries are counted at OpenThread in the program's import table.
#include "game_system.h"

#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::vector<uint32_t> queried;
    std::atomic<uint64_t> queries{0};
};
Threads threads;

using OpenThreadFunction = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD thread_id);
std::atomic<OpenThreadFunction> system_open_thread{nullptr};

HANDLE WINAPI counting_open_thread(DWORD access, BOOL inherit, DWORD thread_id) {
    threads.queries.fetch_add(1);
    {
        std::lock_guard hold(threads.lock);
        threads.queried.push_back(thread_id);
    }
    return system_open_thread.load()(access, inherit, thread_id);
}

// Puts counting_open_thread into the program's import table in place of
// kernel32's OpenThread, once: what the program calls (the module linked into
// it, as in the tests) is counted; a loaded DLL has its own table.
void count_thread_queries() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.Size == 0) return;
        for (auto* library =
                 reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             library->Name != 0; ++library) {
            if (_stricmp(reinterpret_cast<const char*>(base + library->Name), "kernel32.dll") != 0)
                continue;
            auto* name = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + library->OriginalFirstThunk);
            auto* slot = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + library->FirstThunk);
            for (; name->u1.AddressOfData != 0; ++name, ++slot) {
                if (IMAGE_SNAP_BY_ORDINAL64(name->u1.Ordinal)) continue;
                const auto* by_name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "OpenThread") != 0)
                    continue;
                DWORD protection = 0;
                if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return;
                system_open_thread = reinterpret_cast<OpenThreadFunction>(slot->u1.Function);
                slot->u1.Function = reinterpret_cast<ULONGLONG>(&counting_open_thread);
                VirtualProtect(slot, sizeof *slot, protection, &protection);
                return;
            }
        }
    });
}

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

bool system_program_is_game() {
    return true;
}

bool system_load(const GameExecutableOptions& options, const std::string&,
                 GameExecutable& executable, GameMemory& memory, std::string* error) {
    if (!options.tls_directory || !options.broken_signatures.empty() ||
        !options.differing_signatures.empty() || options.filler_megabytes != 0)
        return fail(error, "this game is the program itself, with a TLS directory and every "
                           "signature in its file as it is; changing one is for the Linux build");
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

void system_publish(const std::string& file_path, uint64_t) {
    // The module finds the program and its threads through the system; only
    // the count starts again.
    if (file_path.empty()) return;
    count_thread_queries();
    std::lock_guard hold(threads.lock);
    threads.queried.clear();
    threads.queries.store(0);
}

uint64_t system_thread_queries() {
    return threads.queries.load();
}

std::vector<uint32_t> system_queried_threads() {
    std::lock_guard hold(threads.lock);
    return threads.queried;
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
