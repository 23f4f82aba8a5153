// The host's interface table, seen through the module's own description of
// it: members where the module expects them, traps everywhere else.
#include "host_fixture.h"
#include "shell/host.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace standin;

namespace {
// Reads the host's table through the module's own HostApi type, so the checks go through the same
// offsets a loaded module would use. Tests register callbacks through that table, drive the host
// with host_frame and host_key_event, and then compare the host's records, its log file and the
// counters below. The trap tests skip the members and index the same memory as a plain array of
// function pointers.
const HostApi& api() {
    return *static_cast<const HostApi*>(host_table());
}

// Render and key callbacks are plain function pointers without a user argument, so their results
// have to live at namespace scope. They are atomic because key handlers run on the host's input
// thread while the test reads the counts on its own.
std::atomic<int> each_frame_calls{0}, options_calls{0}, key_calls{0};
bool options_saw_window = false;
void count_each_frame() {
    each_frame_calls++;
}
// GetCurrentWindow gives the window being filled at this moment, so the name matches only if the
// host calls this between Begin and End of its Options window.
void count_options() {
    options_calls++;
    options_saw_window = std::strcmp(ImGui::GetCurrentWindow()->Name, "Options") == 0;
}
// Counts presses and releases alike: one full key stroke adds 2.
void count_key(const char*, bool) {
    key_calls++;
}
} // namespace

TEST_F(HostTest, MembersSitWhereTheModuleLooks) {
    EXPECT_EQ(api().imgui_context, host_imgui_context());
    EXPECT_EQ(api().get_data_link("DL_MUMBLE_LINK"), host_mumble_link());
    EXPECT_EQ(api().get_data_link("DL_NEXUS_LINK"), host_nexus_link());
    EXPECT_EQ(api().get_data_link("DL_SOMETHING_ELSE"), nullptr);

    const char* folder = api().addon_folder("Murmelo");
    EXPECT_EQ(std::string(folder), data + "/addons/Murmelo");
    // Compares the two addresses, not the texts: a second call has to hand out the same pointer.
    EXPECT_EQ(api().addon_folder("Murmelo"), folder) << "the text must stay where it was";
    EXPECT_FALSE(std::filesystem::exists(folder)) << "naming a folder does not create it";

    void* block = api().imgui_alloc(64, nullptr);
    ASSERT_NE(block, nullptr);
    // Touches all 64 bytes, so that a sanitized build notices a block that is too short.
    std::memset(block, 1, 64);
    api().imgui_free(block, nullptr);

    api().set_display_text("KB_TEST", "en", "Test");
    // A second language under the same identifier adds a text and leaves the first in place.
    api().set_display_text("KB_TEST", "de", "Prüfung");
    std::map<std::string, std::string> expected = {{"de", "Prüfung"}, {"en", "Test"}};
    EXPECT_EQ(host_display_texts("KB_TEST"), expected);
}

// Every reserved slot aborts with its offset; one case per kind of neighbour.
class TrapTest : public HostTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TrapTest, ReservedSlotAbortsWithItsOffset) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child keeps this host and its log
    const size_t offset = GetParam();
    // Each slot is 8 bytes wide, so the byte offset divided by 8 is the index: 48 is slot 6, 504
    // is slot 63.
    auto slot = reinterpret_cast<void (*const*)()>(host_table())[offset / 8];
    // The newline ends the number in the pattern, so offset 48 cannot be satisfied by a line about
    // 480.
    EXPECT_DEATH(slot(), "host: unexpected call at offset " + std::to_string(offset) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Reserved, TrapTest,
                         ::testing::Values(0, 48, 64, 104, 232, 248, 304, 432, 448, 504));

TEST_F(HostTest, ATrapWritesItsLineToTheLogFile) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child keeps this host and its log
    auto slot = reinterpret_cast<void (*const*)()>(host_table())[48 / 8];
    EXPECT_DEATH(slot(), "offset 48");
    // The child that hit the trap is gone by now, so the line must have reached the file before
    // the abort.
    EXPECT_NE(
        read_text(host_log_path()).find("[CRITICAL] [host] host: unexpected call at offset 48"),
        std::string::npos);
}

TEST_F(HostTest, DeregisteredCallbacksAreNotCalled) {
    // The counters outlive a single test, so they start from zero here.
    each_frame_calls = options_calls = key_calls = 0;
    api().register_render(RenderEachFrame, count_each_frame);
    api().register_render(RenderOptions, count_options);
    api().register_keybind("KB_TEST", count_key, "(null)");
    host_frame(1.0f / 60);
    EXPECT_EQ(each_frame_calls, 1);
    EXPECT_EQ(options_calls, 1);
    EXPECT_TRUE(options_saw_window) << "kind 3 draws inside the Options window";
    EXPECT_TRUE(host_key_event("KB_TEST", false));
    EXPECT_TRUE(host_key_event("KB_TEST", true));
    // Read without waiting: host_key_event has to return only after the handler has run.
    EXPECT_EQ(key_calls, 2);

    // Callbacks are removed by their function pointer. The other one must go on: after the next
    // frame this count stays at 1 while the options count reaches 2.
    api().deregister_render(count_each_frame);
    host_frame(1.0f / 60);
    EXPECT_EQ(each_frame_calls, 1);
    EXPECT_EQ(options_calls, 2);
    api().deregister_render(count_options);
    api().deregister_keybind("KB_TEST");
    host_frame(1.0f / 60);
    EXPECT_EQ(options_calls, 2);
    EXPECT_FALSE(host_key_event("KB_TEST", false));
    EXPECT_EQ(key_calls, 2);
    EXPECT_TRUE(host_render_callbacks().empty());
    // The record of a removed key bind stays in the list, marked as not registered and with its
    // number of removals, so that a test can tell one removal from two.
    ASSERT_EQ(host_keybinds().size(), 1u);
    EXPECT_FALSE(host_keybinds()[0].registered);
    EXPECT_EQ(host_keybinds()[0].deregistrations, 1);
}

TEST_F(HostTest, HandlersRunOnTheInputThread) {
    // Static, because a lambda that turns into a plain function pointer cannot capture a local.
    static std::atomic<std::thread::id> handler_thread;
    api().register_keybind(
        "KB_TEST",
        [](const char* id, bool) {
            EXPECT_STREQ(id, "KB_TEST");
            handler_thread = std::this_thread::get_id();
        },
        "(null)");
    ASSERT_TRUE(host_key_event("KB_TEST", false));
    EXPECT_NE(handler_thread.load(), std::this_thread::get_id());
    api().deregister_keybind("KB_TEST");
}

TEST_F(HostTest, LogTakesLinesFromManyThreadsWhole) {
    constexpr int thread_count = 8, line_count = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([t] {
            // The temporary string dies at the end of the statement, so log must be done with the
            // pointer when it returns.
            for (int i = 0; i < line_count; ++i)
                api().log(LogInfo, "Murmelo",
                          ("line " + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    for (std::thread& thread : threads) thread.join();
    api().log(LogWarning, "Murmelo", "audio: last");

    std::istringstream file(read_text(host_log_path()));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(file, line)) {
        auto at = line.find("] [INFO] [Murmelo] line ");
        // The searched text is 24 characters long, which leaves only the part after it, such as
        // "3-17".
        if (at != std::string::npos) seen.insert(line.substr(at + 24));
    }
    // 8 threads times 200 lines make 1600 different texts. The set drops repeats, so a lost line
    // leaves the count short.
    EXPECT_EQ(seen.size(), size_t{thread_count * line_count});
    EXPECT_NE(read_text(host_log_path()).find("] [WARNING] [Murmelo] audio: last\n"),
              std::string::npos);
}

TEST_F(HostTest, FramesRunInTheHostsContextWithABuiltAtlas) {
    // ImGui works on a current context, and GetIO below has to ask the host's.
    ImGui::SetCurrentContext(host_imgui_context());
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    host_frame(1.0f / 60);
    EXPECT_GT(host_last_vertex_count(), 0) << "the Options window draws";
    EXPECT_EQ(host_frame_count(), 1u);
    // Width and height of the display reach the host's own link block.
    uint32_t width = 0;
    // The width is the first four bytes of the block.
    std::memcpy(&width, host_nexus_link(), 4);
    EXPECT_EQ(width, 1280u);
}
