/*
 * Presents the nameplates reported by ui_nameplates in two forms: drawn into a background draw
 * list, and written as text. Drawing leaves out hidden names and icons that are not ready, while
 * the text lists them with their state and needs neither font nor window. For the text, an icon's
 * pixels are reduced to a hash and a main colour.
 */
#include "host/game_view.h"

#include "host/window.h"

#include "game_ui.h"

#include <imgui.h>

#include <cstdio>
#include <map>

namespace standin {
namespace {

// Takes the bytes of each texel from low to high, which is their order in memory on a
// little-endian machine: 0xFF102030 is hashed as 30, 20, 10, FF.
uint32_t fnv1a(const std::vector<uint32_t>& texels) {
    uint32_t hash = 2166136261u;
    for (uint32_t texel : texels)
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (texel >> (8 * byte)) & 0xFF;
            hash *= 16777619u;
        }
    return hash;
}

// BGRA in memory order reads as 0xAARRGGBB.
uint32_t main_colour(const std::vector<uint32_t>& texels) {
    std::map<uint32_t, size_t> counts;
    // Counts opaque texels by colour without alpha: 0xFF102030 counts for 102030, while 0x80102030
    // (translucent) and 0xFF000000 (black) are skipped.
    for (uint32_t texel : texels)
        if (texel >> 24 == 0xFF && (texel & 0xFFFFFF) != 0) ++counts[texel & 0xFFFFFF];
    uint32_t colour = 0;
    size_t most = 0;
    // The map runs in ascending order and the comparison is strict, so on a tie the lowest colour
    // value wins and the result is repeatable. With nothing counted the colour stays 0.
    for (const auto& [rgb, count] : counts)
        if (count > most) colour = rgb, most = count;
    return colour;
}

} // namespace

void draw_game_view(ImDrawList* background) {
    const ImGuiIO& io = ImGui::GetIO();
    // Index 1 is the big font that the host adds second. If the atlas has fewer fonts, names are
    // not drawn but icons still are.
    ImFont* font = io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : nullptr;
    for (const NameplateView& plate : ui_nameplates()) {
        if (plate.name_shown && font != nullptr) {
            const UiRect& text = plate.name_text;
            // The font size follows the height of the name's rectangle, so the text scales with
            // it.
            const float size = text.bottom - text.top;
            const ImVec2 at(text.left, text.top);
            // The dark copy, two pixels right and down, has to be drawn first to lie under the
            // name as its shadow.
            background->AddText(font, size, ImVec2(at.x + 2, at.y + 2), IM_COL32(0, 0, 0, 200),
                                plate.name.c_str());
            background->AddText(font, size, at, IM_COL32(250, 240, 210, 255), plate.name.c_str());
        }
        for (const IconView& icon : plate.icons) {
            if (!icon.shown || !icon.placed || !icon.texels) continue;
            void* texture = window_texture(icon.texture, icon.texture_width, icon.texture_height,
                                           icon.texels->data());
            // Without a texture only this icon is left out.
            if (texture != nullptr)
                background->AddImage(reinterpret_cast<ImTextureID>(texture),
                                     ImVec2(icon.rect.left, icon.rect.top),
                                     ImVec2(icon.rect.right, icon.rect.bottom));
        }
    }
}

std::string nameplates_text() {
    std::string text;
    char line[256];
    for (const NameplateView& plate : ui_nameplates()) {
        std::snprintf(line, sizeof line, "nameplate %u \"%s\"%s\n", plate.agent, plate.name.c_str(),
                      plate.name_shown ? "" : " (name hidden)");
        text += line;
        for (const IconView& icon : plate.icons) {
            const UiRect& r = icon.rect;
            // The rectangle is written as position and size: left 10 and right 42 give a width of
            // 32.00.
            std::snprintf(line, sizeof line, "icon %u %u %s rect %.2f %.2f %.2f %.2f", plate.agent,
                          icon.frame_id, icon.shown ? "shown" : "hidden", r.left, r.top,
                          r.right - r.left, r.bottom - r.top);
            text += line;
            // An icon without texels still gets its line, which then ends after the rectangle.
            if (icon.texels) {
                std::snprintf(line, sizeof line, " texture %llu %dx%d colour %06x hash %08x",
                              static_cast<unsigned long long>(icon.texture), icon.texture_width,
                              icon.texture_height, main_colour(*icon.texels), fnv1a(*icon.texels));
                text += line;
            }
            text += "\n";
        }
    }
    return text;
}

} // namespace standin
