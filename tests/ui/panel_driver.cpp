/*
 * Runs the options panel in a Dear ImGui context without a platform window or renderer. frame()
 * copies the mouse state into ImGuiIO and draws the panel, while a hook records the panel's items
 * with their boxes. The input helpers change state and then run frames, so find, centre and
 * slider_point know just what the last frame drew, and a pointer from find is good only until the
 * next one. The hook reaches its driver through one static pointer, so only one driver may live at
 * a time.
 */
#include "panel_driver.h"

#include "settings/settings.h"
#include "shell/addon.h"
#include "shell/shell_state.h"
#include "ui/options.h"

#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
PanelDriver* driving = nullptr;

// Reads Dear ImGui's last-item data, so it has to be called directly after the item it describes,
// before another is submitted.
void record_item(const char* label, const char* shown) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    PanelItem item;
    item.label = label;
    item.shown = shown ? shown : "";
    // The frame of a labelled widget, without its label.
    item.min = g.LastItemData.NavRect.Min;
    item.max = g.LastItemData.NavRect.Max;
    item.text_colour = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    item.disabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    driving->items.push_back(item);
}

std::string settings_file(const FakeHost& host) {
    return host.folder + "/settings.json";
}
} // namespace

PanelDriver::PanelDriver() {
    // First, because the settings are loaded from this host's folder.
    host = &attach_fake_host();
    settings() = load_settings(host->folder); // no file yet: the defaults
    inputs.server_names = {"US-West"};
    // Points at the live state, so a click on the mic test changes shell_state() itself.
    inputs.mic_test = &shell_state().mic_test;

    context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    // Without this Dear ImGui would keep window state in an ini file, and one run could affect the
    // next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 1600);
    // A fixed step keeps Dear ImGui's time the same on a slow and a fast machine.
    io.DeltaTime = 1.0f / 60;
    io.MouseDoubleClickTime = 0; // separate clicks, however quick
    // Maps each key to its own number, so press_key can use an ImGuiKey directly as an index into
    // KeysDown.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels;
    int width, height;
    io.Fonts->AddFontDefault();
    // Asking for the pixels builds the font atlas, which NewFrame requires; the pixels themselves
    // are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    // Set before the first frames, as record_item dereferences it.
    driving = this;
    module->panel->item_drawn = record_item;
    frames(2); // the window exists and knows its size
}

PanelDriver::~PanelDriver() {
    driving = nullptr;
    ImGui::DestroyContext(context);
    std::error_code ignored;
    // make_temp_folder's own folder holds addons/Murmelo.
    std::filesystem::remove_all(std::filesystem::path(host->folder).parent_path().parent_path(),
                                ignored);
    detach_fake_host();
}

void PanelDriver::frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = mouse_down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("Options", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    items.clear();
    if (real_inputs)
        draw_options();
    else
        draw_options_with(inputs);
    ImGui::End();
    ImGui::Render();
}

void PanelDriver::frames(int count) {
    for (int i = 0; i < count; ++i) frame();
}

const PanelItem* PanelDriver::find(const std::string& label, int nth) const {
    // nth counts down on matching labels only: with nth 1 the first match lowers it to 0 and the
    // second is returned.
    for (const PanelItem& item : items)
        if (item.label == label && nth-- == 0) return &item;
    return nullptr;
}

ImVec2 PanelDriver::centre(const std::string& label, int nth) const {
    const PanelItem* item = find(label, nth);
    if (!item) throw std::runtime_error("no item " + label);
    return ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
}

void PanelDriver::click(const std::string& label, int nth, bool ctrl) {
    ImVec2 point = centre(label, nth);
    ImGui::GetIO().KeyCtrl = ctrl;
    mouse = point;
    // One frame of plain hovering before the press. The press and the release then take a frame
    // each, and Ctrl stays down through all three.
    frame();
    press_at(point);
    release();
    ImGui::GetIO().KeyCtrl = false;
    frame(); // what the click changed shows, and an opened popup has its place
}

ImVec2 PanelDriver::slider_point(const std::string& label, float t) const {
    const PanelItem* item = find(label);
    if (!item) throw std::runtime_error("no slider " + label);
    // Dear ImGui's slider track: 2 pixels of padding, half a grab at each end.
    const float padding = 2, grab = ImGui::GetStyle().GrabMinSize;
    // For a box from 0 to 314 with a grab of 10, 314 - 4 - 10 = 300 is usable, so t = 0.5 gives 2
    // + 5 + 150 = 157, the middle.
    float usable = item->max.x - item->min.x - 2 * padding - grab;
    // Dear ImGui floors the mouse position to whole pixels; the nearest one errs least.
    return ImVec2(std::round(item->min.x + padding + grab / 2 + t * usable),
                  std::round((item->min.y + item->max.y) / 2));
}

void PanelDriver::press_at(ImVec2 point) {
    mouse = point;
    mouse_down = true;
    frame();
}

// After press_at the button is still down, which makes this a drag; otherwise it only hovers.
void PanelDriver::move_to(ImVec2 point) {
    mouse = point;
    frame();
}

void PanelDriver::release() {
    mouse_down = false;
    frame();
}

void PanelDriver::type(const std::string& text) {
    // Each byte goes in as one character, so this works for ASCII text only.
    for (char c : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    frame();
}

void PanelDriver::press_key(ImGuiKey key) {
    ImGui::GetIO().KeysDown[key] = true;
    frame();
    // The key is released in a frame of its own; otherwise the next press of it would look like
    // one long hold.
    ImGui::GetIO().KeysDown[key] = false;
    frame();
}

// Stays true after the first save until forget_saved removes the file, so it can't tell whether a
// later change was saved.
bool PanelDriver::settings_saved() const {
    return std::filesystem::exists(settings_file(*host));
}

nlohmann::json PanelDriver::saved_settings() const {
    std::ifstream file(settings_file(*host));
    // Gives a JSON null, so a test that compares one of its keys fails on the value instead of on
    // a parse error.
    if (!file) return nullptr;
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

void PanelDriver::forget_saved() {
    // Does nothing when no file has been written yet.
    std::filesystem::remove(settings_file(*host));
}
