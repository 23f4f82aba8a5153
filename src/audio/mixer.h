// The spatial mixer: gains from distance and direction, the
// per-period ramps, the behind filter and the playback limiter.
#pragma once

#include "audio/speakers.h"

#include <cstddef>
#include <cstdint>

struct SpatialGains {
    float distance_gain = 0.0f; // 0..1
    float distance = 0.0f;      // metres
    float left = 0.0f;
    float right = 0.0f;
    float lowpass = 1.0f; // one-pole coefficient, 0.28..1
};

// What the model predicts for a speaker at a position, given the parameters.
SpatialGains spatial_gains(const MixerParams& params, uint32_t speaker_id,
                           const VoicePosition& position);

// set_mix's clamps: far at least 2 m, gain at least 0, near within 0..far-2.
void apply_mix(MixerParams& params, float speaker_gain, float near_metres, float far_metres);

// Mixes every stream with sound into n zero-filled interleaved stereo frames
// and limits the sum; the caller holds state.lock.
void mix_locked(SpeakersState& state, float* output, size_t frames);

// The playback callback's work: takes the speakers lock and mixes.
void mix_voices(float* output, size_t frames);
