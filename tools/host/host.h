// The addon host stand-in: the interface table an addon gets at load, the
// host's Dear ImGui context, its log, key binds, render callbacks and data
// links. One host per process, like the real one; every operation here runs on
// the render thread unless it says otherwise.
#pragma once

#include "host/panel_text.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiContext;
struct ImDrawData;
struct ImDrawList;

namespace standin {

// The interface table of API version 6: raw 8-byte slots, members at these
// byte offsets. Every slot not listed holds a trap that logs and aborts.
constexpr int32_t host_api_version = 6;
constexpr size_t table_slots = 64;
namespace offsets {
constexpr size_t imgui_context = 8;
constexpr size_t imgui_alloc = 16;
constexpr size_t imgui_free = 24;
constexpr size_t register_render = 32;
constexpr size_t deregister_render = 40;
constexpr size_t log = 56;
constexpr size_t addon_folder = 96;
constexpr size_t register_keybind = 224;
constexpr size_t deregister_keybind = 240;
constexpr size_t get_data_link = 296;
constexpr size_t set_display_text = 440;
} // namespace offsets

// Sizes of the two shared blocks handed out as data links.
constexpr size_t mumble_link_bytes = 1364 + 4096;
constexpr size_t nexus_link_bytes = 40;

struct HostConfig {
    std::string data_folder; // addon folders are <data_folder>/addons/<name>
    std::string log_path;    // empty: <data_folder>/host.log
    bool echo_log = true;    // also write every log line to stdout
    int display_width = 1280;
    int display_height = 720;
    bool show_options = true;          // draw the options window (render kind 3) each frame
    bool options_fill_display = false; // the options window fills the display (nothing clipped)
};

// What a window adds to a frame; all null when headless.
struct FrameBackend {
    void (*new_frame)() = nullptr;                   // before ImGui::NewFrame
    void (*render)(ImDrawData* draw_data) = nullptr; // after ImGui::Render
};

// Creates the Dear ImGui context with the host's allocators and a built font
// atlas, the data links, the log file and the input thread. False (with a
// reason) when the log file cannot be opened or a host is already running.
bool host_start(const HostConfig& config, std::string* error);
// Destroys everything host_start made. The addon must be unloaded first.
void host_stop();

// The table handed to an addon's load; valid between start and stop.
void* host_table();
ImGuiContext* host_imgui_context();
const HostConfig& host_config();

// One frame: NewFrame, the render callbacks of kinds 0, 1 and 2, the options
// window with kind 3 inside it, Render. delta_seconds is the time since the
// previous frame. A backend (the window) may be set to draw the frame.
void host_frame(float delta_seconds);
void host_set_backend(const FrameBackend& backend);
// What the game shows under the host's windows, drawn into the background
// draw list at the start of each frame (null: nothing).
void host_set_game_view(void (*draw)(ImDrawList* background));
// Clicks the line of the options window that reads text (the label of a
// checkbox or button) over the next four frames; a warning when no line does.
void host_click_text(const std::string& text);
// The next frame shows the game's view alone, without the options window.
void host_hide_options_next_frame();
uint64_t host_frame_count();
// Vertices Dear ImGui produced in the last frame (nothing is drawn headless).
int host_last_vertex_count();
// The next frame also reads back what the options window shows; the last
// frame that did is what host_options_text returns.
void host_capture_options_next_frame();
PanelText host_options_text();

// The host's own lines, and the log member's body: level, channel and text to
// stdout and the log file. Any thread.
void host_log(int32_t level, std::string_view channel, std::string_view text);
std::string host_log_path();
// Every line logged since start, as written to the file. Any thread.
std::vector<std::string> host_log_lines();

// The shared blocks behind "DL_MUMBLE_LINK" and "DL_NEXUS_LINK".
uint8_t* host_mumble_link();
uint8_t* host_nexus_link();

// Key binds as registered by the addon, in the order of their first
// registration; deregistered ones stay listed.
struct KeybindRecord {
    std::string identifier;
    void (*handler)(const char* identifier, bool is_release) = nullptr;
    std::string default_key;
    bool registered = false; // false once deregistered
    int registrations = 0;
    int deregistrations = 0;
};
std::vector<KeybindRecord> host_keybinds();
// Display texts by language, for any identifier (key binds among them).
std::map<std::string, std::string> host_display_texts(const std::string& identifier);
// Presses (is_release false) or releases a bind: the handler runs on the
// host's input thread, and this returns after it did. False when the bind is
// not registered. Any thread.
bool host_key_event(const std::string& identifier, bool is_release);

// The render callbacks registered now, in registration order.
struct RenderRecord {
    int32_t kind = 0;
    void (*callback)() = nullptr;
};
std::vector<RenderRecord> host_render_callbacks();

// Allocations the host's Dear ImGui allocators hold now.
int64_t host_imgui_live_allocations();

} // namespace standin
