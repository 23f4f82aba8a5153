// Runs the module in the host stand-in's window and looks at a screenshot of
// the options window: the panel is drawn, with its figures in their colours.
#include <stb/stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    int count(unsigned char r, unsigned char g, unsigned char b) const {
        int n = 0;
        for (size_t i = 0; i + 3 < rgba.size(); i += 4)
            n += rgba[i] == r && rgba[i + 1] == g && rgba[i + 2] == b;
        return n;
    }
};

// The options window after a few frames, with this settings file (none when empty).
Screenshot take(const std::string& name, const std::string& settings_text) {
    fs::path folder =
        fs::temp_directory_path() / ("murmelo-panel-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder / "data/addons/Murmelo");
    if (!settings_text.empty())
        std::ofstream(folder / "data/addons/Murmelo/settings.json") << settings_text;
    fs::path png = folder / "panel.png";
    // Freeing the module is the integration tests' concern, not this one's.
    // The system's OpenGL driver keeps a few blocks to the end, which the leak
    // checker of a sanitizer build would count against the host.
    std::string command =
        std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \"") +
        MURMELO_HOST_PROGRAM + "\" --window --size 800x700" + " --data \"" +
        (folder / "data").string() + "\" --screenshot \"" + png.string() +
        "\" --screenshot-frame 8 --quiet --allow-resident \"" + MURMELO_MODULE + "\" > \"" +
        (folder / "host.out").string() + "\" 2>&1";
    Screenshot shot;
    int status = std::system(command.c_str());
    if (status != 0) {
        std::ifstream output(folder / "host.out");
        ADD_FAILURE() << "the host ended with status " << status << ":\n" << output.rdbuf();
    } else {
        int channels = 0;
        unsigned char* pixels =
            stbi_load(png.string().c_str(), &shot.width, &shot.height, &channels, 4);
        if (pixels) {
            shot.rgba.assign(pixels, pixels + static_cast<size_t>(shot.width) * shot.height * 4);
            stbi_image_free(pixels);
        }
    }
    fs::remove_all(folder);
    return shot;
}
} // namespace

TEST(PanelScreenshot, MuteFigureTurnsRedWhenMuted) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Screenshot plain = take("plain", "");
    ASSERT_EQ(plain.width, 800);
    ASSERT_EQ(plain.height, 700);
    // Not blank: the window and its text stand out from the background.
    EXPECT_GT(plain.count(255, 255, 255), 200);
    EXPECT_EQ(plain.count(235, 100, 95), 0);

    Screenshot muted = take("muted", R"({"muted": true, "deafened": true})");
    ASSERT_EQ(muted.width, 800);
    EXPECT_GT(muted.count(235, 100, 95), 10); // both crossed-out figures
}
