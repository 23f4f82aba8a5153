#include "shell/host.h"

#include "base/module.h"

#include <atomic>
#include <string>

namespace {
// Atomic because the render thread's load and unload publish it while other
// threads may still read it through host_addon_folder.
std::atomic<const HostApi*> table{nullptr};
const void* mumble_block = nullptr;
const void* host_block = nullptr;
} // namespace

void host_attach(const HostApi* api) {
    mumble_block = api->get_data_link("DL_MUMBLE_LINK");
    host_block = api->get_data_link("DL_NEXUS_LINK");
    table.store(api);
    current_module()->host_log = api->log;
}

void host_forget() {
    if (Module* module = current_module()) module->host_log = nullptr;
    table.store(nullptr);
    mumble_block = nullptr;
    host_block = nullptr;
}

const HostApi* host_api() {
    return table.load();
}
const void* mumble_link() {
    return mumble_block;
}
const void* host_link() {
    return host_block;
}

std::string host_addon_folder() {
    const HostApi* api = table.load();
    if (!api) return {};
    const char* folder = api->addon_folder("Murmelo");
    return folder ? std::string(folder) : std::string();
}
