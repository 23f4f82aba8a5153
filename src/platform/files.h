// Files, folders, text, the environment and time, as the module sees them.
// Every such call the module makes goes through here; posix/ and win32/ each
// implement all of it. Paths are UTF-8 texts on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> platform_environment(const char* name);
