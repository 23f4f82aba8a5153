// The settings file on disk: the folder, failed writes, broken files and
// saves interrupted by a killed process.
#include "fake_host.h"
#include "platform/files.h"
#include "settings/settings.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { host = &attach_fake_host(); }
    void TearDown() override { detach_fake_host(); }
    std::string file() { return host->folder + "/settings.json"; }
    std::vector<std::string> folder_listing() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host->folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    FakeHost* host = nullptr;
};

// Writes beyond bytes fail (EFBIG) while it lives, in every thread.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{};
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
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"settings.json"})
        << "no temporary file is left beside it";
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
    // A file size limit makes the write fail midway, even for root.
    {
        FileSizeLimit limit(16);
        Settings s;
        s.deafened = true;
        save_settings(s);
    }
    EXPECT_TRUE(host->logged("settings.json could not be written"));
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"settings.json"});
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

// Two game clients sharing one addon folder save at the same time, over and
// over: the file in place always parses, and no temporary file stays behind.
TEST_F(SettingsFile, TwoProcessesSavingAtOnceNeverLeaveABrokenFile) {
    load_settings(host->folder);
    save_settings(Settings());
    std::vector<pid_t> children;
    for (int client = 0; client < 2; ++client) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Settings s;
            for (int i = 0; i < 300; ++i) {
                // Large, so that a write takes a while.
                s.players["p" + std::to_string(client) + "-" + std::to_string(i)] = {0.5f, true};
                save_settings(s);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    int reads = 0, broken = 0;
    for (pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            std::optional<std::string> text = platform_read_file(file());
            ++reads;
            if (!text || !nlohmann::json::parse(*text, nullptr, false).is_object()) ++broken;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    EXPECT_TRUE(nlohmann::json::parse(*platform_read_file(file()), nullptr, false).is_object());
    EXPECT_TRUE(host->texts().empty()) << host->texts().front();
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"settings.json"});
}

// A temporary file whose writer was killed mid-save is cleared at the next
// load once it is old; a young one may be another client's save under way.
TEST_F(SettingsFile, LoadClearsTemporaryFilesLeftByAKilledSave) {
    ASSERT_TRUE(platform_create_directories(host->folder));
    const std::string abandoned = file() + ".00112233445566ff.tmp";
    const std::string under_way = file() + ".8899aabbccddeeff.tmp";
    ASSERT_TRUE(platform_replace_file(abandoned, "{\"mut"));
    ASSERT_TRUE(platform_replace_file(under_way, "{\"mut"));
    std::filesystem::last_write_time(abandoned, std::filesystem::file_time_type::clock::now() -
                                                    std::chrono::minutes(11));
    load_settings(host->folder);
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(under_way));
}

} // namespace
