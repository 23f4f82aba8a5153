// The nameplate icons: a handler on the game's main thread places one icon
// frame beside each listed player's name and shows the image of the player's
// state; stop asks that thread to take the icons down again.
//
// Everything a run of the handler touches lives in one IconRun per start and
// in the game integration's record that the run found at its entry. When the
// game's thread does not answer a stop it may still be inside a run (frozen
// in one of the game's functions, which will return into this module): that
// run keeps its IconRun and that record, neither ever freed, and the module
// pins itself in the process, so the run wakes up in mapped code on live
// state and returns to the game. A run that had not begun cannot begin after
// the game's remove function returned, so only a run in progress is kept.
// The end handler's runs are counted with the frame handler's: after taking
// the icons' flag it is inside the game's remove, where a stop that found the
// flag taken must not leave it to return into a freed module.
#include "game/nameplates/icons.h"

#include "base/clock.h"
#include "base/guard.h"
#include "game/bridge/bridge.h"
#include "game/game.h"
#include "game/integration.h"
#include "game/ui/ui.h"
#include "platform/files.h"
#include "platform/process.h"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

constexpr int stop_poll_ms = 5;
constexpr float move_threshold = 0.01f;
constexpr float coordinate_limit = 100000.0f;

// What an agent's icon was given last.
struct IconRecord {
    uint32_t icon_id = 0;
    int32_t image = -1; // none
    bool placed = false;
    float x = 0, y = 0, width = 0, height = 0;
};

struct TextureSlot {
    void* texture = nullptr;
    bool failed = false; // not tried again until the next start
};

// One start's state. Start fills it before the handlers are registered; then
// only the handler touches it, on the game's thread, until stop has its answer.
struct IconRun {
    std::vector<IconImage> images; // by TalkState
    float height_factor = 0, gap_factor = 0;
    std::vector<TextureSlot> slots; // one per image
    std::map<uint32_t, IconRecord> icons;
    UiFunctions functions;
    UiContainer container;
    LogFunction info = nullptr;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stop_done{false}; // the handler's last touch of the run
};

struct NameplateStore {
    std::mutex lock;
    std::vector<NameplateState> states; // the tick's latest list
};

} // namespace

struct NameplateIcons {
    std::atomic<bool> started{false}; // icons_started
    std::atomic<bool> running{false}; // handlers registered; cleared by stop or message 7
    std::atomic<uint32_t> game_thread_id{0};
    std::atomic<IconRun*> run{nullptr}; // what the handler works on
    std::atomic<int> handler_runs{0};   // runs of either handler in progress
    std::atomic<uint8_t> first_run{0};
    // Both handlers' work; off after a failure on the game's thread, and then
    // stop does not wait for an answer. Its warning is set at start.
    FailureGuard guard{"nameplate icons"};
    // Render thread only.
    std::unique_ptr<IconRun> owned;                  // this start's run
    std::vector<std::unique_ptr<IconRun>> abandoned; // runs a frozen game thread may still be in
    LogFunction info = nullptr, warning = nullptr;
    NameplateStore store; // any thread, under its lock
};

namespace {

// ---- On the game's thread ----

void* texture_for(IconRun& run, size_t index) {
    TextureSlot& slot = run.slots[index];
    if (slot.texture != nullptr || slot.failed) return slot.texture;
    const IconImage& image = run.images[index];
    // The game takes blue, green, red, alpha in memory order.
    std::vector<uint32_t> copy = image.texels;
    for (uint32_t& texel : copy)
        texel = (texel & 0xFF00FF00u) | ((texel & 0xFFu) << 16) | ((texel >> 16) & 0xFFu);
    void* texels = copy.data();
    const int32_t size[2] = {image.width, image.height};
    const UiFunctions& game = run.functions;
    void* data = game.make_texture_data(&texels, 3, size, 1, 0x20, game.texture_format(), 1);
    if (data != nullptr) {
        slot.texture = game.make_texture(data, 1, 0x2F000, 0);
        release_counted(data);
    }
    slot.failed = slot.texture == nullptr;
    return slot.texture;
}

bool differs(float a, float b) {
    return std::fabs(a - b) > move_threshold;
}

// Places the icon of image index under the name control; true when it is placed.
bool apply(IconRun& run, NameplateParts& parts, int32_t index, void* texture, IconRecord& record) {
    const UiFunctions& game = run.functions;
    if (parts.icon == nullptr) {
        game.create_frame(frame_id(parts.name_control), 0, icon_frame_code,
                          reinterpret_cast<const void*>(game.image_handler), 0);
        parts.icon = game.child_by_code(frame_relation(parts.name_control), icon_frame_code);
        if (parts.icon == nullptr) return false;
    }
    const uint32_t icon = frame_id(parts.icon);
    if (icon != record.icon_id) record = IconRecord{icon, -1, false, 0, 0, 0, 0};

    const IconImage& image = run.images[static_cast<size_t>(index)];
    const auto width = static_cast<float>(image.width);
    const auto height = static_cast<float>(image.height);
    if (index != record.image) {
        ImageMessage message;
        message.texture = texture;
        message.width = width;
        message.height = height;
        game.send_message(icon, image_message_id, &message, 0);
        record.image = index;
    }

    const FrameRect text = frame_rect(parts.name_text);
    const FrameRect control = frame_rect(parts.name_control);
    const float h = (text.bottom - text.top) * run.height_factor;
    const float w = h * width / height;
    const float x = text.left - control.left - h * run.gap_factor - w;
    const float y = (text.top + text.bottom) * 0.5f - control.top - h * 0.5f;
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) < coordinate_limit &&
        std::fabs(y) < coordinate_limit && h > 0 && h < coordinate_limit &&
        (!record.placed || differs(x, record.x) || differs(y, record.y) ||
         differs(w, record.width) || differs(h, record.height))) {
        const float position[2] = {x, y};
        const float size[2] = {w, h};
        game.set_rect(icon, position, size);
        record.placed = true;
        record.x = x, record.y = y, record.width = w, record.height = h;
    }
    if (record.placed && (frame_flags(parts.icon) & frame_hidden) != 0) game.set_visible(icon, 1);
    return record.placed;
}

void hide(const UiFunctions& game, const GameFrame* icon) {
    if (icon != nullptr && (frame_flags(icon) & frame_hidden) == 0)
        game.set_visible(frame_id(icon), 0);
}

void remove_all_icons(GameIntegration& game, IconRun& run) {
    if (GameFrame* container = find_container(game, run.functions, run.container, false)) {
        for (const auto& [agent, record] : run.icons)
            if (auto parts = nameplate_parts(run.functions, container, agent))
                hide(run.functions, parts->icon);
    }
    for (TextureSlot& slot : run.slots) {
        release_counted(slot.texture);
        slot.texture = nullptr;
    }
    run.icons.clear();
}

void place_icons(GameIntegration& game, IconRun& run) {
    std::vector<NameplateState> states;
    {
        NameplateStore& store = game.icons->store;
        std::lock_guard hold(store.lock);
        states = store.states;
    }
    std::set<uint32_t> agents;
    for (const auto& [agent, record] : run.icons) agents.insert(agent);
    for (const NameplateState& state : states) agents.insert(state.agent);
    agents.erase(0);
    if (agents.empty()) return;
    GameFrame* container = find_container(game, run.functions, run.container, true);
    if (container == nullptr) return;

    std::map<uint32_t, IconRecord> placed;
    for (uint32_t agent : agents) {
        std::optional<NameplateParts> parts = nameplate_parts(run.functions, container, agent);
        if (!parts || parts->name_control == nullptr) continue;
        int32_t index = -1;
        for (const NameplateState& state : states) {
            if (state.agent != agent) continue;
            const auto shown = static_cast<uint32_t>(state.state);
            if (shown < run.images.size()) index = static_cast<int32_t>(shown);
            break;
        }
        const bool visible = parts->name_text != nullptr && frame_laid_out(parts->name_control) &&
                             frame_laid_out(parts->name_text) &&
                             (frame_flags(parts->name_text) & frame_hidden) == 0;
        void* texture =
            index >= 0 && visible ? texture_for(run, static_cast<size_t>(index)) : nullptr;
        auto old = run.icons.find(agent);
        IconRecord record = old != run.icons.end() ? old->second : IconRecord();
        if (texture != nullptr && apply(run, *parts, index, texture, record)) {
            placed[agent] = record;
        } else {
            hide(run.functions, parts->icon);
        }
    }
    run.icons = std::move(placed);
}

void run_icons(GameIntegration& game, IconRun& run) {
    NameplateIcons& icons = *game.icons;
    const FirstRunLog log = first_run_begin("nameplate icons", icons.first_run, run.info);
    icons.game_thread_id.store(platform_current_thread_id());
    if (run.stop_requested.load()) {
        if (!run.stop_done.load()) {
            remove_all_icons(game, run);
            run.stop_done.store(true); // stop may free the run from here on
        }
    } else {
        place_icons(game, run);
    }
    first_run_end(log);
}

uint64_t MURMELO_GAME_CALL icons_handler(void*, void*) {
    GameIntegration* game = current_game_integration();
    if (game == nullptr) return 0;
    NameplateIcons& icons = *game->icons;
    // Counted before the run is read, so that stop sees every run that has it.
    const HandlerRun counted(icons.handler_runs);
    if (IconRun* run = icons.run.load())
        run_guarded(icons.guard, [game, run] { run_icons(*game, *run); });
    return 0;
}

uint64_t MURMELO_GAME_CALL icons_end_handler(void*, void*) {
    GameIntegration* game = current_game_integration();
    if (game == nullptr) return 0;
    NameplateIcons& icons = *game->icons;
    // Counted before the flag is taken, so that a stop that finds it taken waits.
    const HandlerRun counted(icons.handler_runs);
    run_guarded(icons.guard, [game, &icons] {
        if (icons.running.exchange(false)) {
            unregister_game_handler(*game, game_message_frame, icons_handler);
            unregister_game_handler(*game, game_message_end, icons_end_handler);
        }
    });
    return 0;
}

// ---- On the render thread ----

// Lets go of this start's run: freed once no run of the handlers is in
// progress, by the deadline; otherwise kept for the run that is, with the
// module held in memory for it to return into.
void retire_run(GameIntegration& game, int64_t deadline) {
    NameplateIcons& icons = *game.icons;
    icons.run.store(nullptr);
    const HandlerRunsLeft left = await_handler_runs(game, icons.handler_runs, deadline);
    if (left == HandlerRunsLeft::none) {
        icons.owned.reset();
        return;
    }
    icons.abandoned.push_back(std::move(icons.owned));
    if (left == HandlerRunsLeft::module_pinned) {
        if (icons.info)
            icons.info("nameplate icons: the game's thread is still inside the icons' handler, "
                       "so the module stays in memory");
    } else if (icons.warning) {
        icons.warning("nameplate icons: the game's thread is still inside the icons' handler and "
                      "the module could not be kept in memory");
    }
}

bool images_usable(const std::vector<IconImage>& images) {
    for (const IconImage& image : images)
        if (image.width <= 0 || image.height <= 0 ||
            image.texels.size() != static_cast<size_t>(image.width) * image.height)
            return false;
    return true;
}

} // namespace

NameplateIcons* nameplate_icons_create() {
    return new NameplateIcons();
}

void nameplate_icons_destroy(NameplateIcons* icons) {
    delete icons;
}

bool start_nameplate_icons(std::vector<IconImage> images, float height_factor, float gap_factor,
                           LogFunction info, LogFunction warning) {
    GameIntegration& game = game_integration();
    NameplateIcons& icons = *game.icons;
    icons.info = info;
    icons.warning = warning;
    icons.guard.warning = warning;
    icons.guard.failed = false;
    auto warn = [&](const std::string& text) {
        if (warning) warning(text);
        return false;
    };
    if (info) info("nameplate icons: searching the game");
    const GameImage* image = game_image(game);
    UiFunctions functions;
    const bool resolved = resolve_ui_functions(image, functions);
    const bool usable = images_usable(images);
    if (!resolved)
        return warn("No icon is shown in the game's nameplates: a signature did not resolve. Run "
                    "gamelib_check, see docs/testing.md.");
    if (info) info("nameplate icons: checking the game's layouts");
    if (const char* label = check_ui_layouts(image))
        return warn(std::string("No icon is shown in the game's nameplates: ") + label +
                    " is not where the game's code says. Run gamelib_check, see docs/testing.md.");
    if (!usable)
        return warn("No icon is shown in the game's nameplates: an image has no texels or the "
                    "wrong number.");

    auto run = std::make_unique<IconRun>();
    run->slots.resize(images.size());
    run->images = std::move(images);
    run->height_factor = height_factor;
    run->gap_factor = gap_factor;
    run->functions = functions;
    reset_container(run->container);
    run->info = info;
    icons.first_run.store(0);
    icons.owned = std::move(run);
    icons.run.store(icons.owned.get());
    if (info) info("nameplate icons: starting");

    // Running before the end handler can run, so that message 7 finds it set.
    icons.running.store(true);
    if (register_game_handler(game, game_message_frame, icons_handler) &&
        register_game_handler(game, game_message_end, icons_end_handler)) {
        if (info) info("nameplate icons: started");
        icons.started.store(true);
        return true;
    }
    icons.running.store(false);
    unregister_game_handler(game, game_message_frame, icons_handler);
    retire_run(game, game_stop_deadline());
    return warn("No icon is shown in the game's nameplates: the game's event dispatch could not be "
                "reached.");
}

void stop_nameplate_icons(int64_t deadline) {
    GameIntegration& game = game_integration();
    NameplateIcons& icons = *game.icons;
    icons.started.store(false);
    IconRun* run = icons.owned.get();
    if (run != nullptr && icons.running.exchange(false)) {
        run->stop_requested.store(true);
        // On the game's own thread no handler can answer: do its work here.
        if (platform_current_thread_id() == icons.game_thread_id.load()) {
            remove_all_icons(game, *run);
            run->stop_done.store(true);
        }
        // Icons that failed on the game's thread answer no more.
        auto answered = [&] { return run->stop_done.load() || icons.guard.failed.load(); };
        while (!answered() && steady_now_ns() < deadline) platform_sleep_ms(stop_poll_ms);
        if (!answered() && icons.warning)
            icons.warning("Nameplate icons: the game's thread did not answer in time, so the last "
                          "icons shown stay on their nameplates.");
        unregister_game_handler(game, game_message_frame, icons_handler);
        unregister_game_handler(game, game_message_end, icons_end_handler);
    }
    // Textures that neither this stop nor the handler released stay with the
    // game. Also when message 7 came first: its handler may be on its way out.
    if (run != nullptr) retire_run(game, deadline);
    std::lock_guard hold(icons.store.lock);
    icons.store.states.clear();
}

void set_nameplate_states(const std::vector<NameplateState>& states) {
    NameplateStore& store = game_integration().icons->store;
    std::lock_guard hold(store.lock);
    store.states = states;
}

bool icons_started() {
    const NameplateIcons& icons = *game_integration().icons;
    return icons.started.load() && !icons.guard.failed.load();
}
