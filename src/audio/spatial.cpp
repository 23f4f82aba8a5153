// The spatial model. Offsets, lengths and dot products are worked out in
// double precision: a position near the end of the float range (a hostile
// peer's, or the game's memory misread) would overflow them in float and
// leave infinities and NaN in the gains, and from there in the mix. A double
// holds the square of any float's difference, so plain square roots do.
#include "audio/spatial.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace {
constexpr double behind_gain = 0.7;
constexpr double behind_lowpass = 0.28;
constexpr float pan_reach = 0.8f; // the pan never passes 80 % of the quarter circle
constexpr float sqrt2 = std::numbers::sqrt2_v<float>;
constexpr float quarter_pi = std::numbers::pi_v<float> / 4.0f;

// Limits t to lo..hi; NaN gives lo.
double bounded(double t, double lo, double hi) {
    return t >= lo ? (t <= hi ? t : hi) : lo;
}

double smoothstep01(double t) {
    t = bounded(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A gain as a float: NaN gives 0, and beyond the float range its end.
float gain_of(double value) {
    if (std::isnan(value)) return 0.0f;
    return static_cast<float>(bounded(value, -FLT_MAX, FLT_MAX));
}
} // namespace

SpatialGains spatial_gains(const MixerParams& params, uint32_t speaker_id,
                           const VoicePosition& position) {
    double dx = 0.0, dy = 0.0, dz = 0.0;
    if (position.valid) {
        dx = double{position.x} - params.pose.position[0];
        dy = double{position.y} - params.pose.position[1];
        dz = double{position.z} - params.pose.position[2];
        // A position or pose that is not a number places the voice on the
        // listener, as an invalid one does.
        if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) dx = dy = dz = 0.0;
    }
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    SpatialGains gains;
    gains.distance = static_cast<float>(std::min(distance, double{farthest_metres}));
    // apply_mix keeps the fade at 2 m or more; so does this where a float
    // cannot hold far - 2.
    const double near = params.near_metres;
    const double span = std::max(2.0, double{params.far_metres} - near);
    const double distance_gain = smoothstep01(1.0 - (distance - near) / span);
    gains.distance_gain = static_cast<float>(distance_gain);

    const double fx = params.pose.forward[0], fz = params.pose.forward[2];
    const double h = std::sqrt(dx * dx + dz * dz);
    const double f = std::sqrt(fx * fx + fz * fz);
    double pan = 0.0, behind = 0.0;
    if (h > 1.0 && f > 0.0 && std::isfinite(f)) {
        const double w = smoothstep01((h - 1.0) / 3.0);
        const double side = bounded((fz * dx - fx * dz) / (f * h), -1.0, 1.0);
        const double back = bounded(-(fx * dx + fz * dz) / (f * h), 0.0, 1.0);
        pan = w * side;
        behind = w * back;
    }

    const double audible = speaker_id == 0 || params.link_fresh ? 1.0 : 0.0;
    auto entry = params.gains.find(speaker_id);
    double volume = entry != params.gains.end() ? entry->second : 1.0;
    if (!std::isfinite(volume)) volume = 0.0;
    const double speaker_gain = std::isfinite(params.speaker_gain) ? params.speaker_gain : 0.0;
    const double base =
        speaker_gain * distance_gain * audible * volume * (1.0 + behind * (behind_gain - 1.0));
    // pan is within -1..1 here, so the angle's sine and cosine can be floats.
    const float angle = (pan_reach * static_cast<float>(pan) + 1.0f) * quarter_pi;
    gains.left = gain_of(std::min(1.0f, sqrt2 * std::cos(angle)) * base);
    gains.right = gain_of(std::min(1.0f, sqrt2 * std::sin(angle)) * base);
    gains.lowpass = static_cast<float>(1.0 + behind * (behind_lowpass - 1.0));
    return gains;
}

void apply_mix(MixerParams& params, float speaker_gain, float near_metres, float far_metres) {
    // Written so that a NaN takes the bound.
    params.far_metres = far_metres >= 2.0f ? far_metres : 2.0f;
    params.speaker_gain = speaker_gain > 0.0f ? speaker_gain : 0.0f;
    const float top = params.far_metres - 2.0f;
    params.near_metres = near_metres > 0.0f ? std::min(near_metres, top) : 0.0f;
}
