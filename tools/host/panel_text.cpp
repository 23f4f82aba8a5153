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

// The text lines of a draw list, read back glyph by glyph through the font
// atlas: a glyph quad's first corner carries the glyph's top-left atlas
// position, and its height above the line's top gives the line back.
struct TextLine {
    std::string text;
    float left = 0, right = 0, top = 0, bottom = 0;
};
std::vector<TextLine> text_lines(const ImDrawList& list, bool green_only) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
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
        if ((green_only && !is_green(a.col)) || (a.uv.x == white.x && a.uv.y == white.y)) continue;
        if (b.pos.y != a.pos.y || b.pos.x <= a.pos.x) continue;
        auto found = by_corner.find({a.uv.x, a.uv.y});
        if (found == by_corner.end()) continue;
        const ImFontGlyph& glyph = *found->second;
        rows[std::round(a.pos.y - glyph.Y0)].push_back({a.pos.x, b.pos.x, glyph.Codepoint});
        i += 3;
    }
    std::vector<TextLine> lines;
    const float size = ImGui::GetFontSize();
    const float gap = size * 0.3f;
    for (auto& [top, glyphs] : rows) {
        std::sort(glyphs.begin(), glyphs.end(),
                  [](const Glyph& l, const Glyph& r) { return l.x0 < r.x0; });
        TextLine line{"", glyphs.front().x0, glyphs.back().x1, top, top + size};
        for (size_t k = 0; k < glyphs.size(); ++k) {
            if (k > 0 && glyphs[k].x0 - glyphs[k - 1].x1 > gap) line.text += ' ';
            char utf8[5] = {};
            line.text += ImTextCharToUtf8(utf8, glyphs[k].codepoint);
        }
        lines.push_back(line);
    }
    return lines;
}
} // namespace

std::vector<std::string> panel_green_lines(const ImDrawList& list) {
    std::vector<std::string> lines;
    for (TextLine& line : text_lines(list, true)) lines.push_back(std::move(line.text));
    return lines;
}

bool panel_find_line(const ImDrawList& list, const std::string& text, ImVec2& middle) {
    // Compared without spaces: the gaps of narrow glyphs may read as spaces.
    auto letters = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    const std::string wanted = letters(text);
    for (const TextLine& line : text_lines(list, false))
        if (letters(line.text) == wanted) {
            middle = ImVec2((line.left + line.right) * 0.5f, (line.top + line.bottom) * 0.5f);
            return true;
        }
    return false;
}

} // namespace standin
