// sound_loop: the sound server's own share of the mouth-to-ear delay. Opens
// a microphone and speakers through miniaudio exactly as the module's engine
// does (48 kHz float, 20 ms capture and 10 ms playback periods) and passes the
// samples straight through, with no codec, relay or jitter buffer between.
//
//   sound_loop MICROPHONE_ID SPEAKERS_ID SECONDS
#include "audio/miniaudio_config.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {
// One second of samples between the two callbacks, one writer and one reader.
struct Ring {
    std::vector<float> samples = std::vector<float>(48000);
    std::atomic<size_t> written{0}, read{0};
};
Ring ring;

void on_capture(ma_device*, void*, const void* input, ma_uint32 frames) {
    const float* in = static_cast<const float*>(input);
    size_t w = ring.written.load(std::memory_order_relaxed);
    for (ma_uint32 i = 0; i < frames; ++i) ring.samples[(w + i) % ring.samples.size()] = in[i];
    ring.written.store(w + frames, std::memory_order_release);
}

// At most one capture period and one playback period wait in the ring: what
// piled up while the speakers were starting would otherwise stay as a
// standing delay that is the loop's, not the sound server's.
constexpr size_t most_queued_samples = 960 + 480;

void on_playback(ma_device*, void* output, const void*, ma_uint32 frames) {
    float* out = static_cast<float*>(output);
    size_t r = ring.read.load(std::memory_order_relaxed);
    size_t available = ring.written.load(std::memory_order_acquire) - r;
    if (available > most_queued_samples) {
        r += available - most_queued_samples;
        available = most_queued_samples;
    }
    for (ma_uint32 i = 0; i < frames && i < available; ++i)
        out[2 * i] = out[2 * i + 1] = ring.samples[(r + i) % ring.samples.size()];
    ring.read.store(r + std::min<size_t>(frames, available), std::memory_order_relaxed);
}

void set_pulse_id(ma_device_id& id, const char* name) {
    std::memset(&id, 0, sizeof id);
    std::strncpy(id.pulse, name, sizeof id.pulse - 1);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: sound_loop MICROPHONE_ID SPEAKERS_ID SECONDS\n", stderr);
        return 2;
    }
    ma_backend backend = ma_backend_pulseaudio;
    ma_context context;
    if (ma_context_init(&backend, 1, nullptr, &context) != MA_SUCCESS) return 1;
    ma_device_id mic_id, speakers_id;
    set_pulse_id(mic_id, argv[1]);
    set_pulse_id(speakers_id, argv[2]);
    ma_device_config capture = ma_device_config_init(ma_device_type_capture);
    capture.sampleRate = 48000;
    capture.periodSizeInFrames = 960;
    capture.capture.format = ma_format_f32;
    capture.capture.channels = 1;
    capture.capture.pDeviceID = &mic_id;
    capture.dataCallback = on_capture;
    ma_device_config playback = ma_device_config_init(ma_device_type_playback);
    playback.sampleRate = 48000;
    playback.periodSizeInFrames = 480;
    playback.playback.format = ma_format_f32;
    playback.playback.channels = 2;
    playback.playback.pDeviceID = &speakers_id;
    playback.dataCallback = on_playback;
    ma_device mic, speakers;
    if (ma_device_init(&context, &capture, &mic) != MA_SUCCESS ||
        ma_device_init(&context, &playback, &speakers) != MA_SUCCESS) {
        std::fputs("sound_loop: the devices could not be opened\n", stderr);
        return 1;
    }
    ma_device_start(&mic);
    ma_device_start(&speakers);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    ma_device_uninit(&speakers);
    ma_device_uninit(&mic);
    ma_context_uninit(&context);
    return 0;
}
