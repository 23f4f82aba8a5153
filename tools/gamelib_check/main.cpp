// gamelib_check FILE: resolves every signature the module uses in a game
// executable and says, for each, what needs it and what came of it. Exits 0
// when all resolve, 1 when any fails, 2 when the file cannot be read as one.
#include "check.h"

#include <cstring>
#include <fmt/format.h>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        fmt::print(stderr,
                   "usage: gamelib_check GAME_EXECUTABLE\n"
                   "Resolves every signature of the module in the file; see docs/testing.md.\n");
        return 2;
    }
    std::unique_ptr<GameImage> image = game_image_open_file(argv[1]);
    if (!image) {
        fmt::print(stderr, "gamelib_check: {} cannot be read as a PE executable\n", argv[1]);
        return 2;
    }
    // The game is a 64-bit x64 program: the signatures mean nothing in another.
    if (!image->pe32_plus || image->machine != 0x8664) {
        fmt::print(stderr,
                   "gamelib_check: {} is not a 64-bit game executable ({} image for machine "
                   "0x{:X}); give it the game's 64-bit executable\n",
                   argv[1], image->pe32_plus ? "a PE32+" : "a 32-bit PE32", image->machine);
        return 2;
    }
    fmt::print("gamelib_check: {}: {} sections, image size 0x{:X}, at its preferred base 0x{:X}\n",
               argv[1], image->sections.size() - 1, image->image_size, image->loaded_base);
    return check_signatures(*image, module_signatures(), stdout) == 0 ? 0 : 1;
}
