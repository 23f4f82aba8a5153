// The nameplate images: the figures drawn at 4 x 4 supersampling into a draw
// list of their own, rasterised here without any graphics device.
#include "ui/figures/raster.h"

#include "base/handoff.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {
// The final image is 37 x 41 texels, the two sizes below rounded up, so the grid drawn into is 148
// x 164 samples.
constexpr int supersample = 4;
constexpr float image_width = 479.0f / 13.0f;     // 0x42136276
constexpr float image_height = 531.0f / 13.0f;    // 0x42236276
// At 4 samples per texel this makes a design unit two texels. The microphone, 15.75 units tall,
// spans 126 samples, and the outline is a thirteenth of that, the same ratio voice_figure_grow
// uses.
constexpr float samples_per_unit = 8.0f;          // samples per design unit
constexpr float outline_samples = 126.0f / 13.0f; // 0x411B13B2 samples of outline
constexpr float degenerate_area = 1e-6f;

// Indexed by the TalkState's value, so the order must match the enum; the array's length is also
// the bound build_icon_image checks. Muted and deafened share a colour and differ by their figure.
constexpr ImU32 state_colours[] = {
    IM_COL32(210, 210, 210, 255), // silent
    IM_COL32(77, 255, 77, 255),   // talking
    IM_COL32(235, 100, 95, 255),  // muted
    IM_COL32(235, 100, 95, 255),  // deafened
};

uint32_t alpha_of(uint32_t colour) {
    return colour >> 24;
}

// Every point on an edge counts as inside, whichever way the triangle winds,
// so neighbouring triangles leave no gap between them.
void fill_triangle(const ImVec2& p0, const ImVec2& p1, const ImVec2& p2, uint32_t colour,
                   SampleGrid& grid) {
    // NaN or infinity would make the float to int conversions below undefined, so such a triangle
    // is dropped.
    for (const ImVec2& p : {p0, p1, p2})
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    // Twice the signed area: its sign is the winding. Each edge value below has this same sign for
    // a point inside, so multiplying by m makes the test work for both windings.
    float m = (p2.y - p0.y) * (p1.x - p0.x) - (p1.y - p0.y) * (p2.x - p0.x);
    if (std::fabs(m) < degenerate_area) return;

    // Clamped as floats first, so that far-off corners convert safely.
    float top = std::max(0.0f, std::floor(std::min({p0.y, p1.y, p2.y})));
    float bottom = std::min(grid.height - 1.0f, std::ceil(std::max({p0.y, p1.y, p2.y})));
    float left = std::max(0.0f, std::floor(std::min({p0.x, p1.x, p2.x})));
    float right = std::min(grid.width - 1.0f, std::ceil(std::max({p0.x, p1.x, p2.x})));
    if (top > bottom || left > right) return;

    // The bounds are inclusive and already clamped to the grid, so the index below stays in range.
    // Samples are tested at their centres, hence the added half.
    for (int i = static_cast<int>(top); i <= static_cast<int>(bottom); ++i) {
        float y = i + 0.5f;
        for (int j = static_cast<int>(left); j <= static_cast<int>(right); ++j) {
            float x = j + 0.5f;
            float e0 = (y - p0.y) * (p1.x - p0.x) - (x - p0.x) * (p1.y - p0.y);
            float e1 = (y - p1.y) * (p2.x - p1.x) - (x - p1.x) * (p2.y - p1.y);
            float e2 = (y - p2.y) * (p0.x - p2.x) - (x - p2.x) * (p0.y - p2.y);
            if (e0 * m >= 0 && e1 * m >= 0 && e2 * m >= 0)
                grid.samples[static_cast<size_t>(i) * grid.width + j] = colour;
        }
    }
}
} // namespace

// A triangle overwrites the samples it covers, without blending, so the order in the list decides:
// the black outline pass has to come before the coloured one.
void rasterise_draw_list(const ImDrawList& list, SampleGrid& grid) {
    const auto& vertices = list.VtxBuffer;
    const auto& indices = list.IdxBuffer;
    for (const ImDrawCmd& command : list.CmdBuffer) {
        // A callback command holds no triangles to draw, and fewer than three indices make none.
        if (command.UserCallback || command.ElemCount <= 2) continue;
        for (unsigned k = 0; k + 3 <= command.ElemCount; k += 3) {
            size_t first = static_cast<size_t>(command.IdxOffset) + k;
            if (first + 3 > static_cast<size_t>(indices.Size)) break;
            const ImDrawVert* corner[3];
            bool in_range = true;
            for (int n = 0; n < 3; ++n) {
                size_t index =
                    static_cast<size_t>(indices[static_cast<int>(first) + n]) + command.VtxOffset;
                // Once one corner is out of range the flag stays false, and the triangle is
                // skipped before a null corner is read.
                in_range = in_range && index < static_cast<size_t>(vertices.Size);
                corner[n] = in_range ? &vertices[static_cast<int>(index)] : nullptr;
            }
            if (!in_range) continue;
            // One flat colour: the most opaque corner's, the first on a tie.
            uint32_t colour = corner[0]->col;
            for (int n = 1; n < 3; ++n)
                if (alpha_of(corner[n]->col) > alpha_of(colour)) colour = corner[n]->col;
            if (alpha_of(colour) == 0) continue;
            fill_triangle(corner[0]->pos, corner[1]->pos, corner[2]->pos, colour, grid);
        }
    }
}

// Samples left over when the size is no multiple of factor are dropped at the right and bottom.
// The grid must hold width x height samples.
IconImage downsample(const SampleGrid& grid, int factor) {
    IconImage image;
    if (factor <= 0) return image;
    image.width = grid.width / factor;
    image.height = grid.height / factor;
    image.texels.assign(static_cast<size_t>(image.width) * image.height, 0);
    const uint32_t count = static_cast<uint32_t>(factor * factor);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            uint64_t alpha_sum = 0, weighted[3] = {0, 0, 0};
            for (int i = y * factor; i < (y + 1) * factor; ++i) {
                for (int j = x * factor; j < (x + 1) * factor; ++j) {
                    uint32_t s = grid.samples[static_cast<size_t>(i) * grid.width + j];
                    uint32_t a = alpha_of(s);
                    alpha_sum += a;
                    // Weighting by alpha keeps transparent samples, which are black, from
                    // darkening an edge. With 4 of 16 samples opaque and a red of 77, alpha is
                    // (1020 + 8) / 16 = 64, while red stays 77.
                    for (int c = 0; c < 3; ++c) weighted[c] += ((s >> (8 * c)) & 0xFF) * a;
                }
            }
            // Colours averaged by alpha and rounded; alpha the rounded mean.
            uint64_t texel = (alpha_sum + count / 2) / count << 24;
            // A wholly transparent block has no alpha to divide by and stays 0.
            if (alpha_sum > 0)
                for (int c = 0; c < 3; ++c)
                    texel |= (weighted[c] + alpha_sum / 2) / alpha_sum << (8 * c);
            image.texels[static_cast<size_t>(y) * image.width + x] = static_cast<uint32_t>(texel);
        }
    }
    return image;
}

IconImage build_icon_image(TalkState state) {
    const auto index = static_cast<uint32_t>(state);
    if (index >= std::size(state_colours)) return IconImage();
    SampleGrid grid;
    grid.width = supersample * static_cast<int>(std::ceil(image_width));
    grid.height = supersample * static_cast<int>(std::ceil(image_height));
    grid.samples.assign(static_cast<size_t>(grid.width) * grid.height, 0);

    // A rounded corner as a quarter of a 12-step circle, whatever the radius.
    // Outside a frame the shared data would otherwise have no segment counts.
    ImDrawListSharedData shared;
    std::fill(std::begin(shared.CircleSegmentCounts), std::end(shared.CircleSegmentCounts), 12);
    shared.ArcFastRadiusCutoff = FLT_MAX;

    ImDrawList list(&shared);
    // The reset gives the list its first command and puts flags and fringe scale back to their
    // defaults, so both are set after it.
    list._ResetForNewFrame();
    // Textured lines are left out because the rasteriser reads only vertex positions and colours,
    // never a texture.
    list.Flags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill;
    // Since a triangle takes its most opaque corner's colour, a fringe that fades out is painted
    // solid; at the usual width it would visibly thicken each shape.
    list._FringeScale = 0.01f; // a fringe far thinner than a sample

    ImVec2 centre(grid.width * 0.5f, grid.height * 0.5f);
    const VoiceFigureKind kind =
        state == TalkState::deafened ? VoiceFigureKind::headphones : VoiceFigureKind::microphone;
    const bool slashed = state == TalkState::muted || state == TalkState::deafened;
    draw_voice_figure(&list, centre, samples_per_unit, outline_samples, kind, slashed,
                      state_colours[index]);
    // The list's buffers must be read before the next line frees them.
    rasterise_draw_list(list, grid);
    list._ClearFreeMemory();
    return downsample(grid, supersample);
}

std::vector<IconImage> build_icon_images() {
    std::vector<IconImage> images;
    for (TalkState state :
         {TalkState::silent, TalkState::talking, TalkState::muted, TalkState::deafened})
        images.push_back(build_icon_image(state));
    return images;
}
