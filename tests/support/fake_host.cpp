/*
 * Plays the host's part in tests. The file-local functions fill a HostApi table and work on the
 * single FakeHost held in `current`, where a test then finds log lines, recorded calls and
 * callbacks. make_fake_host has to run before the table is used, since the functions that record
 * or answer dereference `current` unchecked. attach_fake_host also passes the table to
 * host_attach; detach_fake_host frees the FakeHost, so references to it end there. Temporary
 * folders are tracked apart from the host.
 */
#include "fake_host.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace {
std::unique_ptr<FakeHost> current;

void log_member(int32_t level, const char*, const char* text) {
    std::lock_guard hold(current->lock);
    current->lines.push_back({level, text, std::this_thread::get_id()});
}
const char* folder_member(const char*) {
    // Points into the host's own string, so the answer lasts only until folder changes or the host
    // is freed.
    return current->null_folder ? nullptr : current->folder.c_str();
}
void* link_member(const char* name) {
    if (!current->has_links) return nullptr;
    if (std::string(name) == "DL_MUMBLE_LINK") return &current->mumble;
    if (std::string(name) == "DL_NEXUS_LINK") return &current->nexus;
    return nullptr;
}
// A kind other than RenderEachFrame lands in `options`, and a later registration replaces the
// earlier callback.
void register_render(int32_t kind, RenderCallback callback) {
    current->calls.push_back("render " + std::to_string(kind));
    (kind == RenderEachFrame ? current->each_frame : current->options) = callback;
}
void deregister_render(RenderCallback callback) {
    // The text is chosen before the slots are cleared; afterwards the comparison with each_frame
    // would no longer match.
    current->calls.push_back(callback == current->each_frame ? "deregister tick"
                                                             : "deregister options");
    if (callback == current->each_frame) current->each_frame = nullptr;
    if (callback == current->options) current->options = nullptr;
}
// Shared by registering and deregistering, so both agree on the slots. Another id gives null: its
// call is recorded, but no handler is kept.
KeybindHandler* handler_slot(const std::string& id) {
    if (id == "KB_MURMELO_TALK") return &current->talk;
    if (id == "KB_MURMELO_MUTE") return &current->mute;
    if (id == "KB_MURMELO_DEAFEN") return &current->deafen;
    return nullptr;
}
void register_keybind(const char* id, KeybindHandler handler, const char* default_key) {
    current->calls.push_back(std::string("keybind ") + id + " " + default_key);
    if (KeybindHandler* slot = handler_slot(id)) *slot = handler;
}
void deregister_keybind(const char* id) {
    current->calls.push_back(std::string("deregister ") + id);
    if (KeybindHandler* slot = handler_slot(id)) *slot = nullptr;
}
void set_display_text(const char* id, const char* language, const char* text) {
    current->calls.push_back(std::string("text ") + id + " " + language + " " + text);
}
// Has the shape of Dear ImGui's allocator functions, whose last argument is user data that malloc
// and free don't need.
void* allocate(size_t size, void*) {
    return std::malloc(size);
}
void release(void* pointer, void*) {
    std::free(pointer);
}
} // namespace

std::vector<std::string> FakeHost::texts() {
    std::lock_guard hold(lock);
    std::vector<std::string> result;
    for (const LogLine& line : lines) result.push_back(line.text);
    return result;
}

// Takes no lock of its own: texts() does, and one thread must not lock a std::mutex twice. Only a
// whole line matches.
bool FakeHost::logged(const std::string& text) {
    for (const std::string& line : texts())
        if (line == text) return true;
    return false;
}

void FakeHost::clear_log() {
    std::lock_guard hold(lock);
    lines.clear();
}

namespace {
// The folders this test program made, removed when it ends. A forked child
// that exits leaves them to its parent.
struct MadeFolders {
    // Taken when the object is built, so a forked child inherits the parent's id and sees that its
    // own differs.
    pid_t owner = getpid();
    std::vector<std::string> paths;
    ~MadeFolders() {
        if (getpid() != owner) return;
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the program.
        std::error_code ignored;
        for (const std::string& path : paths) std::filesystem::remove_all(path, ignored);
    }
};
MadeFolders made_folders;
} // namespace

std::string make_temp_folder(const std::string& prefix) {
    // As mkdtemp does, on every system: a new name that this call created.
    static std::mt19937_64 names{std::random_device{}()};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "." + std::to_string(names() % 1000000000);
        std::error_code failed;
        // True only if this call made the folder; a taken name gives false and the loop draws
        // again. A draw of 5000000042 leaves 42, hence "murmelo-test.42".
        if (std::filesystem::create_directory(base / name, failed)) {
            made_folders.paths.push_back((base / name).string());
            return made_folders.paths.back();
        }
    }
    throw std::runtime_error("no temporary folder could be made in " + base.string());
}

FakeHost& make_fake_host() {
    current = std::make_unique<FakeHost>();
    // Only the outer folder exists at this point; addons/Murmelo is just a path inside it.
    current->folder = make_temp_folder("murmelo-test") + "/addons/Murmelo";
    current->api.log = log_member;
    current->api.addon_folder = folder_member;
    current->api.get_data_link = link_member;
    current->api.register_render = register_render;
    current->api.deregister_render = deregister_render;
    current->api.register_keybind = register_keybind;
    current->api.deregister_keybind = deregister_keybind;
    current->api.set_display_text = set_display_text;
    current->api.imgui_alloc = allocate;
    current->api.imgui_free = release;
    return *current;
}

FakeHost& attach_fake_host() {
    FakeHost& host = make_fake_host();
    if (!current_module()) host.own_module = std::make_unique<TestModule>();
    host_attach(&host.api);
    return host;
}

void detach_fake_host() {
    // Comes first, while the table that was attached still exists; the reset then frees it,
    // together with own_module if there is one.
    if (current_module()) host_forget();
    current.reset();
}
