// What the game stand-in publishes to the platform layer, where the system
// knows no game of its own: the PE image it has laid out in memory, and the
// answer for its threads' environment blocks. The platform layer defines
// these (posix/process_posix.cpp; on Windows, where the program is the game
// and threads have their blocks, they do nothing), but they are no part of
// the module's platform interface: only the stand-in and the platform's own
// tests call them.
#pragma once

#include <cstdint>
#include <string>

// Publishes the image before the first game_image call; an empty path
// withdraws it. What is published is seen by every copy of the platform layer
// in the process (the program's and each loaded module's) when the program
// exports it (murmelo_publish_game).
void platform_publish_game_image(const std::string& file_path, uint64_t loaded_base);

// Answers platform_thread_block for the stand-in's own threads (0 for any
// other thread); null withdraws it. Shared like the image.
using PlatformThreadBlockQuery = uint64_t (*)(uint32_t thread_id);
void platform_publish_thread_blocks(PlatformThreadBlockQuery query);
