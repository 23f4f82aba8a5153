/*
 * Works on blocks of samples in place or into a caller's buffer, with what must survive between
 * blocks kept in a record the caller passes in. The limiter first turns peaks into per-frame
 * target gains, then spreads each drop backwards in time, and last follows the targets forwards.
 * The automatic gain and the voice gate take exactly 960 mono samples a call; the gate also keeps
 * the last frame, so that it can send it late. Nothing here locks.
 */
#include "audio/dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {
// The gain falls by at most this much per frame ahead of a peak (48 frames
// from 1 to 0) and recovers by 1/4800 per frame (100 ms from 0 to 1).
constexpr float attack_step = 0.020833332f;
constexpr float release_step = 0.00020833334f;
static_assert(std::bit_cast<uint32_t>(release_step) == 0x395A740Eu);

constexpr float voice_probability = 0.5f;
constexpr float target_level_db = -20.0f;
constexpr float measure_floor_db = -55.0f;
// Counts measured frames, so 50 of them are one second of sound above the floor; silence at the
// start does not use them up.
constexpr int32_t fast_frames = 50;
} // namespace

namespace {
// Step 2 of the limiter for a fixed channel count, without branches so that
// the compiler can vectorise it: 0.89 / max(p, 0.89) is 1 exactly when p is
// at or under the ceiling (and for a NaN peak, like the comparison).
inline float larger(float a, float b) {
    return a < b ? b : a;
}

bool frame_targets_mono(const float* samples, size_t frames, float* target) {
    int over = 0;
    for (size_t i = 0; i < frames; ++i) {
        const float peak = std::fabs(samples[i]);
        over += peak > limiter_ceiling;
        target[i] = limiter_ceiling / larger(limiter_ceiling, peak);
    }
    return over != 0;
}

bool frame_targets_stereo(const float* samples, size_t frames, float* target) {
    int over = 0;
    for (size_t i = 0; i < frames; ++i) {
        const float peak = larger(std::fabs(samples[2 * i]), std::fabs(samples[2 * i + 1]));
        over += peak > limiter_ceiling;
        target[i] = limiter_ceiling / larger(limiter_ceiling, peak);
    }
    return over != 0;
}

bool frame_targets_any(const float* samples, size_t frames, size_t channels, float* target) {
    bool over = false;
    for (size_t i = 0; i < frames; ++i) {
        float peak = 0.0f;
        // One peak for all channels gives them one gain, which keeps their balance. A NaN sample
        // loses the comparison in std::max and is passed over.
        for (size_t c = 0; c < channels; ++c)
            peak = std::max(peak, std::fabs(samples[i * channels + c]));
        over |= peak > limiter_ceiling;
        target[i] = limiter_ceiling / std::max(limiter_ceiling, peak);
    }
    return over;
}

// (i + 1) / 960 for the automatic gain's ramp across a frame, worked out by
// the compiler.
struct FrameRamp {
    float t[frame_samples];
    constexpr FrameRamp() : t() {
        for (int i = 0; i < frame_samples; ++i) t[i] = static_cast<float>(i + 1) / frame_samples;
    }
};
constexpr FrameRamp frame_ramp;
} // namespace

void peak_limit(PeakLimiter& limiter, float* samples, size_t frames) {
    const size_t channels = static_cast<size_t>(std::max(limiter.channels, 1));
    if (limiter.target.size() < frames) limiter.target.resize(frames);
    float* target = limiter.target.data();

    const bool over = channels == 1   ? frame_targets_mono(samples, frames, target)
                      : channels == 2 ? frame_targets_stereo(samples, frames, target)
                                      : frame_targets_any(samples, frames, channels, target);
    // With no peak over the ceiling the block may still need work: a gain below 1 has to finish
    // its release first.
    if (!over && limiter.gain >= 1.0f) return;

    // Runs backwards so that a low target pulls down the frames before it. A peak of 1.78 has the
    // target 0.5, and the frame 24 earlier gets 0.5 + 24 / 48 = 1, so the fall starts there. It
    // cannot reach into the block before, so a peak in frame 0 cuts the gain at once.
    for (size_t i = frames; i-- > 1;)
        target[i - 1] = std::min(target[i - 1], target[i] + attack_step);

    float gain = limiter.gain;
    for (size_t i = 0; i < frames; ++i) {
        // The target always wins over the release, which keeps the peak at the ceiling. Recovery
        // from 0.5 to 1 takes 2400 frames.
        gain = std::min(gain + release_step, target[i]);
        float* frame = samples + i * channels;
        for (size_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
    limiter.gain = std::min(gain, 1.0f);
}

void auto_gain(AutoGain& agc, float* frame) {
    // Four partial sums in double precision, so the additions can overlap.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    // Needs frame_samples to be a multiple of 4, or the inner loop would run past the frame.
    for (int i = 0; i < frame_samples; i += 4)
        for (int j = 0; j < 4; ++j) sums[j] += static_cast<double>(frame[i + j]) * frame[i + j];
    const double power = ((sums[0] + sums[1]) + (sums[2] + sums[3])) / frame_samples;
    const float level = power > 0.0 ? static_cast<float>(10.0 * std::log10(power)) : -200.0f;

    // Quieter frames leave the estimate alone, so a pause does not drive the gain up. Zero or NaN
    // power counts as -200 and ends up here too.
    if (level >= measure_floor_db) {
        const bool fast = level > agc.level_estimate || agc.frame_count < fast_frames;
        const float time_constant = fast ? 0.2f : 5.0f;
        // For frames of 20 ms, 0.2 s moves the estimate about 9.5 % of the way to the level, 5 s
        // about 0.4 %.
        const float alpha = std::exp(-0.02f / time_constant);
        if (agc.frame_count < fast_frames) ++agc.frame_count;
        agc.level_estimate += (1.0f - alpha) * (level - agc.level_estimate);
    }

    // Starts from the gain the last frame ended on, so there is no jump between frames. An
    // estimate of -35 dB asks for +15 dB.
    const float previous_gain = std::pow(10.0f, agc.gain_db / 20.0f);
    agc.gain_db = std::clamp(target_level_db - agc.level_estimate, -10.0f, 20.0f);
    const float new_gain = std::pow(10.0f, agc.gain_db / 20.0f);
    const float step = new_gain - previous_gain;
    for (int i = 0; i < frame_samples; ++i) frame[i] *= previous_gain + step * frame_ramp.t[i];
}

int32_t hold_frames(float hold_ms) {
    float frames = hold_ms / 20.0f;
    if (!(frames >= 1.0f)) return 1; // also NaN
    // Bounds the value, infinity included, before the conversion to an integer.
    if (frames > 1.0e6f) frames = 1.0e6f;
    return std::max<int32_t>(1, static_cast<int32_t>(std::lround(frames)));
}

void voice_gate(VoiceGate& gate, const float* frame, float peak, const CaptureParams& params,
                float probability, bool suppressed, GateOutput& out) {
    const bool forced_closed = params.transmit_block != TransmitBlock::send && !params.mic_test;
    const bool voice_activation = params.open_mic != 0;
    bool open;
    if (forced_closed) {
        gate.hold = 0;
        open = false;
    } else if (!voice_activation) {
        gate.hold = 0;
        open = params.push_to_talk != 0;
    } else {
        const int32_t hold = hold_frames(params.hold_ms);
        // An open gate takes the lower threshold, so a level hovering near one value does not flap
        // it; a close threshold set above the open one has no effect.
        const float threshold = gate.open ? std::min(params.open_threshold, params.close_threshold)
                                          : params.open_threshold;
        const bool voice = peak >= threshold && (!suppressed || probability >= voice_probability);
        // The voice frame itself uses up one count: a hold of 200 ms is 10 frames, the gate stays
        // open for 9 more without voice and closes on the tenth.
        if (voice)
            gate.hold = hold;
        else if (gate.hold >= 1)
            --gate.hold;
        open = gate.hold > 0;
    }

    const size_t bytes = sizeof(float) * frame_samples;
    out.count = 0;
    if (open && gate.open) {
        std::memcpy(out.frames[0], frame, bytes);
        out.count = 1;
    } else if (open) {
        // Voice is noticed only after it began, so the frame before goes out first and carries the
        // fade. Push-to-talk skips it, as it holds sound from before the key.
        if (voice_activation) {
            std::memcpy(out.frames[0], gate.previous, bytes);
            std::memcpy(out.frames[1], frame, bytes);
            out.count = 2;
        } else {
            std::memcpy(out.frames[0], frame, bytes);
            out.count = 1;
        }
        for (int k = 0; k < fade_samples; ++k)
            out.frames[0][k] *= static_cast<float>(k) / fade_samples;
    } else if (gate.open) {
        float* tail = out.frames[0];
        for (int k = 0; k < fade_samples; ++k)
            tail[k] = frame[k] * (1.0f - static_cast<float>(k + 1) / fade_samples);
        std::memset(tail + fade_samples, 0, sizeof(float) * (frame_samples - fade_samples));
        out.count = 1;
    }
    gate.open = open;
    std::memcpy(gate.previous, frame, bytes);
}
