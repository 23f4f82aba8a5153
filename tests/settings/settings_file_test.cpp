// The settings file on disk: the folder, failed writes, broken files and
// saves interrupted by a killed process.
#include "fake_host.h"
#include "platform/files.h"
#include "settings/settings.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { host = &attach_fake_host(); }
    void TearDown() override { detach_fake_host(); }
    std::string file() { return host->folder + "/settings.json"; }
    FakeHost* host = nullptr;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsSilentlyAndCreatesTheFolder) {
    EXPECT_EQ(load_settings(host->folder), Settings());
    EXPECT_TRUE(host->texts().empty());
    struct stat info {};
    EXPECT_EQ(stat(host->folder.c_str(), &info), 0);
}

TEST_F(SettingsFile, SaveThenLoadGivesTheSameSettings) {
    load_settings(host->folder);
    Settings s;
    s.muted = true;
    s.players["acc"] = {0.75f, true};
    save_settings(s);
    EXPECT_EQ(load_settings(host->folder), s);
    EXPECT_EQ(*platform_read_file(file()), settings_json_text(s));
    // No temporary file is left beside it.
    EXPECT_FALSE(platform_read_file(file() + ".tmp"));
}

TEST_F(SettingsFile, AFolderThatCannotBeMadeWarnsAndTheNextSaveTriesAgain) {
    // A plain file where the folder's parent should be makes the folder impossible.
    std::string parent = host->folder.substr(0, host->folder.rfind('/'));
    ASSERT_TRUE(platform_create_directories(parent.substr(0, parent.rfind('/'))));
    ASSERT_TRUE(platform_replace_file(parent, "in the way"));
    EXPECT_EQ(load_settings(host->folder), Settings());
    Settings s;
    s.muted = true;
    save_settings(s);
    EXPECT_EQ(host->texts(), std::vector<std::string>{"settings.json could not be written"});

    ASSERT_EQ(unlink(parent.c_str()), 0);
    host->clear_log();
    save_settings(s);
    EXPECT_TRUE(host->texts().empty());
    EXPECT_EQ(load_settings(host->folder), s);
}

TEST_F(SettingsFile, AFailedWriteWarnsAndKeepsTheOldFile) {
    load_settings(host->folder);
    save_settings(Settings());
    // A folder where the temporary file goes makes the write fail, even for root.
    ASSERT_EQ(mkdir((file() + ".tmp").c_str(), 0755), 0);
    Settings s;
    s.deafened = true;
    save_settings(s);
    EXPECT_TRUE(host->logged("settings.json could not be written"));
    EXPECT_EQ(load_settings(host->folder), Settings());
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptBesideTheDefaults) {
    ASSERT_TRUE(platform_create_directories(host->folder));
    const std::string broken = "{\"enabled\": false, \"muted\": tru";
    ASSERT_TRUE(platform_replace_file(file(), broken));
    EXPECT_EQ(load_settings(host->folder), Settings());
    EXPECT_TRUE(host->logged("settings.json is not a JSON object; starting from the defaults"));
    EXPECT_EQ(platform_read_file(file() + ".broken"), broken);
    // An empty file holds nothing worth keeping.
    ASSERT_EQ(unlink((file() + ".broken").c_str()), 0);
    ASSERT_TRUE(platform_replace_file(file(), ""));
    EXPECT_EQ(load_settings(host->folder), Settings());
    EXPECT_FALSE(platform_read_file(file() + ".broken"));
}

// A process killed at any moment of a save leaves either the old or the new
// file, and both parse.
TEST_F(SettingsFile, KilledWhileSavingNeverLeavesABrokenFile) {
    Settings first;
    first.players["somebody"] = {0.5f, true};
    load_settings(host->folder);
    save_settings(first);
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Settings s = first;
            for (int i = 0;; ++i) {
                // Large and changing, so that a write takes a while.
                s.players["p" + std::to_string(i % 500)] = {static_cast<float>(i), false};
                save_settings(s);
            }
        }
        usleep(std::uniform_int_distribution<int>(500, 20000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::optional<std::string> text = platform_read_file(file());
        ASSERT_TRUE(text) << "round " << round;
        nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "round " << round;
        EXPECT_TRUE(parsed["players"]["somebody"]["muted"].get<bool>());
    }
}

} // namespace
