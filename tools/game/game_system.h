// What the game stand-in needs of the system it runs on: its executable laid
// out in memory with the protections of its sections, and a thread block for
// each of its threads through which the module finds the thread's TLS block.
// game_posix.cpp makes both on Linux. A Windows build of the stand-in is the
// executable itself: it takes the image the process runs, changes its code with
// VirtualProtect, and its threads have real environment blocks and real TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// The executable laid out in memory: the headers at base, each section's raw
// data at its address, the rest zero.
struct GameMemory {
    uint8_t* base = nullptr;
    size_t size = 0;
};

// Lays the file out, everything writable. False, with the reason, on failure.
bool system_lay_out(const std::vector<uint8_t>& file, GameMemory& memory, std::string* error);
// Gives the headers and each section the protection its flags ask for: code
// readable and executable, data readable and, when flagged, writable.
bool system_protect(const GameMemory& memory);
void system_release(GameMemory& memory);

// The links of the chain from a thread's block to the game context; a broken
// link holds an address that cannot be read.
enum class ChainLink { none, thread_block, tls_array, tls_block, context };

// Gives the calling thread a thread block whose TLS array holds, at tls_index,
// a TLS block with context at context_offset (null for a thread without one).
void system_thread_enter(uint32_t tls_index, uint32_t context_offset, void* context);
void system_thread_leave();
// Breaks one link for the thread given (none mends them all).
void system_break_chain(uint32_t thread_id, ChainLink link);

// Publishes the laid-out image and the answer to thread-block queries to the
// platform layer, or withdraws both (an empty path).
void system_publish(const std::string& file_path, uint64_t base);
// Thread-block queries answered since the start, and the ids asked, in order.
uint64_t system_thread_queries();
std::vector<uint32_t> system_queried_threads();

// An address in the process that no read can succeed at.
uint64_t system_unreadable_address();

} // namespace standin
