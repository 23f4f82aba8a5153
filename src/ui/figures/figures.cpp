// The figures as lists of primitives in design units (y down, origin at the
// pen's centre), each drawn twice: a black pass widened by the outline, then
// the figure's colour on top.
#include "ui/figures/figures.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float pi = 3.1415927f;          // 0x40490FDB
constexpr float two_pi = 6.2831855f;      // 0x40C90FDB
constexpr float figure_height = 15.75f;   // the microphone with its base's stroke
constexpr float figure_half_width = 7.0f; // the ear cups' extent
constexpr ImU32 outline_colour = IM_COL32(0, 0, 0, 255);
constexpr int arc_segments = 12;

// One drawing pass.
struct FigurePen {
    ImDrawList* list;
    ImVec2 centre;
    float scale; // pixels per design unit
    float grow;  // pixels added around every primitive
    ImU32 colour;
};

ImVec2 place(const FigurePen& pen, float x, float y) {
    return ImVec2(pen.centre.x + pen.scale * x, pen.centre.y + pen.scale * y);
}

void rounded_rect(const FigurePen& pen, float ax, float ay, float bx, float by, float radius) {
    ImVec2 a = place(pen, ax, ay), b = place(pen, bx, by);
    pen.list->AddRectFilled(ImVec2(a.x - pen.grow, a.y - pen.grow),
                            ImVec2(b.x + pen.grow, b.y + pen.grow), pen.colour,
                            pen.scale * radius + pen.grow, ImDrawFlags_RoundCornersAll);
}

// Lengthened by the grow at both ends, so that the outline closes over the caps.
void line(const FigurePen& pen, float ax, float ay, float bx, float by, float thickness) {
    ImVec2 a = place(pen, ax, ay), b = place(pen, bx, by);
    float dx = b.x - a.x, dy = b.y - a.y;
    float length = std::sqrt(dx * dx + dy * dy);
    ImVec2 u(0, 0);
    if (length > 0) u = ImVec2(dx / length * pen.grow, dy / length * pen.grow);
    pen.list->AddLine(ImVec2(a.x - u.x, a.y - u.y), ImVec2(b.x + u.x, b.y + u.y), pen.colour,
                      pen.scale * thickness + 2 * pen.grow);
}

// Lengthened at both ends by the angle the grow spans on the arc.
void arc(const FigurePen& pen, float cx, float cy, float radius, float a0, float a1,
         float thickness) {
    float r = pen.scale * radius;
    if (!(r > 0)) return;
    float extra = pen.grow / r;
    pen.list->PathArcTo(place(pen, cx, cy), r, a0 - extra, a1 + extra, arc_segments);
    pen.list->PathStroke(pen.colour, ImDrawFlags_None, pen.scale * thickness + 2 * pen.grow);
}

void microphone(const FigurePen& pen) {
    rounded_rect(pen, -3, -7.75f, 3, 1.25f, 3);
    arc(pen, 0, -1.25f, 5.5f, 0, pi, 1.5f);
    line(pen, 0, 4.25f, 0, 7.25f, 1.5f);
    line(pen, -3, 7.25f, 3, 7.25f, 1.5f);
}

void microphone_slash(const FigurePen& pen) {
    line(pen, -6, -7, 6, 7, 1.5f);
}

void headphone_band(const FigurePen& pen) {
    arc(pen, 0, -0.75f, 4.75f, pi, two_pi, 2);
    line(pen, -4.75f, -0.75f, -4.75f, 2, 2);
    line(pen, 4.75f, -0.75f, 4.75f, 2, 2);
}

void headphone_slash(const FigurePen& pen) {
    line(pen, -7, -7.25f, 5.5f, 5.25f, 1.5f);
}

void ear_cups(const FigurePen& pen) {
    rounded_rect(pen, -7, 1, -3.25f, 7.5f, 1.75f);
    rounded_rect(pen, 3.25f, 1, 7, 7.5f, 1.75f);
}

void draw_pass(const FigurePen& pen, VoiceFigureKind kind, bool slashed) {
    if (kind == VoiceFigureKind::microphone) {
        microphone(pen);
        if (slashed) microphone_slash(pen);
    } else {
        headphone_band(pen);
        if (slashed) headphone_slash(pen);
        ear_cups(pen); // over the slash, so the cups stay whole
    }
}
} // namespace

void draw_voice_figure(ImDrawList* list, ImVec2 centre, float scale, float grow,
                       VoiceFigureKind kind, bool slashed, ImU32 colour) {
    draw_pass(FigurePen{list, centre, scale, grow, outline_colour}, kind, slashed);
    draw_pass(FigurePen{list, centre, scale, 0.0f, colour}, kind, slashed);
}

float voice_figure_grow(float size) {
    return std::max(1.0f, size * 0.07692308f);
}

void draw_voice_figure_sized(ImDrawList* list, ImVec2 centre, float size, VoiceFigureKind kind,
                             bool slashed, ImU32 colour) {
    draw_voice_figure(list, centre, size / figure_height, voice_figure_grow(size), kind, slashed,
                      colour);
}

float voice_figure_width(float size) {
    return 2 * figure_half_width * size / figure_height;
}
