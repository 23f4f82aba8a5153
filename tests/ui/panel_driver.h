// Drives the options panel through real Dear ImGui frames in a context of its
// own, with a simulated mouse and keyboard, and finds the panel's items by
// label from the layout of the last frame.
#pragma once

#include "fake_host.h"
#include "test_module.h"
#include "ui/panel.h"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct PanelItem {
    std::string label;
    std::string shown;  // a combo's preview, else empty
    ImVec2 min, max;    // the item's frame (a slider's track, a combo's box)
    ImVec4 text_colour; // the text colour while the item was drawn
    bool disabled = false;
};

struct PanelDriver {
    TestModule module; // fresh records for each driver, the settings among them
    ImGuiContext* context = nullptr;
    FakeHost* host = nullptr;
    OptionsInputs inputs;
    bool real_inputs = false;     // draw_options itself, over the live subsystems
    std::vector<PanelItem> items; // of the last frame, in drawing order
    ImVec2 mouse{-100, -100};
    bool mouse_down = false;

    PanelDriver();
    ~PanelDriver();

    void frame();
    void frames(int count);
    const PanelItem* find(const std::string& label, int nth = 0) const;
    bool drawn(const std::string& label) const { return find(label) != nullptr; }
    ImVec2 centre(const std::string& label, int nth = 0) const;
    // A whole click on the item: hover, press, release, each its own frame,
    // and one more frame that shows the outcome.
    void click(const std::string& label, int nth = 0, bool ctrl = false);
    // The point of a slider's track standing for fraction t of its range.
    ImVec2 slider_point(const std::string& label, float t) const;
    void press_at(ImVec2 point);
    void move_to(ImVec2 point);
    void release();
    void type(const std::string& text); // characters, then one frame
    void press_key(ImGuiKey key);       // down for one frame, then up

    bool settings_saved() const;
    nlohmann::json saved_settings() const; // the file's content; null when none
    void forget_saved();                   // deletes the file
};
