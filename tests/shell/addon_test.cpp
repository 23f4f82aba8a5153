// The addon record, load and unload against a fake host.
#include "base/clock.h"
#include "fake_host.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "shell/addon.h"
#include "shell/shell_state.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <imgui.h>

namespace {

// Both calls must return the same address, so comparing the record with itself would prove
// nothing. The copy taken before the second call lets memcmp notice a member that the second call
// changed.
TEST(AddonRecord, DescribesTheModuleTheSameWayEveryCall) {
    AddonRecord* first = addon_record();
    AddonRecord copy = *first;
    AddonRecord* second = addon_record();
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::memcmp(&copy, second, sizeof copy), 0);
    EXPECT_EQ(second->api_version, 6);
    EXPECT_STREQ(second->name, "Murmelo");
    EXPECT_EQ(second->version.major, 1);
    EXPECT_EQ(second->version.minor, 3);
    EXPECT_EQ(second->version.build, 0);
    EXPECT_EQ(second->version.revision, 0);
    EXPECT_STREQ(second->author, "Tarnwick");
    EXPECT_STREQ(second->description,
                 "Voice chat with the players near you, heard from where they stand.");
    EXPECT_EQ(second->load, addon_load);
    EXPECT_EQ(second->unload, addon_unload);
    EXPECT_EQ(second->flags, 0u);
    EXPECT_EQ(second->update_provider, 3u);
    EXPECT_NE(second->update_link, nullptr);
}

class Addon : public ::testing::Test {
protected:
    void SetUp() override {
        host = &make_fake_host(); // load attaches the table itself
        // Load receives just the host table, so the context has to be stored in it before a test
        // calls addon_load.
        context = ImGui::CreateContext();
        host->api.imgui_context = context;
    }
    void TearDown() override {
        // host_api() is null once a test has unloaded, so this covers a test that ends while still
        // loaded, such as one stopped by a failed ASSERT. It comes before detach_fake_host because
        // unload still calls the host to deregister.
        if (host_api()) addon_unload();
        ImGui::DestroyContext(context);
        detach_fake_host();
    }
    // Call it before addon_load, which reads the file. A failed ASSERT returns from this helper,
    // not from the test that called it.
    void write_settings(const std::string& text) {
        ASSERT_TRUE(platform_create_directories(host->folder));
        ASSERT_TRUE(platform_replace_file(host->folder + "/settings.json", text));
    }
    FakeHost* host = nullptr;
    ImGuiContext* context = nullptr;
};

TEST_F(Addon, LoadRegistersInOrderAndUnloadUndoesInReverse) {
    addon_load(&host->api);
    EXPECT_EQ(host->calls, (std::vector<std::string>{
                               "render 0",
                               "render 3",
                               "keybind KB_MURMELO_TALK (null)",
                               "keybind KB_MURMELO_MUTE (null)",
                               "keybind KB_MURMELO_DEAFEN (null)",
                               "text KB_MURMELO_TALK en Push to talk",
                               "text KB_MURMELO_MUTE en Toggle mute",
                               "text KB_MURMELO_DEAFEN en Toggle deafen",
                           }));
    EXPECT_EQ(ImGui::GetCurrentContext(), context);
    // Emptied so that the next comparison sees the calls of unload alone.
    host->calls.clear();
    addon_unload();
    // Eight registrations are answered by five deregistrations: the key binds go last to first,
    // then the two render callbacks, and the three texts have no call of their own.
    EXPECT_EQ(host->calls, (std::vector<std::string>{
                               "deregister KB_MURMELO_DEAFEN",
                               "deregister KB_MURMELO_MUTE",
                               "deregister KB_MURMELO_TALK",
                               "deregister options",
                               "deregister tick",
                           }));
    EXPECT_EQ(host_api(), nullptr);
    EXPECT_EQ(mumble_link(), nullptr);
    EXPECT_EQ(host_link(), nullptr);
}

TEST_F(Addon, LogsOnlyBetweenLoadAndUnload) {
    log_info("before");
    addon_load(&host->api);
    log_warning("during");
    addon_unload();
    log_info("after");
    // Load logs lines of its own (the game integration's start) beside ours.
    std::vector<std::pair<int32_t, std::string>> ours;
    for (const auto& line : host->lines)
        if (line.text == "before" || line.text == "during" || line.text == "after")
            ours.emplace_back(line.level, line.text);
    // Comparing the whole list shows that "before" was dropped and not kept back until load. Level
    // 2 is what log_warning hands to the host.
    EXPECT_EQ(ours, (std::vector<std::pair<int32_t, std::string>>{{2, "during"}}));
}

TEST_F(Addon, AServerIndexOutsideTheTableLoadsAsZeroWithoutSaving) {
    // One index lies past the end of the table and one below its start, so a check of a single
    // bound would fail here.
    for (const char* text : {R"({"server": 5})", R"({"server": -1})"}) {
        write_settings(text);
        addon_load(&host->api);
        EXPECT_EQ(settings().server, 0) << text;
        addon_unload();
        // Read after unload, so a write at load or at unload would show. The out-of-range number
        // stays in the file although memory holds 0.
        EXPECT_EQ(*platform_read_file(host->folder + "/settings.json"), text);
    }
}

TEST_F(Addon, LoadReadsTheSettingsAndUnloadDoesNotWriteThem) {
    write_settings(R"({"muted": true})");
    addon_load(&host->api);
    EXPECT_TRUE(settings().muted);
    // Changed in memory without asking for a save. If unload wrote the settings, the file would no
    // longer match its original text.
    settings().deafened = true;
    addon_unload();
    EXPECT_EQ(*platform_read_file(host->folder + "/settings.json"), R"({"muted": true})");
}

TEST_F(Addon, KeyPressesReachTheTickThroughTheHandlers) {
    addon_load(&host->api);
    host->nexus.in_gameplay = 1;
    // The second argument tells whether the key was released, so false is a press. The handler
    // just counts it, and the setting flips in the frame that follows.
    host->mute("KB_MURMELO_MUTE", false);
    host->each_frame();
    EXPECT_TRUE(settings().muted);
    // Without this wait the read below could run before the write has finished.
    settings_wait_written(); // the writer thread saves it
    EXPECT_NE(platform_read_file(host->folder + "/settings.json")->find("\"muted\": true"),
              std::string::npos);
}

// The module can stay in memory from one load to the next (pinned at
// unload): what the user held or ticked in one session is gone in the next.
TEST_F(Addon, KeyTickAndPanelStateStartAfreshAtEveryLoad) {
    // The steady clock's readings just before and just after the next load.
    static int64_t loaded_from = 0, loaded_until = 0;
    // The members are plain function pointers, which accept only lambdas without captures. That is
    // why the two clock readings above are static.
    struct Case {
        const char* name;
        void (*leave)(); // in the first session
        bool (*fresh)(); // after the next load
    } cases[] = {
        {"push to talk held at unload", [] { on_talk_key("KB_MURMELO_TALK", false); },
         [] { return shell_state().push_to_talk_held == 0; }},
        {"mute pressed after the last frame", [] { on_mute_key("KB_MURMELO_MUTE", false); },
         [] { return shell_state().mute_toggles == 0; }},
        {"deafen pressed after the last frame", [] { on_deafen_key("KB_MURMELO_DEAFEN", false); },
         [] { return shell_state().deafen_toggles == 0; }},
        {"Mic Test ticked", [] { shell_state().mic_test = 1; },
         [] { return shell_state().mic_test == 0; }},
        {"own agent known", [] { shell_state().tick.own_agent = 1234; },
         [] { return shell_state().tick.own_agent == 0; }},
        {"gameplay seen long ago", [] { shell_state().tick.last_gameplay_time = 0; },
         [] {
             // Leaving the stored time at 0 is not enough: load has to put its own time there, so
             // the value must lie between the readings taken around it.
             const int64_t seen = shell_state().tick.last_gameplay_time;
             return seen >= loaded_from && seen <= loaded_until;
         }},
    };
    for (const Case& c : cases) {
        addon_load(&host->api);
        // No frame runs between this and the unload, so no tick takes the counted presses away
        // first.
        c.leave();
        addon_unload();
        loaded_from = steady_now_ns();
        addon_load(&host->api);
        loaded_until = steady_now_ns();
        EXPECT_TRUE(c.fresh()) << c.name;
        addon_unload();
    }
}

// Without an addon folder the file's path would be a bare settings.json in
// the process's current folder, the game's on Windows.
TEST_F(Addon, NoAddonFolderKeepsTheSettingsInMemory) {
    const std::filesystem::path before = std::filesystem::current_path();
    for (bool null_folder : {false, true}) {
        SCOPED_TRACE(null_folder ? "null" : "empty");
        const std::string current = make_temp_folder("murmelo-cwd");
        // An empty current folder makes a stray relative settings.json visible to the is_empty
        // check below.
        std::filesystem::current_path(current);
        host->folder = "";
        host->null_folder = null_folder;
        // The second round must find the message of its own load, not the one left by the first.
        host->clear_log();
        addon_load(&host->api);
        EXPECT_TRUE(host->logged(
            "settings.json: the host gave no addon folder, so changes are kept in memory only"));
        host->mute("KB_MURMELO_MUTE", false);
        host->each_frame();
        // In the second round this also shows that load starts from fresh settings: a mute kept
        // from the first round would be toggled off again.
        EXPECT_TRUE(settings().muted);
        addon_unload();
        EXPECT_TRUE(std::filesystem::is_empty(current)) << "nothing written in " << current;
        // Step out before deleting, since Windows does not remove a folder that is a process's
        // current one.
        std::filesystem::current_path(before);
        std::filesystem::remove_all(current);
    }
}

} // namespace
