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
#include <sys/fsuid.h>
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
    Settings defaults = load_settings(host->folder);
    save_settings(defaults);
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

// Makes the file unreadable while it lives, with the folders on the way
// open: no permissions, and, for root, whom permissions do not stop, this
// thread's file-system user is nobody (setfsuid is per thread on Linux).
struct Unreadable {
    explicit Unreadable(const std::string& file) : path(file) {
        chmod(path.c_str(), 0);
        if (geteuid() != 0) return;
        std::string folder = path.substr(0, path.rfind('/'));
        chmod(folder.c_str(), 0777); // where the temporary file would go
        // The fake host's folder is TEMP/addons/Murmelo, and TEMP is made 0700.
        std::string addons = folder.substr(0, folder.rfind('/'));
        for (const std::string& up : {addons, addons.substr(0, addons.rfind('/'))})
            chmod(up.c_str(), 0755);
        setfsuid(65534);
    }
    ~Unreadable() {
        setfsuid(0);
        chmod(path.c_str(), 0644);
    }
    std::string path;
};

TEST_F(SettingsFile, AFileThatCannotBeReadIsWarnedAboutAndNotReplaced) {
    const std::string theirs = R"({"muted": true, "speaker_volume": 0.5})";
    ASSERT_TRUE(platform_create_directories(host->folder));
    ASSERT_TRUE(platform_replace_file(file(), theirs));
    {
        Unreadable closed(file());
        ASSERT_FALSE(platform_read_file(file())) << "the fixture could not close the file";
        Settings s = load_settings(host->folder);
        EXPECT_EQ(s, Settings());
        EXPECT_EQ(host->texts(), std::vector<std::string>{"settings.json could not be read; "
                                                          "changes are kept in memory until it "
                                                          "can be"});
        s.deafened = true;
        save_settings(s);
        save_settings(s);
        EXPECT_TRUE(s.deafened);
        EXPECT_EQ(host->texts().size(), 1u) << "said once";
    }
    EXPECT_EQ(platform_read_file(file()), theirs);
}

// Once the file reads again, a save takes its settings in under the ones the
// user changed meanwhile, and writes both.
TEST_F(SettingsFile, ASaveAfterTheFileReadsAgainKeepsBothItsAndTheNewChoices) {
    ASSERT_TRUE(platform_create_directories(host->folder));
    ASSERT_TRUE(platform_replace_file(
        file(), R"({"muted": true, "speaker_volume": 0.5, "players": {"a": {"volume": 0.25}},
                    "closed_sections": ["audio"]})"));
    Settings s;
    {
        Unreadable closed(file());
        s = load_settings(host->folder);
        s.deafened = true;
        s.players["b"].muted = true;
        save_settings(s);
    }
    s.open_mic = true;
    s.closed_sections.insert("players");
    save_settings(s);

    Settings expected;
    expected.muted = true;
    expected.speaker_volume = 0.5f;
    expected.players["a"].volume = 0.25f;
    expected.closed_sections = {"audio", "players"};
    expected.deafened = true;
    expected.players["b"].muted = true;
    expected.open_mic = true;
    EXPECT_EQ(s, expected);
    EXPECT_TRUE(host->logged("settings: settings.json can be read again; its settings are back, "
                             "with the changes made meanwhile"));
    EXPECT_EQ(load_settings(host->folder), expected);
}

// A file the player marked read-only is read and then kept as it is: saves
// leave it, say so once, and resume once the mark is gone. Root, as the
// tests run, could replace it; the mark alone says no.
TEST_F(SettingsFile, AReadOnlyFileIsReadAndKeptAsItIs) {
    const std::string theirs = R"({"muted": true})";
    const std::string said =
        "settings: settings.json is read-only, so changes are kept in memory and not saved while "
        "it stays so";
    ASSERT_TRUE(platform_create_directories(host->folder));
    ASSERT_TRUE(platform_replace_file(file(), theirs));
    ASSERT_EQ(chmod(file().c_str(), 0444), 0);
    Settings s = load_settings(host->folder);
    EXPECT_TRUE(s.muted);
    EXPECT_EQ(host->texts(), std::vector<std::string>{said});

    s.deafened = true;
    save_settings(s);
    settings_writer_start(); // the writer thread's saves too
    s.speaker_volume = 0.5f;
    save_settings(s);
    settings_writer_stop();
    EXPECT_EQ(platform_read_file(file()), theirs);
    struct stat info {};
    ASSERT_EQ(stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    EXPECT_EQ(host->texts(), std::vector<std::string>{said}) << "said once";
    EXPECT_TRUE(s.deafened);

    ASSERT_EQ(chmod(file().c_str(), 0644), 0);
    save_settings(s);
    EXPECT_EQ(platform_read_file(file()), settings_json_text(s));
    ASSERT_EQ(chmod(file().c_str(), 0444), 0);
    s.muted = false;
    save_settings(s);
    EXPECT_EQ(host->texts(), (std::vector<std::string>{said, said})) << "marked again, said again";
    EXPECT_TRUE(load_settings(host->folder).muted);
}

TEST(SettingsMerge, TakesEveryChangeFromTheBaseAndTheRestFromTheFile) {
    Settings base, changed, file;
    base.players["same"] = {0.5f, false};
    base.closed_sections = {"audio"};
    changed = base;
    changed.enabled = false;                 // changed: wins
    changed.server = 2;                      // changed: wins over the file's 1
    changed.players["same"] = {0.5f, false}; // unchanged: the file's entry stays
    changed.players["new"] = {1.0f, true};   // added
    changed.players["idle"] = {};            // at the defaults, like a fresh panel row
    changed.closed_sections = {"players"};   // "audio" opened, "players" closed
    file.server = 1;
    file.input_device = "usb";
    file.players["same"] = {0.75f, true};
    file.players["idle"] = {0.3f, false};
    file.closed_sections = {"audio", "voice_chat"};

    Settings merged = settings_merged(base, changed, file);
    EXPECT_FALSE(merged.enabled);
    EXPECT_EQ(merged.server, 2);
    EXPECT_EQ(merged.input_device, "usb");
    EXPECT_EQ(merged.players["same"], (PlayerSettings{0.75f, true}));
    EXPECT_EQ(merged.players["new"], (PlayerSettings{1.0f, true}));
    EXPECT_EQ(merged.players["idle"], (PlayerSettings{0.3f, false}));
    EXPECT_EQ(merged.closed_sections, (std::set<std::string>{"players", "voice_chat"}));
}

TEST_F(SettingsFile, AWriterThreadWritesTheSavesOffTheCallingThread) {
    Settings s = load_settings(host->folder);
    settings_writer_start();
    {
        FileSizeLimit limit(16); // this write fails, and says so from where it ran
        s.muted = true;
        save_settings(s);
        settings_wait_written();
    }
    ASSERT_EQ(host->lines.size(), 1u);
    EXPECT_EQ(host->lines[0].text, "settings.json could not be written");
    EXPECT_NE(host->lines[0].thread, std::this_thread::get_id());

    host->clear_log();
    save_settings(s); // the next change tries again
    settings_wait_written();
    EXPECT_TRUE(host->texts().empty());
    EXPECT_EQ(platform_read_file(file()), settings_json_text(s));
    settings_writer_stop();
}

// A drag hands over a save per frame; the last one is what stays, and
// stopping the writer (at unload) waits for it.
TEST_F(SettingsFile, TheLastSaveOfABurstReachesTheFileBeforeTheWriterStops) {
    Settings s = load_settings(host->folder);
    settings_writer_start();
    for (int i = 0; i <= 200; ++i) {
        s.speaker_volume = static_cast<float>(i) / 100;
        save_settings(s);
    }
    settings_writer_stop();
    EXPECT_EQ(platform_read_file(file()), settings_json_text(s));
    EXPECT_EQ(load_settings(host->folder).speaker_volume, 2.0f);
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"settings.json"});
}

// Two game clients sharing one addon folder save at the same time, over and
// over: the file in place always parses, and no temporary file stays behind.
TEST_F(SettingsFile, TwoProcessesSavingAtOnceNeverLeaveABrokenFile) {
    Settings defaults = load_settings(host->folder);
    save_settings(defaults);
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
