// The engine with no sound server and no sound card: ctest runs this with
// PULSE_SERVER naming a socket that does not exist. miniaudio's default
// backend order then ends at ALSA, the open fails with the engine's own
// messages and the module keeps running without devices.
#include "audio/audio.h"
#include "audio_test_util.h"
#include "host_log.h"
#include "sound_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {
// The engine logs before it stores the error text and the flags, so readers
// poll briefly after a log line.
template <class F>
bool eventually(F&& condition) {
    for (int i = 0; i < 250 && !condition(); ++i) std::this_thread::sleep_for(20ms);
    return condition();
}
} // namespace

TEST(NoSoundServer, OpeningFailsWithItsMessagesAndTheModuleRunsOn) {
    FakeHost& host = attach_fake_host();
    set_devices("micA", "spkA");
    set_enabled(true);
    audio_start(audio_test::mic_test_config());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<LogLine> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = sound_test::log_lines(host);
        if (!lines.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(host.texts());
    const LogLine& line = lines[0];
    EXPECT_EQ(line.level, LogWarning);
    std::printf("[ sound    ] without a server: \"%s\"\n", line.text.c_str());
    if (line.text == "audio: miniaudio could not start, so no device will open") {
        set_enabled(false);
        set_enabled(true);
        EXPECT_TRUE(eventually([] { return audio_error_text() == "miniaudio could not start"; }));
    } else {
        const std::string prefix = "audio: the microphone could not be opened: ";
        ASSERT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
        EXPECT_GT(line.text.size(), prefix.size());
        EXPECT_TRUE(eventually([&] { return "audio: " + audio_error_text() == line.text; }))
            << audio_error_text();
    }
    EXPECT_FALSE(audio_microphone_missing());
    EXPECT_FALSE(audio_speakers_missing());
    EXPECT_EQ(audio_mic_level(), 0.0f);
    EXPECT_FALSE(is_sending());

    // The module runs on: disabling closes (nothing) and clears the error.
    set_enabled(false);
    ASSERT_TRUE(sound_test::wait_for_log(host, "audio: microphone and speakers closed", 5s));
    EXPECT_TRUE(eventually([] { return audio_error_text().empty(); }));
    audio_stop();
    // A later start behaves like the first.
    host.clear_log();
    set_enabled(true);
    audio_start(audio_test::mic_test_config());
    // The first pass stores its error text last: then it has logged all it will.
    EXPECT_TRUE(eventually([] { return !audio_error_text().empty(); }));
    EXPECT_EQ(sound_test::log_lines(host).size(), 1u) << ::testing::PrintToString(host.texts());
    audio_stop();
    detach_fake_host();
}
