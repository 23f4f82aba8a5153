/*
 * Takes an addon module through open, load, unload and close, with one AddonModule carrying the
 * state between the steps. Opening copies the record's numbers and texts into module.info and
 * keeps the load and unload pointers, which lead into the module's code and are good only while
 * its handle is open. The loaded flag pairs a load with one unload, and closing unloads first.
 * Loading needs a running host, as it hands over host_table and then logs what the addon
 * registered.
 */
#include "host/addon_module.h"

#include "host/host.h"
#include "host/system.h"

#include <cstdio>
#include <cstring>

namespace standin {
namespace {

// The record's fields, read at their byte offsets rather than through a
// struct, so a layout fault on the addon's side shows here.
template <typename T>
T field(const uint8_t* record, size_t offset) {
    T value;
    // Copying the bytes asks no alignment of record + offset and keeps clear of the aliasing
    // rules.
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::string text_field(const uint8_t* record, size_t offset) {
    // A null text becomes an empty one, so the name check in addon_open catches a null name and an
    // empty one alike.
    const char* text = field<const char*>(record, offset);
    return text ? std::string(text) : std::string();
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Returns false in every case, so that addon_open can refuse in one return statement; the handle
// is cleared, which makes a later addon_close skip library_close.
bool refuse(AddonModule& module, std::string* error, const std::string& reason) {
    if (error) *error = reason;
    if (module.handle) library_close(module.handle);
    module.handle = nullptr;
    return false;
}

} // namespace

bool addon_open(const std::string& path, AddonModule& module, std::string* error) {
    module = AddonModule();
    module.path = path;
    std::string reason;
    module.handle = library_open(path, &reason);
    if (!module.handle) return refuse(module, error, "cannot open " + path + ": " + reason);
    using GetAddonDef = const void* (*)();
    auto get_def = reinterpret_cast<GetAddonDef>(library_symbol(module.handle, "GetAddonDef"));
    if (!get_def) return refuse(module, error, path + " exports no GetAddonDef; not an addon");
    const auto* record = static_cast<const uint8_t*>(get_def());
    if (!record) return refuse(module, error, path + ": GetAddonDef returned no record");

    AddonInfo& info = module.info;
    info.signature = field<int32_t>(record, 0);
    info.api_version = field<int32_t>(record, 4);
    // Checked before the other fields are read, since their offsets hold for this API version
    // only: of another version's record only the first 8 bytes are touched.
    if (info.api_version != host_api_version)
        return refuse(module, error,
                      path + " is an addon for API version " + std::to_string(info.api_version) +
                          "; this host speaks API version " + std::to_string(host_api_version) +
                          " only, so it is not loaded");
    info.name = text_field(record, 8);
    // The four parts lie at 16, 18, 20 and 22 and end where the author pointer begins, at 24.
    for (int i = 0; i < 4; ++i) info.version[i] = field<uint16_t>(record, 16 + 2 * i);
    info.author = text_field(record, 24);
    info.description = text_field(record, 32);
    module.load = field<void (*)(void*)>(record, 40);
    module.unload = field<void (*)()>(record, 48);
    info.flags = field<uint32_t>(record, 56);
    info.update_provider = field<uint32_t>(record, 60);
    info.update_link = text_field(record, 64);
    if (info.signature == 0) return refuse(module, error, path + ": the record's signature is 0");
    if (info.name.empty()) return refuse(module, error, path + ": the record has no name");
    if (!module.load || !module.unload)
        return refuse(module, error, path + ": the record has no load or no unload function");
    return true;
}

void addon_load(AddonModule& module) {
    if (!module.handle || module.loaded) return;
    const AddonInfo& info = module.info;
    host_log(3, "host",
             "loading " + info.name + " " + std::to_string(info.version[0]) + "." +
                 std::to_string(info.version[1]) + "." + std::to_string(info.version[2]) + "." +
                 std::to_string(info.version[3]) + " by " + info.author + " (signature " +
                 hex(static_cast<uint32_t>(info.signature)) + ")");
    // Set before the call, so a nested addon_load of the same module returns at once.
    module.loaded = true;
    module.load(host_table());
    std::string kinds, binds;
    for (const RenderRecord& record : host_render_callbacks())
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(record.kind);
    for (const KeybindRecord& bind : host_keybinds()) {
        if (!bind.registered) continue;
        auto texts = host_display_texts(bind.identifier);
        auto english = texts.find("en");
        binds += (binds.empty() ? "" : ", ") + bind.identifier +
                 (english == texts.end() ? "" : " \"" + english->second + "\"");
    }
    host_log(3, "host",
             info.name + " loaded; render callbacks of kinds [" + kinds + "]; key binds [" + binds +
                 "]");
}

void addon_unload(AddonModule& module) {
    if (!module.loaded) return;
    host_log(3, "host", "unloading " + module.info.name);
    module.unload();
    module.loaded = false;
}

bool addon_close(AddonModule& module) {
    addon_unload(module);
    if (!module.handle) return !addon_resident(module.path);
    library_close(module.handle);
    module.handle = nullptr;
    // Asked after the close, because the loader keeps a module mapped while another reference to
    // it remains.
    return !addon_resident(module.path);
}

} // namespace standin
