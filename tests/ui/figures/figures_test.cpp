#include "ui/figures/figures.h"
#include "ui/figures/raster.h"

#include "base/handoff.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

namespace {
constexpr uint32_t black = IM_COL32(0, 0, 0, 255);
constexpr uint32_t grey = IM_COL32(210, 210, 210, 255);
constexpr uint32_t red = IM_COL32(235, 100, 95, 255);

uint32_t texel(const IconImage& image, int x, int y) {
    return image.texels[static_cast<size_t>(y) * image.width + x];
}

SampleGrid empty_grid(int width, int height) {
    SampleGrid grid;
    grid.width = width;
    grid.height = height;
    grid.samples.assign(static_cast<size_t>(width) * height, 0);
    return grid;
}

// A draw list that works outside a frame, the way the images use one.
struct LooseDrawList {
    ImDrawListSharedData shared;
    ImDrawList list{&shared};
    LooseDrawList() {
        std::fill(std::begin(shared.CircleSegmentCounts), std::end(shared.CircleSegmentCounts), 12);
        shared.ArcFastRadiusCutoff = FLT_MAX;
        list._ResetForNewFrame();
    }
    void triangle(ImVec2 a, ImVec2 b, ImVec2 c, ImU32 ca, ImU32 cb, ImU32 cc) {
        list.PrimReserve(3, 3);
        ImDrawIdx first = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
        list.PrimWriteVtx(a, ImVec2(0, 0), ca);
        list.PrimWriteVtx(b, ImVec2(0, 0), cb);
        list.PrimWriteVtx(c, ImVec2(0, 0), cc);
        for (int n = 0; n < 3; ++n) list.PrimWriteIdx(static_cast<ImDrawIdx>(first + n));
    }
};

int filled(const SampleGrid& grid) {
    return static_cast<int>(
        std::count_if(grid.samples.begin(), grid.samples.end(), [](uint32_t s) { return s != 0; }));
}
} // namespace

TEST(IconImage, EveryStateIs37By41) {
    for (uint32_t state = 0; state < 4; ++state) {
        IconImage image = build_icon_image(static_cast<TalkState>(state));
        EXPECT_EQ(image.width, 37);
        EXPECT_EQ(image.height, 41);
        EXPECT_EQ(image.texels.size(), 1517u);
    }
    EXPECT_TRUE(build_icon_image(static_cast<TalkState>(4)).texels.empty());
}

TEST(IconImage, BodyIsGreyInsideABlackOutline) {
    IconImage silent = build_icon_image(TalkState::silent);
    EXPECT_EQ(texel(silent, 18, 12), grey); // middle of the microphone's body
    EXPECT_EQ(texel(silent, 18, 3), black); // the outline above its top
    EXPECT_EQ(texel(silent, 18, 0), 0u);    // clear of the figure
    EXPECT_EQ(texel(build_icon_image(TalkState::talking), 18, 12), IM_COL32(77, 255, 77, 255));
    EXPECT_EQ(texel(build_icon_image(TalkState::muted), 18, 12), red);
}

TEST(IconImage, MutedAddsASlashThatTheSilentOneLacks) {
    IconImage silent = build_icon_image(TalkState::silent),
              muted = build_icon_image(TalkState::muted);
    // The slash's upper end, left of the body: empty when silent.
    EXPECT_EQ(texel(silent, 8, 8), 0u);
    EXPECT_EQ(texel(muted, 8, 8), red);
}

TEST(IconImage, EarCupsCoverTheHeadphoneSlash) {
    IconImage deafened = build_icon_image(TalkState::deafened);
    // Inside the right ear cup, within the slash's outline band: the cup
    // comes later, so its colour wins over the slash's outline.
    EXPECT_EQ(texel(deafened, 29, 27), red);
    // The same band where no cup covers it stays black.
    EXPECT_EQ(texel(deafened, 20, 18), black);
}

TEST(Rasteriser, HalfCoveredTexelHasHalfAlphaAndItsColour) {
    LooseDrawList draw;
    draw.list.AddRectFilled(ImVec2(0, 0), ImVec2(2, 4), black); // the left half of one texel
    SampleGrid grid = empty_grid(4, 4);
    rasterise_draw_list(draw.list, grid);
    IconImage image = downsample(grid, 4);
    ASSERT_EQ(image.texels.size(), 1u);
    EXPECT_EQ(image.texels[0] >> 24, 128u);
    EXPECT_EQ(image.texels[0] & 0xFFFFFF, 0u);
}

TEST(Rasteriser, DownsampleWeighsColoursByAlphaAndRounds) {
    struct Case {
        uint32_t first, second; // eight samples each
        uint32_t expected;
    } cases[] = {
        {IM_COL32(255, 0, 0, 255), 0, IM_COL32(255, 0, 0, 128)}, // transparent adds no colour
        {IM_COL32(255, 0, 0, 255), IM_COL32(0, 0, 255, 255), IM_COL32(128, 0, 128, 255)},
        // Red weighs 255, blue 128: 255 * 255 / 383 = 169.8 rounds to 170.
        {IM_COL32(255, 0, 0, 255), IM_COL32(0, 0, 255, 128), IM_COL32(170, 0, 85, 192)},
        {IM_COL32(10, 20, 30, 1), 0, IM_COL32(10, 20, 30, 1)}, // 8 / 16 rounds up to 1
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SampleGrid grid = empty_grid(4, 4);
        for (int i = 0; i < 16; ++i) grid.samples[i] = i < 8 ? c.first : c.second;
        EXPECT_EQ(downsample(grid, 4).texels[0], c.expected) << std::hex << c.first;
    }
}

TEST(Rasteriser, TriangleTakesItsMostOpaqueCornersColour) {
    LooseDrawList draw;
    ImU32 clear_white = IM_COL32(255, 255, 255, 0);
    draw.triangle(ImVec2(0, 0), ImVec2(8, 0), ImVec2(0, 8), clear_white, clear_white, clear_white);
    SampleGrid grid = empty_grid(8, 8);
    rasterise_draw_list(draw.list, grid);
    EXPECT_EQ(filled(grid), 0); // all corners transparent: no trace

    ImU32 half_blue = IM_COL32(0, 0, 255, 128);
    draw.triangle(ImVec2(0, 0), ImVec2(8, 0), ImVec2(0, 8), half_blue, red,
                  IM_COL32(0, 255, 0, 255));
    rasterise_draw_list(draw.list, grid);
    EXPECT_GT(filled(grid), 0);
    for (uint32_t s : grid.samples) EXPECT_TRUE(s == 0 || s == red); // the first of the opaque two
}

TEST(Rasteriser, SamplesOnAnEdgeAreInsideEitherWinding) {
    // Sample centres lie on the edges y = 0.5 and x = 0.5.
    ImVec2 a(0.5f, 0.5f), b(6.5f, 0.5f), c(0.5f, 6.5f);
    for (bool clockwise : {false, true}) {
        LooseDrawList draw;
        if (clockwise)
            draw.triangle(a, b, c, red, red, red);
        else
            draw.triangle(a, c, b, red, red, red);
        SampleGrid grid = empty_grid(8, 8);
        rasterise_draw_list(draw.list, grid);
        EXPECT_EQ(filled(grid), 28) << clockwise; // 7 + 6 + ... + 1, the diagonal included
        EXPECT_EQ(grid.samples[0], red);
        EXPECT_EQ(grid.samples[6], red);
        EXPECT_EQ(grid.samples[7], 0u);
    }
}

TEST(Rasteriser, FarOffAndDegenerateTrianglesAreSafe) {
    LooseDrawList draw;
    draw.triangle(ImVec2(-1e30f, -1e30f), ImVec2(1e30f, -1e30f), ImVec2(0, 1e30f), red, red, red);
    draw.triangle(ImVec2(1, 1), ImVec2(2, 2), ImVec2(3, 3), black, black, black);
    SampleGrid grid = empty_grid(8, 8);
    rasterise_draw_list(draw.list, grid);
    for (uint32_t s : grid.samples) EXPECT_TRUE(s == 0 || s == red); // no line of black
}

TEST(VoiceFigure, PanelOutlineGrowsWithTheSize) {
    EXPECT_FLOAT_EQ(voice_figure_grow(13), 1.0f);
    EXPECT_FLOAT_EQ(voice_figure_grow(26), 2.0f);
    EXPECT_FLOAT_EQ(voice_figure_grow(6), 1.0f); // never thinner than a pixel
    EXPECT_FLOAT_EQ(voice_figure_width(15.75f), 14.0f);

    for (float size : {13.0f, 26.0f}) {
        LooseDrawList draw;
        draw.list.Flags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill;
        draw_voice_figure_sized(&draw.list, ImVec2(100, 100), size, VoiceFigureKind::microphone,
                                false, grey);
        // The outline pass reaches past the figure's top by the grow.
        float top_outline = FLT_MAX, top_figure = FLT_MAX;
        for (const ImDrawVert& v : draw.list.VtxBuffer) {
            float& top = (v.col & 0xFFFFFF) == 0 ? top_outline : top_figure;
            top = std::min(top, v.pos.y);
        }
        EXPECT_NEAR(top_figure - top_outline, voice_figure_grow(size), 1e-3f) << size;
        EXPECT_NEAR(100 - top_figure, 7.75f * size / 15.75f + 0.5f, 1e-3f) << size; // + fringe
    }
}
