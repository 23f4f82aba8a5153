// The voice figures, a microphone and a pair of headphones, plain or crossed
// out, drawn with Dear ImGui's draw list: live in the options panel and, for
// the nameplates, rendered once into small images.
#pragma once

#include "base/handoff.h"
#include "base/icon_image.h"

#include <imgui.h>

#include <cstdint>

enum class VoiceFigureKind { microphone, headphones };

// Any thread: draws the figure of this kind at centre, scale pixels per design
// unit, with a black outline grow pixels wide around the figure's colour.
void draw_voice_figure(ImDrawList* list, ImVec2 centre, float scale, float grow,
                       VoiceFigureKind kind, bool slashed, ImU32 colour);
// The panel's form: a figure as tall as size pixels, with an outline that grows with it.
void draw_voice_figure_sized(ImDrawList* list, ImVec2 centre, float size, VoiceFigureKind kind,
                             bool slashed, ImU32 colour);
// The outline width the panel's form uses for size.
float voice_figure_grow(float size);
// The figure's width in pixels at size, for the panel's layout.
float voice_figure_width(float size);

// Any thread: the nameplate image of a TalkState; 37 x 41 texels, none for a
// value beyond deafened.
IconImage build_icon_image(TalkState state);
// Any thread: the four nameplate images, indexed by TalkState.
std::vector<IconImage> build_icon_images();
