// The own process on POSIX systems. The process's main module is no PE image
// and threads have no environment block here, so the game stand-in publishes
// the PE image it has laid out and answers for its threads' blocks.
#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

// The stand-in's answer for its threads' blocks.
using ThreadBlockQuery = uint64_t (*)(uint32_t thread_id);

// What the game stand-in published. A program that carries the stand-in
// exports its copy of this record by name (the stand-in's library adds the link
// option), so that the copy of this layer inside a loaded module, to whose own
// record nobody publishes, finds the program's. Every copy comes from one build.
struct PosixPublishedGame {
    std::mutex lock;
    std::optional<PlatformGameModule> module;
    std::atomic<ThreadBlockQuery> thread_blocks{nullptr};
};
extern "C" __attribute__((visibility("default"))) PosixPublishedGame murmelo_published_game;
PosixPublishedGame murmelo_published_game;

namespace {
PosixPublishedGame& published() {
    static PosixPublishedGame* const shared = [] {
        void* exported = dlsym(RTLD_DEFAULT, "murmelo_published_game");
        return exported ? static_cast<PosixPublishedGame*>(exported) : &murmelo_published_game;
    }();
    return *shared;
}
} // namespace

std::optional<PlatformGameModule> platform_game_module() {
    PosixPublishedGame& game = published();
    std::lock_guard hold(game.lock);
    return game.module;
}

// Declared on the stand-in's side, tools/game/published_game.h.
void platform_publish_game_image(const std::string& file_path, uint64_t loaded_base) {
    PosixPublishedGame& game = published();
    std::lock_guard hold(game.lock);
    if (file_path.empty()) {
        game.module.reset();
    } else {
        game.module = PlatformGameModule{file_path, loaded_base};
    }
}

uint32_t platform_current_thread_id() {
    return static_cast<uint32_t>(gettid());
}

std::vector<uint32_t> platform_thread_ids() {
    std::vector<uint32_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = readdir(tasks)) {
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        uint32_t id = 0;
        auto [stop, error] = std::from_chars(name, end, id);
        if (error == std::errc() && stop == end && id != 0) ids.push_back(id);
    }
    closedir(tasks);
    return ids;
}

uint64_t platform_thread_block(uint32_t thread_id) {
    ThreadBlockQuery query = published().thread_blocks.load(std::memory_order_acquire);
    return query ? query(thread_id) : 0;
}

// Declared on the stand-in's side, tools/game/published_game.h.
void platform_publish_thread_blocks(ThreadBlockQuery query) {
    published().thread_blocks.store(query, std::memory_order_release);
}

bool platform_read_own_memory(uint64_t address, void* buffer, size_t size) {
    if (address == 0) return false;
    if (size == 0) return true;
    // The kernel copies, so an unmapped address is an EFAULT, not a fault.
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return copied >= 0 && static_cast<size_t>(copied) == size;
}

std::optional<PlatformFileView> platform_map_file_read_only(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        close(fd);
        return std::nullopt;
    }
    auto size = static_cast<uint64_t>(info.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The view keeps the file's pages; the descriptor is no longer needed.
    close(fd);
    if (data == MAP_FAILED) return std::nullopt;
    return PlatformFileView{static_cast<const uint8_t*>(data), size};
}

void platform_unmap_file(PlatformFileView view) {
    if (view.data != nullptr) munmap(const_cast<uint8_t*>(view.data), view.size);
}

namespace {
// Whether address lies in the program itself, the first object of the list.
bool in_main_program(const void* address) {
    struct Search {
        uintptr_t address;
        bool found;
    } search{reinterpret_cast<uintptr_t>(address), false};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const auto& segment = object->dlpi_phdr[i];
                uintptr_t start = object->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s->address >= start &&
                    s->address - start < segment.p_memsz)
                    s->found = true;
            }
            return 1;
        },
        &search);
    return search.found;
}
} // namespace

bool platform_pin_module() {
    // Linked into the program (the tests), it is never unloaded anyway.
    if (in_main_program(reinterpret_cast<void*>(&platform_pin_module))) return true;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&platform_pin_module), &info) == 0 || !info.dli_fname)
        return false;
    // Loading it again with RTLD_NODELETE marks the loaded module as never unloaded.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}
