// The shell's record in the module: the flags the key binds share with the
// tick and the options panel, the host's table and data links, the render
// callbacks' guards and what the tick keeps between frames. Only the shell
// includes this (and tests, which make a fresh one with the module record).
#pragma once

#include "base/guard.h"
#include "base/module.h"
#include "shell/host.h"
#include "shell/tick.h"

#include <atomic>
#include <cstdint>

struct ShellState {
    // Written by the key-bind handlers (any thread), read by the tick.
    std::atomic<uint8_t> push_to_talk_held{0};
    std::atomic<int32_t> mute_toggles{0};
    std::atomic<int32_t> deafen_toggles{0};
    // Render thread only: the options panel's "Mic Test" box, never saved.
    uint8_t mic_test = 0;

    // Atomic because the render thread's load and unload publish it while
    // other threads may still read it through host_addon_folder.
    std::atomic<const HostApi*> host_api{nullptr};
    // Set at load and cleared at unload with the table; render thread.
    const void* mumble_link = nullptr;
    const void* host_link = nullptr;

    // Set at load; read by the options callback (render thread): Dear ImGui's
    // layout in the host is the module's, so the panel may be drawn.
    bool imgui_layout_matches = false;
    // The two render callbacks', render thread.
    FailureGuard tick_guard{"frame tick"};
    FailureGuard options_guard{"options panel"};

    TickState tick; // render thread only
};

// The current module's shell record.
inline ShellState& shell_state() {
    return *current_module()->shell;
}

// The shell's record, or null outside load and unload, when the host (or a
// test) calls without a context.
inline ShellState* current_shell() {
    Module* module = current_module();
    return module != nullptr ? module->shell : nullptr;
}
