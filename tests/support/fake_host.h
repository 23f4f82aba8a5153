// A host interface table for tests: records log lines, answers the addon
// folder with a temporary folder and hands out link blocks the test owns.
#pragma once

#include "shell/host.h"
#include "shell/link.h"
#include "test_module.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LogLine {
    int32_t level;
    std::string text;
    std::thread::id thread; // the thread that logged it
};

struct FakeHost {
    HostApi api{};
    std::string folder;       // what the addon-folder member answers
    bool null_folder = false; // it answers null instead
    MumbleLink mumble{};
    HostLink nexus{};
    bool has_links = true;

    std::mutex lock; // log lines arrive from any thread
    std::vector<LogLine> lines;

    // What the module registered, in call order ("render 0", "keybind KB_X (null)", ...).
    std::vector<std::string> calls;
    RenderCallback each_frame = nullptr; // the kind-0 callback while registered
    RenderCallback options = nullptr;    // the kind-3 callback while registered
    KeybindHandler talk = nullptr, mute = nullptr, deafen = nullptr;

    std::vector<std::string> texts(); // a copy of the logged texts
    bool logged(const std::string& text);
    void clear_log();

    std::unique_ptr<TestModule> own_module; // when no module was current at attach
};

// Makes a fake host with a fresh temporary folder; detach_fake_host forgets
// it again. One at a time. make_fake_host leaves attaching to the module's
// load; attach_fake_host attaches it (host_attach) to the current module, or
// to a fresh module of its own when none is current, which detach ends.
FakeHost& make_fake_host();
FakeHost& attach_fake_host();
void detach_fake_host();

// A fresh empty folder under the system's temporary folder, removed when the
// test program ends.
std::string make_temp_folder(const std::string& prefix);
