/*
 * Fetches the host's data links and log function once at attach and answers from the current
 * module's shell record afterwards. host_attach and host_forget need a current module. The getters
 * return null without one.
 */
#include "shell/host.h"

#include "shell/shell_state.h"

#include <string>

void host_attach(const HostApi* api) {
    ShellState& shell = shell_state();
    shell.mumble_link = api->get_data_link("DL_MUMBLE_LINK");
    shell.host_link = api->get_data_link("DL_NEXUS_LINK");
    shell.host_api.store(api);
    current_module()->host_log = api->log;
}

void host_forget() {
    current_module()->host_log = nullptr;
    ShellState& shell = shell_state();
    shell.host_api.store(nullptr);
    shell.mumble_link = nullptr;
    shell.host_link = nullptr;
}

const HostApi* host_api() {
    const ShellState* shell = current_shell();
    return shell != nullptr ? shell->host_api.load() : nullptr;
}
const void* mumble_link() {
    const ShellState* shell = current_shell();
    return shell != nullptr ? shell->mumble_link : nullptr;
}
const void* host_link() {
    const ShellState* shell = current_shell();
    return shell != nullptr ? shell->host_link : nullptr;
}

std::string host_addon_folder() {
    // One load serves both the check and the call, so a host_forget in between cannot turn the
    // pointer null.
    const HostApi* api = host_api();
    if (!api) return {};
    const char* folder = api->addon_folder("Murmelo");
    return folder ? std::string(folder) : std::string();
}
