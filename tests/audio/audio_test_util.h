// Helpers of the audio tests: synthetic signals, a real Opus encoder and
// decoder, a clock the test moves. Each test starts from a fresh engine in a
// fresh module record: its fixture holds a TestModule on the fake clock.
#pragma once

#include "audio/audio_engine.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "audio/speakers.h"
#include "base/clock.h"
#include "test_module.h"

#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <vector>

namespace audio_test {

// A clock that stands still until the test moves it.
inline std::atomic<int64_t> fake_now{1'000'000'000'000};
inline int64_t fake_clock() {
    return fake_now.load();
}
inline void advance_ms(int64_t ms) {
    fake_now += ms * 1'000'000;
}

// amplitude * sin(2 pi f n / 48000) for n = first .. first + count - 1
inline std::vector<float> sine(size_t count, float amplitude, float hertz, size_t first = 0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hertz *
                                                         static_cast<double>(first + i) / 48000.0));
    return out;
}

inline std::vector<float> noise(size_t count, float amplitude, uint32_t seed = 7) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> out(count);
    for (float& s : out) s = uniform(generator);
    return out;
}

// A vowel-like test voice: a 140 Hz pulse train's first harmonics with a
// syllable envelope (4 per second), scaled to the given peak.
inline std::vector<float> voice_like(size_t count, float peak, size_t first = 0) {
    std::vector<float> out(count);
    float largest = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(first + i) / 48000.0;
        double value = 0.0;
        for (int h = 1; h <= 12; ++h)
            value += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h *
                     (h >= 4 && h <= 6 ? 2.0 : 1.0);
        double envelope = 0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
        out[i] = static_cast<float>(value * envelope);
        largest = std::max(largest, std::fabs(out[i]));
    }
    for (float& s : out) s *= peak / largest;
    return out;
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;
using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;

// The engine's encoder: 48 kHz mono VOIP at 24 000 bit/s.
inline Encoder make_encoder() {
    int error = 0;
    Encoder encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(24000));
    return encoder;
}
inline Decoder make_decoder() {
    int error = 0;
    return Decoder(opus_decoder_create(48000, 1, &error));
}

using Packet = std::vector<uint8_t>;

// Encodes whole 960-sample frames of the signal.
inline std::vector<Packet> encode(const std::vector<float>& signal) {
    Encoder encoder = make_encoder();
    std::vector<Packet> packets;
    for (size_t at = 0; at + 960 <= signal.size(); at += 960) {
        Packet packet(1275);
        int bytes = opus_encode_float(encoder.get(), signal.data() + at, 960, packet.data(), 1275);
        packet.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The engine started by a test with devices: the mic test plays through the
// engine's own decoders, and nothing is sent.
inline AudioConfig mic_test_config() {
    AudioConfig config;
    config.mic_test_voice = audio_push_voice;
    return config;
}

// One playback period of n stereo frames of the current engine, zero-filled
// first as the device does.
inline std::vector<float> mix_period(size_t frames = 480) {
    std::vector<float> out(frames * 2, 0.0f);
    mix_voices(audio_engine().speakers, out.data(), frames);
    return out;
}

inline float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    return peak;
}

inline double rms_of(const float* samples, size_t count, size_t stride = 1) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i * stride]) * samples[i * stride];
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

} // namespace audio_test
