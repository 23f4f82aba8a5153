// The operating system, as the module sees it. Every call the module makes to
// the system goes through here; posix/ and win32/ each implement all of it.
// Paths are UTF-8 texts on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Steady clock in nanoseconds since an arbitrary start; never goes back.
int64_t platform_steady_ns();

// Sleeps the calling thread for at least the given milliseconds.
void platform_sleep_ms(int milliseconds);

// 32 bits from the system's random source, for seeding generators.
uint32_t platform_random_seed();

// Creates the folder and every missing parent; true when it exists afterwards.
bool platform_create_directories(const std::string& path);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> platform_read_file(const std::string& path);

// Writes the file so that a reader sees either the old or the new contents,
// never a part: a temporary file in the same folder, flushed, then renamed
// over the old one. False when any step fails; the old file is then intact.
bool platform_replace_file(const std::string& path, std::string_view contents);

// Joins a folder and a file name with the system's separator.
std::string platform_join_path(const std::string& folder, std::string_view name);

// Converts UTF-16 to UTF-8 into out (capacity out_size). Returns the number of
// bytes written, or nothing when the units are not valid UTF-16 or the result
// does not fit.
std::optional<size_t> platform_utf16_to_utf8(const char16_t* units, size_t count, char* out,
                                             size_t out_size);

// ---- The game's executable -------------------------------------------------
// Used by the game image reader (game/image). Implemented in game_module_*.cpp.

// The process's main module as a PE image: its file and where it runs.
struct PlatformGameModule {
    std::string file_path;     // UTF-8
    uint64_t loaded_base = 0;  // address of the running image's first byte (its module handle)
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

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> platform_environment(const char* name);
