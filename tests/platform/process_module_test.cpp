// The own process: the game's executable as a module and as a read-only
// file view, and keeping the module in memory.
#include "platform/files.h"
#include "platform/process.h"
#include "platform_test_util.h"
#include "published_game.h"

#include <fstream>

namespace {

TEST(ProcessModule, PinningTheModuleSucceeds) {
    // Linked into this program, the module is the program: nothing to unload.
    EXPECT_TRUE(platform_pin_module());
    EXPECT_TRUE(platform_pin_module()) << "a second pin is fine too";
}

TEST(ProcessModule, APublishedImageIsTheGameModuleWhereTheProgramIsNone) {
    std::optional<PlatformGameModule> own = platform_game_module();
    platform_publish_game_image("C:/Games/Game.exe", 0x140000000ull);
    std::optional<PlatformGameModule> published = platform_game_module();
    platform_publish_game_image("", 0);
    std::optional<PlatformGameModule> withdrawn = platform_game_module();

    if (own) {
        // The program itself is a PE image (Windows): it stays the game module.
        ASSERT_TRUE(published && withdrawn);
        EXPECT_EQ(published->file_path, own->file_path);
        EXPECT_EQ(published->loaded_base, own->loaded_base);
        EXPECT_NE(own->loaded_base, 0u);
        EXPECT_TRUE(std::filesystem::is_regular_file(native(own->file_path)));
    } else {
        ASSERT_TRUE(published);
        EXPECT_EQ(published->file_path, "C:/Games/Game.exe");
        EXPECT_EQ(published->loaded_base, 0x140000000ull);
        EXPECT_FALSE(withdrawn) << "an empty path withdraws it";
    }
}

using ProcessFileView = PlatformFolder;

TEST_F(ProcessFileView, MapsTheWholeFileReadOnly) {
    std::string bytes(70'001, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(root / native("Spiel ä.exe"), std::ios::binary) << bytes;

    std::optional<PlatformFileView> view = platform_map_file_read_only(at("Spiel ä.exe"));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->size, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->data), bytes.size()), bytes);
    platform_unmap_file(*view);
}

TEST_F(ProcessFileView, SharesTheFileWithWritersAndDeleters) {
    std::ofstream(root / "game.exe", std::ios::binary) << "the old build";
    std::optional<PlatformFileView> view = platform_map_file_read_only(at("game.exe"));
    ASSERT_TRUE(view);
    // The game's updater may put a new build in place while the view is open.
    EXPECT_TRUE(platform_replace_file(at("game.exe"), "the new build"));
    EXPECT_EQ(platform_read_file(at("game.exe")), "the new build");
    std::error_code error;
    EXPECT_TRUE(std::filesystem::remove(root / "game.exe", error)) << error.message();
    platform_unmap_file(*view);
}

TEST_F(ProcessFileView, GivesNothingForAFileItCannotMap) {
    std::ofstream(root / "empty.exe").flush();
    std::filesystem::create_directory(root / "folder.exe");
    for (const char* name : {"empty.exe", "folder.exe", "missing.exe"})
        EXPECT_FALSE(platform_map_file_read_only(at(name))) << name;
    platform_unmap_file(PlatformFileView{}); // an empty view unmaps to nothing
}

} // namespace
