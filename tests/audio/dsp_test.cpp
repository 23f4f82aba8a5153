// The capture chain's stateful stages on synthetic signals: voice gate, automatic
// gain, peak limiter, and the frame cutter and queue they feed.
#include "audio/dsp.h"
#include "audio/sample_fifo.h"
#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace audio_test;

namespace {

// Checks each stage by itself on made-up frames, without starting an engine. A stage keeps its
// memory in a small struct that the test passes in again with each frame, so the order of the
// frames is part of what is expected. Copying such a struct lets a test try two continuations from
// one state, or compare before and after. Gate tests look at how many frames come out and whether
// the gate is open; the gain and limiter tests look at samples changed in place and at the state
// carried on.
CaptureParams voice_activation(float hold_ms = 500.0f) {
    CaptureParams p;
    p.transmit_block = TransmitBlock::send;
    p.open_mic = 1;
    p.hold_ms = hold_ms;
    p.open_threshold = 0.01f;
    p.close_threshold = 0.005f;
    return p;
}

CaptureParams push_to_talk(bool held) {
    CaptureParams p;
    p.transmit_block = TransmitBlock::send;
    p.open_mic = 0;
    p.push_to_talk = held ? 1 : 0;
    return p;
}

// A frame of constant value (its peak is |value|), frame k distinguishable.
std::vector<float> constant_frame(float value) {
    return std::vector<float>(frame_samples, value);
}

// Keeps a gate and its output together over a run of frames. One number serves as the sample value
// and as the peak, so it should not be negative. The output is written anew by each step, and the
// count returned is that of the latest frame alone.
struct GateRun {
    VoiceGate gate;
    GateOutput out;
    int step(const CaptureParams& p, float peak, float probability = 1.0f,
             bool suppressed = false) {
        std::vector<float> frame = constant_frame(peak);
        voice_gate(gate, frame.data(), peak, p, probability, suppressed, out);
        return out.count;
    }
};

} // namespace

// The hold is the time divided by 20 ms, rounded, with a minimum of one frame: 500 ms gives 25 and
// 29 ms gives 1.45, so 1. Zero, negative and NaN settings end at the minimum too.
TEST(HoldFrames, RoundsHalfAwayFromZeroAndIsAtLeastOne) {
    EXPECT_EQ(hold_frames(500.0f), 25);
    EXPECT_EQ(hold_frames(0.0f), 1);
    EXPECT_EQ(hold_frames(9.0f), 1);
    EXPECT_EQ(hold_frames(10.0f), 1); // 0.5 -> 1
    EXPECT_EQ(hold_frames(30.0f), 2); // 1.5 -> 2
    EXPECT_EQ(hold_frames(29.0f), 1); // 1.45 -> 1
    EXPECT_EQ(hold_frames(-100.0f), 1);
    EXPECT_EQ(hold_frames(std::nanf("")), 1);
}

// Voice activation, frame by frame: the level (and, with noise suppression,
// the voice probability) of each frame, and how many frames the gate sends
// for it and whether it is open after it.
struct GateStep {
    float peak;
    int frames;
    bool open;
    // The gate looks at this only when suppressed is true, so steps that leave both out are judged
    // by their peak alone.
    float probability = 1.0f;
    bool suppressed = false;
};

struct GateCase {
    const char* name;
    float hold_ms;
    float open_threshold, close_threshold;
    std::vector<GateStep> steps;
};

std::vector<GateStep> repeated(int times, GateStep step) {
    return std::vector<GateStep>(static_cast<size_t>(times), step);
}

std::vector<GateStep> joined(std::initializer_list<std::vector<GateStep>> parts) {
    std::vector<GateStep> all;
    for (const std::vector<GateStep>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// These two are computed when the program starts, in the order they are defined. They must stay
// above the table, which copies their values.
const float minus_40_db = std::pow(10.0f, -40.0f / 20.0f); // 0.01
const float minus_46_db = std::pow(10.0f, -46.0f / 20.0f); // 0.00501

const GateCase gate_cases[] = {
    // Opening sends the previous frame too; after the last voice frame a
    // 500 ms hold keeps the gate open for 24 more frames, then one fades out.
    {"hold 500 ms", 500.0f, 0.01f, 0.005f,
     joined({{{0.0f, 0, false}, {0.1f, 2, true}},
             repeated(4, {0.1f, 1, true}),
             repeated(24, {0.0f, 1, true}),
             {{0.0f, 1, false}, {0.0f, 0, false}, {0.0f, 0, false}}})},
    {"hold 0 closes on the first quiet frame",
     0.0f,
     0.01f,
     0.005f,
     {{0.1f, 2, true}, {0.1f, 1, true}, {0.0f, 1, false}, {0.0f, 0, false}}},
    // Open at -40 dB, stay open down to -46 dB.
    {"the close threshold holds the gate open below the open threshold",
     0.0f,
     minus_40_db,
     minus_46_db,
     {{0.009f, 0, false},
      {0.0101f, 2, true},
      {0.0051f, 1, true},
      {0.0049f, 1, false},
      {0.006f, 0, false}}},
    {"a close threshold above the open one: the open threshold in both states",
     0.0f,
     0.01f,
     0.02f,
     {{0.011f, 2, true}, {0.015f, 1, true}, {0.0099f, 1, false}}},
    // Loud but not voice; without suppression the probability is ignored.
    {"a voice probability under one half counts as quiet",
     0.0f,
     0.01f,
     0.005f,
     {{0.5f, 0, false, 0.49f, true},
      {0.5f, 2, true, 0.5f, true},
      {0.5f, 1, false, 0.2f, true},
      {0.5f, 2, true, 0.0f, false}}},
};

TEST(VoiceGate, VoiceActivationFrameByFrame) {
    for (const GateCase& c : gate_cases) {
        // A new gate for each case, so no hold or kept frame leaks from one row into the next.
        GateRun run;
        CaptureParams p = voice_activation(c.hold_ms);
        p.open_threshold = c.open_threshold;
        p.close_threshold = c.close_threshold;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const GateStep& step = c.steps[i];
            EXPECT_EQ(run.step(p, step.peak, step.probability, step.suppressed), step.frames)
                << c.name << ", frame " << i;
            EXPECT_EQ(run.gate.open, step.open) << c.name << ", frame " << i;
        }
    }
}

// The quiet frame peaks at 0.004, under the threshold of 0.01, so nothing is sent, but the gate
// keeps it. When the loud frame opens the gate, the kept one goes first, rising from 0 at its
// first sample to full level at fade_samples, and the current one follows unchanged. This saves
// the soft start of a word.
TEST(VoiceGate, VoiceActivationStartSendsPreviousFrameFadedInThenCurrent) {
    VoiceGate gate;
    GateOutput out;
    const CaptureParams p = voice_activation();
    std::vector<float> quiet = sine(frame_samples, 0.004f, 300.0f);
    // Starting at sample frame_samples continues the phase of the frame before.
    std::vector<float> loud = sine(frame_samples, 0.3f, 300.0f, frame_samples);
    voice_gate(gate, quiet.data(), peak_of(quiet), p, 1.0f, false, out);
    ASSERT_EQ(out.count, 0);
    voice_gate(gate, loud.data(), peak_of(loud), p, 1.0f, false, out);
    ASSERT_EQ(out.count, 2);
    for (int k = 0; k < frame_samples; ++k) {
        float fade = k < fade_samples ? static_cast<float>(k) / fade_samples : 1.0f;
        EXPECT_FLOAT_EQ(out.frames[0][k], quiet[k] * fade) << k;
        EXPECT_FLOAT_EQ(out.frames[1][k], loud[k]) << k;
    }
    EXPECT_EQ(out.frames[0][0], 0.0f);
}

// The gate saw frame a while the key was up, and still only b is sent when the key goes down. What
// was said before the press stays private to the chain.
TEST(VoiceGate, PushToTalkStartSendsOnlyTheCurrentFrameFadedIn) {
    VoiceGate gate;
    GateOutput out;
    std::vector<float> a = sine(frame_samples, 0.3f, 440.0f);
    std::vector<float> b = sine(frame_samples, 0.3f, 440.0f, frame_samples);
    voice_gate(gate, a.data(), peak_of(a), push_to_talk(false), 1.0f, false, out);
    EXPECT_EQ(out.count, 0);
    voice_gate(gate, b.data(), peak_of(b), push_to_talk(true), 1.0f, false, out);
    ASSERT_EQ(out.count, 1);
    for (int k = 0; k < frame_samples; ++k) {
        float fade = k < fade_samples ? static_cast<float>(k) / fade_samples : 1.0f;
        EXPECT_FLOAT_EQ(out.frames[0][k], b[k] * fade) << k;
    }
    // A peak of 0 is passed on purpose: while the key is held the level does not matter. The exact
    // comparison below shows that only the first frame is faded.
    voice_gate(gate, a.data(), 0.0f, push_to_talk(true), 1.0f, false, out); // key still held
    EXPECT_EQ(out.count, 1);
    EXPECT_EQ(std::vector<float>(out.frames[0], out.frames[0] + frame_samples), a);
}

// The fade-out uses k + 1, so the last sample of the fade is exactly 0 and the rest of the frame
// stays silent. The fade-in uses k and so starts at exactly 0. After this one frame the closed
// gate sends nothing.
TEST(VoiceGate, ClosingSendsOneFadeOutFrameThenSilence) {
    VoiceGate gate;
    GateOutput out;
    std::vector<float> a = sine(frame_samples, 0.3f, 440.0f);
    voice_gate(gate, a.data(), peak_of(a), push_to_talk(true), 1.0f, false, out);
    voice_gate(gate, a.data(), peak_of(a), push_to_talk(false), 1.0f, false, out);
    ASSERT_EQ(out.count, 1);
    for (int k = 0; k < frame_samples; ++k) {
        float expected =
            k < fade_samples ? a[k] * (1.0f - static_cast<float>(k + 1) / fade_samples) : 0.0f;
        EXPECT_FLOAT_EQ(out.frames[0][k], expected) << k;
    }
    EXPECT_EQ(out.frames[0][fade_samples - 1], 0.0f);
    voice_gate(gate, a.data(), peak_of(a), push_to_talk(false), 1.0f, false, out);
    EXPECT_EQ(out.count, 0);
}

// Each reason for blocking must beat both the held key and a loud voice. The steps share one gate,
// so their order matters: it is still closed when the mic test opens it, and open when the mic
// test ends, which is why that last step sends one fade-out frame.
TEST(VoiceGate, ForcedClosedWhileSendingIsBlockedUnlessMicTest) {
    for (TransmitBlock block :
         {TransmitBlock::no_room, TransmitBlock::not_in_gameplay, TransmitBlock::muted}) {
        GateRun run;
        CaptureParams p = push_to_talk(true);
        p.transmit_block = block;
        EXPECT_EQ(run.step(p, 0.5f), 0);
        EXPECT_FALSE(run.gate.open);
        CaptureParams va = voice_activation();
        va.transmit_block = block;
        EXPECT_EQ(run.step(va, 0.5f), 0);
        EXPECT_EQ(run.gate.hold, 0);

        p.mic_test = 1; // the gate works while Mic Test is on
        EXPECT_EQ(run.step(p, 0.5f), 1);
        EXPECT_TRUE(run.gate.open);
        p.mic_test = 0; // and sending blocked again closes it with a fade-out frame
        EXPECT_EQ(run.step(p, 0.5f), 1);
        EXPECT_FALSE(run.gate.open);
    }
}

// A loud frame sets the hold to 25. If blocking left it there, the gate could stay open on the
// silent frame that follows once sending is allowed again.
TEST(VoiceGate, BlockingSendingResetsTheHold) {
    GateRun run;
    CaptureParams p = voice_activation(500.0f);
    run.step(p, 0.1f);
    EXPECT_EQ(run.gate.hold, 25);
    p.transmit_block = TransmitBlock::muted;
    run.step(p, 0.1f);
    EXPECT_EQ(run.gate.hold, 0);
    p.transmit_block = TransmitBlock::send;
    run.step(p, 0.0f);
    EXPECT_FALSE(run.gate.open);
}

// ---- automatic gain

namespace {
// A 500 Hz sine (10 whole cycles a frame) whose mean power is level_db dBFS.
std::vector<float> frame_at(float level_db, size_t frame_index) {
    // A sine's mean power is half its squared amplitude, hence the factor of 2: for -30 dBFS the
    // amplitude is the root of 0.002, about 0.0447.
    float amplitude = std::sqrt(2.0f * std::pow(10.0f, level_db / 10.0f));
    return sine(frame_samples, amplitude, 500.0f, frame_index * frame_samples);
}
// Returns the output level of the last frame alone, in dBFS. It needs at least one frame, since
// the logarithm of the initial 0 is not finite. The state in agc carries on from call to call.
float run_frames(AutoGain& agc, float level_db, int frames) {
    double out_power = 0.0;
    for (int i = 0; i < frames; ++i) {
        std::vector<float> f = frame_at(level_db, static_cast<size_t>(i));
        auto_gain(agc, f.data());
        double r = rms_of(f.data(), f.size());
        out_power = r * r;
    }
    return static_cast<float>(10.0 * std::log10(out_power));
}
} // namespace

// The stage aims at -20 dBFS, so an input at -30 needs +10 dB. The frame counter stops at 50
// although 1000 frames are run.
TEST(AutoGain, SteadyMinus30SettlesAtPlus10) {
    AutoGain agc;
    float out_level = run_frames(agc, -30.0f, 50 * 20); // 20 s
    EXPECT_EQ(agc.frame_count, 50);
    EXPECT_NEAR(agc.level_estimate, -30.0f, 0.01f);
    EXPECT_NEAR(agc.gain_db, 10.0f, 0.01f);
    EXPECT_NEAR(out_level, -20.0f, 0.02f);
}

TEST(AutoGain, RisesFastFallsSlowly) {
    AutoGain agc;
    // The estimate starts at -20 dBFS. One second is five time constants of 0.2 s, which leaves 10
    // * exp(-5), about 0.07 dB, of the way to -30.
    run_frames(agc, -30.0f, 50); // the first second uses 0.2 s both ways
    EXPECT_NEAR(agc.level_estimate, -30.0f, 0.1f);
    AutoGain louder = agc;
    // Ten frames are 0.2 s, one full time constant, so the estimate covers 63 % of the 5 dB, about
    // 3.2 dB.
    run_frames(louder, -25.0f, 10); // rising: 0.2 s, about 63 % in 0.2 s
    EXPECT_NEAR(louder.level_estimate - agc.level_estimate, 5.0f * (1.0f - std::exp(-1.0f)), 0.1f);
    AutoGain quieter = agc;
    // The same 0.2 s is only 0.04 of the 5 s constant, so the estimate drops by about 0.2 dB.
    // Short pauses therefore hardly raise the gain.
    run_frames(quieter, -35.0f, 10); // falling after 50 frames: 5 s
    EXPECT_NEAR(agc.level_estimate - quieter.level_estimate, 5.0f * (1.0f - std::exp(-0.04f)),
                0.02f);
}

// An input of -50 dBFS would need +30 dB and one of -5 would need -15 dB, so both runs end at a
// limit. The quiet one stays above -55 dBFS, or it would be skipped as silence.
TEST(AutoGain, StopsAtPlus20AndMinus10) {
    AutoGain quiet;
    run_frames(quiet, -50.0f, 500);
    EXPECT_FLOAT_EQ(quiet.gain_db, 20.0f);
    AutoGain loud;
    run_frames(loud, -5.0f, 500);
    EXPECT_FLOAT_EQ(loud.gain_db, -10.0f);
}

TEST(AutoGain, SilenceLeavesItAlone) {
    AutoGain agc;
    run_frames(agc, -30.0f, 500);
    const AutoGain before = agc;
    std::vector<float> silence(frame_samples, 0.0f);
    // An all-zero frame has no finite level in decibels, so it must not reach the estimate. The
    // checks below are exact, as skipped frames may not move the state at all.
    for (int i = 0; i < 200; ++i) auto_gain(agc, silence.data());
    run_frames(agc, -60.0f, 100); // below -55 dBFS counts as silence too
    EXPECT_EQ(agc.level_estimate, before.level_estimate);
    EXPECT_EQ(agc.gain_db, before.gain_db);
    EXPECT_EQ(agc.frame_count, before.frame_count);
}

TEST(AutoGain, GainRampsLinearlyAcrossTheFrame) {
    AutoGain agc;
    // With the count at 50 and the estimate already equal to the input level, the estimate stays
    // put and the gain goes straight to +10 dB.
    agc.frame_count = 50;
    agc.level_estimate = -30.0f;
    agc.gain_db = 0.0f; // the next frame moves the gain from 0 dB to +10 dB
    std::vector<float> ones(frame_samples, 0.03162278f); // -30 dBFS constant
    auto_gain(agc, ones.data());
    const float g1 = std::pow(10.0f, agc.gain_db / 20.0f);
    for (int i = 0; i < frame_samples; i += 97) {
        // The ramp runs from the old gain to the new one and reaches it on the last sample, so the
        // next frame can go on without a step. Here g1 is about 3.16.
        float g = 1.0f + (g1 - 1.0f) * static_cast<float>(i + 1) / frame_samples;
        EXPECT_NEAR(ones[i], 0.03162278f * g, 1e-6f) << i;
    }
    EXPECT_NEAR(ones[frame_samples - 1], 0.03162278f * g1, 1e-6f);
}

// ---- peak limiter

namespace {
// The limiter keeps every sample at or under 0.89 up to float rounding of
// p * (0.89 / p).
constexpr float ceiling_slack = 0.89f * (1.0f + 2.0f * 1.1920929e-7f);
} // namespace

// The peak of 0.88 is just under the ceiling, and at a gain of exactly 1 the samples must come
// back bit for bit.
TEST(PeakLimiter, QuietSignalAtFullGainIsUntouched) {
    PeakLimiter limiter;
    std::vector<float> signal = sine(960, 0.88f, 440.0f);
    std::vector<float> copy = signal;
    peak_limit(limiter, signal.data(), 960);
    EXPECT_EQ(signal, copy);
    EXPECT_EQ(limiter.gain, 1.0f);
}

TEST(PeakLimiter, CaptureFrameReachingOneStaysUnderCeilingAndReleasesOver100ms) {
    PeakLimiter limiter;
    std::vector<float> loud = sine(960, 1.0f, 440.0f);
    peak_limit(limiter, loud.data(), 960);
    EXPECT_LE(peak_of(loud), ceiling_slack);
    EXPECT_GT(peak_of(loud), 0.85f);
    EXPECT_LT(limiter.gain, 0.92f);

    // A very loud frame takes the gain to nearly 0; it then recovers by
    // 1/4800 per frame, 0 to 1 in 100 ms.
    std::vector<float> spike(960, 0.0f);
    // The peak is put on the last sample so that no recovery follows it in this call: the gain
    // left behind is 0.89 / 100, or 0.0089.
    spike[959] = 100.0f;
    peak_limit(limiter, spike.data(), 960);
    EXPECT_LE(peak_of(spike), ceiling_slack);
    const float low = limiter.gain;
    EXPECT_NEAR(low, 0.0089f, 1e-4f);
    std::vector<float> quiet(2400, 0.1f);
    peak_limit(limiter, quiet.data(), 2400); // 50 ms
    // 2400 steps of 1/4800 add 0.5 to the gain. The first quiet sample already has one step of
    // recovery in it, as the next check shows.
    EXPECT_NEAR(limiter.gain, low + 2400.0f / 4800.0f, 1e-3f);
    EXPECT_NEAR(quiet[0], 0.1f * (low + 1.0f / 4800.0f), 1e-6f);
    peak_limit(limiter, quiet.data(), 2400); // 100 ms in all: back at 1
    EXPECT_NEAR(limiter.gain, 1.0f, 0.01f);
    std::vector<float> more(960, 0.1f);
    peak_limit(limiter, more.data(), 960);
    EXPECT_EQ(limiter.gain, 1.0f);
}

TEST(PeakLimiter, GainFallsAheadOfAPeak) {
    PeakLimiter limiter;
    std::vector<float> signal(200, 0.5f);
    // The ceiling over the peak gives the target: 0.89 / 1.78 is 0.5.
    signal[100] = 1.78f; // target 0.5
    peak_limit(limiter, signal.data(), 200);
    EXPECT_NEAR(signal[100], 0.89f, 1e-6f);
    // The backward pass lets the gain fall 0.0208 a frame: 24 frames ahead.
    EXPECT_FLOAT_EQ(signal[75], 0.5f);
    // Going back from 0.5 at sample 100 by 1/48 a sample, the gain is 1 again at sample 76. So 75
    // is untouched, 77 is already lowered, and 99 has 0.5208.
    EXPECT_LT(signal[77], 0.5f);
    EXPECT_NEAR(signal[99], 0.5f * (0.5f + 0.020833332f), 1e-5f);
}

TEST(PeakLimiter, StereoUsesTheLargerChannelAndRandomSignalsStayUnder) {
    // Two channels, full gain and no targets yet. The length passed to peak_limit counts stereo
    // frames, so 4800 stands for 9600 floats.
    PeakLimiter limiter{2, 1.0f, {}};
    std::vector<float> stereo = noise(2 * 4800, 3.0f);
    peak_limit(limiter, stereo.data(), 4800);
    EXPECT_LE(peak_of(stereo), ceiling_slack);
    // One limiter runs through all the blocks, so the gain left by one block must also suit a peak
    // at the start of the next.
    for (int block = 0; block < 50; ++block) {
        std::vector<float> more = noise(2 * 480, 2.0f, 100 + block);
        peak_limit(limiter, more.data(), 480);
        ASSERT_LE(peak_of(more), ceiling_slack);
    }
}

// ---- frame cutter

TEST(FrameCutter, CallbacksOf441And960And3000SamplesGiveWhole960SampleFrames) {
    for (size_t size : {size_t{441}, size_t{960}, size_t{3000}}) {
        FrameCutter cutter;
        // The 13 extra samples leave a last short callback. For 441 this makes 3100 samples: 3
        // frames and 220 left over.
        std::vector<float> input(size * 7 + 13);
        // The samples count upwards, so one that is lost, repeated or out of order shows up in the
        // comparison.
        std::iota(input.begin(), input.end(), 0.0f);
        std::vector<float> seen;
        size_t frames = 0;
        for (size_t at = 0; at < input.size(); at += size) {
            size_t n = std::min(size, input.size() - at);
            cutter.push(input.data() + at, n, [&](float* frame) {
                ++frames;
                seen.insert(seen.end(), frame, frame + frame_samples);
            });
        }
        EXPECT_EQ(frames, input.size() / frame_samples) << size;
        EXPECT_EQ(static_cast<size_t>(cutter.fill), input.size() % frame_samples) << size;
        ASSERT_EQ(seen.size(), frames * frame_samples);
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], input[i]) << size << " " << i;
    }
}

// ---- queue

TEST(SampleFifo, AppendPopAndReadAcrossChunks) {
    SampleFifo fifo;
    std::vector<float> expected;
    float next = 0.0f;
    std::mt19937 generator(3);
    for (int round = 0; round < 400; ++round) {
        size_t add = generator() % 3000;
        std::vector<float> block(add);
        for (float& s : block) s = next++;
        fifo.append(block.data(), block.size());
        expected.insert(expected.end(), block.begin(), block.end());
        // The + 1 lets a round empty the queue completely, and avoids a modulo by 0 when it is
        // already empty.
        size_t drop = generator() % (fifo.size() + 1);
        fifo.pop(drop);
        expected.erase(expected.begin(), expected.begin() + static_cast<long>(drop));
        ASSERT_EQ(fifo.size(), expected.size());
        // Reading does not remove anything, so the next round still finds these samples in the
        // queue.
        SampleFifo::Reader reader = fifo.reader();
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(reader.next(), expected[i]);
    }
    std::vector<float> front(std::min<size_t>(120, fifo.size()));
    fifo.copy_front(front.data(), front.size());
    for (size_t i = 0; i < front.size(); ++i) EXPECT_EQ(front[i], expected[i]);
    // Popping everything and then appending checks that an emptied queue can be used again and
    // that its front is the new sample.
    fifo.pop(fifo.size());
    EXPECT_TRUE(fifo.empty());
    float one = 5.0f;
    fifo.append(&one, 1);
    EXPECT_EQ(fifo.reader().next(), 5.0f);
}
