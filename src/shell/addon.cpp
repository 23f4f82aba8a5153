#include "shell/addon.h"

#include "audio/audio.h"
#include "base/clock.h"
#include "base/guard.h"
#include "game/game.h"
#include "relay/relay.h"
#include "settings/settings.h"
#include "shell/link.h"
#include "shell/module.h"
#include "shell/shell_state.h"
#include "shell/tick.h"
#include "ui/figures/figures.h"
#include "ui/options.h"

#include <imgui.h>

static_assert(IMGUI_VERSION_NUM == 18600, "the host shares its Dear ImGui 1.86 context");

namespace {
// What GetAddonDef hands the host, before any load and after every unload,
// so it cannot live in the module record of a load.
AddonRecord record;

struct Keybind {
    const char* identifier;
    KeybindHandler handler;
    const char* display_text;
};
const Keybind keybinds[] = {
    {"KB_MURMELO_TALK", on_talk_key, "Push to talk"},
    {"KB_MURMELO_MUTE", on_mute_key, "Toggle mute"},
    {"KB_MURMELO_DEAFEN", on_deafen_key, "Toggle deafen"},
};

// The host calls these without a context.
void guarded_tick() {
    if (ShellState* shell = current_shell()) run_guarded(shell->tick_guard, frame_tick);
}

void options_callback() {
    ShellState* shell = current_shell();
    if (shell == nullptr || !shell->imgui_layout_matches) return;
    const PanelStackMark mark = panel_stack_mark();
    if (!run_guarded(shell->options_guard, draw_options)) panel_unwind(mark);
}

// A step of load or unload: when it fails, its subsystem stays off and the
// other steps still run.
template <class Work>
void step(const char* area, Work&& work) {
    FailureGuard guard{area};
    run_guarded(guard, work);
}

void load_with(HostApi* api) {
    // The module's record is new, so nothing of an earlier session's keys,
    // ticks or panel carries over, even when the module stayed in memory
    // since the last unload (pinned for a thread it had to let go).
    ShellState& shell = shell_state();
    // Loaded into the process counts as gameplay, so the first quarter second is fresh.
    shell.tick.last_gameplay_time = steady_now_ns();

    host_attach(api);
    ImGui::SetCurrentContext(static_cast<ImGuiContext*>(api->imgui_context));
    ImGui::SetAllocatorFunctions(api->imgui_alloc, api->imgui_free, nullptr);
    // The module draws in the host's context with its own copy of Dear ImGui,
    // whose headers must match that copy; a mismatch would corrupt the host's
    // context, so the panel stays undrawn instead.
    shell.imgui_layout_matches = ImGui::DebugCheckVersionAndDataLayout(
        IMGUI_VERSION, sizeof(ImGuiIO), sizeof(ImGuiStyle), sizeof(ImVec2), sizeof(ImVec4),
        sizeof(ImDrawVert), sizeof(ImDrawIdx));
    if (!shell.imgui_layout_matches)
        log_warning("Dear ImGui's version or structure sizes differ from the library the module "
                    "was linked with; the options panel is not drawn");

    Settings& current = settings();
    step("settings", [&] {
        current = load_settings(host_addon_folder());
        settings_writer_start();
    });

    // The road of a voice frame: the capture chain hands each packet to the
    // relay's voice-out queue, and during the mic test to its own decoder as
    // speaker 0; the relay's connection thread hands each relayed frame to the
    // audio engine's decoders and tells it which speakers are still in the room.
    AudioConfig audio;
    audio.send_voice = relay_queue_voice;
    audio.mic_test_voice = audio_push_voice;
    step("audio", [&] { audio_start(audio); });
    step("relay", [&] {
        RelayConfig relay;
        relay.servers = relay_builtin_servers();
        if (current.server < 0 || static_cast<size_t>(current.server) >= relay.servers.size())
            current.server = 0;
        relay.push_voice = audio_push_voice;
        relay.keep_speakers = audio_keep_speakers;
        relay.remove_all_speakers = audio_remove_all_speakers;
        relay_start(relay);
    });
    step("game integration", [] { start_game_integration(build_icon_images()); });

    api->register_render(RenderEachFrame, guarded_tick);
    api->register_render(RenderOptions, options_callback);
    for (const Keybind& bind : keybinds)
        api->register_keybind(bind.identifier, bind.handler, "(null)");
    for (const Keybind& bind : keybinds)
        api->set_display_text(bind.identifier, "en", bind.display_text);
}
} // namespace

void draw_options() {
    OptionsInputs inputs = read_options_inputs();
    const auto* link = static_cast<const MumbleLink*>(mumble_link());
    inputs.competitive = link && in_competitive_mode(*link);
    inputs.mic_test = &shell_state().mic_test;
    draw_options_with(inputs);
}

AddonRecord* addon_record() noexcept {
    record.signature = 0x4D4D4C4F; // "MMLO"
    record.api_version = host_api_version;
    record.name = "Murmelo";
    record.version = {MURMELO_VERSION_MAJOR, MURMELO_VERSION_MINOR, MURMELO_VERSION_PATCH, 0};
    record.author = "Tarnwick";
    record.description = "Voice chat with the players near you, heard from where they stand.";
    record.load = addon_load;
    record.unload = addon_unload;
    record.flags = 0;
    record.update_provider = 3; // the update link downloads the module file itself
    record.update_link = MURMELO_UPDATE_LINK;
    return &record;
}

void addon_load(HostApi* api) {
    step("load", [api] {
        // Current before the first subsystem starts: their threads log through it.
        set_current_module(module_create());
        load_with(api);
    });
}

void addon_unload() {
    const HostApi* api = host_api();
    if (!api) return; // not loaded
    step("unload", [api] {
        for (int i = 2; i >= 0; --i) api->deregister_keybind(keybinds[i].identifier);
        api->deregister_render(options_callback);
        api->deregister_render(guarded_tick);
    });
    // Each stop runs even when an earlier one failed: each joins threads of its own.
    step("audio", audio_stop);
    step("relay", relay_stop);
    step("game integration", stop_game_integration);
    step("audio", audio_remove_all_speakers);
    // The last change reaches the file before unload returns.
    step("settings", settings_writer_stop);
    host_forget();
    Module* module = current_module();
    set_current_module(nullptr);
    module_destroy(module);
}

// The key binds touch only their atomics.
void on_talk_key(const char*, bool is_release) noexcept {
    if (ShellState* shell = current_shell()) shell->push_to_talk_held.exchange(is_release ? 0 : 1);
}

void on_mute_key(const char*, bool is_release) noexcept {
    ShellState* shell = current_shell();
    if (shell != nullptr && !is_release) shell->mute_toggles.fetch_add(1);
}

void on_deafen_key(const char*, bool is_release) noexcept {
    ShellState* shell = current_shell();
    if (shell != nullptr && !is_release) shell->deafen_toggles.fetch_add(1);
}
