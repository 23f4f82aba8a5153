/*
 * Plays the addon host: it hands out a table of functions and shared blocks, runs the addon's
 * render callbacks frame by frame and delivers key events on a thread of its own. host_start
 * builds one HostState, reached through host() until host_stop joins the thread and destroys it.
 * The addon registers callbacks and key binds through the table; host_frame and deliver_key then
 * call them under a recursive dispatch lock with the data lock released, so a callback may itself
 * register or deregister. The frame, click and capture fields have no lock and belong to the
 * thread that runs the frames.
 */
#include "host/host.h"

#include "host/system.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// The addon shares this context and draws with its own copy of the library,
// so both sides must be built for the same version and layout.
static_assert(IMGUI_VERSION_NUM == 18600, "the host hands addons a Dear ImGui 1.86 context");
// The 20 bytes are position (8), texture coordinates (8) and packed colour (4); a build with
// 32-bit indices fails here as well.
static_assert(sizeof(ImDrawVert) == 20 && sizeof(ImDrawIdx) == 2 && sizeof(ImVec2) == 8,
              "Dear ImGui built with a non-default vertex or index layout");

namespace standin {
namespace {

using KeyHandler = void (*)(const char* identifier, bool is_release);
using Callback = void (*)();

// A key event waiting for the input thread; the caller waits for done.
struct KeyJob {
    std::string identifier;
    bool is_release = false;
    // Both results are written under input_lock. The job lives on the caller's stack and the queue
    // holds only its address, so nothing may touch it once the caller has seen done.
    bool done = false;
    bool delivered = false;
};

// Where both are needed, a dispatch lock is taken before its data lock; the reverse order could
// deadlock against a registration. log_lock comes last, as host_log is called with key_lock or
// render_lock held.
struct HostState {
    HostConfig config;
    std::array<uintptr_t, table_slots> table{};
    ImGuiContext* imgui = nullptr;
    ImFont* fonts[3] = {nullptr, nullptr, nullptr}; // default, big, user interface
    // 8-byte aligned, zeroed shared blocks.
    std::unique_ptr<uint64_t[]> mumble{new uint64_t[(mumble_link_bytes + 7) / 8]()};
    // Adding 7 before the division rounds up to whole words: 20 bytes would take 3.
    std::unique_ptr<uint64_t[]> nexus{new uint64_t[(nexus_link_bytes + 7) / 8]()};

    // Log: any thread.
    std::mutex log_lock;
    FILE* log_file = nullptr;
    std::string log_path;
    std::vector<std::string> log_lines;

    // Addon folders handed out; the texts stay alive until stop.
    std::mutex folder_lock;
    // Map nodes do not move when others are added, so the c_str() pointers given to addons stay
    // good.
    std::map<std::string, std::string> folders;

    // Render callbacks. The dispatch lock is held while callbacks run, so a
    // deregistration from any thread returns only once no call is under way.
    std::recursive_mutex render_dispatch;
    std::mutex render_lock;
    std::vector<RenderRecord> renders;

    // Key binds and display texts; the same scheme for handlers.
    std::recursive_mutex key_dispatch;
    std::mutex key_lock;
    std::map<std::string, KeybindRecord> keybinds;
    std::vector<std::string> keybind_order; // identifiers by first registration
    std::map<std::string, std::map<std::string, std::string>> texts;

    // The input thread delivers key events, as the real host's input
    // handling may run apart from the render thread.
    std::thread input;
    std::mutex input_lock;
    std::condition_variable input_wake;
    std::condition_variable input_done;
    std::deque<KeyJob*> jobs;
    bool input_stop = false;

    FrameBackend backend;
    void (*game_view)(ImDrawList* background) = nullptr;
    bool hide_options = false; // this frame only
    uint64_t frames = 0;
    int last_vertices = 0;
    bool capture_options = false; // this frame reads back the options window
    PanelText options_text;
    // A click on a line of the options window: the mouse moves onto it, is
    // pressed, released and moves away, one frame each (0: no click under way).
    std::string click_text;
    int click_frames_left = 0;
    ImVec2 click_at;
};

std::unique_ptr<HostState> state;
// Kept outside HostState, so the count can still be read after host_stop, when DestroyContext has
// given its memory back.
std::atomic<int64_t> live_allocations{0};

// Goes to stderr rather than host_log, which would itself come back here without a state.
HostState& host() {
    if (!state) {
        std::fputs("host: the addon called the host after it stopped\n", stderr);
        std::abort();
    }
    return *state;
}

// Gives null for an unknown level, which host_log then writes as a number, such as "LEVEL 7".
const char* level_name(int32_t level) {
    switch (level) {
    case 1:
        return "CRITICAL";
    case 2:
        return "WARNING";
    case 3:
        return "INFO";
    case 4:
        return "DEBUG";
    case 5:
        return "TRACE";
    default:
        return nullptr;
    }
}

std::string text_or_null(const char* text) {
    return text ? std::string(text) : "(null)";
}

[[noreturn]] void unexpected_call(size_t offset) {
    std::string line = "host: unexpected call at offset " + std::to_string(offset);
    // Written and flushed before host_log is tried, so the offset is on stderr even if there is no
    // state or the logging fails.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (state) host_log(1, "host", line);
    std::abort();
}

// Each slot gets a function of its own, since the slot number is all that tells which entry was
// called: slot 5 reports offset 40.
template <size_t Slot>
void trap() {
    unexpected_call(Slot * 8);
}

template <size_t... Slots>
constexpr std::array<void (*)(), sizeof...(Slots)> make_traps(std::index_sequence<Slots...>) {
    return {&trap<Slots>...};
}
constexpr auto traps = make_traps(std::make_index_sequence<table_slots>());

// ---- The table's members -------------------------------------------------

void* api_imgui_alloc(size_t size, void*) {
    void* memory = std::malloc(size);
    // Failed allocations are not counted and api_imgui_free passes over null, so additions and
    // subtractions pair up. Relaxed order is enough for a counter that guards no other data.
    if (memory) live_allocations.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

void api_imgui_free(void* memory, void*) {
    if (!memory) return;
    live_allocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(memory);
}

void api_register_render(int32_t kind, Callback callback) {
    HostState& h = host();
    if (!callback || kind < 0 || kind > 3) {
        host_log(2, "host",
                 "register render: ignored a callback of kind " + std::to_string(kind) +
                     (callback ? "" : " that is null"));
        return;
    }
    // From another thread this waits until the callbacks of the current frame are through; from
    // inside a callback the recursive lock lets it pass.
    std::lock_guard dispatch(h.render_dispatch);
    std::lock_guard hold(h.render_lock);
    // The same function under the same kind is kept once, so it is not called twice a frame; under
    // another kind it is a separate entry.
    for (const RenderRecord& record : h.renders)
        if (record.callback == callback && record.kind == kind) return;
    h.renders.push_back({kind, callback});
}

void api_deregister_render(Callback callback) {
    HostState& h = host();
    std::lock_guard dispatch(h.render_dispatch);
    std::lock_guard hold(h.render_lock);
    // Removes the function under all its kinds at once, as the call names no kind.
    std::erase_if(h.renders, [&](const RenderRecord& r) { return r.callback == callback; });
}

void api_log(int32_t level, const char* channel, const char* text) {
    host_log(level, channel ? channel : "(null)", text ? text : "(null)");
}

const char* api_addon_folder(const char* name) {
    HostState& h = host();
    std::string key = name ? name : "";
    std::lock_guard hold(h.folder_lock);
    // The path is made on the first request for a name and reused after: with data folder "d", the
    // name "x" gives d/addons/x. A null name counts as the empty one.
    auto [entry, added] = h.folders.try_emplace(key);
    if (added) entry->second = text_of(path_of(h.config.data_folder) / "addons" / path_of(key));
    return entry->second.c_str();
}

void api_register_keybind(const char* identifier, KeyHandler handler, const char* default_key) {
    HostState& h = host();
    if (!identifier || !handler) {
        host_log(2, "host", "register key bind: ignored a bind without identifier or handler");
        return;
    }
    std::lock_guard dispatch(h.key_dispatch);
    std::lock_guard hold(h.key_lock);
    // Only an identifier without a record joins the order. Deregistering keeps the record, so
    // register, deregister, register leaves one place in the order, 2 registrations and 1
    // deregistration.
    if (!h.keybinds.count(identifier)) h.keybind_order.push_back(identifier);
    KeybindRecord& record = h.keybinds[identifier];
    record.identifier = identifier;
    record.handler = handler;
    record.default_key = text_or_null(default_key);
    record.registered = true;
    record.registrations += 1;
}

void api_deregister_keybind(const char* identifier) {
    HostState& h = host();
    if (!identifier) return;
    std::lock_guard dispatch(h.key_dispatch);
    std::lock_guard hold(h.key_lock);
    auto entry = h.keybinds.find(identifier);
    if (entry == h.keybinds.end() || !entry->second.registered) {
        host_log(2, "host",
                 std::string("deregister key bind: ") + identifier + " is not registered");
        return;
    }
    // The record stays, marked and without its handler, so that host_keybinds can still report the
    // bind and its counts; deliver_key passes it over.
    entry->second.registered = false;
    entry->second.handler = nullptr;
    entry->second.deregistrations += 1;
}

// The pointers lead straight into HostState's blocks and are good until host_stop; an unknown name
// gives null.
void* api_get_data_link(const char* name) {
    if (!name) return nullptr;
    if (std::strcmp(name, "DL_MUMBLE_LINK") == 0) return host_mumble_link();
    if (std::strcmp(name, "DL_NEXUS_LINK") == 0) return host_nexus_link();
    return nullptr;
}

void api_set_display_text(const char* identifier, const char* language, const char* text) {
    HostState& h = host();
    if (!identifier || !language) return;
    // key_lock guards the texts as well as the key binds, so this must not be called with it held.
    std::lock_guard hold(h.key_lock);
    h.texts[identifier][language] = text_or_null(text);
}

template <typename Function>
void put(HostState& h, size_t offset, Function function) {
    // Offsets are in bytes and slots are 8 bytes wide, so offset 40 lands in slot 5.
    h.table[offset / 8] = reinterpret_cast<uintptr_t>(function);
}

void build_table(HostState& h) {
    // Fills all slots with traps first, so that whatever is not replaced below aborts with its
    // offset when called. The context slot is copied by value, so create_imgui must have run
    // before.
    for (size_t slot = 0; slot < table_slots; ++slot)
        h.table[slot] = reinterpret_cast<uintptr_t>(traps[slot]);
    h.table[offsets::imgui_context / 8] = reinterpret_cast<uintptr_t>(h.imgui);
    put(h, offsets::imgui_alloc, &api_imgui_alloc);
    put(h, offsets::imgui_free, &api_imgui_free);
    put(h, offsets::register_render, &api_register_render);
    put(h, offsets::deregister_render, &api_deregister_render);
    put(h, offsets::log, &api_log);
    put(h, offsets::addon_folder, &api_addon_folder);
    put(h, offsets::register_keybind, &api_register_keybind);
    put(h, offsets::deregister_keybind, &api_deregister_keybind);
    put(h, offsets::get_data_link, &api_get_data_link);
    put(h, offsets::set_display_text, &api_set_display_text);
}

// ---- Key events ----------------------------------------------------------

bool deliver_key(HostState& h, const std::string& identifier, bool is_release) {
    // Held until the handler returns, which keeps a deregistration on another thread from
    // finishing while the handler runs. key_lock is dropped before the call, because the handler
    // may use table functions that take it.
    std::lock_guard dispatch(h.key_dispatch);
    KeyHandler handler = nullptr;
    {
        std::lock_guard hold(h.key_lock);
        auto entry = h.keybinds.find(identifier);
        if (entry != h.keybinds.end() && entry->second.registered) handler = entry->second.handler;
    }
    if (!handler) return false;
    handler(identifier.c_str(), is_release);
    return true;
}

void input_thread_main(HostState* h) {
    std::unique_lock hold(h->input_lock);
    for (;;) {
        h->input_wake.wait(hold, [&] { return h->input_stop || !h->jobs.empty(); });
        // Reached with an empty queue only when stopping, so jobs queued before the stop are still
        // delivered and their callers released.
        if (h->jobs.empty()) return;
        KeyJob* job = h->jobs.front();
        h->jobs.pop_front();
        // Released during the handler, so other threads can queue events meanwhile.
        hold.unlock();
        bool delivered = deliver_key(*h, job->identifier, job->is_release);
        hold.lock();
        job->delivered = delivered;
        job->done = true;
        // Wakes all waiters, since several callers share this condition and each looks at its own
        // job only.
        h->input_done.notify_all();
    }
}

// ---- Dear ImGui ----------------------------------------------------------

void create_imgui(HostState& h) {
    IMGUI_CHECKVERSION();
    // Must come before CreateContext, so that the context itself is allocated and later freed
    // through the counting functions.
    ImGui::SetAllocatorFunctions(api_imgui_alloc, api_imgui_free, nullptr);
    h.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(h.imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // the stand-in keeps no window layout between runs
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(h.config.display_width),
                            static_cast<float>(h.config.display_height));
    ImGui::StyleColorsDark();
    ImFontConfig big;
    big.SizePixels = 26.0f;
    ImFontConfig interface_font;
    interface_font.SizePixels = 16.0f;
    h.fonts[0] = io.Fonts->AddFontDefault();
    h.fonts[1] = io.Fonts->AddFontDefault(&big);
    h.fonts[2] = io.Fonts->AddFontDefault(&interface_font);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Called for its effect: it builds the font atlas, which Dear ImGui needs before the first
    // NewFrame. The pixels are not used here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Headless there is no texture; any nonzero id marks the atlas as uploaded.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

void update_nexus_link(HostState& h) {
    uint8_t* block = host_nexus_link();
    const ImGuiIO& io = ImGui::GetIO();
    uint32_t width = static_cast<uint32_t>(io.DisplaySize.x);
    uint32_t height = static_cast<uint32_t>(io.DisplaySize.y);
    float scaling = 1.0f;
    // The block holds width at 0, height at 4, scaling at 8 and the three font pointers at 16, 24
    // and 32; bytes 12 to 15 are left alone.
    std::memcpy(block + 0, &width, 4);
    std::memcpy(block + 4, &height, 4);
    std::memcpy(block + 8, &scaling, 4);
    for (int i = 0; i < 3; ++i) std::memcpy(block + 16 + 8 * i, &h.fonts[i], 8);
}

// Expects the caller to hold render_dispatch. It walks a copy, because a callback may change the
// list; one added during the walk waits for the next call.
void call_renders(HostState& h, int32_t kind) {
    std::vector<RenderRecord> snapshot;
    {
        std::lock_guard hold(h.render_lock);
        snapshot = h.renders;
    }
    for (const RenderRecord& record : snapshot) {
        if (record.kind != kind) continue;
        bool still_registered = false;
        {
            // Looked up again just before each call, so a callback that an earlier one has
            // deregistered is not run from the copy. The lock ends with this block, as registering
            // from the callback takes it too.
            std::lock_guard hold(h.render_lock);
            for (const RenderRecord& now : h.renders)
                if (now.callback == record.callback && now.kind == kind) still_registered = true;
        }
        if (still_registered) record.callback();
    }
}

} // namespace

// ---- Public operations ---------------------------------------------------

bool host_start(const HostConfig& config, std::string* error) {
    if (state) {
        if (error) *error = "a host is already running in this process";
        return false;
    }
    // Built in a local pointer first, so a log file that cannot be opened leaves no state behind
    // and host_start can be tried again.
    auto h = std::make_unique<HostState>();
    h->config = config;
    if (h->config.data_folder.empty()) h->config.data_folder = "murmelo-host-data";
    h->log_path = config.log_path.empty() ? text_of(path_of(h->config.data_folder) / "host.log")
                                          : config.log_path;
    std::error_code ignored;
    std::filesystem::path log_parent = path_of(h->log_path).parent_path();
    // An error here is passed over; if the folder is really missing, opening the file fails below
    // and gives the reason.
    if (!log_parent.empty()) std::filesystem::create_directories(log_parent, ignored);
    h->log_file = file_open(h->log_path, "ab");
    if (!h->log_file) {
        if (error) *error = "cannot open the log file " + h->log_path;
        return false;
    }
    create_imgui(*h);
    build_table(*h);
    // The thread gets the object's address, as state is still empty here. Moving the unique_ptr
    // below does not move the object, so the address stays good.
    h->input = std::thread(input_thread_main, h.get());
    state = std::move(h);
    // Has to follow the move, because it finds the block through host().
    update_nexus_link(*state);
    host_log(3, "host",
             std::string("started; Dear ImGui ") + IMGUI_VERSION + ", log " + state->log_path +
                 ", data folder " + state->config.data_folder);
    return true;
}

void host_stop() {
    if (!state) return;
    HostState& h = *state;
    {
        std::lock_guard hold(h.input_lock);
        h.input_stop = true;
    }
    h.input_wake.notify_all();
    // Joined while the state is still whole, because a handler in its last event may call back
    // into the host.
    h.input.join();
    {
        std::lock_guard hold(h.render_lock);
        if (!h.renders.empty())
            host_log(2, "host",
                     std::to_string(h.renders.size()) +
                         " render callbacks are still registered at stop");
    }
    // Freeing works on the current context, so the host's own is made current first.
    ImGui::SetCurrentContext(h.imgui);
    ImGui::DestroyContext(h.imgui);
    h.imgui = nullptr;
    // The last line that can be logged: after it the file is closed and the state goes.
    host_log(3, "host", "stopped after " + std::to_string(h.frames) + " frames");
    std::fclose(h.log_file);
    h.log_file = nullptr;
    state.reset();
}

void* host_table() {
    return host().table.data();
}
ImGuiContext* host_imgui_context() {
    return host().imgui;
}
const HostConfig& host_config() {
    return host().config;
}
void host_set_backend(const FrameBackend& backend) {
    host().backend = backend;
}
uint64_t host_frame_count() {
    return host().frames;
}
int host_last_vertex_count() {
    return host().last_vertices;
}
int64_t host_imgui_live_allocations() {
    return live_allocations.load();
}

namespace {
// One frame of a click, before NewFrame: the options window's draw list still
// holds the previous frame, where the line is looked up. The mouse then leaves
// again, so that no tooltip stays open over what the panel log reads.
void click_frame(HostState& h) {
    ImGuiIO& io = ImGui::GetIO();
    if (h.click_frames_left == 4) {
        ImGuiWindow* options = ImGui::FindWindowByName("Options");
        // Without such a line the click is dropped with a warning, and the mouse state is left as
        // it was.
        if (!options || !panel_find_line(*options->DrawList, h.click_text, h.click_at)) {
            host_log(2, "host", "click: the options window shows no line \"" + h.click_text + "\"");
            h.click_frames_left = 0;
            return;
        }
    }
    // Counts down from 4: at 4 the mouse is on the line with the button up, at 3 the button is
    // down, at 2 it is up again, and at 1 the position is -FLT_MAX, Dear ImGui's value for no
    // mouse.
    io.MousePos = h.click_frames_left > 1 ? h.click_at : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = h.click_frames_left == 3;
    h.click_frames_left -= 1;
}
} // namespace

void host_frame(float delta_seconds) {
    HostState& h = host();
    ImGui::SetCurrentContext(h.imgui);
    ImGuiIO& io = ImGui::GetIO();
    if (h.backend.new_frame) {
        h.backend.new_frame(); // sets the display size and the time step itself
    } else {
        io.DisplaySize = ImVec2(static_cast<float>(h.config.display_width),
                                static_cast<float>(h.config.display_height));
        // Dear ImGui asserts a positive time step after its first frame, so zero or less becomes
        // one microsecond.
        io.DeltaTime = delta_seconds > 0.0f ? delta_seconds : 1.0f / 1000000.0f;
    }
    // Comes after the display size is set and before any callback, so addons read this frame's
    // size.
    update_nexus_link(h);
    if (h.click_frames_left > 0) click_frame(h);
    ImGui::NewFrame();
    if (h.game_view) h.game_view(ImGui::GetBackgroundDrawList());
    const bool show_options = h.config.show_options && !h.hide_options;
    h.hide_options = false;
    {
        // Held over all the kinds, so a deregistration from another thread waits for the whole
        // pass, not just for one callback.
        std::lock_guard dispatch(h.render_dispatch);
        // The order is 0, 1, then 3 inside the options window, then 2. Kind 3 is skipped when the
        // window is hidden or collapsed, as Begin then returns false or is not called.
        call_renders(h, 0);
        call_renders(h, 1);
        if (show_options) {
            ImGui::SetNextWindowPos(ImVec2(40, 40), ImGuiCond_FirstUseEver);
            if (h.config.options_fill_display)
                ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 80, io.DisplaySize.y - 80));
            else
                ImGui::SetNextWindowSize(ImVec2(620, 520), ImGuiCond_FirstUseEver);
            if (ImGui::Begin("Options")) {
                if (h.capture_options) panel_text_begin();
                call_renders(h, 3);
                if (h.capture_options) h.options_text.text = panel_text_end();
            }
            // Dear ImGui wants End after each Begin, whatever Begin returned.
            ImGui::End();
        }
        call_renders(h, 2);
    }
    ImGui::Render();
    ImDrawData* draw_data = ImGui::GetDrawData();
    h.last_vertices = draw_data ? draw_data->TotalVtxCount : 0;
    if (h.capture_options) {
        ImGuiWindow* options = ImGui::FindWindowByName("Options");
        // Cleared first, so that a capture with the window hidden does not keep the green lines of
        // an earlier one. The draw list is read now because the next NewFrame starts it afresh.
        h.options_text.green_lines.clear();
        if (options && show_options)
            h.options_text.green_lines = panel_green_lines(*options->DrawList);
        h.capture_options = false;
    }
    if (h.backend.render) h.backend.render(draw_data);
    h.frames += 1;
}

void host_set_game_view(void (*draw)(ImDrawList* background)) {
    host().game_view = draw;
}

void host_click_text(const std::string& text) {
    HostState& h = host();
    h.click_text = text;
    // A request made during a running click replaces it and starts again from the first step.
    h.click_frames_left = 4;
}

void host_hide_options_next_frame() {
    host().hide_options = true;
}

void host_capture_options_next_frame() {
    host().capture_options = true;
}

PanelText host_options_text() {
    return host().options_text;
}

void host_log(int32_t level, std::string_view channel, std::string_view text) {
    HostState& h = host();
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    // Only the part below a second is kept: 61500 ms since the epoch gives 500.
    int millis =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm local = local_time(seconds);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, millis);
    const char* name = level_name(level);
    std::string line = std::string("[") + stamp + "] [" +
                       (name ? name : "LEVEL " + std::to_string(level)) + "] [" +
                       std::string(channel) + "] " + std::string(text);
    // The line is put together before the lock is taken; the lock keeps file, echo and log_lines
    // in the same order.
    std::lock_guard hold(h.log_lock);
    std::fprintf(h.log_file, "%s\n", line.c_str());
    // Flushed line by line, so that what was logged is in the file even when a trap aborts the
    // process.
    std::fflush(h.log_file);
    if (h.config.echo_log) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }
    h.log_lines.push_back(std::move(line));
}

std::string host_log_path() {
    return host().log_path;
}

std::vector<std::string> host_log_lines() {
    HostState& h = host();
    std::lock_guard hold(h.log_lock);
    // The copy is made before the lock is released, so other threads may go on logging while the
    // caller reads it.
    return h.log_lines;
}

uint8_t* host_mumble_link() {
    return reinterpret_cast<uint8_t*>(host().mumble.get());
}
uint8_t* host_nexus_link() {
    return reinterpret_cast<uint8_t*>(host().nexus.get());
}

std::vector<KeybindRecord> host_keybinds() {
    HostState& h = host();
    std::lock_guard hold(h.key_lock);
    std::vector<KeybindRecord> result;
    // Order and records are filled under the same lock, so the lookup finds an existing record and
    // adds none. Deregistered binds are listed too; callers check registered.
    for (const std::string& identifier : h.keybind_order) result.push_back(h.keybinds[identifier]);
    return result;
}

std::map<std::string, std::string> host_display_texts(const std::string& identifier) {
    HostState& h = host();
    std::lock_guard hold(h.key_lock);
    auto entry = h.texts.find(identifier);
    return entry == h.texts.end() ? std::map<std::string, std::string>() : entry->second;
}

bool host_key_event(const std::string& identifier, bool is_release) {
    HostState& h = host();
    // A handler that raises a key event is already on the input thread; queueing would make that
    // thread wait for itself. The recursive key_dispatch allows the nested delivery.
    if (std::this_thread::get_id() == h.input.get_id())
        return deliver_key(h, identifier, is_release);
    KeyJob job;
    job.identifier = identifier;
    job.is_release = is_release;
    std::unique_lock hold(h.input_lock);
    h.jobs.push_back(&job);
    h.input_wake.notify_all();
    // Waits until the handler has returned. The lock is held from the push up to the wait, so done
    // cannot be set unnoticed in between, and the condition sorts out wake-ups meant for other
    // callers.
    h.input_done.wait(hold, [&] { return job.done; });
    return job.delivered;
}

std::vector<RenderRecord> host_render_callbacks() {
    HostState& h = host();
    // Takes render_lock alone, so the list can be read while callbacks are running.
    std::lock_guard hold(h.render_lock);
    return h.renders;
}

} // namespace standin
