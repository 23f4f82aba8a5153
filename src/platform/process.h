// The module's own process, as the module sees it: the module in memory and
// the game's executable. posix/ and win32/ each implement all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// (Linux), this is what platform_publish_game_image gave, or nothing.
std::optional<PlatformGameModule> platform_game_module();

// Where the main module is no PE image, the game stand-in publishes the PE image
// it has laid out in memory, before the first game_image call. An empty path
// withdraws it. Has no effect where the main module is the game itself.
void platform_publish_game_image(const std::string& file_path, uint64_t loaded_base);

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
