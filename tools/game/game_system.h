// What the game stand-in needs of the system it runs on: its executable, as a
// file and as the running image, with its code writable until the stand-in
// has written its jumps; a thread block for each of its threads through which
// the module finds the thread's TLS block; and what the module sees of both.
// game_posix.cpp builds the executable from the module's signature tables,
// lays it out in memory and makes the thread blocks. On Windows
// (game_win32.cpp) the executable is the program itself: its file holds the
// same signatures (game_code.s, generated from the same tables), its code is
// changed with VirtualProtect, and its threads have real environment blocks
// and real implicit TLS.
#pragma once

#include "game_executable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace standin {

// The running image: the headers at base, each section at its address.
struct GameMemory {
    uint8_t* base = nullptr;
    size_t size = 0;
};

// True where the program itself is the game's executable, so that a module
// finds the game's functions in it even while no game runs.
bool system_program_is_game();
// The game's executable, its file (where the system builds one, written to
// path) and its running image, the code writable. False, with the reason,
// when the options ask for an executable this system cannot give.
bool system_load(const GameExecutableOptions& options, const std::string& path,
                 GameExecutable& executable, GameMemory& memory, std::string* error);
// Gives the headers and each section the protection its flags ask for: code
// readable and executable, data readable and, when flagged, writable.
bool system_protect(const GameMemory& memory);
void system_release(GameMemory& memory);

// The links of the chain from a thread's block to the game context; a broken
// link holds an address that cannot be read.
enum class ChainLink { none, thread_block, tls_array, tls_block, context };

// Gives the calling thread's TLS block the game context (null for a thread
// without one), where the game's TLS access function finds it.
void system_thread_enter(void* context);
void system_thread_leave();
// Breaks one link for the thread given (none mends them all). False when the
// link belongs to the system here, which the stand-in does not break.
bool system_break_chain(uint32_t thread_id, ChainLink link);

// Publishes the running image and the answer to thread-block queries to the
// platform layer, or withdraws both (an empty path), where the system has
// neither itself.
void system_publish(const std::string& file_path, uint64_t base);
// Thread-block queries answered since the start, and the ids asked, in order.
// Where the module asks the system, the calls of OpenThread through the
// program's own import table (the module linked into a test program).
uint64_t system_thread_queries();
std::vector<uint32_t> system_queried_threads();

// An address in the process that no read can succeed at.
uint64_t system_unreadable_address();
// An address outside the game's image whose code jumps to function.
const void* system_code_outside_image(const void* function);

// The jump the stand-in writes over a game function: movabs rax, target;
// jmp rax.
inline constexpr size_t jump_size = 12;
inline void write_jump(uint8_t* at, const void* target) {
    auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target));
    at[0] = 0x48;
    at[1] = 0xB8;
    std::memcpy(at + 2, &address, 8);
    at[10] = 0xFF;
    at[11] = 0xE0;
}

} // namespace standin
