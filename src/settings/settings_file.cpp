// The settings store, and settings.json on disk: read at load, written after
// every change. Saves are handed to a writer thread while the module runs, so
// that the render thread never waits for the disk; a file that exists but
// cannot be read is not replaced until it has been read, and one marked
// read-only not while it is.
#include "settings/settings_store.h"

#include "base/log.h"
#include "platform/files.h"

#include <functional>
#include <utility>

namespace {

// A save takes milliseconds, so a temporary file this old lost its writer
// (a game killed mid-save), whichever client sharing the folder it was.
constexpr int abandoned_temporary_seconds = 600;

// Says once, until the mark goes, that the file stays as it is; false when
// it is not marked.
bool kept_read_only(ReadOnlyMark& read_only, const std::string& path) {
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
void write_file(ReadOnlyMark& read_only, const std::string& folder, const Settings& current) {
    platform_create_directories(folder);
    std::string path = platform_join_path(folder, "settings.json");
    if (kept_read_only(read_only, path)) return;
    if (!platform_replace_file(path, settings_json_text(current)))
        log_warning("settings.json could not be written");
}

void writer_thread(SettingsStore& store) {
    SettingsWriter& writer = store.writer;
    std::unique_lock hold(writer.lock);
    for (;;) {
        writer.wake.wait(hold, [&] { return writer.has_waiting || writer.stopping; });
        if (!writer.has_waiting) return; // stopping, and nothing is left to write
        Settings current = std::move(writer.waiting);
        std::string folder = writer.folder;
        uint64_t covers = writer.handed;
        writer.has_waiting = false;
        hold.unlock();
        run_guarded(writer.guard, [&] { write_file(store.read_only, folder, current); });
        hold.lock();
        writer.written = covers;
        writer.passed.notify_all();
    }
}

// The file's settings from its text. A text that is no settings object is
// kept beside the file, since the next save replaces it and it may hold
// choices worth recovering.
Settings settings_of_file(const SettingsFile& file, const std::string& text) {
    bool is_object = false;
    Settings result = parse_settings(text, &is_object);
    if (!is_object && !text.empty() && platform_replace_file(file.path + ".broken", text))
        log_info("settings: the unreadable file was kept as settings.json.broken");
    return result;
}

// A withheld file is read again; once it reads (or is gone), its values come
// back under the changes made since load. False while it still cannot be read.
bool take_in_withheld_file(SettingsFile& file, Settings& current) {
    ReadFailure failure = ReadFailure::Missing;
    std::optional<std::string> text = platform_read_file(file.path, &failure);
    if (!text && failure == ReadFailure::Unreadable) return false;
    if (text) {
        current = settings_merged(file.loaded, current, settings_of_file(file, *text));
        log_info("settings: settings.json can be read again; its settings are back, with the "
                 "changes made meanwhile");
    }
    file.withheld = false;
    return true;
}

void wait_written(SettingsWriter& writer) {
    std::unique_lock hold(writer.lock);
    writer.passed.wait(hold, [&] { return writer.written == writer.handed; });
}

void stop_writer(SettingsWriter& writer) {
    if (!writer.thread.joinable()) return;
    {
        std::lock_guard hold(writer.lock);
        writer.stopping = true;
    }
    writer.wake.notify_one();
    writer.thread.join();
}

} // namespace

SettingsStore* settings_store_create() {
    return new SettingsStore();
}

void settings_store_destroy(SettingsStore* store) {
    if (store == nullptr) return;
    stop_writer(store->writer); // what waits is written first
    delete store;
}

Settings& settings() {
    return settings_store().settings;
}

Settings load_settings(const std::string& folder) {
    SettingsStore& store = settings_store();
    SettingsFile& file = store.file;
    wait_written(store.writer); // a save still under way belongs to what is read
    file = SettingsFile{};
    store.read_only = ReadOnlyMark{};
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
        platform_remove_stale_temporaries(written, abandoned_temporary_seconds);

    ReadFailure failure = ReadFailure::Missing;
    std::optional<std::string> text = platform_read_file(file.path, &failure);
    if (text) {
        file.loaded = settings_of_file(file, *text);
        kept_read_only(store.read_only,
                       file.path); // said at once, before the player changes anything
    } else if (failure == ReadFailure::Unreadable) {
        log_warning("settings.json could not be read; changes are kept in memory until it can be");
        file.withheld = true;
    }
    return file.loaded;
}

void save_settings(Settings& current) {
    SettingsStore& store = settings_store();
    SettingsFile& file = store.file;
    SettingsWriter& writer = store.writer;
    if (file.folder.empty()) return; // memory only, as load warned
    if (file.withheld && !take_in_withheld_file(file, current)) return;
    if (!writer.thread.joinable()) {
        write_file(store.read_only, file.folder, current);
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
    SettingsStore& store = settings_store();
    SettingsWriter& writer = store.writer;
    if (writer.thread.joinable()) return;
    writer.stopping = false;
    writer.guard.failed = false;
    writer.thread = std::thread(writer_thread, std::ref(store));
}

void settings_writer_stop() {
    stop_writer(settings_store().writer);
}

void settings_wait_written() {
    wait_written(settings_store().writer);
}
