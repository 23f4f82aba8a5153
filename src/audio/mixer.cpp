#include "audio/mixer.h"

#include "audio/audio_engine.h"
#include "base/clock.h"

#include <cmath>

namespace {
// One stream's period into the output: the low-pass step and the gains
// ramped from the previous period's to this period's. A coefficient of 1 is
// no filter at all (the step gives the sample itself), which lets the loop run
// without a dependency from one sample to the next. Returns the filter's state.
template <bool Filtered>
float weigh(float* output, const float* voice, size_t count, const float* ramp, float filtered,
            float c, float from_left, float to_left, float from_right, float to_right) {
    for (size_t i = 0; i < count; ++i) {
        if constexpr (Filtered)
            filtered += (voice[i] - filtered) * c;
        else
            filtered = voice[i];
        output[2 * i] += filtered * (from_left + ramp[i] * to_left);
        output[2 * i + 1] += filtered * (from_right + ramp[i] * to_right);
    }
    return filtered;
}
} // namespace

std::vector<float> gain_ramp(size_t n) {
    std::vector<float> ramp(n);
    for (size_t i = 0; i < n; ++i) ramp[i] = static_cast<float>(i + 1) / static_cast<float>(n);
    return ramp;
}

void mix_locked(SpeakersState& speakers, float* output, size_t frames) {
    // t = (i + 1) / n for every frame of this period, the same for every stream.
    if (speakers.ramp.size() != frames) speakers.ramp = gain_ramp(frames);
    if (speakers.voice.size() < frames) speakers.voice.resize(frames);
    const float* ramp = speakers.ramp.data();
    float* voice = speakers.voice.data();
    for (auto& [id, stream] : speakers.streams) {
        const size_t count = speaker_read(stream, voice, frames);
        if (count == 0) continue;
        const SpatialGains gains = spatial_gains(speakers.mix, id, stream.position);
        // A filter state that is not a number would stay so for good: start afresh.
        if (!std::isfinite(stream.lowpass_state)) stream.lowpass_state = 0.0f;
        const float from_left = stream.previous_left_gain, from_right = stream.previous_right_gain;
        const float to_left = gains.left - from_left, to_right = gains.right - from_right;
        stream.lowpass_state =
            gains.lowpass == 1.0f
                ? weigh<false>(output, voice, count, ramp, stream.lowpass_state, gains.lowpass,
                               from_left, to_left, from_right, to_right)
                : weigh<true>(output, voice, count, ramp, stream.lowpass_state, gains.lowpass,
                              from_left, to_left, from_right, to_right);
        stream.previous_left_gain = gains.left;
        stream.previous_right_gain = gains.right;
    }
    peak_limit(speakers.limiter, output, frames);
}

void mix_voices(SpeakersState& speakers, float* output, size_t frames) {
    // The clock is read only when the lock is taken, so an uncontended
    // period costs one try.
    std::unique_lock hold(speakers.lock, std::try_to_lock);
    LockWaits& waits = speakers.lock_waits;
    if (!hold.owns_lock()) {
        const int64_t start = steady_now_ns();
        hold.lock();
        ++waits.waited;
        lock_waits_count(waits.counts, waits.longest_ns, steady_now_ns() - start);
    }
    ++waits.periods;
    mix_locked(speakers, output, frames);
}

void set_listener_pose(const ListenerPose& pose) {
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    state.mix.pose = pose;
}

void set_mix(float speaker_gain, float near_metres, float far_metres) {
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    apply_mix(state.mix, speaker_gain, near_metres, far_metres);
}

void set_link_fresh(bool fresh) {
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    state.mix.link_fresh = fresh;
}

void set_speaker_gains(const SpeakerGains& gains) {
    SpeakersState& state = audio_engine().speakers;
    SpeakerGains copy = gains; // allocated and later freed outside the lock
    {
        std::lock_guard hold(state.lock);
        state.mix.gains.swap(copy);
    }
}
