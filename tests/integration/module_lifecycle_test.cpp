// The built module in the host stand-in: load, frames, key binds, unload, and
// loading again in the same process.
#include "host/addon_module.h"
#include "host_fixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

using namespace standin;

namespace {

// Takes the built module through its whole life in the host: open, load, frames and key events,
// unload, close. load_module notes the running threads before it opens the module and
// unload_module_and_check compares against that set, so the two belong together, in this order.
// Key events show their effect after a following frame, and the tests judge that effect by the
// settings file the module writes. The refusal tests call addon_open directly, since nothing gets
// loaded there.
class ModuleTest : public HostTest {
protected:
    // Opens and loads the module, remembering the threads that were there.
    void load_module() {
        // Taken before addon_open: a thread the module started while opening or loading would
        // otherwise count as one that was there before.
        threads_before = process_threads();
        std::string error;
        // On failure this leaves the helper, so addon_load never sees a module that did not open.
        ASSERT_TRUE(addon_open(MURMELO_MODULE_PATH, module, &error)) << error;
        addon_load(module);
    }
    // Unloads and closes, and checks that nothing of the module is left.
    void unload_module_and_check() {
        // Unload comes before close, since closing can unmap the code that the registered
        // callbacks point to.
        addon_unload(module);
        EXPECT_TRUE(host_render_callbacks().empty()) << "both render callbacks are deregistered";
        for (const KeybindRecord& bind : host_keybinds())
            EXPECT_FALSE(bind.registered) << bind.identifier << " is deregistered";
        bool freed = addon_close(module);
        // Builds without this setting may keep the module mapped after the close, so the result is
        // judged only where it is set.
        if (MURMELO_CHECK_FREED) {
            EXPECT_TRUE(freed) << "dlclose must free the module";
            EXPECT_FALSE(addon_resident(MURMELO_MODULE_PATH));
        }
        std::set<std::string> left = threads_left(threads_before, 500);
        // The text after << is evaluated only when the check fails, so begin() is not dereferenced
        // on an empty set.
        EXPECT_TRUE(left.empty()) << "a thread outlived the unload: " << *left.begin();
    }
    nlohmann::json settings_file() {
        std::string text = read_text(data + "/addons/Murmelo/settings.json");
        // With exceptions off, text that is not valid JSON gives a discarded value instead of a
        // throw.
        return nlohmann::json::parse(text, nullptr, false);
    }
    // The module's writer thread saves shortly after the frame that changed
    // something: waits until the file holds value under key, up to 5 s.
    bool settings_file_says(const char* key, bool value) {
        for (int i = 0; i < 1000; ++i) {
            nlohmann::json saved = settings_file();
            // A discarded value is no object, so a file caught before it is complete counts as not
            // ready and is read again 5 ms later.
            if (saved.is_object() && saved.contains(key) && saved[key] == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    AddonModule module;
    std::set<int> threads_before;
};

void frames(int count) {
    for (int i = 0; i < count; ++i) host_frame(1.0f / 60);
}

} // namespace

TEST_F(ModuleTest, TheRecordDescribesMurmelo) {
    std::string error;
    ASSERT_TRUE(addon_open(MURMELO_MODULE_PATH, module, &error)) << error;
    EXPECT_EQ(module.info.api_version, 6);
    EXPECT_NE(module.info.signature, 0);
    EXPECT_EQ(module.info.name, "Murmelo");
    EXPECT_EQ(std::vector<uint16_t>(module.info.version, module.info.version + 4),
              (std::vector<uint16_t>{MURMELO_VERSION_MAJOR, MURMELO_VERSION_MINOR,
                                     MURMELO_VERSION_PATCH, 0}));
    EXPECT_EQ(module.info.author, "Tarnwick");
    EXPECT_EQ(module.info.update_provider, 3u);
    EXPECT_FALSE(module.info.update_link.empty());
    // The module was opened but never loaded, so there is nothing to unload, and the close is
    // expected to free it whether or not MURMELO_CHECK_FREED is set.
    EXPECT_TRUE(addon_close(module));
}

// Everything but the entry point stays hidden, whatever a dependency exports.
TEST(ModuleFile, ExportsGetAddonDefAlone) {
    // -D lists the dynamic symbols, and --defined-only leaves out those the module merely imports.
    FILE* pipe = popen("nm -D --defined-only '" MURMELO_MODULE_PATH "'", "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // The name follows the last space: "0000000000001139 T GetAddonDef" gives "GetAddonDef".
        names.push_back(text.substr(text.rfind(' ') + 1));
    }
    // Checked before the names, so that a failed nm shows as such and not as a wrong list of
    // exports.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, std::vector<std::string>{"GetAddonDef"});
}

TEST_F(ModuleTest, LoadRegistersFramesRunKeysToggleAndUnloadLeavesNothing) {
    load_module();
    std::vector<RenderRecord> renders = host_render_callbacks();
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[0].kind, 0);
    EXPECT_EQ(renders[1].kind, 3);

    const std::map<std::string, std::string> expected = {{"KB_MURMELO_TALK", "Push to talk"},
                                                         {"KB_MURMELO_MUTE", "Toggle mute"},
                                                         {"KB_MURMELO_DEAFEN", "Toggle deafen"}};
    std::vector<KeybindRecord> binds = host_keybinds();
    ASSERT_EQ(binds.size(), 3u);
    EXPECT_EQ(binds[0].identifier, "KB_MURMELO_TALK");
    EXPECT_EQ(binds[1].identifier, "KB_MURMELO_MUTE");
    EXPECT_EQ(binds[2].identifier, "KB_MURMELO_DEAFEN");
    for (const KeybindRecord& bind : binds) {
        EXPECT_TRUE(bind.registered);
        EXPECT_EQ(bind.default_key, "(null)");
        EXPECT_EQ(host_display_texts(bind.identifier),
                  (std::map<std::string, std::string>{{"en", expected.at(bind.identifier)}}));
    }

    frames(3);
    EXPECT_FALSE(std::filesystem::exists(data + "/addons/Murmelo/settings.json"))
        << "nothing changed, so nothing is saved";

    // The press toggles and the release does not: after this pair muted is true, not back at
    // false.
    ASSERT_TRUE(host_key_event("KB_MURMELO_MUTE", false));
    ASSERT_TRUE(host_key_event("KB_MURMELO_MUTE", true));
    frames(1);
    EXPECT_TRUE(settings_file_says("muted", true));

    // Muted is already true here, so both settings are true when the next press of mute clears
    // them.
    ASSERT_TRUE(host_key_event("KB_MURMELO_DEAFEN", false));
    frames(1);
    EXPECT_TRUE(settings_file_says("deafened", true));
    ASSERT_TRUE(host_key_event("KB_MURMELO_MUTE", false)); // mute while deafened clears both
    frames(1);
    EXPECT_TRUE(settings_file_says("muted", false));
    EXPECT_TRUE(settings_file_says("deafened", false));

    // Talk is held over two frames and released over two more before the unload follows.
    ASSERT_TRUE(host_key_event("KB_MURMELO_TALK", false));
    frames(2);
    ASSERT_TRUE(host_key_event("KB_MURMELO_TALK", true));
    frames(2);
    unload_module_and_check();
    // The host's records outlive the module, and exactly 1 also rules out a bind that is removed
    // twice.
    for (const KeybindRecord& bind : host_keybinds()) EXPECT_EQ(bind.deregistrations, 1);
}

TEST_F(ModuleTest, PressesFromTheInputThreadDuringFramesAreAllApplied) {
    load_module();
    std::atomic<bool> done{false};
    std::thread presser([&] {
        // An odd number, starting from unmuted: 101 toggles end muted, while one lost press would
        // end unmuted.
        for (int i = 0; i < 101; ++i) {
            host_key_event("KB_MURMELO_MUTE", false);
            host_key_event("KB_MURMELO_MUTE", true);
        }
        done = true;
    });
    while (!done) frames(1);
    presser.join();
    // Presses made after the loop's last frame still need one to be applied.
    frames(1);
    unload_module_and_check(); // which waits for the last save
    // The default is false, so a file without the key fails the check.
    EXPECT_EQ(settings_file().value("muted", false), true) << "101 toggles end muted";
}

TEST_F(ModuleTest, LoadsAgainAfterUnloadWithoutAFrameBetween) {
    load_module();
    frames(2);
    unload_module_and_check();
    // Unload follows load at once, so the module has to shut down without having seen a single
    // frame.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        load_module();
        unload_module_and_check();
    }
    // The module's settings survive in its folder, and a fresh load reads them.
    load_module();
    // The first load starts unmuted and saves true; the second reads true and its press saves
    // false. Had the second not read the file, it would have started unmuted again and ended with
    // true.
    ASSERT_TRUE(host_key_event("KB_MURMELO_MUTE", false));
    frames(1);
    unload_module_and_check();
    load_module();
    ASSERT_TRUE(host_key_event("KB_MURMELO_MUTE", false));
    frames(1);
    unload_module_and_check(); // which waits for the last save
    EXPECT_EQ(settings_file().value("muted", true), false) << "the second load started muted";
}

TEST_F(ModuleTest, ARecordOfAnotherApiVersionIsRefused) {
    std::string error;
    EXPECT_FALSE(addon_open(FAKE_ADDON_API5_PATH, module, &error));
    EXPECT_NE(error.find("API version 5"), std::string::npos) << error;
    EXPECT_EQ(module.handle, nullptr);
    // The refusal happens after the file was opened, because the version is in the record that the
    // module itself returns.
    EXPECT_FALSE(addon_resident(FAKE_ADDON_API5_PATH)) << "a refused module is closed again";
    EXPECT_TRUE(host_render_callbacks().empty());
}

TEST_F(ModuleTest, AFileThatIsNoAddonIsRefused) {
    std::string error;
    EXPECT_FALSE(addon_open(data + "/missing.so", module, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // A real shared library, so it opens and fails only at the lookup of the entry point. Without
    // a slash in the name, the loader searches its usual library folders.
    EXPECT_FALSE(addon_open("libm.so.6", module, &error));
    EXPECT_NE(error.find("no GetAddonDef"), std::string::npos) << error;
}
