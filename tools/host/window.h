// The host's window: GLFW with OpenGL 3, drawing Dear ImGui's frame, key
// binds pressed from the keyboard, and screenshots.
#pragma once

#include <map>
#include <string>

namespace standin {

// What --window does in this build, for the help text.
extern const char* const window_description;

// Opens a window of the host's display size and makes it draw the host's
// frames. False with a reason when there is no display or no OpenGL 3.
bool window_open(const std::string& title, std::string* error);
void window_close();
// The user closed the window.
bool window_should_close();

// Keyboard keys for key binds, as "KEY" or "CTRL+SHIFT+ALT+KEY" (letters,
// digits, F1 to F12, SPACE, TAB, ENTER, ESCAPE, ...). A bind without an entry
// here uses its registered default key when that names a key.
void window_bind_key(const std::string& identifier, const std::string& key);
bool window_key_name_valid(const std::string& key);

// A texture of the window for an image of width x height texels, BGRA in
// memory order, made once per key; null without a window.
void* window_texture(uint64_t key, int width, int height, const uint32_t* bgra);

// Keeps a copy of what the next frame draws, and saves that copy as a PNG.
void window_capture_next_frame();
bool window_save_png(const std::string& path, std::string* error);

} // namespace standin
