// What the win32 platform layer does beyond the platform contract suite
// (tests/platform), under Wine: Windows paths with drives and both
// separators, a replace while a reader holds the file, and the game module,
// which on Windows is the process's main executable.
#include "platform/files.h"
#include "platform/process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

namespace {

TEST(Win32Files, FoldersAreMadeLevelByLevelAndPathsJoinWithBackslashes) {
    TempFolder temp;
    const std::string deep = platform_join_path(temp.path, "a\\b\\Grüße");
    EXPECT_EQ(deep, temp.path + "\\a\\b\\Grüße");
    EXPECT_EQ(platform_join_path("C:\\games\\", "x"), "C:\\games\\x");
    EXPECT_TRUE(platform_create_directories(deep));
    EXPECT_TRUE(platform_create_directories(deep)) << "an existing folder is fine";
    EXPECT_TRUE(platform_create_directories(temp.path + "/mixed/separators"));

    const std::string file = platform_join_path(temp.path, "file");
    ASSERT_TRUE(platform_replace_file(file, "x"));
    EXPECT_FALSE(platform_create_directories(file)) << "a file is in the way";
    EXPECT_FALSE(platform_create_directories(file + "\\below"));
    EXPECT_FALSE(platform_create_directories(std::string("bad\xFF", 4))) << "not UTF-8";
}

TEST(Win32Files, ReplaceWritesTheWholeFileOrKeepsTheOldOne) {
    TempFolder temp;
    const std::string file = platform_join_path(temp.path, "settings.json");
    EXPECT_FALSE(platform_read_file(file)) << "missing";
    ASSERT_TRUE(platform_replace_file(file, "first"));
    ASSERT_TRUE(platform_replace_file(file, std::string("second\0with a zero", 17)));
    EXPECT_EQ(platform_read_file(file), std::string("second\0with a zero", 17));
    ASSERT_TRUE(platform_replace_file(file, ""));
    EXPECT_EQ(platform_read_file(file), std::string());

    // A target that cannot be replaced (a folder of that name): the save
    // fails, and no temporary file is left behind.
    const std::string folder = platform_join_path(temp.path, "taken");
    ASSERT_TRUE(platform_create_directories(folder));
    EXPECT_FALSE(platform_replace_file(folder, "new"));
    // A reader holding the old file open: Windows may refuse to replace it
    // (Wine does); then the old file stays whole, else the new one is there.
    HANDLE reader = CreateFileW((temp.wide + L"\\settings.json").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const bool replaced = platform_replace_file(file, "third");
    CloseHandle(reader);
    EXPECT_EQ(platform_read_file(file), replaced ? "third" : "");
    EXPECT_TRUE(platform_replace_file(file, "fourth")) << "once the reader is gone";
    EXPECT_EQ(platform_read_file(file), "fourth");

    std::set<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((temp.wide + L"\\*").c_str(), &entry);
    do names.insert(entry.cFileName);
    while (FindNextFileW(find, &entry));
    FindClose(find);
    EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"settings.json", L"taken"}));
}

TEST(Win32Process, TheGameModuleIsTheMainModuleAndItsFileMaps) {
    std::optional<PlatformGameModule> game = platform_game_module();
    ASSERT_TRUE(game);
    EXPECT_EQ(game->loaded_base, reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr)));
    ASSERT_GE(game->file_path.size(), 4u);
    EXPECT_EQ(game->file_path.substr(game->file_path.size() - 4), ".exe");

    std::optional<PlatformFileView> view = platform_map_file_read_only(game->file_path);
    ASSERT_TRUE(view);
    ASSERT_GT(view->size, 2u);
    EXPECT_EQ(view->data[0], 'M');
    EXPECT_EQ(view->data[1], 'Z');
    // The running image's headers are those of the file.
    const auto* running = reinterpret_cast<const uint8_t*>(game->loaded_base);
    EXPECT_EQ(std::memcmp(running, view->data, 64), 0);
    platform_unmap_file(*view);

    TempFolder temp;
    const std::string empty = platform_join_path(temp.path, "empty");
    ASSERT_TRUE(platform_replace_file(empty, ""));
    EXPECT_FALSE(platform_map_file_read_only(empty)) << "an empty file has nothing to map";
    EXPECT_FALSE(platform_map_file_read_only(platform_join_path(temp.path, "missing")));
}

} // namespace
