// The icon images' own rasteriser over a Dear ImGui draw list: flat-coloured
// triangles into a supersampled grid, then an alpha-weighted average down.
#pragma once

#include "ui/figures/figures.h"

// A grid of packed colours, row-major, every sample 0 (transparent) to start.
struct SampleGrid {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> samples;
};

// Fills every triangle of the list's commands into the grid, later ones on top.
void rasterise_draw_list(const ImDrawList& list, SampleGrid& grid);
// Averages each factor x factor block of samples into one texel.
IconImage downsample(const SampleGrid& grid, int factor);
