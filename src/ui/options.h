// The options panel, drawn inside the host's options window.
#pragma once

// Render thread, inside the options window: draws and edits the settings.
void draw_options();
