// Folders and paths: making a folder with its parents, and joining names.
#include "platform/files.h"
#include "platform_test_util.h"

#include <fstream>

namespace {

using FilesFolders = PlatformFolder;

// Runs folder creation and path joining against real folders and checks the results through
// std::filesystem, so the layer is not its own witness. Each fixture test starts from its own
// empty root, and at() turns a name with '/' into a full UTF-8 path below it. The FilesJoin test
// compares texts only and needs no disk; the last test ties both halves together by writing
// through a joined path.
TEST_F(FilesFolders, MakesEveryMissingLevelAndTakesOneThatExists) {
    const std::string nested = at("a/b/c");
    EXPECT_TRUE(platform_create_directories(nested));
    EXPECT_TRUE(std::filesystem::is_directory(native(nested)));
    EXPECT_TRUE(platform_create_directories(nested)) << "an existing folder is fine";
    EXPECT_TRUE(platform_create_directories(at("a/d/"))) << "a final separator is fine";
    EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "d"));
}

TEST_F(FilesFolders, NamesBeyondAsciiAreUtf8) {
    const std::string path = at("Grüße/Ordner ☃");
    EXPECT_TRUE(platform_create_directories(path));
    EXPECT_TRUE(std::filesystem::is_directory(root / native("Grüße") / native("Ordner ☃")));
}

TEST_F(FilesFolders, FailsWhereAFileIsInTheWayOrThereIsNoPath) {
    // The unnamed stream closes at the end of this statement, so the file exists before the calls
    // below run into it.
    std::ofstream(root / "file") << "a file";
    EXPECT_FALSE(platform_create_directories(at("file")));
    EXPECT_FALSE(platform_create_directories(at("file/below")));
    EXPECT_FALSE(platform_create_directories(""));
}

TEST(FilesJoin, PutsOneSeparatorBetweenFolderAndName) {
    // On Windows preferred_separator is a wchar_t; it is ASCII, so narrowing it loses nothing.
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    EXPECT_EQ(platform_join_path("folder", "settings.json"),
              "folder" + separator + "settings.json");
    // '/' separates on every system, so a folder that ends in one gets no second.
    EXPECT_EQ(platform_join_path("folder/", "settings.json"), "folder/settings.json");
    EXPECT_EQ(platform_join_path("folder" + separator, "x"), "folder" + separator + "x");
    EXPECT_EQ(platform_join_path("Grüße", "ä"), "Grüße" + separator + "ä");
    // With no folder there must be no separator either: "/settings.json" would name a file in the
    // root.
    EXPECT_EQ(platform_join_path("", "settings.json"), "settings.json");
}

TEST_F(FilesFolders, AJoinedPathReachesTheFile) {
    ASSERT_TRUE(platform_create_directories(at("sub")));
    std::string path = platform_join_path(at("sub"), "name.txt");
    ASSERT_TRUE(platform_replace_file(path, "here"));
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "sub" / "name.txt"));
}

} // namespace
