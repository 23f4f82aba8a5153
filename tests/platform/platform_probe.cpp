// A loaded module's view of the process through its own copy of the platform
// layer.
#include "platform/process.h"

#include <cstring>

extern "C" __attribute__((visibility("default"))) uint64_t probe_thread_block(uint32_t id) {
    return platform_thread_block(id);
}

// The published image's base, and its path into path (capacity bytes); 0 when
// nothing is published.
extern "C" __attribute__((visibility("default"))) uint64_t probe_game_module(char* path,
                                                                             size_t capacity) {
    std::optional<PlatformGameModule> module = platform_game_module();
    if (!module || capacity == 0) return 0;
    std::strncpy(path, module->file_path.c_str(), capacity - 1);
    path[capacity - 1] = '\0';
    return module->loaded_base;
}
