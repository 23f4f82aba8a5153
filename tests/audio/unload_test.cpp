// Unloading the module: the audio engine runs with devices open inside a
// dlopen'ed module, audio_stop leaves no thread behind, and dlclose really
// unloads it; loading it again works.
#include "sound_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#ifndef PROBE_PATH
#error "PROBE_PATH names the probe module"
#endif

namespace {
// on_log is handed to the module, which may call it from its own threads while the test thread
// counts in opened, so both functions hold this lock around the list.
std::mutex log_lock;
std::vector<std::string> log_lines;
void on_log(int32_t, const char*, const char* text) {
    std::lock_guard hold(log_lock);
    log_lines.emplace_back(text);
}
// Lines of earlier rounds stay in the list, so a caller compares with a count taken before its
// start: round 2 begins at 1 and waits for 2.
size_t opened() {
    std::lock_guard hold(log_lock);
    size_t n = 0;
    for (const std::string& line : log_lines) n += line == "audio: microphone and speakers open";
    return n;
}

using StartFn = void (*)(void (*)(int32_t, const char*, const char*), const char*, const char*);
using CountFn = size_t (*)();
using PointerFn = const void* (*)();
using StopFn = void (*)();
} // namespace

TEST(Unload, EngineStopsItsThreadsAndTheModuleUnloads) {
    REQUIRE_SOUND_SERVER();
    const size_t baseline = sound_test::baseline_thread_count();
    // The baseline is taken once for both rounds, so a thread left over from round 1 would still
    // show in round 2.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a run.
        void* module = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto start = reinterpret_cast<StartFn>(dlsym(module, "probe_start"));
        auto speakers = reinterpret_cast<CountFn>(dlsym(module, "probe_speakers"));
        auto denoiser = reinterpret_cast<PointerFn>(dlsym(module, "probe_denoiser"));
        auto stop = reinterpret_cast<StopFn>(dlsym(module, "probe_stop"));
        ASSERT_TRUE(start && speakers && denoiser && stop);

        // Counted before start, since the line may already be there when start returns.
        const size_t before = opened();
        start(on_log, "micA", "spkA");
        EXPECT_NE(denoiser(), nullptr); // made with the module's record
        // Waits at most 400 times 10 ms, about 4 seconds, and the check after it also fails on a
        // second new line.
        for (int i = 0; i < 400 && opened() == before; ++i) sound_test::sleep_ms(10);
        ASSERT_EQ(opened(), before + 1);
        // The capture thread's mic-test packets make stream 0.
        for (int i = 0; i < 200 && speakers() == 0; ++i) sound_test::sleep_ms(10);
        EXPECT_EQ(speakers(), 1u);
        EXPECT_GT(sound_test::thread_count(), baseline);
        stop();
        // This has to hold before dlclose, because a thread still running the module's code would
        // lose that code when it is unmapped.
        EXPECT_TRUE(sound_test::threads_back_to(baseline))
            << "a thread of the module outlived audio_stop: " << sound_test::thread_names();

        ASSERT_EQ(dlclose(module), 0) << dlerror();
        // RTLD_NOLOAD loads nothing and gives a handle only if the module is still resident. Such
        // a handle counts as a reference, so it is closed again.
        void* still = dlopen(PROBE_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << "the module stayed in the process after dlclose";
        if (still) dlclose(still);
    }
}
