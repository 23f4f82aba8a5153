// What the game stand-in shows of its user interface in the host's window:
// the nameplates of the players around the user with the icon frames the
// module made, at the rectangles it set, showing the textures it made; and
// the same as text, for the nameplate log of headless runs.
#pragma once

#include <string>

struct ImDrawList;

namespace standin {

// Draws the nameplates into the frame's background (under the host's windows).
void draw_game_view(ImDrawList* background);

// One line per nameplate and per icon frame under it:
//   nameplate AGENT "NAME" (name hidden)
//   icon AGENT FRAME shown|hidden rect X Y W H texture N WxH colour RRGGBB hash XXXXXXXX
// where the colour is the most common opaque colour of the texture other than
// black, and the hash the FNV-1a hash of its BGRA bytes.
std::string nameplates_text();

} // namespace standin
