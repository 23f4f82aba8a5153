// The module's own process, as the module sees it: the module in memory, the
// game's executable, the process's threads and its memory. posix/ and win32/
// each implement all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Keeps the module in memory until the process ends, for threads it had to
// let go that still run its code. False when that cannot be done.
bool platform_pin_module();

// ---- The game's executable -------------------------------------------------
// Used by the game image reader (game/image).

// The process's main module as a PE image: its file and where it runs.
struct PlatformGameModule {
    std::string file_path;    // UTF-8
    uint64_t loaded_base = 0; // address of the running image's first byte (its module handle)
};

// The main module's file and loaded base. Where the main module is no PE image
// (Linux), this is the image the game stand-in published, or nothing.
std::optional<PlatformGameModule> platform_game_module();

// A read-only view of a whole file.
struct PlatformFileView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

// Maps the whole file read-only, sharing it with writers and deleters. Nothing
// when it cannot be opened, its size cannot be read, it is empty or the mapping
// fails.
std::optional<PlatformFileView> platform_map_file_read_only(const std::string& path);

// Unmaps a view that platform_map_file_read_only gave.
void platform_unmap_file(PlatformFileView view);

// ---- The process's threads and memory ----------------------------------------
// Used by the game thread bridge (game/bridge).

// The calling thread's id, as the system numbers threads (GetCurrentThreadId).
uint32_t platform_current_thread_id();

// The ids of the own process's threads, as one snapshot (a Toolhelp thread
// snapshot, the entries whose owner is GetCurrentProcessId); empty when the
// snapshot cannot be taken.
std::vector<uint32_t> platform_thread_ids();

// The address of the thread's environment block (TebBaseAddress from
// NtQueryInformationThread, ThreadBasicInformation, on a handle from OpenThread
// with THREAD_QUERY_INFORMATION, closed again); 0 when the thread cannot be
// opened or queried. Where threads have no environment block (Linux), the
// game stand-in answers for its own threads, and this is 0 for any other.
uint64_t platform_thread_block(uint32_t thread_id);

// Copies size bytes of the own process's memory at address into buffer
// (ReadProcessMemory of GetCurrentProcess). True only when the address is not 0
// and all size bytes were copied; an unmapped or unreadable address gives
// false, never a fault.
bool platform_read_own_memory(uint64_t address, void* buffer, size_t size);
