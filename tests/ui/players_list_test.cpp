/*
 * Feeds the players list made-up room members and speaker activity and checks what it draws and
 * stores. A test fills panel.inputs, runs a frame so that the rows exist, then looks them up by
 * label or works them with the mouse. The live settings and the saved file are checked apart
 * because they differ: default entries stay in memory, and a drag reaches the file at its end.
 * Each test gets a new driver, which resets the settings when it goes.
 */
#include "panel_driver.h"

#include "audio/audio.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {
struct PlayersList : ::testing::Test {
    PanelDriver panel;
    // The driver assigns into this same global object, so the reference sees what the panel
    // changes.
    Settings& current = settings();

    void SetUp() override { panel.inputs.icons_available = true; }
    // False for a missing row too, so a test that expects no green first asserts that the row is
    // drawn.
    bool is_green(const std::string& label) {
        const PanelItem* item = panel.find(label);
        return item && item->text_colour.x == colour_talking.x &&
               item->text_colour.y == colour_talking.y;
    }
};

RoomMember member(uint32_t id, std::string name, std::string account) {
    RoomMember result;
    result.id = id;
    result.name = std::move(name);
    result.account = std::move(account);
    return result;
}
} // namespace

TEST_F(PlayersList, EmptyRoomSaysSo) {
    panel.frame();
    EXPECT_TRUE(panel.drawn("nobody"));
    panel.inputs.members = {member(3, "Ann", "")};
    panel.frame();
    EXPECT_FALSE(panel.drawn("nobody"));
}

TEST_F(PlayersList, RowsShowDistanceInGameUnitsAndGreenWhileTalking) {
    panel.inputs.members = {member(1, "Ann", "acc-ann"), member(2, "Bo", ""), member(3, "Cy", "")};
    // Id, distance and talking. A game unit is 0.0254 of these: 2.54 / 0.0254 = 100 and 12.7 /
    // 0.0254 = 500.
    panel.inputs.speaker_activity = {{1, 2.54f, true}, {2, 12.7f, false}};
    panel.frame();
    EXPECT_TRUE(is_green("Ann, 100 away"));
    ASSERT_TRUE(panel.drawn("Bo, 500 away"));
    EXPECT_FALSE(is_green("Bo, 500 away"));
    EXPECT_TRUE(panel.drawn("Cy")); // not heard yet: no distance

    // Competitive modes: names only, still green while talking.
    panel.inputs.competitive = true;
    panel.frame();
    EXPECT_TRUE(is_green("Ann"));
    EXPECT_TRUE(panel.drawn("Bo"));
    EXPECT_FALSE(panel.drawn("Ann, 100 away"));
}

TEST_F(PlayersList, EntriesAreMadeInMemoryAndKeyedByAccountThenName) {
    // Ann has both an account and a name, and the account becomes the key; the other has neither,
    // so "#" and the id stand in.
    panel.inputs.members = {member(1, "Ann", "acc-ann"), member(7, "", "")};
    panel.frame();
    EXPECT_TRUE(panel.drawn("#7"));
    ASSERT_EQ(current.players.size(), 2u);
    EXPECT_EQ(current.players.at("acc-ann"), PlayerSettings());
    EXPECT_EQ(current.players.at("#7"), PlayerSettings());
    EXPECT_FALSE(panel.settings_saved()); // nothing changed from the defaults
}

TEST_F(PlayersList, MutingWritesTheEntryAtOnceAndUnmutingAtFullVolumeDropsIt) {
    panel.inputs.members = {member(1, "Ann", "acc-ann"), member(7, "", "")};
    panel.frame();
    panel.click("Mute", 2); // the first "Mute" is the own mute box
    EXPECT_TRUE(current.players.at("#7").muted);
    nlohmann::json saved = panel.saved_settings();
    // Ann's entry equals the defaults, so the file leaves it out although the list made it in
    // memory.
    EXPECT_EQ(saved["players"], nlohmann::json::parse(R"({"#7": {"muted": true, "volume": 1.0}})"));

    panel.click("Unmute");
    EXPECT_FALSE(current.players.at("#7").muted);
    EXPECT_EQ(panel.saved_settings()["players"], nlohmann::json::object());
}

TEST_F(PlayersList, VolumeIsSavedWhenTheDragEnds) {
    panel.inputs.members = {member(1, "Ann", "acc-ann")};
    panel.frame();
    panel.press_at(panel.slider_point("##volume", 0.5f));
    panel.move_to(panel.slider_point("##volume", 0.0f));
    EXPECT_EQ(current.players.at("acc-ann").volume, 0.0f);
    // The value follows the mouse while the button is down, but the file waits for the release.
    EXPECT_FALSE(panel.settings_saved());
    panel.release();
    EXPECT_EQ(panel.saved_settings()["players"]["acc-ann"]["volume"], 0.0);
}

TEST_F(PlayersList, IconSwitchWorksWhileTheIconsAreAvailable) {
    panel.frame();
    panel.click("Show Microphone Icon");
    EXPECT_FALSE(current.nameplate_icons);
    EXPECT_EQ(panel.saved_settings()["nameplate_icons"], false);
    EXPECT_TRUE(panel.drawn("A microphone on the nameplate of each player here, yours too, "
                            "green while they talk. Only yours in PvP and WvW."));
}

TEST_F(PlayersList, DimmedIconSwitchCannotBeClickedAndStillExplainsItself) {
    panel.inputs.icons_available = false;
    panel.frame();
    // box points into the items of this frame, so it is read before click draws new ones.
    const PanelItem* box = panel.find("Show Microphone Icon");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->disabled);
    panel.click("Show Microphone Icon");
    EXPECT_TRUE(current.nameplate_icons);
    EXPECT_FALSE(panel.settings_saved());
    EXPECT_TRUE(panel.drawn(
        "The addon cannot find the game's nameplates: it needs an update for this game patch."));
    // Only the switch is dimmed.
    panel.inputs.members = {member(1, "Ann", "")};
    panel.frame();
    EXPECT_FALSE(panel.find("##volume")->disabled);
}

// A peer at the end of the float range is listed with a distance in digits.
TEST_F(PlayersList, AHostilePositionShowsAFiniteDistance) {
    audio_remove_all_speakers();
    const uint8_t undecodable[] = {0xFF, 0xFF, 0x01}; // still places the speaker
    // The length of this position, 3e38 times the square root of 2, is about 4.2e38 and so above
    // the largest float, about 3.4e38.
    audio_push_voice(1, {3e38f, 0, -3e38f, true}, undecodable, sizeof undecodable);
    panel.inputs.members = {member(1, "Ann", "")};
    panel.inputs.speaker_activity = speaker_activity();
    audio_remove_all_speakers();
    panel.frame();
    auto row = std::find_if(panel.items.begin(), panel.items.end(), [](const PanelItem& item) {
        return item.label.starts_with("Ann, ") && item.label.ends_with(" away");
    });
    ASSERT_NE(row, panel.items.end());
    // Cuts "Ann, " and " away", 5 characters each: "Ann, 100 away" has 13, which leaves the 3 of
    // "100".
    const std::string number = row->label.substr(5, row->label.size() - 10);
    EXPECT_FALSE(number.empty());
    // Rejects "inf" and "nan", and a sign, point or exponent. all_of holds for an empty string,
    // hence the check before.
    EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(c); }))
        << row->label;
}
