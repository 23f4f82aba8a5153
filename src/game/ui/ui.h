// The game's user interface as the nameplate icons reach it: the game's frame
// and texture functions, the layout checks that confirm the structure offsets
// used here, the frame that holds the nameplates (found in the frame tree and
// remembered), and the frames of one player's nameplate. Nothing here logs.
//
// Frames, relation nodes and counted objects are the game's memory, read in
// place. Every operation but resolve_ui_functions and check_ui_layouts runs on
// the game's main thread.
#pragma once

#include "game/image/game_image.h"

#include <cstdint>
#include <optional>
#include <vector>

// A frame of the game's user interface; read only at the offsets in ui.cpp.
struct GameFrame;

// The game's functions, with the game's calling convention.
using CreateFrameFunction = void*(MURMELO_GAME_CALL*)(uint32_t parent_id, uint32_t zero,
                                                      uint32_t code, const void* handler,
                                                      uint64_t zero_too);
using SendMessageFunction = uint64_t(MURMELO_GAME_CALL*)(uint32_t frame_id, uint32_t message_id,
                                                         const void* message, uint64_t zero);
using SetRectFunction = void(MURMELO_GAME_CALL*)(uint32_t frame_id, const float* position,
                                                 const float* size);
using SetVisibleFunction = void(MURMELO_GAME_CALL*)(uint32_t frame_id, uint32_t shown);
using ChildByCodeFunction = GameFrame*(MURMELO_GAME_CALL*)(void* relation, uint32_t code);
using TextureFormatFunction = uint32_t(MURMELO_GAME_CALL*)();
using MakeTextureDataFunction = void*(MURMELO_GAME_CALL*)(void* const* texels, uint32_t three,
                                                          const int32_t* size, uint32_t one,
                                                          uint32_t flags, uint32_t format,
                                                          uint32_t one_too);
using MakeTextureFunction = void*(MURMELO_GAME_CALL*)(void* data, uint32_t one, uint32_t flags,
                                                      uint64_t zero);

// The ten addresses, 0 (or null) when unresolved.
struct UiFunctions {
    uintptr_t floater_handler = 0; // compared with frames' handler entries
    uintptr_t image_handler = 0;   // given to create_frame
    CreateFrameFunction create_frame = nullptr;
    SendMessageFunction send_message = nullptr;
    SetRectFunction set_rect = nullptr;
    SetVisibleFunction set_visible = nullptr;
    ChildByCodeFunction child_by_code = nullptr;
    TextureFormatFunction texture_format = nullptr;
    MakeTextureDataFunction make_texture_data = nullptr;
    MakeTextureFunction make_texture = nullptr;
};

// Where the nameplates' container was found: the frame codes from the root's
// child down to it, and when the next search may run (steady clock).
struct UiContainer {
    std::vector<uint32_t> path;
    int64_t next_search_ns = 0;
};

struct NameplateParts {
    GameFrame* name_control = nullptr;
    GameFrame* name_text = nullptr; // these two only under a name control
    GameFrame* icon = nullptr;
};

struct FrameRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Frame codes, flags and the image message.
inline constexpr uint32_t frame_hidden = 0x200;
inline constexpr uint32_t frame_laid_out_flag = 0x2000;
inline constexpr uint32_t icon_frame_code = 0x43434D49; // "IMCC" in memory order
inline constexpr uint32_t image_message_id = 0x4E;
struct ImageMessage {
    void* texture = nullptr;
    float constants[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    float width = 0, height = 0; // the image's, in pixels
};
static_assert(sizeof(ImageMessage) == 32);

struct GameIntegration;
struct GameUi;
// The game integration's part that keeps where the frame tree starts.
GameUi* game_ui_create();
void game_ui_destroy(GameUi* ui);

// Resolves the ten functions into functions (each null without an image) and
// tells whether all ten resolved. Render thread.
bool resolve_ui_functions(const GameImage* image, UiFunctions& functions);
// The label of the first layout check that does not resolve, or null when all
// pass; checks after a failure are not run. Render thread.
const char* check_ui_layouts(const GameImage* image);

// Forgets the container's path; the next find_container searches.
void reset_container(UiContainer& container);
// The frame that holds the nameplates, or null: the remembered path walked
// from the root, or, when that fails and search_allowed, a search, at most
// once a second, that replaces the path.
GameFrame* find_container(GameIntegration& game, const UiFunctions& functions,
                          UiContainer& container, bool search_allowed);
// The frames of agent's nameplate under the container; none when there is no
// floater for the agent or it belongs to another.
std::optional<NameplateParts> nameplate_parts(const UiFunctions& functions, GameFrame* container,
                                              uint32_t agent);
// The frame is laid out: flag 0x2000, finite left and top, right >= left and bottom >= top.
bool frame_laid_out(const GameFrame* frame);

uint32_t frame_id(const GameFrame* frame);
uint32_t frame_flags(const GameFrame* frame);
FrameRect frame_rect(const GameFrame* frame);
// The frame's relation node, which child_by_code takes.
void* frame_relation(GameFrame* frame);

// Drops one reference to a counted graphics object (a texture or its data);
// the last one destroys it.
void release_counted(void* object);
