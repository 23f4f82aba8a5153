#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
constexpr float kBehindGain = 0.7f;
constexpr float kBehindLowpass = 0.28f;
constexpr float kPanReach = 0.8f; // the pan never passes 80 % of the quarter circle
constexpr float kSqrt2 = std::numbers::sqrt2_v<float>;
constexpr float kQuarterPi = std::numbers::pi_v<float> / 4.0f;

float smoothstep01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
} // namespace

SpatialGains spatial_gains(const MixerParams& params, uint32_t speaker_id,
                           const VoicePosition& position) {
    float dx = 0.0f, dy = 0.0f, dz = 0.0f;
    if (position.valid) {
        dx = position.x - params.pose.position[0];
        dy = position.y - params.pose.position[1];
        dz = position.z - params.pose.position[2];
        // Positions come from other players and from the game's memory: one
        // that is not a number places the voice on the listener, as an
        // invalid one does, instead of leaving NaN in the stream's filter.
        if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) dx = dy = dz = 0.0f;
    }
    SpatialGains gains;
    gains.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float span = params.far_range - params.near_range;
    gains.distance_gain = smoothstep01(1.0f - (gains.distance - params.near_range) / span);

    const float fx = params.pose.forward[0], fz = params.pose.forward[2];
    const float h = std::hypot(dx, dz);
    const float f = std::hypot(fx, fz);
    float pan = 0.0f, behind = 0.0f;
    if (h > 1.0f && f > 0.0f && std::isfinite(f)) {
        const float w = smoothstep01((h - 1.0f) / 3.0f);
        const float side = std::clamp((fz * dx - fx * dz) / (f * h), -1.0f, 1.0f);
        const float back = std::clamp(-(fx * dx + fz * dz) / (f * h), 0.0f, 1.0f);
        pan = w * side;
        behind = w * back;
    }

    const float audible = speaker_id == 0 || params.link_fresh ? 1.0f : 0.0f;
    auto entry = params.gains.find(speaker_id);
    float volume = entry != params.gains.end() ? entry->second : 1.0f;
    if (!std::isfinite(volume)) volume = 0.0f;
    const float base = params.speaker_gain * gains.distance_gain * audible * volume *
                       (1.0f + behind * (kBehindGain - 1.0f));
    const float angle = (kPanReach * pan + 1.0f) * kQuarterPi;
    gains.left = std::min(1.0f, kSqrt2 * std::cos(angle)) * base;
    gains.right = std::min(1.0f, kSqrt2 * std::sin(angle)) * base;
    gains.lowpass = 1.0f + behind * (kBehindLowpass - 1.0f);
    return gains;
}

void apply_mix(MixerParams& params, float speaker_gain, float near_metres, float far_metres) {
    // Written so that a NaN takes the bound.
    params.far_range = far_metres >= 2.0f ? far_metres : 2.0f;
    params.speaker_gain = speaker_gain > 0.0f ? speaker_gain : 0.0f;
    const float top = params.far_range - 2.0f;
    params.near_range = near_metres > 0.0f ? std::min(near_metres, top) : 0.0f;
}

namespace {
// One stream into the output: the low-pass step and the gains ramped from
// the previous period's to this period's. A coefficient of 1 is no filter at
// all (the step gives the sample itself), which lets the loop run without a
// dependency from one sample to the next.
template <bool Filtered, class NextSample>
float mix_stream(float* output, size_t frames, const float* ramp, float filtered, float c,
                 float from_left, float to_left, float from_right, float to_right,
                 NextSample&& next) {
    for (size_t i = 0; i < frames; ++i) {
        float sample;
        if (!next(sample)) continue;
        if constexpr (Filtered)
            filtered += (sample - filtered) * c;
        else
            filtered = sample;
        output[2 * i] += filtered * (from_left + ramp[i] * to_left);
        output[2 * i + 1] += filtered * (from_right + ramp[i] * to_right);
    }
    return filtered;
}

template <bool Filtered>
float mix_one(SpeakerStream& stream, PlayCursor& cursor, float* output, size_t frames,
              const float* ramp, const SpatialGains& gains) {
    const float from_left = stream.previous_left_gain, from_right = stream.previous_right_gain;
    const float to_left = gains.left - from_left, to_right = gains.right - from_right;
    // In steady play every sample of this period comes straight from the queue.
    const bool steady = stream.playing && stream.fade_remaining == 0 &&
                        stream.ramp_in >= kFadeSamples && stream.queue.size() >= frames;
    if (steady) {
        cursor.consumed = frames;
        return mix_stream<Filtered>(output, frames, ramp, stream.lowpass_state, gains.lowpass,
                                    from_left, to_left, from_right, to_right,
                                    [&cursor](float& sample) {
                                        sample = cursor.reader.next();
                                        return true;
                                    });
    }
    return mix_stream<Filtered>(output, frames, ramp, stream.lowpass_state, gains.lowpass,
                                from_left, to_left, from_right, to_right,
                                [&](float& sample) { return next_sample(stream, cursor, sample); });
}
} // namespace

void mix_locked(SpeakersState& speakers, float* output, size_t frames) {
    // t = (i + 1) / n for every frame of this period, the same for every stream.
    if (speakers.ramp.size() != frames) {
        speakers.ramp.resize(frames);
        for (size_t i = 0; i < frames; ++i)
            speakers.ramp[i] = static_cast<float>(i + 1) / static_cast<float>(frames);
    }
    const float* ramp = speakers.ramp.data();
    for (auto& [id, stream] : speakers.streams) {
        if (!stream_has_sound(stream)) continue;
        const SpatialGains gains = spatial_gains(speakers.mix, id, stream.position);
        PlayCursor cursor(stream);
        stream.lowpass_state = gains.lowpass == 1.0f
                                   ? mix_one<false>(stream, cursor, output, frames, ramp, gains)
                                   : mix_one<true>(stream, cursor, output, frames, ramp, gains);
        stream.previous_left_gain = gains.left;
        stream.previous_right_gain = gains.right;
        finish_play(stream, cursor);
    }
    peak_limit(speakers.limiter, output, frames);
}

void mix_voices(float* output, size_t frames) {
    SpeakersState& state = speakers_state();
    std::lock_guard hold(state.lock);
    mix_locked(state, output, frames);
}

void set_listener_pose(const ListenerPose& pose) {
    SpeakersState& state = speakers_state();
    std::lock_guard hold(state.lock);
    state.mix.pose = pose;
}

void set_mix(float speaker_gain, float near_metres, float far_metres) {
    SpeakersState& state = speakers_state();
    std::lock_guard hold(state.lock);
    apply_mix(state.mix, speaker_gain, near_metres, far_metres);
}

void set_link_fresh(bool fresh) {
    SpeakersState& state = speakers_state();
    std::lock_guard hold(state.lock);
    state.mix.link_fresh = fresh;
}

void set_speaker_gains(const SpeakerGains& gains) {
    SpeakersState& state = speakers_state();
    SpeakerGains copy = gains; // allocated and later freed outside the lock
    {
        std::lock_guard hold(state.lock);
        state.mix.gains.swap(copy);
    }
}
