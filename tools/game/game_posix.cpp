// The game stand-in's system part on Linux: the executable built from the
// module's signature tables and laid out in an anonymous mapping, as the
// Windows loader would, and thread blocks laid out as Windows lays out the
// start of a thread environment block (the TLS array pointer at 0x58),
// published to the platform layer.
#include "game_system.h"

#include "pe_builder.h"
#include "platform/process.h"
#include "published_game.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace standin {
namespace {

// The TLS slot the executable's TLS block has in every thread, and where the
// game context lies in that block.
constexpr uint32_t tls_index = 5;
constexpr uint32_t context_offset = 0x1A8;
constexpr uint32_t scn_mem_execute = 0x20000000;
constexpr uint32_t scn_mem_write = 0x80000000;
constexpr size_t teb_tls_array = 0x58;
constexpr size_t tls_slots = 64;
constexpr size_t tls_block_size = 0x400;
static_assert(context_offset + 8 <= tls_block_size);

// One thread's block: the part of the environment block the module reads, the
// TLS array and the executable's TLS block.
struct ThreadBlock {
    uint8_t teb[0x100];
    uint64_t tls_array[tls_slots];
    uint8_t tls_block[tls_block_size];
    uint32_t tls_index = 0;
    uint32_t context_offset = 0;
    uint64_t context = 0;
};

struct Threads {
    std::mutex lock;
    std::map<uint32_t, ThreadBlock*> blocks;
    std::map<uint32_t, ChainLink> broken;
    std::atomic<uint64_t> queries{0};
    std::vector<uint32_t> queried; // under the lock
};
Threads threads;

uint64_t address_of(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Writes the chain of the block, with the broken link, if any, unreadable.
void write_chain(ThreadBlock& block, ChainLink broken) {
    uint64_t bad = system_unreadable_address();
    uint64_t array = broken == ChainLink::tls_array ? bad : address_of(block.tls_array);
    std::memcpy(block.teb + teb_tls_array, &array, 8);
    std::fill(std::begin(block.tls_array), std::end(block.tls_array), 0);
    block.tls_array[block.tls_index % tls_slots] =
        broken == ChainLink::tls_block ? bad : address_of(block.tls_block);
    uint64_t context = broken == ChainLink::context ? bad : block.context;
    std::memcpy(block.tls_block + block.context_offset, &context, 8);
}

uint64_t answer_query(uint32_t thread_id) {
    threads.queries.fetch_add(1);
    std::lock_guard hold(threads.lock);
    threads.queried.push_back(thread_id);
    auto found = threads.blocks.find(thread_id);
    if (found == threads.blocks.end()) return 0;
    auto broken = threads.broken.find(thread_id);
    if (broken != threads.broken.end() && broken->second == ChainLink::thread_block)
        return system_unreadable_address();
    return address_of(found->second->teb);
}

} // namespace

bool system_program_is_game() {
    return false;
}

bool system_load(const GameExecutableOptions& options, const std::string& path,
                 GameExecutable& executable, GameMemory& memory, std::string* error) {
    GameExecutableOptions built = options;
    built.context_offset = context_offset;
    if (!build_game_executable(built, executable, error)) return false;
    executable.path = path;
    if (!pe_write_file(path, executable.file)) {
        if (error) *error = "cannot write the game's executable " + path;
        return false;
    }
    RunningImage running = pe_lay_out(executable.file);
    void* base = mmap(nullptr, running.memory.size(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        if (error) *error = "cannot map memory for the game's image";
        return false;
    }
    std::memcpy(base, running.memory.data(), running.memory.size());
    memory.base = static_cast<uint8_t*>(base);
    memory.size = running.memory.size();
    // The loader's part: the executable's TLS index.
    if (executable.tls_index_rva != 0)
        std::memcpy(memory.base + executable.tls_index_rva, &tls_index, 4);
    return true;
}

bool system_protect(const GameMemory& memory) {
    const std::span<const uint8_t> headers(memory.base, pe_section_alignment);
    if (mprotect(memory.base, memory.size, PROT_READ) != 0) return false;
    uint16_t count =
        static_cast<uint16_t>(headers[pe_file_header_at + 2] | headers[pe_file_header_at + 3] << 8);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (uint16_t i = 0; i < count; ++i) {
        size_t h = pe_section_table_at + pe_section_header_size * i;
        uint32_t size = pe_get_u32(headers, h + 8);
        uint32_t rva = pe_get_u32(headers, h + 12);
        uint32_t flags = pe_get_u32(headers, h + 36);
        int protection = PROT_READ;
        if (flags & scn_mem_execute) protection |= PROT_EXEC;
        if (flags & scn_mem_write) protection |= PROT_WRITE;
        size_t length = (std::max<size_t>(size, 1) + page - 1) / page * page;
        if (rva + length > memory.size || mprotect(memory.base + rva, length, protection) != 0)
            return false;
    }
    return true;
}

void system_release(GameMemory& memory) {
    if (memory.base != nullptr) munmap(memory.base, memory.size);
    memory = GameMemory();
}

void system_thread_enter(void* context) {
    auto* block = new ThreadBlock();
    block->tls_index = tls_index;
    block->context_offset = context_offset;
    block->context = address_of(context);
    uint32_t id = platform_current_thread_id();
    std::lock_guard hold(threads.lock);
    auto broken = threads.broken.find(id);
    write_chain(*block, broken != threads.broken.end() ? broken->second : ChainLink::none);
    threads.blocks[id] = block;
}

void system_thread_leave() {
    uint32_t id = platform_current_thread_id();
    std::lock_guard hold(threads.lock);
    auto found = threads.blocks.find(id);
    if (found == threads.blocks.end()) return;
    delete found->second;
    threads.blocks.erase(found);
    threads.broken.erase(id);
}

bool system_break_chain(uint32_t thread_id, ChainLink link) {
    std::lock_guard hold(threads.lock);
    if (link == ChainLink::none) {
        threads.broken.erase(thread_id);
    } else {
        threads.broken[thread_id] = link;
    }
    auto found = threads.blocks.find(thread_id);
    if (found != threads.blocks.end()) write_chain(*found->second, link);
    return true;
}

void system_publish(const std::string& file_path, uint64_t base) {
    if (file_path.empty()) {
        platform_publish_thread_blocks(nullptr);
        platform_publish_game_image("", 0);
        return;
    }
    {
        std::lock_guard hold(threads.lock);
        threads.queried.clear();
    }
    threads.queries.store(0);
    platform_publish_game_image(file_path, base);
    platform_publish_thread_blocks(answer_query);
}

uint64_t system_thread_queries() {
    return threads.queries.load();
}

std::vector<uint32_t> system_queried_threads() {
    std::lock_guard hold(threads.lock);
    return threads.queried;
}

uint64_t system_unreadable_address() {
    static void* const page = [] {
        void* p = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    // Without the page, the top of the address space serves: nothing maps there.
    return page != nullptr ? address_of(page) + 16 : UINT64_MAX - 4095;
}

const void* system_code_outside_image(const void* function) {
    return function; // the stand-in's own code is no part of the laid-out image
}

} // namespace standin
