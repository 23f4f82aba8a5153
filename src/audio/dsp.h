// The signal stages of the capture chain that keep state between
// frames: the voice gate, the automatic gain and the peak limiter, which the
// mixer uses too. Plain records and free functions; the owner of a
// record runs it on one thread.
#pragma once

#include "base/handoff.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int frame_samples = 960; // 20 ms at 48 kHz
constexpr int fade_samples = 120;  // 2.5 ms, every fade of the audio path
constexpr float limiter_ceiling = 0.89f;

// Peak limiter with a look-ahead of up to 48 frames and a release of 100 ms.
struct PeakLimiter {
    int32_t channels = 1;
    float gain = 1.0f;
    std::vector<float> target; // per-frame target gains; only grows
};
// Limits n interleaved frames of limiter.channels samples in place.
void peak_limit(PeakLimiter& limiter, float* samples, size_t frames);

// Automatic gain towards a level of -20 dBFS.
struct AutoGain {
    float level_estimate = -20.0f; // dBFS
    float gain_db = 0.0f;
    int32_t frame_count = 0; // saturates at 50
};
// Measures one 960-sample frame and applies the gain in place.
void auto_gain(AutoGain& agc, float* frame);

// Voice gate: push-to-talk, or voice activation with open and close
// thresholds and a hold time.
struct VoiceGate {
    bool open = false;
    int32_t hold = 0; // frames
    float previous[frame_samples] = {};
};

// What one frame of the gate hands on: 0, 1 or 2 frames of 960 samples.
struct GateOutput {
    int count = 0;
    float frames[2][frame_samples];
};

// hold_ms / 20 rounded half away from zero, at least 1.
int32_t hold_frames(float hold_ms);

// Runs the gate on one frame. peak is the frame's level; probability is the
// noise suppressor's voice probability, used only when suppressed is true.
void voice_gate(VoiceGate& gate, const float* frame, float peak, const CaptureParams& params,
                float probability, bool suppressed, GateOutput& out);

// Collects samples into 960-sample frames; leftovers wait for the next push.
struct FrameCutter {
    float frame[frame_samples] = {};
    int fill = 0;

    template <class OnFrame>
    void push(const float* samples, size_t count, OnFrame&& on_frame) {
        for (size_t i = 0; i < count; ++i) {
            frame[fill++] = samples[i];
            if (fill == frame_samples) {
                fill = 0;
                on_frame(frame);
            }
        }
    }
};
