// The game stand-in's user interface: a tree of frames laid out at the byte
// offsets the module reads (relation nodes with parent, code, sibling links
// and first child; rectangles, handler entries, ids, flags), the container of
// the nameplates with one floater per player around the user, and the game's
// frame and texture functions, which the module reaches through jumps at the
// addresses its signatures find. Textures and their data are counted objects
// that the last release really frees.
//
// Written from what the module expects of a game and nothing else. It does
// not depend on the system: game_standin.cpp makes one per running game and
// runs every change on the game's main thread, where the module reads the
// frames; other threads see the tree only through the views, under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// What the game stand-in hands its user interface at start.
struct UiSetup {
    uintptr_t floater_handler = 0; // the handler nameplate floaters carry (0: none)
    uintptr_t image_handler = 0;   // the handler image frames carry
    uintptr_t code_table = 0;      // the game's variable for the root's relation node (0: none)
    // Code addresses in the game's image for the counted objects' virtual
    // functions: the destroying entry 1, and a trap for every other entry.
    const void* counted_destroy = nullptr;
    const void* trap = nullptr;
    uint32_t (*main_thread_id)() = nullptr;
    // Called at the start of every game function the module calls (the
    // place where the game's thread can be made to freeze inside one).
    void (*on_call)() = nullptr;
};

// Makes the tree (root, interface, an empty container) and writes the root
// into the code-table variable; ui_stop frees every frame and object made.
void ui_start(const UiSetup& setup);
void ui_stop();

// The implementations behind the module's signatures, with the game's calling
// convention, and the counted objects' entries (for the own code area).
struct UiFunction {
    const char* signature;
    const void* implementation;
};
std::vector<UiFunction> ui_signature_functions();
const void* ui_counted_destroy_function();

// ---- Changes, on the game's main thread only ----

// A player around the user: a floater under the container with the agent's
// code, its floater object and agent record, a name control and a name text.
// Positions are the floater's top left, in the game's UI units (pixels here).
void ui_add_nameplate(uint32_t agent, const std::string& name, float x, float y);
void ui_remove_nameplate(uint32_t agent);
// Moves the floater and everything under it, icons included.
void ui_move_nameplate(uint32_t agent, float x, float y);
// Moves the name text within its name control, as a new name's layout does.
void ui_move_name_text(uint32_t agent, float dx, float dy);
void ui_hide_name_text(uint32_t agent, bool hidden);
// A new map: the container and every floater are made again, with new ids;
// moved puts the new container under another frame, so a path to the old one
// leads nowhere.
void ui_rebuild(bool moved);

// Shaping the tree, for tests of the module's search.
enum class UiHandlerKind { none, floater, image, other };
uint32_t ui_root_id();
uint32_t ui_container_id();
uint32_t ui_floater_id(uint32_t agent); // 0 when the agent has none
uint32_t ui_name_control_id(uint32_t agent);
uint32_t ui_add_frame(uint32_t parent_id, uint32_t code); // laid out and shown
void ui_detach_frame(uint32_t frame_id);                  // with everything under it
void ui_attach_frame(uint32_t frame_id, uint32_t parent_id);
// A damaged tree: a frame under the parent that lists itself among its own
// children, last after children - 1 plain ones, so that every walk of its
// children meets it again. Nothing may be attached under it or move it.
uint32_t ui_add_looping_frame(uint32_t parent_id, uint32_t code, uint32_t children);
// Handler entry index (0 to 4; entries past the third lie where a game that
// looked at more of them would find them). object_frame_id 0 means no object.
void ui_set_handler_entry(uint32_t frame_id, uint32_t index, UiHandlerKind kind,
                          uint32_t object_frame_id, uint32_t object_agent);
void ui_set_handler_count(uint32_t frame_id, uint32_t count);
// The agent id the floater object's agent record carries.
void ui_set_record_agent(uint32_t agent, uint32_t record_agent);
// make_texture fails from now on (true) or works again.
void ui_fail_textures(bool fail);

// ---- What it holds, from any thread ----

struct UiRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// A frame under a name control other than the name text: the module's icon.
struct IconView {
    uint32_t frame_id = 0;
    bool shown = false;
    bool placed = false;  // it was given a rectangle
    UiRect rect;          // in the game's UI units, from the screen's top left
    uint64_t texture = 0; // serial of the texture it shows, 0 none
    int32_t texture_width = 0, texture_height = 0;
    std::shared_ptr<const std::vector<uint32_t>> texels; // BGRA in memory order
};

struct NameplateView {
    uint32_t agent = 0;
    std::string name;
    bool name_shown = true;
    UiRect name_control, name_text;
    std::vector<IconView> icons;
};

// The nameplates under the container, in agent order.
std::vector<NameplateView> ui_nameplates();

// Calls of the game's functions and the counted objects alive now.
struct UiCounts {
    uint64_t create_frame = 0;
    uint64_t child_by_code = 0;
    uint64_t image_messages = 0;
    uint64_t set_rect = 0;
    uint64_t set_visible = 0;
    uint64_t texture_data = 0;
    uint64_t textures = 0;
    uint64_t stale_ids = 0; // calls naming a frame that is gone
    int64_t live_texture_data = 0;
    int64_t live_textures = 0;
};
UiCounts ui_counts();

} // namespace standin
