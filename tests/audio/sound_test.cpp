// The engine on real (virtual) devices of the PulseAudio server that
// scripts/test.sh starts: speakers spkA and spkB, microphones micA and micB
// fed through micA_in and micB_in. Everything goes through the public
// operations of audio.h, as the frame tick and the options panel use them.
#include "audio/audio.h"
#include "audio_test_util.h"
#include "host_log.h"
#include "sound_util.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace sound_test;
using namespace std::chrono_literals;

namespace {

const std::string open_line = "audio: microphone and speakers open";
const std::string closed_line = "audio: microphone and speakers closed";
const std::string mic_missing_suffix =
    "; the chosen microphone is not connected, so the default is";
const std::string speakers_missing_suffix =
    "; the chosen speakers are not connected, so the default are";

CaptureParams mic_test_params(bool voice_activation) {
    CaptureParams p;
    p.transmit_block = TransmitBlock::no_room; // only the mic test hears it
    p.mic_test = 1;
    p.open_mic = voice_activation ? 1 : 0;
    p.push_to_talk = voice_activation ? 0 : 1;
    return p;
}

class SoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SOUND_SERVER();
        threads_before = baseline_thread_count();
        set_mix(1.0f, 360 * 0.0254f, 1200 * 0.0254f);
    }
    void TearDown() override {
        audio_stop();
        detach_fake_host(); // and the fake host's module record with it
        if (threads_before) {
            EXPECT_TRUE(threads_back_to(threads_before))
                << "a thread outlived audio_stop: " << thread_names();
        }
    }
    bool wait_for(const std::string& line, size_t times = 1, std::chrono::milliseconds t = 8000ms) {
        return wait_for_log(host, line, t, times);
    }
    template <class F>
    bool poll(F&& condition, std::chrono::milliseconds timeout = 5000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            sleep_ms(20);
        }
        return condition();
    }
    static bool has_id(const std::vector<DeviceEntry>& list, const std::string& id,
                       const std::string& name = {}) {
        for (const DeviceEntry& e : list)
            if (e.id == id && (name.empty() || e.name == name)) return true;
        return false;
    }
    FakeHost& host = attach_fake_host();
    size_t threads_before = 0;
};

double rms(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, v.size());
    return from < to ? audio_test::rms_of(v.data() + from, to - from) : 0.0;
}

} // namespace

TEST_F(SoundTest, FirstStartDisabledFillsTheListsAndLogsNothing) {
    audio_start(audio_test::mic_test_config());
    ASSERT_TRUE(poll([] { return !audio_playback_devices().empty(); }));
    const std::vector<DeviceEntry> capture = audio_capture_devices();
    const std::vector<DeviceEntry> playback = audio_playback_devices();
    // PulseAudio's native ids: the sink and source names; names: descriptions.
    EXPECT_TRUE(has_id(playback, "spkA", "SpeakerA"));
    EXPECT_TRUE(has_id(playback, "spkB", "SpeakerB"));
    EXPECT_TRUE(has_id(capture, "micA", "MicrophoneA"));
    EXPECT_TRUE(has_id(capture, "micB", "MicrophoneB"));
    for (const DeviceEntry& e : playback) EXPECT_EQ(e.is_default, e.id == "spkA") << e.id;
    for (const DeviceEntry& e : capture) EXPECT_EQ(e.is_default, e.id == "micA") << e.id;
    sleep_ms(300);
    EXPECT_TRUE(host.texts().empty());
    EXPECT_TRUE(poll([] { return audio_error_text().empty(); }));
    EXPECT_TRUE(own_streams().sinks.empty());
    EXPECT_EQ(audio_mic_level(), 0.0f);
    audio_stop();
    EXPECT_TRUE(audio_playback_devices().empty());
    EXPECT_TRUE(audio_capture_devices().empty());
}

TEST_F(SoundTest, EnabledWithEmptyIdsOpensTheSystemDefaults) {
    set_devices("", "");
    set_enabled(true);
    audio_start(audio_test::mic_test_config());
    ASSERT_TRUE(wait_for(open_line)) << "log: " << ::testing::PrintToString(host.texts());
    const LogLine line = log_lines(host).at(0);
    EXPECT_EQ(line.level, LogInfo);
    OwnStreams own = own_streams();
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkA"});
    EXPECT_EQ(own.sources, std::vector<std::string>{"micA"});
    EXPECT_TRUE(poll([] { return !audio_microphone_missing(); }));
    EXPECT_TRUE(poll([] { return !audio_speakers_missing(); }));
    EXPECT_TRUE(poll([] { return audio_error_text().empty(); }));
    audio_stop();
    EXPECT_TRUE(own_streams().sinks.empty());
    EXPECT_TRUE(own_streams().sources.empty());
}

TEST_F(SoundTest, AChosenDeviceThatIsMissingOpensTheDefaultAndSaysSo) {
    set_devices("no_such_microphone", "spkB");
    set_enabled(true);
    audio_start(audio_test::mic_test_config());
    ASSERT_TRUE(wait_for(open_line + mic_missing_suffix)) << ::testing::PrintToString(host.texts());
    EXPECT_TRUE(poll([] { return audio_microphone_missing(); }));
    EXPECT_TRUE(poll([] { return !audio_speakers_missing(); }));
    EXPECT_TRUE(poll([] { return audio_error_text().empty(); }));
    OwnStreams own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micA"}); // the default
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkB"});

    set_devices("micB", "no_such_speakers");
    ASSERT_TRUE(wait_for(open_line + speakers_missing_suffix))
        << ::testing::PrintToString(host.texts());
    EXPECT_TRUE(poll([] { return !audio_microphone_missing(); }));
    EXPECT_TRUE(poll([] { return audio_speakers_missing(); }));
    own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micB"});
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkA"});

    set_devices("gone", "gone too");
    ASSERT_TRUE(wait_for(open_line + mic_missing_suffix + speakers_missing_suffix));
    EXPECT_TRUE(poll([] { return audio_microphone_missing(); }));
    EXPECT_TRUE(poll([] { return audio_speakers_missing(); }));

    set_enabled(false); // disabling clears both flags
    ASSERT_TRUE(wait_for(closed_line));
    EXPECT_TRUE(poll([] { return !audio_microphone_missing(); }));
    EXPECT_TRUE(poll([] { return !audio_speakers_missing(); }));
}

TEST_F(SoundTest, SwitchingDevicesAndTheEnabledStateWhileRunning) {
    TempDir dir;
    const std::string tone = dir.path + "/tone.wav";
    ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 16 '" + tone + "' synth 1.2 sine 440 vol 0.5"));
    CaptureParams p = mic_test_params(false);
    p.noise_suppression = 0; // a steady tone is noise to RNNoise
    set_capture_params(p);

    set_devices("micA", "spkA");
    set_enabled(true);
    audio_start(audio_test::mic_test_config());
    ASSERT_TRUE(wait_for(open_line));
    OwnStreams own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micA"});
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkA"});

    // Both ids change: both devices reopen on the new ones, and the voice
    // goes from micB to spkB only.
    set_devices("micB", "spkB");
    ASSERT_TRUE(wait_for(open_line, 2));
    own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micB"});
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkB"});
    {
        auto on_b = start_recording("spkB.monitor", 2, dir.path + "/b.wav");
        auto on_a = start_recording("spkA.monitor", 2, dir.path + "/a.wav");
        sleep_ms(300);
        Child play({"paplay", "-d", "micB_in", tone});
        EXPECT_TRUE(poll([] { return audio_mic_level() > 0.1f && is_sending(); }));
        ASSERT_TRUE(play.wait());
        sleep_ms(400);
        on_b->stop();
        on_a->stop();
    }
    Wav a, b;
    ASSERT_TRUE(read_wav(dir.path + "/a.wav", a));
    ASSERT_TRUE(read_wav(dir.path + "/b.wav", b));
    EXPECT_GT(rms(b.channel(0)), 0.05);
    EXPECT_LT(rms(a.channel(0)), 1e-4);

    // Only the speakers change: the microphone reopens too.
    const int old_capture_stream = own.source_outputs.at(0);
    set_devices("micB", "spkA");
    ASSERT_TRUE(wait_for(open_line, 3));
    own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micB"});
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkA"});
    ASSERT_EQ(own.source_outputs.size(), 1u);
    EXPECT_NE(own.source_outputs[0], old_capture_stream);

    // A refresh of the lists leaves open devices alone.
    const int capture_stream = own.source_outputs[0];
    audio_refresh_devices();
    sleep_ms(400);
    EXPECT_EQ(log_count(host, open_line), 3u);
    EXPECT_EQ(log_count(host, closed_line), 0u);
    own = own_streams();
    ASSERT_EQ(own.source_outputs.size(), 1u);
    EXPECT_EQ(own.source_outputs[0], capture_stream);

    // Disabling closes both and resets the level and the talking flag.
    set_enabled(false);
    ASSERT_TRUE(wait_for(closed_line));
    EXPECT_TRUE(poll([] { return audio_error_text().empty(); }));
    EXPECT_EQ(audio_mic_level(), 0.0f);
    EXPECT_FALSE(is_sending());
    own = own_streams();
    EXPECT_TRUE(own.sinks.empty());
    EXPECT_TRUE(own.sources.empty());

    // Changing ids while disabled does nothing until enabled again.
    set_devices("micA", "spkB");
    sleep_ms(400);
    EXPECT_EQ(log_count(host, open_line), 3u);
    EXPECT_TRUE(own_streams().sinks.empty());
    set_enabled(true);
    ASSERT_TRUE(wait_for(open_line, 4));
    own = own_streams();
    EXPECT_EQ(own.sources, std::vector<std::string>{"micA"});
    EXPECT_EQ(own.sinks, std::vector<std::string>{"spkB"});
    for (const LogLine& line : log_lines(host)) EXPECT_EQ(line.level, LogInfo) << line.text;
}

// A machine busy with other work makes the sound server's streams run dry
// (silent gaps that shift everything after them; a bare miniaudio playback
// shows them too). Such a take is recorded again, up to three takes; the best
// is judged strictly when it has no gap and more leniently otherwise.
constexpr int takes_at_most = 3;

TEST_F(SoundTest, MicTestSpeechComesOutOfTheSpeakers) {
    TempDir dir;
    const std::string speech = make_speech(
        dir.path, "Hello, this is the microphone test of positional voice chat. One, two, three.",
        0.5, 1.5);
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    Wav source;
    ASSERT_TRUE(read_wav(speech, source));
    ASSERT_EQ(source.rate, 48000);
    constexpr size_t block_frames = 480; // 10 ms
    const std::vector<float> reference = envelope(source.channel(0), block_frames);
    const float reference_peak = *std::max_element(reference.begin(), reference.end());
    const auto [s0, s1] = span_above(reference, reference_peak * 0.05f);
    ASSERT_GE(s0, 0);

    // voice activation, RNNoise and automatic gain, as set up by default
    set_capture_params(mic_test_params(true));

    Wav recording;
    size_t gaps = SIZE_MAX;
    double feed_offset_ms = 0.0;
    for (int take = 1; take <= takes_at_most && gaps != 0; ++take) {
        host.clear_log();
        set_devices("micA", "spkA"); // audio_stop forgot them
        set_enabled(true);
        audio_start(audio_test::mic_test_config());
        ASSERT_TRUE(wait_for(open_line));
        const std::string path = dir.path + "/out" + std::to_string(take) + ".wav";
        const auto record_start = std::chrono::steady_clock::now();
        auto recorder = start_recording("spkA.monitor", 2, path);
        ASSERT_TRUE(recorder->started());
        sleep_ms(300);
        const auto play_start = std::chrono::steady_clock::now();
        Child play({"paplay", "-d", "micA_in", speech});
        ASSERT_TRUE(play.wait());
        sleep_ms(300);
        recorder->stop();
        audio_stop();
        audio_remove_all_speakers();

        Wav take_recording;
        ASSERT_TRUE(read_wav(path, take_recording));
        ASSERT_EQ(take_recording.channels, 2);
        const size_t take_gaps = abrupt_gaps(take_recording.channel(0), 0, take_recording.frames());
        std::printf("[ sound    ] take %d: %zu silent gaps (a stream ran dry)\n", take, take_gaps);
        if (take_gaps < gaps) {
            gaps = take_gaps;
            recording = std::move(take_recording);
            feed_offset_ms =
                std::chrono::duration<double, std::milli>(play_start - record_start).count();
        }
    }
    const std::vector<float> left = recording.channel(0), right = recording.channel(1);
    ASSERT_GT(left.size(), source.frames());

    // The mic-test voice has no position: centred.
    double difference = 0.0;
    for (size_t i = 0; i < left.size(); ++i)
        difference = std::max<double>(difference, std::fabs(left[i] - right[i]));
    EXPECT_LT(difference, 1e-6);

    const std::vector<float> heard = envelope(left, block_frames);
    const Alignment at = align(reference, heard, 300);
    const float heard_peak = *std::max_element(heard.begin(), heard.end());
    ASSERT_GT(heard_peak, 0.01f);
    const auto [h0, h1] = span_above(heard, heard_peak * 0.05f);
    ASSERT_GE(h0, 0);
    std::printf("[ sound    ] speech found in the recording at %.0f ms, envelope correlation %.3f, "
                "%zu gaps\n",
                at.lag * 10.0, at.correlation, gaps);
    std::printf("[ sound    ] source speech %.2f..%.2f s, heard %.2f..%.2f s (aligned)\n",
                s0 / 100.0, s1 / 100.0, (h0 - at.lag) / 100.0, (h1 - at.lag) / 100.0);
    const bool clean = gaps == 0;
    EXPECT_GT(at.correlation, clean ? 0.85 : 0.4);

    // Speech energy over the right span: where the source speaks, the speakers do.
    EXPECT_NEAR(h0 - at.lag, s0, clean ? 6 : 30); // within 60 ms
    EXPECT_NEAR(h1 - at.lag, s1, clean ? 15 : 50);
    size_t voiced = 0, voiced_heard = 0;
    for (size_t b = 0; b < reference.size(); ++b) {
        if (reference[b] < reference_peak * 0.1f) continue;
        ++voiced;
        size_t r = b + static_cast<size_t>(at.lag);
        if (r < heard.size() && heard[r] > heard_peak * 0.01f) ++voiced_heard;
    }
    EXPECT_GE(voiced_heard, voiced * (clean ? 97 : 75) / 100) << voiced_heard << " of " << voiced;
    // Silence before the speech (the gate was closed: not even noise leaks
    // out; the soft start of the first word may come up to 150 ms before it
    // reaches 5 % of the peak) and after the hold time.
    for (long b = 0; b < h0 - 15; ++b) ASSERT_LT(heard[static_cast<size_t>(b)], 1e-4f) << b;
    for (size_t b = static_cast<size_t>(h1 + 60 + 10); b < heard.size(); ++b)
        ASSERT_LT(heard[b], 1e-4f) << b;

    // Two processes on two sinks' clocks, their start-up latencies included:
    // rough. MicTestDelayOnOneClock measures the delay on one clock.
    std::printf("[ sound    ] microphone to speakers, rough (two clocks): %.0f ms\n",
                at.lag * 10.0 - feed_offset_ms);
}

TEST_F(SoundTest, MicTestDelayOnOneClock) {
    // A three-channel sink puts the microphone feed (channel 0) and the
    // speakers (channels 1, 2) on one clock in one recording.
    LoadedModules modules;
    ASSERT_TRUE(modules.load("module-null-sink sink_name=e2e channels=3 channel_map=aux0,aux1,aux2 "
                             "rate=48000 format=float32le"));
    ASSERT_TRUE(modules.load("module-remap-sink sink_name=e2e_feed master=e2e channels=1 "
                             "channel_map=mono master_channel_map=aux0 remix=no"));
    ASSERT_TRUE(
        modules.load("module-remap-sink sink_name=e2e_spk master=e2e channels=2 "
                     "channel_map=front-left,front-right master_channel_map=aux1,aux2 remix=no"));
    ASSERT_TRUE(
        modules.load("module-remap-source source_name=e2e_mic master=e2e.monitor channels=1 "
                     "channel_map=mono master_channel_map=aux0 remix=no"));
    Child keep_busy({"parec", "-d", "e2e.monitor", "--latency-msec=10", "--raw", "/dev/null"});
    sleep_ms(2200); // a fresh null sink renders 2-second blocks until a reader keeps it busy

    TempDir dir;
    const std::string speech = make_speech(
        dir.path, "Testing the delay of the microphone test, one two three four.", 0.3, 1.0);
    ASSERT_FALSE(speech.empty());

    set_capture_params(mic_test_params(true));

    Wav all;
    size_t gaps = SIZE_MAX;
    for (int take = 1; take <= takes_at_most && gaps != 0; ++take) {
        host.clear_log();
        set_devices("e2e_mic", "e2e_spk"); // audio_stop forgot them
        set_enabled(true);
        audio_start(audio_test::mic_test_config());
        ASSERT_TRUE(wait_for(open_line)) << ::testing::PrintToString(host.texts());
        OwnStreams own = own_streams();
        EXPECT_EQ(own.sources, std::vector<std::string>{"e2e_mic"});
        EXPECT_EQ(own.sinks, std::vector<std::string>{"e2e_spk"});
        const std::string path = dir.path + "/all" + std::to_string(take) + ".wav";
        auto recorder = start_recording("e2e.monitor", 3, path, "aux0,aux1,aux2");
        sleep_ms(300);
        Child play({"paplay", "-d", "e2e_feed", speech});
        ASSERT_TRUE(play.wait());
        sleep_ms(500);
        recorder->stop();
        audio_stop();
        audio_remove_all_speakers();
        Wav take_recording;
        ASSERT_TRUE(read_wav(path, take_recording));
        ASSERT_EQ(take_recording.channels, 3);
        const size_t take_gaps = abrupt_gaps(take_recording.channel(1), 0, take_recording.frames());
        std::printf("[ sound    ] take %d: %zu silent gaps (a stream ran dry)\n", take, take_gaps);
        if (take_gaps < gaps) {
            gaps = take_gaps;
            all = std::move(take_recording);
        }
    }

    constexpr size_t block_frames = 48; // 1 ms
    const std::vector<float> feed = envelope(all.channel(0), block_frames);
    const std::vector<float> out = envelope(all.channel(1), block_frames);
    ASSERT_GT(*std::max_element(feed.begin(), feed.end()), 0.01f);
    ASSERT_GT(*std::max_element(out.begin(), out.end()), 0.01f);
    const Alignment at = align(feed, out, 600);
    std::printf("[ sound    ] microphone to speakers through the whole chain: %ld ms "
                "(envelope correlation %.3f, %zu gaps)\n",
                at.lag, at.correlation, gaps);
    EXPECT_GT(at.correlation, gaps == 0 ? 0.85 : 0.4);
    // Device layers (about 37.5 ms) + framing (20 ms) + jitter buffer start (60 ms)
    // + codec look-ahead; anything far outside means a stage is wrong.
    EXPECT_GE(at.lag, 60);
    EXPECT_LE(at.lag, gaps == 0 ? 200 : 400);
}
