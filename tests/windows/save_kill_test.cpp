// The atomic settings save under Wine: a process that saves settings.json
// over and over is killed (TerminateProcess, no chance to tidy up) many
// times; the file it leaves must always be one of the texts it wrote whole.
#include "platform/files.h"
#include "settings/settings.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <random>
#include <string>

namespace {

const wchar_t started_event[] = L"Local\\murmelo-save-kill-started";

// Two settings of different lengths, so a torn write would show.
std::string text_of(int variant) {
    Settings settings;
    if (variant == 1) {
        for (int i = 0; i < 200; ++i) settings.players["player " + std::to_string(i)].volume = 0.5f;
        settings.input_device = "a longer device id, {0.0.1.00000000}";
    }
    return settings_json_text(settings);
}

// The child: saves the two texts in turn until it is killed.
int save_loop(const std::string& path) {
    HANDLE started = OpenEventW(EVENT_MODIFY_STATE, FALSE, started_event);
    const std::string texts[2] = {text_of(0), text_of(1)};
    for (unsigned i = 0;; ++i) {
        if (!platform_replace_file(path, texts[i % 2])) return 3;
        if (i == 1 && started) SetEvent(started);
    }
}

TEST(Win32Save, ASaveKilledManyTimesNeverLeavesAFileThatFailsToParse) {
    TempFolder temp;
    const std::string path = platform_join_path(temp.path, "settings.json");
    const std::string texts[2] = {text_of(0), text_of(1)};
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::mt19937 random(12345);
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, started_event);
    ASSERT_NE(started, nullptr);
    constexpr int kill_count = 30;
    for (int kill = 0; kill < kill_count; ++kill) {
        ResetEvent(started);
        std::wstring command =
            L"\"" + std::wstring(program) + L"\" --save-loop \"" + temp.wide + L"\\settings.json\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &child));
        ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0) << "the child did not save";
        Sleep(std::uniform_int_distribution<DWORD>(0, 25)(random));
        TerminateProcess(child.hProcess, 9);
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);

        std::optional<std::string> text = platform_read_file(path);
        ASSERT_TRUE(text) << "kill " << kill;
        ASSERT_TRUE(*text == texts[0] || *text == texts[1])
            << "kill " << kill << " left " << text->size() << " bytes";
        bool is_object = false;
        parse_settings(*text, &is_object);
        EXPECT_TRUE(is_object);
    }
    CloseHandle(started);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--save-loop") return save_loop(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
