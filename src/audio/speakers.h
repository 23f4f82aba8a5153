// Voice receive and decode: one stream per speaker with its own
// Opus decoder and a queue of decoded samples that acts as the jitter buffer.
// The streams and the mixer's parameters share the speakers lock.
#pragma once

#include "audio/audio.h"
#include "audio/dsp.h"
#include "audio/sample_fifo.h"
#include "audio/spatial.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

struct OpusDecoder;

constexpr size_t kStartLevel = 2880;     // 60 ms queued before a stream plays
constexpr size_t kOverflowLimit = 9600;  // 200 ms: trim above this
constexpr size_t kTrimTarget = 2880;     // newest samples kept by a trim
constexpr int kDecodeCapacity = 5760;    // 120 ms, the largest packet
constexpr int kConcealmentRequest = 960; // 20 ms of loss concealment
constexpr int64_t kTalkingWindowNs = 300'000'000;

struct SpeakerStream {
    OpusDecoder* decoder = nullptr; // owned
    SampleFifo queue;
    VoicePosition position;
    int64_t last_packet_time = 0; // steady_now_ns
    // The play-out, which speaker_read and the trim in audio_push_voice keep.
    bool playing = false;
    int32_t ramp_in = 0; // samples played since the queue (re)started, up to kFadeSamples
    float fade[kFadeSamples] = {};
    int32_t fade_remaining = 0;
    // The mixer's: the gains at the end of the last period and the filter's output.
    float previous_left_gain = 0.0f, previous_right_gain = 0.0f;
    float lowpass_state = 0.0f;

    SpeakerStream() = default;
    SpeakerStream(const SpeakerStream&) = delete;
    SpeakerStream& operator=(const SpeakerStream&) = delete;
    ~SpeakerStream();
};

// Everything under the speakers lock.
struct SpeakersState {
    std::mutex lock;
    std::map<uint32_t, SpeakerStream> streams;
    MixerParams mix;
    PeakLimiter limiter{2, 1.0f, {}}; // the playback limiter, never reset
    std::vector<float> ramp;          // (i + 1) / n for the mixer's gain ramps
    std::vector<float> voice;         // one stream's samples of the period
    float decoded[kDecodeCapacity];   // decode scratch, used under the lock
};

// The module's one instance.
SpeakersState& speakers_state();

// audio_push_voice's work on a state whose lock the caller holds; now_ns is
// the packet's arrival time.
void push_voice_locked(SpeakersState& state, uint32_t speaker_id, VoicePosition position,
                       const uint8_t* packet, size_t length, int64_t now_ns);

// The play-out of one playback period: up to n samples of the stream into
// out, taken from its queue, with the start at 60 ms queued, the ramp-in, the
// fade tails and the loss concealment of an underrun. The samples always come
// first; the voice adds nothing to the frames after the count returned. 0 when
// the stream has no sound this period (not playing, not fading, too little
// queued). The caller holds the speakers lock.
size_t speaker_read(SpeakerStream& stream, float* out, size_t n);
