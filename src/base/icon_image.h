// An image of a nameplate icon, made by the options panel's figures and shown
// by the game integration.
#pragma once

#include <cstdint>
#include <vector>

// Row-major from the top-left; each texel packed as Dear ImGui colours are
// (red in bits 0-7 ... alpha in 24-31), colours not premultiplied.
struct IconImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> texels;
};
