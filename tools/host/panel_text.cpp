#include "host/panel_text.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace standin {

void panel_text_begin() {
    ImGui::LogToBuffer(0); // depth 0: collapsed sections stay collapsed
}

std::string panel_text_end() {
    // Taken before LogFinish, which empties the buffer.
    std::string text = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    return text;
}

namespace {
bool is_green(ImU32 colour) {
    unsigned r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff;
    return g >= 200 && r < 128 && b < 128;
}

struct Glyph {
    float x0, x1;
    unsigned codepoint;
};
} // namespace

std::vector<std::string> panel_green_lines(const ImDrawList& list) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // A glyph quad's first corner carries the glyph's top-left atlas position;
    // its height above the line's top gives the line back.
    std::map<std::pair<float, float>, const ImFontGlyph*> by_corner;
    for (ImFont* font : atlas.Fonts)
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Visible) by_corner[{glyph.U0, glyph.V0}] = &glyph;
    const ImVec2 white = atlas.TexUvWhitePixel;
    std::map<float, std::vector<Glyph>> rows; // by the line's top edge
    const ImVector<ImDrawVert>& vertices = list.VtxBuffer;
    for (int i = 0; i + 3 < vertices.Size; ++i) {
        const ImDrawVert& a = vertices[i];
        const ImDrawVert& b = vertices[i + 1];
        if (!is_green(a.col) || (a.uv.x == white.x && a.uv.y == white.y)) continue;
        if (b.pos.y != a.pos.y || b.pos.x <= a.pos.x) continue;
        auto found = by_corner.find({a.uv.x, a.uv.y});
        if (found == by_corner.end()) continue;
        const ImFontGlyph& glyph = *found->second;
        rows[std::round(a.pos.y - glyph.Y0)].push_back({a.pos.x, b.pos.x, glyph.Codepoint});
        i += 3;
    }
    std::vector<std::string> lines;
    const float gap = ImGui::GetFontSize() * 0.3f;
    for (auto& [top, glyphs] : rows) {
        std::sort(glyphs.begin(), glyphs.end(),
                  [](const Glyph& l, const Glyph& r) { return l.x0 < r.x0; });
        std::string line;
        for (size_t k = 0; k < glyphs.size(); ++k) {
            if (k > 0 && glyphs[k].x0 - glyphs[k - 1].x1 > gap) line += ' ';
            char utf8[5] = {};
            line += ImTextCharToUtf8(utf8, glyphs[k].codepoint);
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace standin
