// Loading an addon module the way the host does: dlopen (LoadLibraryW on
// Windows), GetAddonDef, a check of the record, load with the interface table,
// unload, dlclose (FreeLibrary), and a check that the module really left the
// process.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace standin {

// What the host read from the addon record.
struct AddonInfo {
    int32_t signature = 0;
    int32_t api_version = 0;
    std::string name;
    uint16_t version[4] = {0, 0, 0, 0};
    std::string author;
    std::string description;
    uint32_t flags = 0;
    uint32_t update_provider = 0;
    std::string update_link;
};

struct AddonModule {
    std::string path;
    void* handle = nullptr;
    AddonInfo info;
    void (*load)(void* table) = nullptr;
    void (*unload)() = nullptr;
    bool loaded = false;
};

// Opens the module and reads its record. False, with a reason, when the file
// cannot be opened, has no GetAddonDef, or its record is not one this host
// can load (another API version, no name, no load or unload); the module is
// closed again then.
bool addon_open(const std::string& path, AddonModule& module, std::string* error);
// Calls the addon's load with the host's table (the host must be running).
void addon_load(AddonModule& module);
// Calls the addon's unload once after a load.
void addon_unload(AddonModule& module);
// Unloads if needed and dlcloses. True when the module is no longer in the
// process afterwards (dlopen with RTLD_NOLOAD, or GetModuleHandleExW, finds
// nothing).
bool addon_close(AddonModule& module);
// Whether the file is mapped in this process now.
bool addon_resident(const std::string& path);

// The ids of this process's threads, from /proc/self/task (a Toolhelp
// snapshot on Windows).
std::set<int> process_threads();
// Threads in the process now that are not in before, waiting up to
// wait_ms for exiting ones to leave the list. Each as "tid (name)". On
// Windows, where system libraries keep worker threads of their own (the
// thread pool, the sound driver), only threads that began in the C runtime
// (std::thread), outside the Windows folder or in code no longer loaded count,
// each as "tid (where it began)".
std::set<std::string> threads_left(const std::set<int>& before, int wait_ms);

} // namespace standin
