// A GameImage built from a synthetic executable, with the file and the
// running image it stands for kept alive beside it.
#pragma once

#include "game/image/game_image.h"
#include "pe_builder.h"

#include <memory>
#include <vector>

struct BuiltImage {
    std::vector<uint8_t> file;
    RunningImage running;
    GameImage image;
    bool ok = false;

    int64_t offset_of(uintptr_t address) const {
        return address == 0 ? -1 : static_cast<int64_t>(address - image.loaded_base);
    }
};

// The file built from the layout, checked against its own laid-out image.
inline std::unique_ptr<BuiltImage> build_image(const PeLayout& layout) {
    auto built = std::make_unique<BuiltImage>();
    built->file = pe_build(layout);
    built->running = pe_lay_out(built->file);
    built->ok = game_image_build(built->image, built->file.data(), built->file.size(),
                                 built->running.memory.data(), built->running.base());
    return built;
}

// Code, read-only data and data, each 0x1000 bytes; code is filled with int3.
struct BasicLayout {
    PeLayout layout;
    size_t code = pe_add_section(layout, ".text", pe_code, 0x1000, 0xCC);
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x1000);
    size_t data = pe_add_section(layout, ".data", pe_data, 0x1000);
};
