// Voice receive and decode: one stream per speaker with its own
// Opus decoder and a queue of decoded samples that acts as the jitter buffer.
// The streams and the mixer's parameters share the speakers lock.
#pragma once

#include "audio/audio.h"
#include "audio/dsp.h"
#include "audio/sample_fifo.h"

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
    bool playing = false;
    VoicePosition position;
    int64_t last_packet_time = 0; // steady_now_ns
    float previous_left_gain = 0.0f, previous_right_gain = 0.0f;
    float lowpass_state = 0.0f;
    int32_t ramp_in = 0;
    float fade[kFadeSamples] = {};
    int32_t fade_remaining = 0;

    SpeakerStream() = default;
    SpeakerStream(const SpeakerStream&) = delete;
    SpeakerStream& operator=(const SpeakerStream&) = delete;
    ~SpeakerStream();
};

// The mixer's inputs, as the frame tick hands them.
struct MixerParams {
    ListenerPose pose;
    float speaker_gain = 1.0f;
    float near_range = 12.0f; // metres
    float far_range = 40.0f;  // metres
    bool link_fresh = true;
    SpeakerGains gains;
};

// Everything under the speakers lock.
struct SpeakersState {
    std::mutex lock;
    std::map<uint32_t, SpeakerStream> streams;
    MixerParams mix;
    PeakLimiter limiter{2, 1.0f, {}}; // the playback limiter, never reset
    std::vector<float> ramp;          // (i + 1) / n for the mixer's gain ramps
    float decoded[kDecodeCapacity];   // decode scratch, used under the lock
};

// The module's one instance.
SpeakersState& speakers_state();

// audio_push_voice's work on a state whose lock the caller holds; now_ns is
// the packet's arrival time.
void push_voice_locked(SpeakersState& state, uint32_t speaker_id, VoicePosition position,
                       const uint8_t* packet, size_t length, int64_t now_ns);

// The mixer's view of one stream during one playback callback.
struct PlayCursor {
    explicit PlayCursor(const SpeakerStream& stream) : reader(stream.queue.reader()) {}
    SampleFifo::Reader reader;
    size_t consumed = 0; // queue samples taken during this callback
};

// Whether the mixer visits the stream in this callback (checked at its start).
inline bool stream_has_sound(const SpeakerStream& stream) {
    return stream.playing || stream.fade_remaining > 0 || stream.queue.size() >= kStartLevel;
}

// Play-out: the stream's next sample, or false for nothing in this frame.
inline bool next_sample(SpeakerStream& stream, PlayCursor& cursor, float& sample);
// After the callback's last frame: drops the consumed samples from the queue.
inline void finish_play(SpeakerStream& stream, PlayCursor& cursor) {
    stream.queue.pop(cursor.consumed);
    cursor.consumed = 0;
}

// The underrun branch of next_sample: concealment fade, stream stops.
float conceal_underrun(SpeakerStream& stream);

inline bool next_sample(SpeakerStream& stream, PlayCursor& cursor, float& sample) {
    if (stream.fade_remaining > 0) {
        sample = stream.fade[kFadeSamples - stream.fade_remaining];
        --stream.fade_remaining;
        return true;
    }
    const size_t queued = stream.queue.size();
    if (!stream.playing) {
        if (queued - cursor.consumed < kStartLevel) return false;
        stream.playing = true;
        stream.ramp_in = 0;
    }
    if (cursor.consumed < queued) {
        float value = cursor.reader.next();
        ++cursor.consumed;
        if (stream.ramp_in < kFadeSamples) {
            value *= static_cast<float>(stream.ramp_in) / kFadeSamples;
            ++stream.ramp_in;
        }
        sample = value;
        return true;
    }
    sample = conceal_underrun(stream);
    return true;
}
