/*
 * Operates the options panel through PanelDriver with clicks, drags and typing, then compares
 * three things: the settings in memory, the JSON file on disk and the items drawn. Each test has
 * its own driver, and with it a fresh host folder and Dear ImGui context. A change made directly
 * to `current` or panel.inputs shows only after another frame, because the item list describes the
 * last one drawn. The later tests also read the window's vertices for colours, and break off the
 * drawing half-way to check the clean-up.
 */
#include "panel_driver.h"

#include "settings/settings.h"
#include "shell/addon.h"
#include "shell/shell_state.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

namespace {
struct OptionsPanel : ::testing::Test {
    PanelDriver panel;
    // Declared after panel, whose constructor attaches the host and loads the defaults. It is a
    // reference, so it also sees settings that are replaced as a whole.
    Settings& current = settings();

    // Ctrl+Click turns a slider into a text field holding its shown value.
    std::string typed_field_text(const std::string& label) {
        // InitialTextA keeps the text as it was when the field became active, so it shows what the
        // slider put there. Its Data is null if no field was ever active.
        panel.click(label, 0, true);
        const ImGuiInputTextState& field = ImGui::GetCurrentContext()->InputTextState;
        return field.InitialTextA.Data ? std::string(field.InitialTextA.Data) : std::string();
    }
    // Ctrl+Click selects the whole text of the field, so the typed text replaces the value instead
    // of being added to it. Enter applies it.
    void type_into(const std::string& label, const std::string& text) {
        panel.click(label, 0, true);
        panel.type(text);
        panel.press_key(ImGuiKey_Enter);
        panel.frame();
    }
};

// Labels in drawing order. With fewer items than `count` the list is just shorter, so a comparison
// fails without reading past the end.
std::vector<std::string> labels(const PanelDriver& panel, size_t count) {
    std::vector<std::string> result;
    for (size_t i = 0; i < count && i < panel.items.size(); ++i)
        result.push_back(panel.items[i].label);
    return result;
}
} // namespace

TEST_F(OptionsPanel, StartsWithTheVersionThenVoiceChatUnlessAudioFailed) {
    panel.frame();
    EXPECT_EQ(labels(panel, 2), (std::vector<std::string>{"version", "voice_chat"}));

    panel.inputs.audio_error = "no microphone could be opened";
    panel.frame();
    // An audio error adds two items, the caption and the message, between the version and the
    // section.
    EXPECT_EQ(labels(panel, 4),
              (std::vector<std::string>{"version", "Error:", "audio error", "voice_chat"}));
}

TEST_F(OptionsPanel, MuteWhileDeafenedClearsBothAndSaves) {
    current.deafened = true;
    panel.frame();
    // The Mute box shows ticked while deafened, even though `muted` is false. Clicking it
    // therefore unticks: both flags end up false, instead of `muted` turning true.
    panel.click("Mute");
    EXPECT_FALSE(current.muted);
    EXPECT_FALSE(current.deafened);
    nlohmann::json saved = panel.saved_settings();
    EXPECT_EQ(saved["muted"], false);
    EXPECT_EQ(saved["deafened"], false);

    // Now neither flag is set, so the same click is a plain tick.
    panel.click("Mute");
    EXPECT_TRUE(current.muted);
    panel.click("Deafen");
    EXPECT_TRUE(current.deafened);
    EXPECT_TRUE(current.muted); // deafening leaves mute alone
    EXPECT_EQ(panel.saved_settings()["deafened"], true);
}

TEST_F(OptionsPanel, ThresholdsAreOrderedOnlyWhenTheDragEnds) {
    current.open_mic = true; // -40 open, -46 close
    panel.frame();
    // The slider runs from -60 to 0, so a fraction of 20 / 60 is -60 + 20 = -40, 15 / 60 is -45
    // and 10 / 60 is -50.
    panel.press_at(panel.slider_point("Open Threshold", 20.0f / 60)); // -40, where it stands
    panel.move_to(panel.slider_point("Open Threshold", 15.0f / 60));
    // The step before, -45, was still above the close threshold of -46; this one goes below it.
    panel.move_to(panel.slider_point("Open Threshold", 10.0f / 60)); // -50
    // During the drag the open threshold may lie under the close one: neither the correction nor
    // the save happens before the button is up.
    EXPECT_EQ(current.open_mic_open_db, -50.0f);
    EXPECT_EQ(current.open_mic_close_db, -46.0f);
    EXPECT_FALSE(panel.settings_saved());

    panel.release();
    // The threshold that was dragged keeps its value and the other one follows it, here from -46
    // down to -50.
    EXPECT_EQ(current.open_mic_close_db, -50.0f);
    nlohmann::json saved = panel.saved_settings();
    EXPECT_EQ(saved["open_mic_open_db"], -50.0);
    EXPECT_EQ(saved["open_mic_close_db"], -50.0);

    // Raising the close threshold over the open one lifts the open one.
    panel.press_at(panel.slider_point("Close Threshold", 30.0f / 60));
    // A press alone already moves the close threshold to -30, but the open one waits for the
    // release.
    EXPECT_EQ(current.open_mic_open_db, -50.0f);
    panel.release();
    EXPECT_EQ(current.open_mic_close_db, -30.0f);
    EXPECT_EQ(current.open_mic_open_db, -30.0f);
}

TEST_F(OptionsPanel, NearDraggedAboveFarRaisesFarWhenLetGo) {
    panel.frame();
    // A pixel of this slider is worth some 20 units, so the values are compared, not named.
    panel.press_at(panel.slider_point("Near", 0.09f)); // 360 of 4000
    // Half of 4000 is about 2000, well above the far range of 1200. The limit of 1900 below leaves
    // room for a few pixels of error.
    panel.move_to(panel.slider_point("Near", 0.5f));
    float dragged = current.near_range;
    EXPECT_GT(dragged, 1900.0f);
    EXPECT_EQ(current.far_range, 1200.0f);
    panel.release();
    EXPECT_EQ(current.far_range, dragged);
    EXPECT_EQ(panel.saved_settings()["far_range"], dragged);

    // Now the other way round: far lands under 1100, below the near range of over 1900, so near
    // comes down to it on release.
    panel.press_at(panel.slider_point("Far", 0.25f));
    panel.release();
    EXPECT_LT(current.far_range, 1100.0f);
    EXPECT_EQ(current.near_range, current.far_range);
}

TEST_F(OptionsPanel, ChosenMicrophoneThatIsGoneShowsNotConnected) {
    // Each entry gives the id, the name to show and whether it is Windows' default, in that order.
    panel.inputs.capture_devices = {{"mic-a", "Headset", false, {}},
                                    {"mic-b", "Desk microphone", true, {}}};
    panel.frame();
    EXPECT_EQ(panel.find("Device##microphone")->shown, "Windows' default: Desk microphone");
    // No speakers are listed, so there is no default device whose name could follow.
    EXPECT_EQ(panel.find("Device##speakers")->shown, "Windows' default");

    current.input_device = "mic-a";
    panel.frame();
    EXPECT_EQ(panel.find("Device##microphone")->shown, "Headset");

    // This id matches neither entry of the list, so the combo has no name to show.
    current.input_device = "usb-mic";
    panel.frame();
    EXPECT_EQ(panel.find("Device##microphone")->shown, "Not connected");
    // The separate warning line depends on microphone_missing, not on the failed lookup, so it is
    // absent until the input is set.
    EXPECT_FALSE(panel.drawn("not connected"));
    panel.inputs.microphone_missing = true;
    panel.frame();
    // An ASSERT, as the lines below dereference what find returns, which is null for an item that
    // was not drawn.
    ASSERT_TRUE(panel.drawn("not connected"));
    // Right under the microphone's combo, before its volume.
    EXPECT_GT(panel.find("not connected")->min.y, panel.find("Device##microphone")->min.y);
    EXPECT_LT(panel.find("not connected")->min.y, panel.find("Volume##microphone")->min.y);
}

TEST_F(OptionsPanel, PickingADeviceOrTheDefaultSaves) {
    panel.inputs.capture_devices = {{"mic-a", "Headset", false, {}}};
    panel.frame();
    panel.click("Device##microphone");
    // click ends with a frame of its own, so the entries of the opened list are already among the
    // items.
    ASSERT_TRUE(panel.drawn("Headset"));
    panel.click("Headset");
    EXPECT_EQ(current.input_device, "mic-a");
    EXPECT_EQ(panel.saved_settings()["input_device"], "mic-a");

    panel.click("Device##microphone");
    panel.click("Windows' default");
    EXPECT_EQ(current.input_device, "");
    EXPECT_EQ(panel.saved_settings()["input_device"], "");
}

TEST_F(OptionsPanel, PickingAServerSaves) {
    panel.inputs.server_names = {"US-West", "EU-Central"};
    panel.frame();
    EXPECT_EQ(panel.find("Server")->shown, "US-West");
    panel.click("Server");
    panel.click("EU-Central");
    // The setting is an index into server_names, not a name: EU-Central is entry 1.
    EXPECT_EQ(current.server, 1);
    EXPECT_EQ(panel.saved_settings()["server"], 1);
    EXPECT_EQ(panel.find("Server")->shown, "EU-Central");
}

TEST_F(OptionsPanel, CollapsingASectionSavesAtOnceAndLastsOverAReload) {
    panel.frame();
    ASSERT_TRUE(panel.drawn("Volume##microphone"));
    panel.click("audio");
    EXPECT_EQ(current.closed_sections, std::set<std::string>{"audio"});
    EXPECT_EQ(panel.saved_settings()["closed_sections"], nlohmann::json::array({"audio"}));
    panel.frame();
    // The section's contents are gone while the next section's header remains, so only this one
    // closed.
    EXPECT_FALSE(panel.drawn("Volume##microphone"));
    EXPECT_TRUE(panel.drawn("players"));

    // Replaces the settings with what the file holds; the section can stay closed only if its name
    // was really written.
    settings() = load_settings(panel.host->folder);
    panel.frames(2);
    EXPECT_FALSE(panel.drawn("Volume##microphone"));

    panel.click("audio");
    EXPECT_TRUE(current.closed_sections.empty());
    // With no section closed an empty array is written, which differs from a missing key.
    EXPECT_EQ(panel.saved_settings()["closed_sections"], nlohmann::json::array());
    panel.frame();
    EXPECT_TRUE(panel.drawn("Volume##microphone"));
}

TEST_F(OptionsPanel, VolumeBetweenPercentagesShowsTheNearestAndKeepsItsValue) {
    current.microphone_volume = 0.556f;
    panel.frame();
    // 0.556 is 55.6 %, shown as 56. If Enter wrote the shown text back, the volume would become
    // 0.56, which the checks below would catch.
    EXPECT_EQ(typed_field_text("Volume##microphone"), "56");
    panel.press_key(ImGuiKey_Enter); // nothing typed: nothing changes
    panel.frames(2);
    EXPECT_EQ(current.microphone_volume, 0.556f);
    EXPECT_FALSE(panel.settings_saved());

    // The right end of the volume slider is 200 %, stored as 2.0.
    panel.press_at(panel.slider_point("Volume##microphone", 1.0f));
    panel.release();
    EXPECT_EQ(current.microphone_volume, 2.0f);
    EXPECT_EQ(panel.saved_settings()["microphone_volume"], 2.0);
}

TEST_F(OptionsPanel, TypedValuesAreClampedOnlyWhereTheSliderSaysSo) {
    // The threshold and hold sliders are drawn only with open mic, and clicking an absent item
    // throws.
    current.open_mic = true;
    panel.frame();
    // The typed percentage is divided by 100: 250 becomes 2.5, beyond the 2.0 that dragging can
    // reach.
    type_into("Volume##speakers", "250"); // the volumes take what is typed
    EXPECT_EQ(current.speaker_volume, 2.5f);
    EXPECT_EQ(panel.saved_settings()["speaker_volume"], 2.5);
    // -80 is held at the slider's lower end, -60. The close threshold would then lie above the
    // open one, so it follows to -60 too.
    type_into("Open Threshold", "-80");
    EXPECT_EQ(current.open_mic_open_db, -60.0f);
    EXPECT_EQ(current.open_mic_close_db, -60.0f);
    // 5000 is cut to 2000, the most this slider allows.
    type_into("Hold", "5000");
    EXPECT_EQ(current.open_mic_hold_ms, 2000.0f);
}

TEST_F(OptionsPanel, VoiceActivationShowsItsSlidersOnlyWithOpenMic) {
    panel.frame();
    // Push to talk is the default, so at first the hint stands where the sliders would be.
    EXPECT_TRUE(panel.drawn("push-to-talk hint"));
    EXPECT_FALSE(panel.drawn("Open Threshold"));
    panel.click("Open mic");
    EXPECT_TRUE(current.open_mic);
    EXPECT_EQ(panel.saved_settings()["open_mic"], true);
    panel.frame();
    EXPECT_TRUE(panel.drawn("Open Threshold"));
    EXPECT_TRUE(panel.drawn("Hold"));
    EXPECT_FALSE(panel.drawn("push-to-talk hint"));
    panel.click("Push to talk");
    EXPECT_FALSE(current.open_mic);
}

TEST_F(OptionsPanel, MicTestIsNotSaved) {
    panel.frame();
    panel.click("Mic Test");
    // The driver points inputs.mic_test at this very field, so the click shows up here and not in
    // the settings.
    EXPECT_EQ(shell_state().mic_test, 1);
    EXPECT_FALSE(panel.settings_saved());
    // The counterpart: a switch that is a setting does write the file, which shows that the check
    // above could have failed.
    panel.click("Automatic Gain");
    EXPECT_FALSE(current.automatic_gain);
    EXPECT_TRUE(panel.settings_saved());
}

TEST_F(OptionsPanel, HoveringShowsTheItemsTooltip) {
    panel.frame();
    panel.mouse = panel.centre("Deafen");
    panel.frames(2);
    // Tooltip texts are recorded like other items, so drawn can look for them by their full
    // wording.
    EXPECT_TRUE(panel.drawn("Nobody is heard, and you are muted. You can set a keybind for this."));
    // Another item's tooltip; only the hovered item may show its own.
    EXPECT_FALSE(panel.drawn("Nothing you say is sent. You can set a keybind for this."));
}

// The number in a failed status line, in words, while the line is hovered.
TEST_F(OptionsPanel, HoveringTheRelayStatusSaysWhatItsNumberMeans) {
    panel.inputs.relay_status = RelayStatus::Retrying;
    panel.inputs.relay_status_text = "could not reach the relay, error 12007; trying again";
    panel.inputs.relay_status_hint = "The relay's name was not found.";
    panel.frame();
    // The hint is set but the mouse is elsewhere, so its text must not be drawn yet.
    EXPECT_FALSE(panel.drawn("The relay's name was not found."));
    panel.mouse = panel.centre("relay status");
    panel.frames(2);
    EXPECT_TRUE(panel.drawn("The relay's name was not found."));
}

TEST_F(OptionsPanel, DrawsOverTheLiveSubsystems) {
    // Makes frame() call draw_options(), which gathers its own inputs, instead of passing
    // panel.inputs.
    panel.real_inputs = true;
    panel.frame();
    EXPECT_EQ(labels(panel, 2), (std::vector<std::string>{"version", "voice_chat"}));
    EXPECT_EQ(panel.find("Server")->shown, "US-West");
    EXPECT_TRUE(panel.drawn("nobody"));
    EXPECT_TRUE(panel.find("Show Microphone Icon")->disabled); // no game here
}

namespace {
// Vertices of the panel's window in the crossed-out figures' red, within an item's box.
int red_vertices_in(const PanelDriver& panel, const std::string& label) {
    const PanelItem* item = panel.find(label);
    ImGuiWindow* window = ImGui::FindWindowByName("Options");
    // -1 sets a missing item or window apart from a count of zero, so neither an expected 0 nor an
    // expected "more than 0" passes by mistake.
    if (!item || !window) return -1;
    int count = 0;
    for (const ImDrawVert& vertex : window->DrawList->VtxBuffer)
        count += vertex.col == IM_COL32(235, 100, 95, 255) && vertex.pos.x >= item->min.x &&
                 vertex.pos.x <= item->max.x && vertex.pos.y >= item->min.y &&
                 vertex.pos.y <= item->max.y;
    return count;
}
} // namespace

TEST_F(OptionsPanel, MuteBoxShowsTickedWhileDeafened) {
    panel.frame();
    EXPECT_EQ(red_vertices_in(panel, "Mute"), 0);
    EXPECT_EQ(red_vertices_in(panel, "Deafen"), 0);
    current.muted = true;
    panel.frame();
    EXPECT_GT(red_vertices_in(panel, "Mute"), 0);
    EXPECT_EQ(red_vertices_in(panel, "Deafen"), 0);
    current.muted = false;
    // `muted` is false here, yet both boxes must show red: being deafened counts as muted for the
    // display.
    current.deafened = true;
    panel.frame();
    EXPECT_GT(red_vertices_in(panel, "Mute"), 0);
    EXPECT_GT(red_vertices_in(panel, "Deafen"), 0);
}

TEST_F(OptionsPanel, VoiceChatDotTakesTheRelayStatusColour) {
    struct Case {
        RelayStatus status;
        ImVec4 colour;
    } cases[] = {{RelayStatus::Busy, colour_connecting},
                 {RelayStatus::InRoom, colour_talking},
                 {RelayStatus::Retrying, colour_error},
                 {RelayStatus::Off, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]}};
    for (const Case& c : cases) {
        panel.inputs.relay_status = c.status;
        panel.inputs.relay_status_text = "status line";
        panel.frame();
        const PanelItem* header = panel.find("voice_chat");
        ASSERT_NE(header, nullptr);
        // Vertices store packed colours, so the wanted colour is converted to the same form before
        // it is compared.
        ImU32 wanted = ImGui::ColorConvertFloat4ToU32(c.colour);
        // The dot is found by its colour within the height of the header's box. Vertices elsewhere
        // in the window, such as the status line's, don't count.
        int dot = 0;
        for (const ImDrawVert& vertex : ImGui::FindWindowByName("Options")->DrawList->VtxBuffer)
            dot += vertex.col == wanted && vertex.pos.y >= header->min.y &&
                   vertex.pos.y <= header->max.y;
        EXPECT_GT(dot, 0) << static_cast<int>(c.status);
        EXPECT_TRUE(panel.drawn("relay status"));
    }
}

namespace {
// Must be set before fail_at_item is installed: comparing a std::string with a null pointer is
// undefined.
const char* failing_item = nullptr;
void fail_at_item(const char* label, const char*) {
    // The hook runs once the item has been submitted, so the throw comes while the enclosing tree
    // node, list window and pushed styles are still open.
    if (std::string(label) == failing_item) throw std::runtime_error("out of memory, say");
}

// A single stack that is deeper in one mark than in the other is enough to make this false.
bool same_stacks(const PanelStackMark& a, const PanelStackMark& b) {
    return a.windows == b.windows && a.tree_depth == b.tree_depth && a.ids == b.ids &&
           a.item_widths == b.item_widths && a.colours == b.colours &&
           a.style_values == b.style_values && a.item_flags == b.item_flags;
}
} // namespace

// The shell's options callback catches what the panel throws; what the panel
// had begun in the host's window (the Players section's tree node, the
// dimmed icon switch's item flag and style value, an open device list's
// window and id) is ended, so that the host's End and the frame's own checks
// find the window as the host left it, and the next frame draws as ever.
TEST_F(OptionsPanel, AFailureInTheMiddleLeavesTheHostsWindowAsItWas) {
    struct Case {
        const char* item;
        bool open_microphone_list;
    };
    // The first case fails at a dimmed switch inside a section, the second at an entry inside the
    // open device list, which is a window of its own.
    for (Case c : {Case{"Show Microphone Icon", false}, Case{"Windows' default", true}}) {
        panel.inputs.icons_available = false;
        // Done before the hook is exchanged, since click finds its target among the recorded items
        // and draws frames that must not throw.
        if (c.open_microphone_list) panel.click("Device##microphone");
        PanelItemHook& item_drawn = panel.module->panel->item_drawn;
        const PanelItemHook recording = item_drawn;
        failing_item = c.item;
        item_drawn = fail_at_item;
        // The frame is built by hand because panel.frame() leaves no place to take the mark after
        // Begin or to catch the exception before End.
        ImGui::NewFrame();
        ImGui::Begin("Options", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        const PanelStackMark mark = panel_stack_mark();
        bool failed = false;
        try {
            draw_options_with(panel.inputs);
        } catch (const std::runtime_error&) {
            failed = true;
        }
        ASSERT_TRUE(failed) << c.item;
        // Proves that the throw left something open; otherwise the unwinding below would have
        // nothing to do and the test would show nothing.
        EXPECT_FALSE(same_stacks(panel_stack_mark(), mark)) << c.item;
        if (c.open_microphone_list) {
            EXPECT_GT(panel_stack_mark().windows, mark.windows) << "inside the list's window";
        }
        // Has to come before End, which closes the innermost window: with the list still open that
        // would be the list, not Options.
        panel_unwind(mark);
        EXPECT_TRUE(same_stacks(panel_stack_mark(), mark)) << c.item;
        ImGui::End();
        ImGui::Render();
        // Put back before the next frame, which would otherwise throw again and record nothing.
        item_drawn = recording;
        panel.frame();
        EXPECT_TRUE(panel.drawn("Show Microphone Icon")) << c.item;
    }
}
