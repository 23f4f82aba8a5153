// The host stand-in on Linux: dlopen and dlclose, the process's threads from
// /proc, and whether a module is still mapped.
#include "host/addon_module.h"
#include "host/system.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace standin {

const char* const module_file_example = "MODULE.so";
const char* const library_close_call = "dlclose";

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::FILE* file_open(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

void* library_open(const std::string& path, std::string* error) {
    // RTLD_LOCAL keeps the addon's symbols to itself, as separate modules are.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror hands out the latest failure's text once and then clears it, so it is read into a
    // variable instead of being called twice.
    if (!handle && error) {
        const char* reason = dlerror();
        *error = reason ? reason : "?";
    }
    return handle;
}

void* library_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void library_close(void* library) {
    dlclose(library);
}

unsigned long process_id() {
    return static_cast<unsigned long>(getpid());
}

std::tm local_time(std::time_t seconds) {
    // localtime_r fills the caller's own struct, where localtime would return one buffer shared by
    // all threads.
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

bool addon_resident(const std::string& path) {
    // RTLD_NOLOAD only asks whether the library is loaded and never loads it. A handle that comes
    // back still counts as a reference, so it must be closed again, or this check would itself
    // keep the module resident.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        dlclose(handle);
        return true;
    }
    // The loader matches names; a mapping of the same file under another name
    // still counts as resident.
    std::error_code failed;
    // Resolves symbolic links and relative parts, because the kernel lists mappings under the real
    // path. A path that cannot be resolved, such as a missing file, counts as not resident.
    std::string real = std::filesystem::canonical(path, failed).string();
    if (failed) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The path is the last field of a maps line, so comparing the end of the line is enough and
    // the address fields need no parsing.
    while (std::getline(maps, line))
        if (line.size() >= real.size() &&
            line.compare(line.size() - real.size(), real.size(), real) == 0)
            return true;
    return false;
}

std::set<int> process_threads() {
    std::set<int> ids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        try {
            ids.insert(std::stoi(entry.path().filename().string()));
        } catch (...) {}
    }
    return ids;
}

// Polls until no new thread remains or wait_ms has passed. The list is taken before the clock is
// checked, so a wait of 0 still looks once.
std::set<std::string> threads_left(const std::set<int>& before, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        std::set<int> extra;
        for (int id : process_threads())
            if (!before.count(id)) extra.insert(id);
        if (extra.empty() || std::chrono::steady_clock::now() >= deadline) {
            std::set<std::string> named;
            for (int id : extra) {
                // A thread may end between the listing and this read; its name is then empty and
                // the entry reads like "4711 ()".
                std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
                std::string name;
                std::getline(comm, name);
                named.insert(std::to_string(id) + " (" + name + ")");
            }
            return named;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace standin
