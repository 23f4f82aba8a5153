// The game's executable on POSIX systems. The process's main module is no PE
// image here, so the game stand-in publishes the one it has laid out.
#include "platform/platform.h"

#include <fcntl.h>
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
