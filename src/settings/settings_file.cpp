// settings.json on disk: read at load, written after every change. Saves
// are handed to a writer thread while the module runs, so that the render
// thread never waits for the disk; a file that exists but cannot be read is
// not replaced until it has been read, and one marked read-only not while
// it is.
#include "settings/settings.h"

#include "base/guard.h"
#include "base/log.h"
#include "platform/files.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// A save takes milliseconds, so a temporary file this old lost its writer
// (a game killed mid-save), whichever client sharing the folder it was.
constexpr int kAbandonedTemporarySeconds = 600;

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
SettingsFile file;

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
SettingsWriter writer;

// A file the player marked read-only is the player's to change: the saves
// leave it, as Windows would refuse to replace it anyway (Linux and Wine
// would replace it and drop the mark). Touched by the thread that writes:
// the writer while it runs, the render thread before and after.
struct ReadOnlyMark {
    bool said = false; // the file is read-only and the log said so
};
ReadOnlyMark read_only;

// Says once, until the mark goes, that the file stays as it is; false when
// it is not marked.
bool kept_read_only(const std::string& path) {
    if (!platform_file_read_only(path)) {
        read_only.said = false;
        return false;
    }
    if (!read_only.said)
        log_info("settings: settings.json is read-only, so changes are kept in memory and not "
                 "saved while it stays so");
    read_only.said = true;
    return true;
}

// Blocking: the folder again (it may have gone), then the file whole.
void write_file(const std::string& folder, const Settings& current) {
    platform_create_directories(folder);
    std::string path = platform_join_path(folder, "settings.json");
    if (kept_read_only(path)) return;
    if (!platform_replace_file(path, settings_json_text(current)))
        log_warning("settings.json could not be written");
}

void writer_thread() {
    std::unique_lock hold(writer.lock);
    for (;;) {
        writer.wake.wait(hold, [] { return writer.has_waiting || writer.stopping; });
        if (!writer.has_waiting) return; // stopping, and nothing is left to write
        Settings current = std::move(writer.waiting);
        std::string folder = writer.folder;
        uint64_t covers = writer.handed;
        writer.has_waiting = false;
        hold.unlock();
        run_guarded(writer.guard, [&] { write_file(folder, current); });
        hold.lock();
        writer.written = covers;
        writer.passed.notify_all();
    }
}

// The file's settings from its text. A text that is no settings object is
// kept beside the file, since the next save replaces it and it may hold
// choices worth recovering.
Settings settings_of_file(const std::string& text) {
    bool is_object = false;
    Settings result = parse_settings(text, &is_object);
    if (!is_object && !text.empty() && platform_replace_file(file.path + ".broken", text))
        log_info("settings: the unreadable file was kept as settings.json.broken");
    return result;
}

// A withheld file is read again; once it reads (or is gone), its values come
// back under the changes made since load. False while it still cannot be read.
bool take_in_withheld_file(Settings& current) {
    ReadFailure failure = ReadFailure::Missing;
    std::optional<std::string> text = platform_read_file(file.path, &failure);
    if (!text && failure == ReadFailure::Unreadable) return false;
    if (text) {
        current = settings_merged(file.loaded, current, settings_of_file(*text));
        log_info("settings: settings.json can be read again; its settings are back, with the "
                 "changes made meanwhile");
    }
    file.withheld = false;
    return true;
}

} // namespace

Settings load_settings(const std::string& folder) {
    settings_wait_written(); // a save still under way belongs to what is read
    file = SettingsFile{};
    read_only = ReadOnlyMark{};
    if (folder.empty()) {
        // Never the process's current folder, which on Windows is the game's.
        log_warning("settings.json: the host gave no addon folder, so changes are kept in memory "
                    "only");
        return Settings();
    }
    file.folder = folder;
    platform_create_directories(folder);
    file.path = platform_join_path(folder, "settings.json");
    for (const std::string& written : {file.path, file.path + ".broken"})
        platform_remove_stale_temporaries(written, kAbandonedTemporarySeconds);

    ReadFailure failure = ReadFailure::Missing;
    std::optional<std::string> text = platform_read_file(file.path, &failure);
    if (text) {
        file.loaded = settings_of_file(*text);
        kept_read_only(file.path); // said at once, before the player changes anything
    } else if (failure == ReadFailure::Unreadable) {
        log_warning("settings.json could not be read; changes are kept in memory until it can be");
        file.withheld = true;
    }
    return file.loaded;
}

void save_settings(Settings& current) {
    if (file.folder.empty()) return; // memory only, as load warned
    if (file.withheld && !take_in_withheld_file(current)) return;
    if (!writer.thread.joinable()) {
        write_file(file.folder, current);
        return;
    }
    Settings copy = current;
    {
        std::lock_guard hold(writer.lock);
        std::swap(writer.waiting, copy); // the one it replaces goes after the lock
        writer.folder = file.folder;
        writer.has_waiting = true;
        ++writer.handed;
    }
    writer.wake.notify_one();
}

void settings_writer_start() {
    if (writer.thread.joinable()) return;
    writer.stopping = false;
    writer.guard.failed = false;
    writer.thread = std::thread(writer_thread);
}

void settings_writer_stop() {
    if (!writer.thread.joinable()) return;
    {
        std::lock_guard hold(writer.lock);
        writer.stopping = true;
    }
    writer.wake.notify_one();
    writer.thread.join();
}

void settings_wait_written() {
    std::unique_lock hold(writer.lock);
    writer.passed.wait(hold, [] { return writer.written == writer.handed; });
}
