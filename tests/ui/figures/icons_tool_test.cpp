// Runs murmelo_icons once and checks that it wrote four images with something on them.
#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(IconsTool, WritesFourImagesThatAreNotBlank) {
    // The process id keeps test programs that run at the same time out of each other's folder.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("murmelo-icons-" + std::to_string(::getpid()));
    // Images left by an earlier process with the same id could otherwise pass for fresh ones.
    std::filesystem::remove_all(folder);
    std::string command =
        std::string("\"") + MURMELO_ICONS_TOOL + "\" \"" + folder.string() + "\" > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"silent", "talking", "muted", "deafened"}) {
        std::string path = (folder / (std::string(name) + ".png")).string();
        int width = 0, height = 0, channels = 0;
        // The final 4 asks for four channels whatever the file holds, so p[3] below is the alpha.
        unsigned char* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
        ASSERT_NE(pixels, nullptr) << path;
        EXPECT_EQ(width, 37);
        EXPECT_EQ(height, 41);
        int opaque = 0, coloured = 0;
        for (int i = 0; i < width * height; ++i) {
            const unsigned char* p = pixels + 4 * i;
            // Of 37 * 41 = 1517 pixels, `opaque` also counts the black ones; `coloured` leaves
            // them out, so an outline alone would not pass.
            opaque += p[3] == 255;
            coloured += p[3] == 255 && (p[0] || p[1] || p[2]);
        }
        EXPECT_GT(opaque, 200) << name;
        EXPECT_GT(coloured, 100) << name;
        stbi_image_free(pixels);
    }
    std::filesystem::remove_all(folder);
}
