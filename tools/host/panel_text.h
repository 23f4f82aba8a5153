// What the options window showed in a frame, as text: every line Dear ImGui
// drew in it, and the lines drawn in green (a talking player's row).
#pragma once

#include <string>
#include <vector>

struct ImDrawList;
struct ImVec2;

namespace standin {

struct PanelText {
    std::string text;                     // the window's text, line by line
    std::vector<std::string> green_lines; // text drawn green, top to bottom
};

// Render thread, inside the window, around its contents: Dear ImGui's log
// collects every text the contents draw, without opening any tree node.
void panel_text_begin();
std::string panel_text_end();
// After ImGui::Render: the green glyphs of the window's draw list read back
// through the font atlas, one line per row.
std::vector<std::string> panel_green_lines(const ImDrawList& list);
// After ImGui::Render: the middle of the first line of the window's draw list
// (any colour) that reads text, spaces aside; false when none does.
bool panel_find_line(const ImDrawList& list, const std::string& text, ImVec2& middle);

} // namespace standin
