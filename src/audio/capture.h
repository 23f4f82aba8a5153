// The capture chain: 960-sample frames from the microphone through
// volume, noise suppression, level, voice gate, automatic gain, limiter and
// Opus, handed to the relay and to the mic-test voice.
#pragma once

#include "audio/audio.h"
#include "audio/dsp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct Denoiser;
struct OpusEncoder;

constexpr int max_packet_bytes = 1275;
constexpr float denoiser_scale = 32768.0f; // the noise suppressor works at the 16-bit scale

// Everything the capture callback owns while the microphone runs; the audio
// thread's open sequence resets it while the microphone is closed.
struct CaptureChain {
    FrameCutter cutter;
    Denoiser* denoiser = nullptr;     // not owned; null runs no noise suppression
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
    uint8_t packet[2][max_packet_bytes];
};

// The noise suppressor's state, made with the engine's record and freed with
// it; null when it could not be made.
struct OwnedDenoiser {
    Denoiser* denoiser;
    OwnedDenoiser();
    ~OwnedDenoiser();
    OwnedDenoiser(const OwnedDenoiser&) = delete;
    OwnedDenoiser& operator=(const OwnedDenoiser&) = delete;
};

// The capture side of the engine's record, and which thread touches what.
struct CaptureModule {
    OwnedDenoiser denoiser; // before the chain that points at it
    // The capture thread while the microphone runs; the audio thread's open
    // sequence while it is closed.
    CaptureChain chain;
    // Written by the render thread (the tick), copied once per frame by the
    // capture thread.
    std::mutex params_lock;
    CaptureParams params;
    // Stored by the capture thread, reset by the audio thread when the devices
    // close, loaded by the render thread.
    std::atomic<float> mic_level{0.0f};
    std::atomic<uint8_t> talking{0};

    CaptureModule() { chain.denoiser = denoiser.denoiser; }
};

// The reset of every device open: the chain as new (fill index, denoiser
// flag, gate, automatic gain, limiter), keeping its denoiser; it then encodes
// with the given encoder and hands its packets to the outlets (a null outlet
// drops them).
void capture_reset(CaptureChain& chain, OpusEncoder* encoder, const AudioConfig& outlets);

// Runs the chain on one frame in place with one snapshot of the parameters:
// volume, noise suppression, level, gate, then for each frame the gate lets
// out automatic gain, limiter and Opus.
void capture_frame(CaptureChain& chain, const CaptureParams& params, float* frame,
                   FrameResult& result);

// The capture callback's work: cuts the samples into frames and, for each,
// snapshots the parameters, runs the chain, publishes level and talking flag
// and hands the packets on.
void capture_samples(CaptureModule& capture, const float* samples, size_t count);

// A copy of the parameters the tick handed last.
CaptureParams capture_params(CaptureModule& capture);

// The audio thread's close sequence: level 0 and talking false.
void capture_publish_closed(CaptureModule& capture);
