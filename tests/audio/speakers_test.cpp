// Voice receive and decode with a real Opus encoder and decoder:
// the jitter buffer's timeline through the mixer, trimming, concealment, the
// talking window on the injected clock, the stream set, and a packet's
// decode outside the speakers lock against what happens meanwhile.
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace audio_test;

namespace {

constexpr float tone_amplitude = 0.5f;

class SpeakersTest : public ::testing::Test {
protected:
    void SetUp() override { packets = encode(sine(960 * 40, tone_amplitude, 600.0f)); }

    void push(uint32_t id, size_t index, VoicePosition position = {}) {
        const Packet& packet = packets.at(index % packets.size());
        audio_push_voice(id, position, packet.data(), packet.size());
    }
    size_t queued(uint32_t id) {
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        auto entry = state.streams.find(id);
        return entry == state.streams.end() ? 0 : entry->second.queue.size();
    }
    template <class F>
    void with_stream(uint32_t id, F&& f) {
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        auto entry = state.streams.find(id);
        ASSERT_NE(entry, state.streams.end());
        f(entry->second);
    }
    TestModule module{fake_clock};
    std::vector<Packet> packets;
};

double energy_of(const std::vector<float>& stereo) {
    double sum = 0.0;
    for (float s : stereo) sum += double(s) * s;
    return sum;
}

} // namespace

TEST_F(SpeakersTest, NewSpeakerIsFirstHeardAtTheThirdPacketRampingInFromSilence) {
    // Packets every 20 ms, two 10 ms playback periods between them.
    push(7, 0);
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    advance_ms(20);
    push(7, 1);
    EXPECT_EQ(queued(7), 1920u);
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    EXPECT_EQ(queued(7), 1920u); // nothing is consumed before the start
    advance_ms(20);
    push(7, 2);
    EXPECT_EQ(queued(7), 2880u);

    std::vector<float> first = mix_period();
    EXPECT_EQ(queued(7), 2400u);
    with_stream(7, [](SpeakerStream& s) {
        EXPECT_TRUE(s.playing);
        EXPECT_EQ(s.ramp_in, 120);
    });
    // Sample 0 is silent (ramp 0/120 and gain ramp from 0); the first 120
    // samples stay under a straight ramp of the tone's peak; the rest is heard.
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_EQ(first[1], 0.0f); // still centred: left equals right
    for (size_t i = 0; i < 120; ++i) {
        const float bound =
            1.2f * static_cast<float>(i) / 120.0f * static_cast<float>(i + 1) / 480.0f;
        EXPECT_LE(std::fabs(first[2 * i]), bound + 1e-6f) << i;
    }
    EXPECT_GT(rms_of(first.data() + 2 * 240, 240, 2), 0.05);
    std::vector<float> second = mix_period();
    EXPECT_NEAR(rms_of(second.data(), 480, 2), tone_amplitude / std::sqrt(2.0), 0.06);
}

TEST_F(SpeakersTest, UnderrunPlaysAConcealmentFadeThenSilence) {
    for (size_t k = 0; k < 3; ++k) push(3, k);
    for (int period = 0; period < 5; ++period) mix_period(); // 2400 of 2880 consumed
    EXPECT_EQ(queued(3), 480u);
    advance_ms(60);
    const int64_t last_packet = fake_now.load();
    push(3, 3); // one more packet: 1440 queued, then nothing
    std::vector<float> out;
    for (int period = 0; period < 4; ++period) {
        std::vector<float> p = mix_period();
        out.insert(out.end(), p.begin(), p.end());
    }
    // 1440 samples of voice, then 120 samples of concealment fading out to
    // zero, then silence.
    EXPECT_GT(rms_of(out.data() + 2 * 1000, 400, 2), 0.1);
    float fade_peak = 0.0f;
    for (size_t i = 1440; i < 1560; ++i) fade_peak = std::max(fade_peak, std::fabs(out[2 * i]));
    EXPECT_GT(fade_peak, 0.01f);
    EXPECT_EQ(out[2 * 1559], 0.0f); // the tail's last factor is 0
    for (size_t i = 1560; i < out.size() / 2; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
    with_stream(3, [](SpeakerStream& s) {
        EXPECT_FALSE(s.playing);
        EXPECT_EQ(s.fade_remaining, 0);
        EXPECT_EQ(s.queue.size(), 0u);
    });
    // Silent from now on, still talking for 300 ms after the last packet.
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    fake_now = last_packet + 299'999'999;
    EXPECT_TRUE(speaker_activity().at(0).talking);
    fake_now = last_packet + 300'000'000;
    EXPECT_FALSE(speaker_activity().at(0).talking);
    // The stream stays and starts again at 2880 queued samples.
    push(3, 4);
    push(3, 5);
    EXPECT_EQ(energy_of(mix_period()), 0.0);
    push(3, 6);
    std::vector<float> again = mix_period();
    EXPECT_EQ(again[0], 0.0f);
    EXPECT_GT(rms_of(again.data() + 2 * 240, 240, 2), 0.05);
}

TEST_F(SpeakersTest, FifteenPacketsAtOnceAreTrimmedToTheNewest2880WithFadeOutAndRampIn) {
    // A reference decoder decodes the same packets in the same order.
    Decoder reference = make_decoder();
    std::vector<float> decoded;
    std::vector<float> pcm(5760);
    auto decode = [&](size_t index) {
        const Packet& p = packets[index];
        int n = opus_decode_float(reference.get(), p.data(), static_cast<opus_int32>(p.size()),
                                  pcm.data(), 5760, 0);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n);
    };
    size_t next = 0;
    for (; next < 3; ++next) {
        push(9, next);
        decode(next);
    }
    mix_period();
    mix_period();
    EXPECT_EQ(queued(9), 1920u); // playing, 960 consumed
    size_t consumed = 960;

    // The stall ends: 15 packets at once. At the 9th the queue passes 9600.
    SampleFifo* queue = nullptr;
    for (int k = 0; k < 15; ++k, ++next) {
        push(9, next);
        decode(next);
        const size_t in_queue = decoded.size() - consumed;
        if (in_queue > 9600) {
            // The trim: the 120 oldest become the fade tail, the newest 2880 stay.
            with_stream(9, [&](SpeakerStream& s) {
                queue = &s.queue;
                EXPECT_EQ(s.queue.size(), 2880u);
                EXPECT_EQ(s.fade_remaining, 120);
                EXPECT_EQ(s.ramp_in, 0);
                for (int j = 0; j < 120; ++j)
                    ASSERT_FLOAT_EQ(s.fade[j], decoded[consumed + j] * (1.0f - (j + 1) / 120.0f));
                SampleFifo::Reader reader = s.queue.reader();
                for (size_t i = decoded.size() - 2880; i < decoded.size(); ++i)
                    ASSERT_EQ(reader.next(), decoded[i]);
            });
            consumed = decoded.size() - 2880;
        }
    }
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queued(9), 2880u + 6u * 960u); // 6 more packets after the trim

    std::vector<float> out = mix_period();
    // 120 samples of fade tail, then the kept audio from silence over 120 samples.
    with_stream(9, [](SpeakerStream& s) {
        EXPECT_EQ(s.fade_remaining, 0);
        EXPECT_EQ(s.ramp_in, 120);
        EXPECT_TRUE(s.playing);
    });
    EXPECT_EQ(queued(9), 2880u + 6u * 960u - 360u);
    EXPECT_EQ(out[2 * 120], 0.0f); // first kept sample scaled by 0/120
    float tail_peak = 0.0f;
    for (size_t i = 0; i < 120; ++i) tail_peak = std::max(tail_peak, std::fabs(out[2 * i]));
    EXPECT_GT(tail_peak, 0.0f);
    EXPECT_GT(rms_of(out.data() + 2 * 300, 180, 2), 0.05);
}

TEST_F(SpeakersTest, APacketThatFailsToDecodeStillMarksTalkingFor300ms) {
    push(5, 0);
    const size_t before = queued(5);
    advance_ms(1000);
    EXPECT_FALSE(speaker_activity().at(0).talking);
    const uint8_t broken[] = {0xFF, 0xFF, 0x01}; // code 3 with 63 frames: invalid
    VoicePosition moved{4.0f, 0.0f, 3.0f, true};
    audio_push_voice(5, moved, broken, sizeof broken);
    EXPECT_EQ(queued(5), before);
    std::vector<SpeakerReport> activity = speaker_activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_TRUE(activity[0].talking);
    EXPECT_FLOAT_EQ(activity[0].distance, 5.0f);
    advance_ms(299);
    EXPECT_TRUE(speaker_activity().at(0).talking);
    advance_ms(1);
    EXPECT_FALSE(speaker_activity().at(0).talking);
    // An empty packet adds nothing either.
    audio_push_voice(5, moved, nullptr, 0);
    EXPECT_EQ(queued(5), before);
    EXPECT_TRUE(speaker_activity().at(0).talking);
}

TEST_F(SpeakersTest, MemberListsKeepTheMicTestVoiceAndRemoveAllRemovesIt) {
    for (uint32_t id : {0u, 4u, 9u, 0x80000000u}) push(id, 0);
    std::vector<SpeakerReport> activity = speaker_activity();
    ASSERT_EQ(activity.size(), 4u);
    EXPECT_EQ(activity[0].id, 0u);
    EXPECT_EQ(activity[1].id, 4u);
    EXPECT_EQ(activity[2].id, 9u);
    EXPECT_EQ(activity[3].id, 0x80000000u); // ordered as unsigned
    audio_keep_speakers({9u, 12u});
    activity = speaker_activity();
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0].id, 0u);
    EXPECT_EQ(activity[1].id, 9u);
    audio_keep_speakers({});
    activity = speaker_activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].id, 0u);
    audio_remove_all_speakers();
    EXPECT_TRUE(speaker_activity().empty());
    push(0, 1); // the next mic-test packet makes a new stream
    EXPECT_EQ(speaker_activity().size(), 1u);
    EXPECT_EQ(queued(0), 960u);
}

TEST_F(SpeakersTest, SilentStreamsStillDrainTheirQueue) {
    set_mix(0.0f, 12.0f, 40.0f); // deafened
    for (size_t k = 0; k < 3; ++k) push(2, k);
    std::vector<float> out = mix_period();
    EXPECT_EQ(energy_of(out), 0.0);
    EXPECT_EQ(queued(2), 2400u);
    set_mix(1.0f, 12.0f, 40.0f);
    set_link_fresh(false);
    out = mix_period();
    EXPECT_EQ(energy_of(out), 0.0);
    EXPECT_EQ(queued(2), 1920u);
}

TEST_F(SpeakersTest, ReportedDistanceUsesTheListenerPosition) {
    ListenerPose pose;
    pose.position[0] = 1.0f;
    pose.position[1] = 2.0f;
    pose.position[2] = 3.0f;
    set_listener_pose(pose);
    push(1, 0, VoicePosition{4.0f, 6.0f, 3.0f, true});
    push(2, 0, VoicePosition{40.0f, 60.0f, 30.0f, false});
    std::vector<SpeakerReport> activity = speaker_activity();
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_FLOAT_EQ(activity[0].distance, 5.0f);
    EXPECT_EQ(activity[1].distance, 0.0f);
}

namespace {

// The steps of audio_push_voice one at a time, as two threads would
// interleave them: a packet whose decoder is out of its stream.
VoicePacket& take_out(VoicePacket& voice, uint32_t id) {
    voice.speaker_id = id;
    voice.arrival_ns = fake_now.load();
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    push_voice_take(state, voice);
    return voice;
}
void decode_and_give(VoicePacket& voice, const Packet& packet) {
    push_voice_decode(voice, packet.data(), packet.size());
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    push_voice_give(state, voice);
}

// A reference decoder fed the same packets.
std::vector<float> decode_with(OpusDecoder* decoder, const Packet& p) {
    std::vector<float> pcm(5760);
    const int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()),
                                    pcm.data(), 5760, 0);
    pcm.resize(static_cast<size_t>(std::max(n, 0)));
    return pcm;
}

} // namespace

// The playback does not wait for a decode: while the next packet decodes with
// the stream's decoder out of it, the stream runs dry, and its concealment
// comes from the concealer, the decoder's state after the latest packet. The
// decoder itself hears only packets, so what follows is the talker's voice as
// a reference decoder gives it.
TEST_F(SpeakersTest, AnUnderrunWhileAPacketDecodesIsConcealedFromTheLatestPacket) {
    Decoder reference = make_decoder();
    for (size_t k = 0; k < 3; ++k) {
        push(4, k);
        decode_with(reference.get(), packets[k]);
    }
    VoicePacket late;
    take_out(late, 4);
    ASSERT_NE(late.decoder, nullptr);
    for (int period = 0; period < 7; ++period) mix_period(); // 2880 queued: dry in the 7th

    Decoder copy = make_decoder();
    std::memcpy(static_cast<void*>(copy.get()), reference.get(),
                static_cast<size_t>(opus_decoder_get_size(1)));
    std::vector<float> concealment(960);
    ASSERT_GE(opus_decode_float(copy.get(), nullptr, 0, concealment.data(), 960, 0), 120);
    with_stream(4, [&](SpeakerStream& s) {
        EXPECT_FALSE(s.playing);
        EXPECT_EQ(s.decoder, nullptr);
        for (int j = 0; j < 120; ++j)
            ASSERT_FLOAT_EQ(s.fade[j], concealment[static_cast<size_t>(j)] *
                                           (1.0f - static_cast<float>(j + 1) / 120.0f))
                << j;
    });

    decode_and_give(late, packets[3]);
    push(4, 4);
    std::vector<float> expected = decode_with(reference.get(), packets[3]);
    const std::vector<float> next = decode_with(reference.get(), packets[4]);
    expected.insert(expected.end(), next.begin(), next.end());
    with_stream(4, [&](SpeakerStream& s) {
        EXPECT_NE(s.decoder, nullptr);
        ASSERT_EQ(s.queue.size(), expected.size());
        SampleFifo::Reader reader = s.queue.reader();
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(reader.next(), expected[i]) << i;
    });
}

// What became of its stream while a packet decoded decides where the packet
// goes: a stream dropped meanwhile drops it (and a new stream of the same id
// is not touched by it), and a second packet that finds the decoder out is
// dropped itself. Afterwards the stream, where there is one, decodes on.
TEST(SpeakersDecodeOutsideTheLock, APacketMeetsWhatBecameOfItsStreamMeanwhile) {
    struct Case {
        const char* name;
        bool known; // the speaker had a packet before
        std::function<void(const std::vector<Packet>&)> meanwhile;
        size_t queued; // after the packet is given; 0: no stream
    };
    auto push = [](const Packet& p) { audio_push_voice(6, {}, p.data(), p.size()); };
    const Case cases[] = {
        {"nothing", true, [](auto&) {}, 1920},
        {"a new speaker", false, [](auto&) {}, 960},
        {"the member list drops it", true, [](auto&) { audio_keep_speakers({}); }, 0},
        {"the connection ends", true, [](auto&) { audio_remove_all_speakers(); }, 0},
        {"a new speaker, dropped", false, [](auto&) { audio_keep_speakers({}); }, 0},
        {"dropped, and a packet makes it anew", true,
         [&](auto& p) {
             audio_keep_speakers({});
             push(p[5]);
         },
         960},
        {"a second packet of the speaker", true, [&](auto& p) { push(p[5]); }, 1920},
        {"a second packet of a new speaker", false, [&](auto& p) { push(p[5]); }, 960},
    };
    const std::vector<Packet> packets = encode(sine(960 * 8, 0.5f, 600.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module(fake_clock);
        if (c.known) push(packets[0]);
        VoicePacket voice;
        take_out(voice, 6);
        c.meanwhile(packets);
        decode_and_give(voice, packets[1]);
        std::vector<SpeakerReport> activity = speaker_activity();
        ASSERT_EQ(activity.size(), c.queued ? 1u : 0u);
        if (c.queued == 0) continue;
        SpeakersState& state = audio_engine().speakers;
        {
            std::lock_guard hold(state.lock);
            const SpeakerStream& stream = state.streams.at(6);
            EXPECT_EQ(stream.queue.size(), c.queued);
            EXPECT_FALSE(stream.decoding);
        }
        push(packets[2]);
        std::lock_guard hold(state.lock);
        EXPECT_EQ(state.streams.at(6).queue.size(), c.queued + 960);
    }
}

// Each load has an engine of its own: what one load's streams, mixer and
// capture chain were handed is not in the next one's, nor the other way.
TEST(AudioEngineRecord, EachLoadStartsWithAFreshEngineAndLeavesTheOtherAlone) {
    TestModule first(fake_clock);
    const std::vector<Packet> packets = encode(sine(960, 0.5f, 600.0f));
    audio_push_voice(3, {1, 0, 1, true}, packets[0].data(), packets[0].size());
    set_mix(0.5f, 3.0f, 9.0f);
    set_speaker_gains({{3, 0.25f}});
    CaptureParams muted;
    muted.transmit_block = TransmitBlock::muted;
    muted.mic_test = 1;
    set_capture_params(muted);
    {
        TestModule second(fake_clock);
        EXPECT_TRUE(speaker_activity().empty());
        const MixerParams& mix = audio_engine().speakers.mix;
        EXPECT_EQ(mix.speaker_gain, 1.0f);
        EXPECT_EQ(mix.near_metres, 12.0f);
        EXPECT_TRUE(mix.gains.empty());
        const CaptureParams params = capture_params(audio_engine().capture);
        EXPECT_EQ(params.transmit_block, CaptureParams{}.transmit_block);
        EXPECT_EQ(params.mic_test, 0);
        audio_push_voice(8, {}, packets[0].data(), packets[0].size());
    }
    set_current_module(first.module);
    const std::vector<SpeakerReport> activity = speaker_activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].id, 3u);
    EXPECT_EQ(audio_engine().speakers.mix.speaker_gain, 0.5f);
    EXPECT_EQ(capture_params(audio_engine().capture).mic_test, 1);
}
