// The module's record: one per load, owning one record per subsystem, as
// Dear ImGui's context owns its state. The shell makes it at load and
// destroys it at unload; a callback that the host or the game calls without a
// context reaches it through the current pointer.
#pragma once

#include "base/clock.h"
#include "base/log.h"

#include <atomic>

struct SettingsStore;
struct AudioEngine;
struct RelayClient;
struct GameIntegration;
struct PanelState;
struct ShellState;

// Each subsystem's record is made and destroyed by its own X_create and
// X_destroy; a null one is a part a program (a test's) did not make.
struct Module {
    SettingsStore* settings = nullptr;
    AudioEngine* audio = nullptr;
    RelayClient* relay = nullptr;
    GameIntegration* game = nullptr;
    PanelState* panel = nullptr;
    ShellState* shell = nullptr;
    // The log's way out: set at load before any thread starts, cleared at
    // unload after they are joined; read by any thread that logs.
    std::atomic<HostLogFunction> host_log{nullptr};
    // Null: the system's steady clock. Tests give theirs; any thread reads it.
    std::atomic<ClockFunction> clock{nullptr};
};

// The one pointer: set by load before anything starts, cleared by unload
// after everything stopped (and by a test's fixture). Any thread.
Module* current_module();
void set_current_module(Module* module);
