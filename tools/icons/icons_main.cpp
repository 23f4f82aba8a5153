// Writes the four nameplate images (silent, talking, muted, deafened) as PNG
// files into the folder named on the command line, to look at them.
#include "ui/figures/figures.h"

#include <stb/stb_image_write.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: murmelo_icons OUTDIR\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const char* names[] = {"silent", "talking", "muted", "deafened"};
    for (uint32_t state = 0; state < 4; ++state) {
        IconImage image = build_icon_image(static_cast<TalkState>(state));
        std::string path = (folder / (std::string(names[state]) + ".png")).string();
        // Texels are already bytes in the order red, green, blue, alpha.
        if (!stbi_write_png(path.c_str(), image.width, image.height, 4, image.texels.data(),
                            image.width * 4)) {
            std::fprintf(stderr, "murmelo_icons: could not write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
