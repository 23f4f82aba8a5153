// The host's interface table and the module's log. The table is a binary
// interface laid out by the host (API version 6); the module uses only the
// members below, at these byte offsets.
#pragma once

#include "base/log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using RenderCallback = void (*)();
using KeybindHandler = void (*)(const char* identifier, bool is_release);

enum RenderKind : int32_t { RenderEachFrame = 0, RenderOptions = 3 };

struct HostApi {
    void* reserved_0;
    void* imgui_context;                                            // 8: ImGuiContext*
    void* (*imgui_alloc)(size_t size, void* user_data);             // 16
    void (*imgui_free)(void* pointer, void* user_data);             // 24
    void (*register_render)(int32_t kind, RenderCallback callback); // 32
    void (*deregister_render)(RenderCallback callback);             // 40
    void* reserved_48;
    void (*log)(int32_t level, const char* channel, const char* text); // 56
    void* reserved_64[4];
    const char* (*addon_folder)(const char* name); // 96: UTF-8 path, need not exist
    void* reserved_104[15];
    void (*register_keybind)(const char* identifier, KeybindHandler handler,
                             const char* default_key); // 224
    void* reserved_232;
    void (*deregister_keybind)(const char* identifier); // 240
    void* reserved_248[6];
    void* (*get_data_link)(const char* name); // 296: shared block or null
    void* reserved_304[17];
    void (*set_display_text)(const char* identifier, const char* language,
                             const char* text); // 440
};

static_assert(offsetof(HostApi, imgui_context) == 8);
static_assert(offsetof(HostApi, imgui_alloc) == 16);
static_assert(offsetof(HostApi, imgui_free) == 24);
static_assert(offsetof(HostApi, register_render) == 32);
static_assert(offsetof(HostApi, deregister_render) == 40);
static_assert(offsetof(HostApi, log) == 56);
static_assert(offsetof(HostApi, addon_folder) == 96);
static_assert(offsetof(HostApi, register_keybind) == 224);
static_assert(offsetof(HostApi, deregister_keybind) == 240);
static_assert(offsetof(HostApi, get_data_link) == 296);
static_assert(offsetof(HostApi, set_display_text) == 440);

// Keeps the table in the current module's shell record until host_forget
// (load and unload; tests set their own), fetches the two data links from it
// and connects the module's log to it.
void host_attach(const HostApi* api);
// Forgets the table and the data links; later log calls do nothing.
void host_forget();
// The table, or null outside load and unload (also with no module current).
const HostApi* host_api();

// The Mumble link block and the host's own link block, or null.
const void* mumble_link();
const void* host_link();

// The addon folder the host names for "Murmelo", or an empty text.
std::string host_addon_folder();
