// Until the panel is built, the options window shows the version line.
#include "ui/options.h"

#include <imgui.h>

void draw_options() {
    ImGui::Text("Murmelo, version %s", MURMELO_VERSION_TEXT);
}
