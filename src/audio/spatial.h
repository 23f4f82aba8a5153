// The spatial model: what a listener hears of a speaker from where both
// stand, as a distance gain, left and right gains and the behind filter's
// coefficient. Pure: parameters in, gains out; no lock and no state.
#pragma once

#include "base/handoff.h"
#include "base/voice.h"

#include <cstdint>

// The mixer's inputs, as the frame tick hands them.
struct MixerParams {
    ListenerPose pose;
    float speaker_gain = 1.0f;
    float near_metres = 12.0f; // metres
    float far_metres = 40.0f;  // metres
    bool link_fresh = true;
    SpeakerGains gains;
};

struct SpatialGains {
    float distance_gain = 0.0f; // 0..1
    float distance = 0.0f;      // metres, at most farthest_metres
    float left = 0.0f;
    float right = 0.0f;
    float lowpass = 1.0f; // one-pole coefficient, 0.28..1
};

// Farther than any map: the distance reported for a position farther still,
// which keeps it and its game units finite.
constexpr float farthest_metres = 1.0e7f;

// The gains of a speaker at a position for the listener the parameters name.
// Finite for any position and pose a float can hold.
SpatialGains spatial_gains(const MixerParams& params, uint32_t speaker_id,
                           const VoicePosition& position);

// set_mix's clamps: far at least 2 m, gain at least 0, near within 0..far-2.
void apply_mix(MixerParams& params, float speaker_gain, float near_metres, float far_metres);
