// The capture chain end to end with a real Opus encoder and the
// module's RNNoise state: framing, the published level and talking flag, the
// hand-offs to the relay and to the mic-test voice.
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace audio_test;

namespace {

// Runs synthetic signals through the engine's capture chain and checks the packets, the published
// level and talking flag, and the state left behind. Two sink functions gather packets in one
// shared record, which the fixture clears before each test. A test usually sets the parameters,
// feeds samples and then takes the record's lock to look. The lock must not be held while feeding,
// because the sinks take the same non-recursive mutex. Some tests skip the cutter and hand single
// frames to capture_frame with their own parameters.
struct Collected {
    std::mutex lock;
    std::vector<Packet> relay;
    std::vector<Packet> mic_test;
    // Entry i here and in mic_test_valid belongs to packet i of mic_test; the sink adds to all
    // three under one lock.
    std::vector<uint32_t> mic_test_ids;
    std::vector<bool> mic_test_valid;
};
// The sinks are free functions without a context argument, so what they gather has to live at file
// scope.
Collected collected;

void relay_sink(const uint8_t* packet, size_t length) {
    std::lock_guard hold(collected.lock);
    collected.relay.emplace_back(packet, packet + length);
}

void mic_test_sink(uint32_t id, VoicePosition position, const uint8_t* packet, size_t length) {
    std::lock_guard hold(collected.lock);
    collected.mic_test.emplace_back(packet, packet + length);
    collected.mic_test_ids.push_back(id);
    collected.mic_test_valid.push_back(position.valid);
}

// With the key held and the open mic off, the gate opens on the key alone, however quiet the
// signal is. Fields not set here keep their defaults.
CaptureParams sending_push_to_talk() {
    CaptureParams p;
    p.transmit_block = TransmitBlock::send;
    p.push_to_talk = 1;
    p.open_mic = 0;
    return p;
}

class CaptureChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // denoiser.
        ASSERT_NE(audio_engine().capture.chain.denoiser, nullptr);
        start_chain();
        std::lock_guard hold(collected.lock);
        collected.relay.clear();
        collected.mic_test.clear();
        collected.mic_test_ids.clear();
        collected.mic_test_valid.clear();
    }
    // What the open sequence does: a new encoder and a reset chain.
    void start_chain() {
        // The fixture owns the encoder and the chain gets the bare pointer. Assigning a new one
        // destroys the old, so the reset must follow before any sample is fed.
        encoder = make_encoder();
        capture_reset(audio_engine().capture.chain, encoder.get(), outlets);
    }
    // The last call passes whatever remains, which may be less than callback_size. A callback_size
    // of 0 would loop for ever.
    void feed(const std::vector<float>& signal, size_t callback_size) {
        for (size_t at = 0; at < signal.size(); at += callback_size)
            capture_samples(audio_engine().capture, signal.data() + at,
                            std::min(callback_size, signal.size() - at));
    }
    TestModule module{fake_clock};
    Encoder encoder;
    AudioConfig outlets{relay_sink, mic_test_sink};
};

} // namespace

// The signal has 48500 samples: 50 frames of 960 and 500 left in the cutter. Push-to-talk sends no
// earlier frame on opening, so 50 frames give 50 packets. Each run starts with a new encoder and a
// reset chain, which is what lets the packets be compared byte for byte.
TEST_F(CaptureChainTest, CallbacksOf441And960And3000SamplesEncodeTheSameFrames) {
    const std::vector<float> signal = voice_like(48000 + 500, 0.3f);
    std::vector<std::vector<Packet>> runs;
    for (size_t size : {size_t{441}, size_t{960}, size_t{3000}}) {
        start_chain();
        set_capture_params(sending_push_to_talk());
        {
            std::lock_guard hold(collected.lock);
            collected.relay.clear();
        }
        feed(signal, size);
        EXPECT_EQ(audio_engine().capture.chain.frames, 50u) << size;
        EXPECT_EQ(audio_engine().capture.chain.cutter.fill, 500) << size;
        std::lock_guard hold(collected.lock);
        EXPECT_EQ(collected.relay.size(), 50u) << size;
        EXPECT_TRUE(collected.mic_test.empty()) << size;
        runs.push_back(collected.relay);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[1], runs[2]);
    for (const Packet& packet : runs[0]) {
        EXPECT_GT(packet.size(), 0u);
        EXPECT_LE(packet.size(), 1275u);
    }
    // Each packet decodes to exactly one 20 ms frame.
    Decoder decoder = make_decoder();
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be, so a packet of the
    // wrong length would show in the result.
    std::vector<float> pcm(5760);
    for (const Packet& packet : runs[0])
        EXPECT_EQ(opus_decode_float(decoder.get(), packet.data(),
                                    static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0),
                  960);
}

// A sine of 0.4 at half the mic volume peaks at 0.2. At 500 Hz a cycle is 96 samples, so each
// frame holds ten whole cycles and reaches the full peak. Suppression is off, as it would change
// the amplitude.
TEST_F(CaptureChainTest, LevelIsMeasuredWhileSendingIsBlocked) {
    CaptureParams p = sending_push_to_talk();
    p.transmit_block = TransmitBlock::muted;
    p.noise_suppression = 0;
    p.mic_volume = 0.5f;
    set_capture_params(p);
    feed(sine(960 * 5, 0.4f, 500.0f), 960);
    EXPECT_NEAR(audio_mic_level(), 0.2f, 1e-3f);
    EXPECT_FALSE(is_sending());
    std::lock_guard hold(collected.lock);
    EXPECT_TRUE(collected.relay.empty());
    EXPECT_TRUE(collected.mic_test.empty());
}

TEST_F(CaptureChainTest, MicTestWhileMutedFollowsTheKeyAndReachesOnlyTheMicTestVoice) {
    CaptureParams p = sending_push_to_talk();
    p.transmit_block = TransmitBlock::muted;
    p.mic_test = 1;
    set_capture_params(p);
    feed(voice_like(960 * 10, 0.3f), 960);
    EXPECT_TRUE(is_sending());
    p.push_to_talk = 0;
    set_capture_params(p);
    // The key is up for these three frames: the first closes the gate with its fade-out packet,
    // the other two send nothing.
    feed(voice_like(960 * 3, 0.3f), 960);
    EXPECT_FALSE(is_sending());
    std::lock_guard hold(collected.lock);
    EXPECT_TRUE(collected.relay.empty());
    EXPECT_EQ(collected.mic_test.size(), 11u); // 10 frames and the fade-out frame
    for (size_t i = 0; i < collected.mic_test.size(); ++i) {
        // The mic-test voice is marked by id 0 and a position that is not valid.
        EXPECT_EQ(collected.mic_test_ids[i], 0u);
        EXPECT_FALSE(collected.mic_test_valid[i]);
    }
}

TEST_F(CaptureChainTest, LoudNoiseIsNotVoiceWithNoiseSuppression) {
    // Clicks every 50 ms: RNNoise lets them through well over the open
    // threshold but gives them a voice probability far under 0.5. (A fresh
    // denoiser rates its first frames as voice, so the first second only
    // lets the gate settle.)
    std::vector<float> clicks(960 * 150, 0.0f);
    // A click is 40 samples of alternating sign that decay from 0.8 to 0.02. One every 2400
    // samples puts a click in two of each five frames, so about 40 of the 100 frames checked below
    // hold one, against the 30 the test asks for.
    for (size_t i = 0; i < clicks.size(); i += 2400)
        for (size_t k = 0; k < 40; ++k) clicks[i + k] = (k % 2 ? 0.8f : -0.8f) * (1.0f - k / 40.0f);
    CaptureParams p;
    p.transmit_block = TransmitBlock::send;
    p.open_mic = 1;
    p.noise_suppression = 1;
    int loud = 0;
    for (size_t f = 0; f < 150; ++f) {
        std::vector<float> frame(clicks.begin() + long(f * 960),
                                 clicks.begin() + long((f + 1) * 960));
        FrameResult result;
        capture_frame(audio_engine().capture.chain, p, frame.data(), result);
        if (f < 50) continue;
        EXPECT_TRUE(result.suppressed);
        EXPECT_LT(result.probability, 0.5f) << f;
        EXPECT_FALSE(result.open) << f;
        EXPECT_EQ(result.packets, 0) << f;
        if (result.level >= p.open_threshold) ++loud;
    }
    EXPECT_GT(loud, 30);
    p.noise_suppression = 0; // the same clicks open the gate without suppression
    std::vector<float> frame(clicks.begin(), clicks.begin() + 960);
    FrameResult result;
    capture_frame(audio_engine().capture.chain, p, frame.data(), result);
    EXPECT_TRUE(result.open);
    // The gate was closed and opens by voice activation, so the frame before goes out along with
    // this one.
    EXPECT_EQ(result.packets, 2);
}

// Both runs use the same eight frames, with a single unsuppressed frame of noise between them.
// Exact equality means that nothing the denoiser learned in the first run is left in the second;
// kept state would show in the probabilities.
TEST_F(CaptureChainTest, NoiseSuppressionOffAndOnStartsTheDenoiserAfresh) {
    CaptureParams p = sending_push_to_talk();
    p.automatic_gain = 0;
    const std::vector<float> signal = voice_like(960 * 8, 0.3f);
    auto run = [&](std::vector<float>& probabilities, std::vector<float>& levels) {
        // Each frame is copied out of the signal because capture_frame gets a pointer it can write
        // through, and the second run needs the signal unchanged.
        for (size_t f = 0; f < 8; ++f) {
            std::vector<float> frame(signal.begin() + long(f * 960),
                                     signal.begin() + long((f + 1) * 960));
            FrameResult result;
            capture_frame(audio_engine().capture.chain, p, frame.data(), result);
            EXPECT_TRUE(result.suppressed);
            probabilities.push_back(result.probability);
            levels.push_back(result.level);
        }
    };
    std::vector<float> first_p, first_l, second_p, second_l;
    run(first_p, first_l);
    CaptureParams off = p;
    off.noise_suppression = 0;
    std::vector<float> frame = noise(960, 0.2f);
    FrameResult result;
    capture_frame(audio_engine().capture.chain, off, frame.data(), result);
    EXPECT_FALSE(result.suppressed);
    run(second_p, second_l);
    EXPECT_EQ(first_p, second_p);
    EXPECT_EQ(first_l, second_l);
}

TEST_F(CaptureChainTest, AutomaticGainOffAndOnKeepsItsState) {
    CaptureParams p = sending_push_to_talk();
    p.noise_suppression = 0;
    set_capture_params(p);
    // An amplitude of 0.0447 is a mean power of about -30 dBFS, which the gain stage raises
    // towards +10 dB.
    feed(sine(960 * 100, 0.0447f, 500.0f), 960);
    // This is a copy, so the frames fed later cannot change it.
    const AutoGain before = audio_engine().capture.chain.agc;
    EXPECT_GT(before.gain_db, 5.0f);
    p.automatic_gain = 0;
    set_capture_params(p);
    // This tone is about 16 dB louder, so the estimate and the gain would move plainly if the
    // stage still ran while switched off.
    feed(sine(960 * 20, 0.3f, 500.0f), 960);
    EXPECT_EQ(audio_engine().capture.chain.agc.gain_db, before.gain_db);
    EXPECT_EQ(audio_engine().capture.chain.agc.level_estimate, before.level_estimate);
    EXPECT_EQ(audio_engine().capture.chain.agc.frame_count, before.frame_count);
    p.automatic_gain = 1;
    set_capture_params(p);
    feed(sine(960, 0.0447f, 500.0f), 960);
    EXPECT_NEAR(audio_engine().capture.chain.agc.gain_db, before.gain_db, 0.05f);
}

TEST_F(CaptureChainTest, OpenResetsGateGainAndLimiter) {
    CaptureParams p = sending_push_to_talk();
    set_capture_params(p);
    // The extra 100 samples stay in the cutter, so the check for an empty cutter after the reset
    // has something to prove.
    feed(sine(960 * 60 + 100, 0.95f, 500.0f), 960);
    CaptureChain& chain = audio_engine().capture.chain;
    EXPECT_TRUE(chain.gate.open);
    EXPECT_NE(chain.agc.frame_count, 0);
    start_chain();
    EXPECT_FALSE(chain.gate.open);
    EXPECT_EQ(chain.gate.hold, 0);
    EXPECT_EQ(chain.cutter.fill, 0);
    EXPECT_FALSE(chain.suppressed_previous);
    // An estimate of -20 dBFS is the level the gain stage aims at, so it agrees with the starting
    // gain of 0 dB.
    EXPECT_EQ(chain.agc.level_estimate, -20.0f);
    EXPECT_EQ(chain.agc.gain_db, 0.0f);
    EXPECT_EQ(chain.agc.frame_count, 0);
    EXPECT_EQ(chain.limiter.gain, 1.0f);
    EXPECT_EQ(chain.limiter.channels, 1);
    EXPECT_TRUE(chain.limiter.target.empty());
    for (float s : chain.gate.previous) ASSERT_EQ(s, 0.0f);
    capture_publish_closed(audio_engine().capture);
    EXPECT_EQ(audio_mic_level(), 0.0f);
    EXPECT_FALSE(is_sending());
}

TEST_F(CaptureChainTest, EncodedFramesStayUnderTheCeiling) {
    // Automatic gain at +20 dB on a loud burst after quiet speech: the limiter
    // keeps what reaches Opus at or under 0.89 (checked on the decoded side
    // with the codec's own overshoot allowed for).
    CaptureParams p = sending_push_to_talk();
    p.noise_suppression = 0;
    set_capture_params(p);
    // An amplitude of 0.003 is about -53.5 dBFS, just above the -55 dBFS that counts as silence,
    // so it still drives the gain up to its limit of +20 dB. At that gain the 0.9 burst would
    // reach 9.0 without the limiter.
    feed(sine(960 * 100, 0.003f, 500.0f), 960);
    feed(sine(960 * 5, 0.9f, 500.0f), 960);
    std::lock_guard hold(collected.lock);
    Decoder decoder = make_decoder();
    std::vector<float> pcm(5760);
    float peak = 0.0f;
    for (const Packet& packet : collected.relay) {
        int n = opus_decode_float(decoder.get(), packet.data(),
                                  static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
        for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(pcm[i]));
    }
    EXPECT_LT(peak, 1.0f);
    // The quiet part stays near 0.03 even at +20 dB, so a peak over 0.5 shows that the burst was
    // sent.
    EXPECT_GT(peak, 0.5f);
}

TEST_F(CaptureChainTest, MicTestPathEndsInTheMixerCentredAndUnfiltered) {
    outlets.mic_test_voice = audio_push_voice; // the engine's own decoders
    // The reset hands the outlets to the chain, so it must be repeated after changing one.
    start_chain();
    ListenerPose pose;
    pose.position[0] = 100.0f; // far from the origin: the mic-test voice has no position
    pose.forward[2] = 1.0f;
    set_listener_pose(pose);
    set_link_fresh(false); // a stale link silences everyone except the mic test
    CaptureParams p = sending_push_to_talk();
    p.transmit_block = TransmitBlock::no_room;
    p.mic_test = 1;
    set_capture_params(p);
    feed(voice_like(960 * 3, 0.3f), 960);
    std::vector<SpeakerReport> activity = speaker_activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].id, 0u);
    EXPECT_TRUE(activity[0].talking);
    EXPECT_EQ(activity[0].distance, 0.0f);
    double energy = 0.0;
    // Six periods of 480 frames cover the 60 ms that were fed. Equal left and right samples show
    // that the voice is not panned.
    for (int period = 0; period < 6; ++period) {
        std::vector<float> out = mix_period();
        for (size_t i = 0; i < 480; ++i) {
            ASSERT_EQ(out[2 * i], out[2 * i + 1]);
            energy += out[2 * i] * out[2 * i];
        }
    }
    EXPECT_GT(energy, 1.0);
    std::lock_guard hold(collected.lock);
    EXPECT_TRUE(collected.relay.empty());
}
