// The engine's locks under load, meant for the tsan preset: the engine is
// started and stopped with devices open (the capture thread pushing mic-test
// packets, the playback thread mixing) while the tick's setters and readers run
// on one thread, packets are pushed from three others (one of them with the
// speakers of another and the mic test's id, so that packets of one speaker
// meet while one decodes) and streams are removed from a fifth.
// ThreadSanitizer fails the run on any report.
#include "audio/audio.h"
#include "audio_test_util.h"
#include "host_log.h"
#include "sound_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(EngineThreads, StartStopWithDevicesWhileTickPushersAndRemoverRun) {
    REQUIRE_SOUND_SERVER();
    FakeHost& host = attach_fake_host();
    const size_t threads_before = sound_test::baseline_thread_count();
    const std::vector<audio_test::Packet> packets =
        audio_test::encode(audio_test::voice_like(960 * 50, 0.3f));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ticks{0}, pushes{0}, removals{0};

    std::thread tick([&] {
        uint64_t n = 0;
        while (!stop.load()) {
            CaptureParams p;
            p.transmit_block = n % 50 < 40 ? TransmitBlock::send : TransmitBlock::muted;
            p.push_to_talk = 1;
            p.mic_test = n % 20 < 15 ? 1 : 0;
            p.open_mic = n % 100 < 50 ? 1 : 0;
            p.noise_suppression = n % 30 < 20 ? 1 : 0;
            set_capture_params(p);
            ListenerPose pose;
            pose.position[0] = static_cast<float>(n % 17);
            pose.forward[2] = 1.0f;
            set_listener_pose(pose);
            set_mix(n % 40 == 0 ? 0.0f : 1.0f, 9.144f, 30.48f);
            set_link_fresh(n % 60 != 0);
            set_speaker_gains({{1, 0.5f}, {7, 2.0f}, {static_cast<uint32_t>(n % 11), 0.0f}});
            const bool b = (n / 150) % 2 == 1;
            set_devices(b ? "micB" : "micA", b ? "spkB" : "spkA");
            set_enabled(n % 400 < 370);
            if (n % 97 == 0) audio_refresh_devices();
            (void)speaker_activity();
            (void)audio_mic_level();
            (void)is_sending();
            (void)audio_capture_devices();
            (void)audio_playback_devices();
            (void)audio_error_text();
            (void)audio_microphone_missing();
            (void)audio_speakers_missing();
            ++n;
            ticks = n;
            std::this_thread::sleep_for(2ms);
        }
    });
    auto pusher = [&](uint32_t first_id) {
        size_t k = 0;
        while (!stop.load()) {
            for (uint32_t id = first_id; id < first_id + 5; ++id) {
                const audio_test::Packet& packet = packets[k % packets.size()];
                VoicePosition position{static_cast<float>(id), 0.0f, static_cast<float>(k % 13),
                                       id % 2 == 0};
                audio_push_voice(id, position, packet.data(), packet.size());
                ++pushes;
            }
            ++k;
            std::this_thread::sleep_for(1ms);
        }
    };
    std::thread push_a(pusher, 1u), push_b(pusher, 6u), push_c(pusher, 0u);
    std::thread remover([&] {
        uint64_t n = 0;
        while (!stop.load()) {
            if (n % 3 == 2)
                audio_remove_all_speakers();
            else
                audio_keep_speakers({1, 2, 6, static_cast<uint32_t>(n % 10)});
            ++n;
            removals = n;
            std::this_thread::sleep_for(15ms);
        }
    });

    for (int round = 0; round < 4; ++round) {
        audio_start(audio_test::mic_test_config());
        std::this_thread::sleep_for(700ms);
        audio_stop();
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    tick.join();
    push_a.join();
    push_b.join();
    push_c.join();
    remover.join();
    audio_remove_all_speakers();

    std::printf("[ threads  ] %llu ticks, %llu packets pushed, %llu removals\n",
                static_cast<unsigned long long>(ticks.load()),
                static_cast<unsigned long long>(pushes.load()),
                static_cast<unsigned long long>(removals.load()));
    EXPECT_GE(sound_test::log_count(host, "audio: microphone and speakers open"), 4u)
        << ::testing::PrintToString(host.texts());
    for (const LogLine& line : sound_test::log_lines(host))
        EXPECT_EQ(line.level, LogInfo) << line.text;
    EXPECT_GT(pushes.load(), 1000u);
    EXPECT_TRUE(sound_test::threads_back_to(threads_before)) << sound_test::thread_names();
    detach_fake_host();
}
