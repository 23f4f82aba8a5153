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

// Creates the folder and every missing parent; true when it exists afterwards
// (false for an empty path, or a file where a folder should be).
bool platform_create_directories(const std::string& path);

// Why a file could not be read.
enum class ReadFailure : uint8_t {
    Missing,    // no file by that name, or a folder on the way is missing or is a file
    Unreadable, // it is there but could not be read: permissions, a lock held by
                // another program, a folder by that name, an error while reading
};

// The whole file, or nothing when it cannot be opened or read; failure, when
// given, then tells which. An empty file is an empty text, not nothing.
std::optional<std::string> platform_read_file(const std::string& path,
                                              ReadFailure* failure = nullptr);

// Replaces the file at path with contents so that every reader sees either
// the old or the new contents whole, never a part, also while other threads
// or processes replace the same path at the same time (each rename puts one
// writer's whole file in place; the last one stays):
//   1. creates a new temporary file in the same folder, named
//      "{name}.{16 random lower-case hex digits}.tmp" after the file's name,
//      exclusively (O_EXCL, CREATE_NEW): a name that exists is never opened,
//      another is drawn, so no two writers ever share a temporary file;
//   2. writes the contents and flushes them to the disk (fsync, FlushFileBuffers);
//   3. renames it over path in one step (rename; MoveFileExW with
//      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
//   4. on POSIX, flushes the folder too, so that the rename itself lasts.
// False when any step fails (a missing folder, a full disk, a target that is
// a folder or is held open by a program that does not share deleting): the
// temporary file is then removed and the old file, if any, is untouched.
// It waits for the disk, so keep it off the render thread.
bool platform_replace_file(const std::string& path, std::string_view contents);

// Whether the file at path is marked read-only, a mark that saves take as the
// user's wish to keep the file as it is: FILE_ATTRIBUTE_READONLY on Windows;
// elsewhere its owner's write permission is off, read from the mode, since
// asking for access answers yes to root, whom permissions do not stop. False
// for a folder and where no file is.
bool platform_file_read_only(const std::string& path);

// Removes the temporary files that platform_replace_file left beside path
// when its writer died mid-save: names of exactly its pattern for path's
// name, last changed at least min_age_seconds ago (a younger one may belong
// to a save running now in another process). Nothing else is touched.
// Returns how many were removed.
int platform_remove_stale_temporaries(const std::string& path, int min_age_seconds);

// Joins a folder and a file name with the system's separator ('\\' on
// Windows, '/' elsewhere). A folder that ends in a separator ('/' counts on
// every system) gets no second one; an empty folder gives the name alone.
std::string platform_join_path(const std::string& folder, std::string_view name);

// Converts count UTF-16 units (a zero unit among them too) to UTF-8 into
// out, never past out_size bytes, with no terminating zero. Returns the
// number of bytes written, or nothing when the units are not valid UTF-16 (a
// surrogate without its partner) or the result does not fit.
std::optional<size_t> platform_utf16_to_utf8(const char16_t* units, size_t count, char* out,
                                             size_t out_size);

// The value of an environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> platform_environment(const char* name);
