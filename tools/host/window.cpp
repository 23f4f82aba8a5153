/*
 * Shows the host's Dear ImGui frames in a GLFW window through OpenGL and passes key events to the
 * host's keybinds. window_open builds the window and gives the host two functions, which the host
 * then uses to begin and to draw a frame; window_close takes them back and frees everything. All
 * state sits in the one `win` object. A screenshot takes three steps in order:
 * window_capture_next_frame sets a flag, the next rendered frame copies its pixels, and
 * window_save_png writes that copy.
 */
#include "host/window.h"

#include "host/host.h"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace standin {

const char* const window_description = "draw in a window (GLFW and OpenGL; needs DISPLAY)";

namespace {

struct WindowState {
    GLFWwindow* window = nullptr;
    std::map<std::string, std::string> bound_keys; // identifier to key text
    std::vector<unsigned char> last_frame;         // RGBA rows, top first
    std::map<uint64_t, GLuint> textures;           // by key
    int frame_width = 0, frame_height = 0;
    // Set by window_capture_next_frame and cleared by the render that takes the copy, so one
    // request captures one frame.
    bool capture_next = false;
};
WindowState win;

struct KeyChord {
    int key = GLFW_KEY_UNKNOWN;
    int mods = 0; // GLFW_MOD_CONTROL, GLFW_MOD_SHIFT, GLFW_MOD_ALT
};

// Expects upper case, as parse_chord supplies it. A single F is the letter; F with digits is a
// function key, so "F5" gives GLFW_KEY_F1 + 4, while "F0" and "F13" are unknown.
int key_from_name(const std::string& name) {
    if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])))
        return GLFW_KEY_A + (std::toupper(static_cast<unsigned char>(name[0])) - 'A');
    if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0])))
        return GLFW_KEY_0 + (name[0] - '0');
    if (name.size() >= 2 && name[0] == 'F') {
        int number = 0;
        for (size_t i = 1; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return GLFW_KEY_UNKNOWN;
            number = number * 10 + (name[i] - '0');
        }
        return number >= 1 && number <= 12 ? GLFW_KEY_F1 + number - 1 : GLFW_KEY_UNKNOWN;
    }
    static const std::map<std::string, int> named = {
        {"SPACE", GLFW_KEY_SPACE},
        {"TAB", GLFW_KEY_TAB},
        {"ENTER", GLFW_KEY_ENTER},
        {"ESCAPE", GLFW_KEY_ESCAPE},
        {"BACKSPACE", GLFW_KEY_BACKSPACE},
        {"INSERT", GLFW_KEY_INSERT},
        {"DELETE", GLFW_KEY_DELETE},
        {"HOME", GLFW_KEY_HOME},
        {"END", GLFW_KEY_END},
        {"PAGEUP", GLFW_KEY_PAGE_UP},
        {"PAGEDOWN", GLFW_KEY_PAGE_DOWN},
        {"LEFT", GLFW_KEY_LEFT},
        {"RIGHT", GLFW_KEY_RIGHT},
        {"UP", GLFW_KEY_UP},
        {"DOWN", GLFW_KEY_DOWN},
    };
    auto entry = named.find(name);
    return entry == named.end() ? GLFW_KEY_UNKNOWN : entry->second;
}

// Reads modifiers up to the last plus sign and takes the rest as the key. "Ctrl+Shift+F5" sets the
// control and shift bits, then looks up "F5". A plus at the very end is left in the key's name,
// which no key matches, so "Ctrl+" fails; so does empty text.
bool parse_chord(const std::string& text, KeyChord& chord) {
    chord = KeyChord();
    std::string upper;
    for (char c : text)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    size_t start = 0;
    for (;;) {
        size_t plus = upper.find('+', start);
        if (plus == std::string::npos || plus == upper.size() - 1) break;
        std::string modifier = upper.substr(start, plus - start);
        if (modifier == "CTRL")
            chord.mods |= GLFW_MOD_CONTROL;
        else if (modifier == "SHIFT")
            chord.mods |= GLFW_MOD_SHIFT;
        else if (modifier == "ALT")
            chord.mods |= GLFW_MOD_ALT;
        else
            return false;
        start = plus + 1;
    }
    chord.key = key_from_name(upper.substr(start));
    return chord.key != GLFW_KEY_UNKNOWN;
}

// The binds a key event reaches: the key itself, with the modifiers held now
// when it goes down; a release reaches the bind whatever the modifiers are.
void on_key(GLFWwindow*, int key, int, int action, int mods) {
    // A key held down counts as one press, however long it repeats.
    if (action == GLFW_REPEAT) return;
    const bool is_release = action == GLFW_RELEASE;
    // While a text field has the keyboard, presses belong to it. Releases still pass, so a bind
    // pressed before the field took focus is let go again.
    if (!is_release && ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput) return;
    // Drops other bits, such as the Super key, which a chord cannot name and which would spoil the
    // exact comparison below.
    const int relevant = mods & (GLFW_MOD_CONTROL | GLFW_MOD_SHIFT | GLFW_MOD_ALT);
    for (const KeybindRecord& bind : host_keybinds()) {
        if (!bind.registered) continue;
        auto chosen = win.bound_keys.find(bind.identifier);
        // A key set through window_bind_key goes before the bind's own default.
        const std::string& text =
            chosen != win.bound_keys.end() ? chosen->second : bind.default_key;
        KeyChord chord;
        if (!parse_chord(text, chord) || chord.key != key) continue;
        // The modifiers must match exactly: with Shift held, K does not reach a bind on plain "K".
        // The loop goes on after a match, so several binds on one chord are all told.
        if (!is_release && chord.mods != relevant) continue;
        host_key_event(bind.identifier, is_release);
    }
}

void backend_new_frame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

void backend_render(ImDrawData* draw_data) {
    int width = 0, height = 0;
    // The size in pixels, which on a scaled display can differ from the window's size; the
    // viewport and the captured copy both need pixels.
    glfwGetFramebufferSize(win.window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.18f, 0.22f, 0.26f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    if (win.capture_next) {
        win.capture_next = false;
        // Read back before the swap, while the back buffer holds this frame.
        win.frame_width = width;
        win.frame_height = height;
        win.last_frame.resize(static_cast<size_t>(width) * height * 4);
        // Rows are stored without padding, which fits the stride of width * 4 that window_save_png
        // passes on.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, win.last_frame.data());
    }
    glfwSwapBuffers(win.window);
}

} // namespace

bool window_open(const std::string& title, std::string* error) {
    if (!glfwInit()) {
        if (error) *error = "GLFW could not start (is DISPLAY set to a running X server?)";
        return false;
    }
    // Version 3.0 goes with the "#version 130" shaders requested below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    const HostConfig& config = host_config();
    win.window = glfwCreateWindow(config.display_width, config.display_height, title.c_str(),
                                  nullptr, nullptr);
    if (!win.window) {
        // win.window is null here, so a later window_close returns at once and does not end GLFW a
        // second time.
        glfwTerminate();
        if (error) *error = "no window with an OpenGL 3.0 context could be made";
        return false;
    }
    glfwMakeContextCurrent(win.window);
    glfwSwapInterval(0); // the frame loop paces itself
    // Installed before Dear ImGui's, which calls it after its own.
    glfwSetKeyCallback(win.window, on_key);
    // Both backends attach to whichever Dear ImGui context is current, so the host's must be
    // selected first.
    ImGui::SetCurrentContext(host_imgui_context());
    ImGui_ImplGlfw_InitForOpenGL(win.window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    FrameBackend backend;
    backend.new_frame = backend_new_frame;
    backend.render = backend_render;
    // Handed over last, when the window, the GL context and both backends are ready for a frame.
    host_set_backend(backend);
    return true;
}

void window_close() {
    if (!win.window) return;
    // The host gets an empty backend before anything is destroyed, so it no longer holds functions
    // that use the window.
    host_set_backend(FrameBackend());
    // Textures belong to the GL context, so they are deleted while the window that owns it still
    // exists.
    for (const auto& [key, texture] : win.textures) glDeleteTextures(1, &texture);
    ImGui::SetCurrentContext(host_imgui_context());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    glfwDestroyWindow(win.window);
    glfwTerminate();
    // Resets the key choices, the captured frame and the texture table too. The null window makes
    // a second close do nothing.
    win = WindowState();
}

bool window_should_close() {
    return win.window && glfwWindowShouldClose(win.window);
}

// The text is not checked here; window_key_name_valid does that. Text that does not parse matches
// no key event.
void window_bind_key(const std::string& identifier, const std::string& key) {
    win.bound_keys[identifier] = key;
}

bool window_key_name_valid(const std::string& key) {
    KeyChord chord;
    return parse_chord(key, chord);
}

// Uploads the pixels on the first call for a key and returns the same texture from then on. Later
// calls with that key ignore their pixels and size, so changed content needs a new key.
void* window_texture(uint64_t key, int width, int height, const uint32_t* bgra) {
    if (!win.window || width <= 0 || height <= 0 || bgra == nullptr) return nullptr;
    auto found = win.textures.find(key);
    if (found == win.textures.end()) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // The default minifying filter expects mipmaps, and without them the texture would not be
        // complete; none are made here.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
        found = win.textures.emplace(key, texture).first;
    }
    // The GL name itself travels in the pointer, as the OpenGL backend of Dear ImGui expects; it
    // is not an address to read from.
    return reinterpret_cast<void*>(static_cast<intptr_t>(found->second));
}

void window_capture_next_frame() {
    win.capture_next = true;
}

bool window_save_png(const std::string& path, std::string* error) {
    if (win.last_frame.empty()) {
        if (error) *error = "no frame was captured";
        return false;
    }
    // OpenGL rows start at the bottom.
    stbi_flip_vertically_on_write(1);
    int written = stbi_write_png(path.c_str(), win.frame_width, win.frame_height, 4,
                                 win.last_frame.data(), win.frame_width * 4);
    // The flip setting is global to the image writer, so it is put back for other users.
    stbi_flip_vertically_on_write(0);
    if (!written) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace standin
