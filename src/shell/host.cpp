#include "shell/host.h"

#include <atomic>
#include <string>

namespace {
// Atomic because the audio, relay and game threads log while the render
// thread may be in unload; unload joins them before it forgets the table.
std::atomic<const HostApi*> table{nullptr};
const void* mumble_block = nullptr;
const void* host_block = nullptr;

void log_at(int32_t level, std::string_view text) {
    const HostApi* api = table.load();
    if (!api) return;
    std::string line(text);
    api->log(level, "Murmelo", line.c_str());
}
} // namespace

void host_attach(const HostApi* api) {
    mumble_block = api->get_data_link("DL_MUMBLE_LINK");
    host_block = api->get_data_link("DL_NEXUS_LINK");
    table.store(api);
}

void host_forget() {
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

void log_warning(std::string_view text) {
    log_at(LogWarning, text);
}
void log_info(std::string_view text) {
    log_at(LogInfo, text);
}
