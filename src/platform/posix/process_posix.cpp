// The own process on POSIX systems. The process's main module is no PE image
// here, so the game stand-in publishes the one it has laid out.
#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct PublishedModule {
    std::mutex lock;
    std::optional<PlatformGameModule> module;
};
PublishedModule published;
} // namespace

std::optional<PlatformGameModule> platform_game_module() {
    std::lock_guard hold(published.lock);
    return published.module;
}

void platform_publish_game_image(const std::string& file_path, uint64_t loaded_base) {
    std::lock_guard hold(published.lock);
    if (file_path.empty()) {
        published.module.reset();
    } else {
        published.module = PlatformGameModule{file_path, loaded_base};
    }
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
