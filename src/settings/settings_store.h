// The settings store: the module's settings record, where its file lives and
// the thread that writes it, one per load in the module record. Only the
// settings folder includes this; the rest of the module uses settings.h.
#pragma once

#include "base/guard.h"
#include "base/module.h"
#include "settings/settings.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Where the settings live and whether they may be written there. Load sets
// it; only the render thread touches it.
struct SettingsFile {
    std::string folder; // empty: the host gave none, so the settings stay in memory
    std::string path;   // settings.json in it
    // The file is there but could not be read: saves leave it alone until it
    // reads, then take its values in under the changes made since load.
    bool withheld = false;
    Settings loaded; // what load gave
};

// The writer thread and the one save waiting for it. Latest wins: a save
// handed over while another waits replaces it, so a burst of changes costs
// one write per pass. The render thread starts, feeds and joins it.
struct SettingsWriter {
    std::thread thread; // render thread only
    std::mutex lock;
    std::condition_variable wake;   // for the writer: a save waits, or stop
    std::condition_variable passed; // for waiters: a pass ended
    // Under lock:
    std::string folder;
    Settings waiting;
    bool has_waiting = false;
    bool stopping = false;
    uint64_t handed = 0;  // saves handed over so far
    uint64_t written = 0; // of those, the ones written or failed
    // A write that throws (no memory for the text, say) leaves the file as it
    // was and the writes off until the next start; the passes go on, so that
    // nothing waits for them in vain. Cleared by start.
    FailureGuard guard{"settings"};
};

// A file the player marked read-only is the player's to change: the saves
// leave it, as Windows would refuse to replace it anyway (Linux and Wine
// would replace it and drop the mark). Touched by the thread that writes:
// the writer while it runs, the render thread before and after.
struct ReadOnlyMark {
    bool said = false; // the file is read-only and the log said so
};

struct SettingsStore {
    Settings settings; // the module's settings; render thread only
    SettingsFile file;
    SettingsWriter writer;
    ReadOnlyMark read_only;
};

// The current module's store.
inline SettingsStore& settings_store() {
    return *current_module()->settings;
}
