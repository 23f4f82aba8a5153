// The capture chain: 960-sample frames from the microphone through
// volume, noise suppression, level, voice gate, automatic gain, limiter and
// Opus, handed to the relay and to the mic-test voice.
#pragma once

#include "audio/audio.h"
#include "audio/dsp.h"

#include <cstddef>
#include <cstdint>

struct Denoiser;
struct OpusEncoder;

constexpr int kMaxPacketBytes = 1275;
constexpr float kDenoiserScale = 32768.0f; // the noise suppressor works at the 16-bit scale

// Everything the capture callback owns while the microphone runs; the audio
// thread's open sequence resets it while the microphone is closed.
struct CaptureChain {
    FrameCutter cutter;
    Denoiser* denoiser = nullptr;     // not owned
    bool suppressed_previous = false; // noise suppression ran on the previous frame
    VoiceGate gate;
    GateOutput gated; // the gate's output of the current frame
    AutoGain agc;
    PeakLimiter limiter;
    OpusEncoder* encoder = nullptr; // not owned; made and destroyed by the audio thread
    AudioConfig outlets;            // where the packets go
    uint64_t frames = 0;            // frames processed since the last reset
};

// What one frame produced: its level, the gate state and 0..2 packets.
struct FrameResult {
    float level = 0.0f;
    bool open = false;
    float probability = 0.0f; // the larger of the two halves' voice probabilities
    bool suppressed = false;
    int packets = 0;
    int bytes[2] = {0, 0};
    uint8_t packet[2][kMaxPacketBytes];
};

// The module's chain, used by the capture callback.
CaptureChain& capture_chain();
// The denoiser made when the module was loaded (null if that failed).
Denoiser* module_denoiser();

// The reset of every device open: the chain as new (fill index, denoiser
// flag, gate, automatic gain, limiter), keeping its denoiser (the module's
// when it has none); it then encodes with the given encoder and hands its
// packets to the outlets (a null outlet drops them).
void capture_reset(CaptureChain& chain, OpusEncoder* encoder, const AudioConfig& outlets);

// Runs the chain on one frame in place with one snapshot of the parameters:
// volume, noise suppression, level, gate, then for each frame the gate lets
// out automatic gain, limiter and Opus.
void capture_frame(CaptureChain& chain, const CaptureParams& params, float* frame,
                   FrameResult& result);

// The capture callback's work: cuts the samples into frames and, for each,
// snapshots the parameters, runs the chain, publishes level and talking flag
// and hands the packets on.
void capture_samples(CaptureChain& chain, const float* samples, size_t count);

// A copy of the parameters the tick handed last.
CaptureParams capture_params();

// The audio thread's close sequence: level 0 and talking false.
void capture_publish_closed();
