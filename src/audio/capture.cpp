// The capture chain and what it publishes, the capture side of the engine's
// record; the chain's own stages are in dsp.cpp.
#include "audio/capture.h"

#include "audio/audio_engine.h"
#include "audio/denoiser.h"

#include <opus.h>

#include <algorithm>
#include <cmath>

namespace {

// Eight running maxima, so the compiler can vectorise the search.
float frame_peak(const float* frame) {
    // The frame length must be a multiple of 8, or the inner loop would read past the end; 960
    // samples make 120 rounds.
    float peaks[8] = {};
    for (int i = 0; i < frame_samples; i += 8)
        for (int j = 0; j < 8; ++j) peaks[j] = std::max(peaks[j], std::fabs(frame[i + j]));
    float peak = 0.0f;
    for (float p : peaks) peak = std::max(peak, p);
    return peak;
}

// Both halves of the frame at the 16-bit scale; the larger probability.
float suppress_noise(Denoiser* denoiser, float* frame) {
    for (int i = 0; i < frame_samples; ++i) frame[i] *= denoiser_scale;
    // The halves must go in order of time, because the denoiser carries its state from one call to
    // the next.
    float first = denoiser_process(denoiser, frame);
    float second = denoiser_process(denoiser, frame + denoiser_frame);
    constexpr float inverse = 1.0f / denoiser_scale;
    for (int i = 0; i < frame_samples; ++i) frame[i] *= inverse;
    return std::max(first, second);
}
} // namespace

// suppress_noise covers a frame with exactly two denoiser calls; any other ratio would leave
// samples out or run past the end.
static_assert(frame_samples == 2 * denoiser_frame);

OwnedDenoiser::OwnedDenoiser() : denoiser(denoiser_create()) {}

OwnedDenoiser::~OwnedDenoiser() {
    denoiser_destroy(denoiser);
}

void capture_reset(CaptureChain& chain, OpusEncoder* encoder, const AudioConfig& outlets) {
    // Saved across the assignment, which would set it to null; only the CaptureModule constructor
    // points the chain at its denoiser.
    Denoiser* denoiser = chain.denoiser;
    chain = {};
    chain.denoiser = denoiser;
    chain.encoder = encoder;
    chain.outlets = outlets;
}

void capture_frame(CaptureChain& chain, const CaptureParams& params, float* frame,
                   FrameResult& result) {
    ++chain.frames;
    const float volume = params.mic_volume;
    if (volume != 1.0f)
        for (int i = 0; i < frame_samples; ++i) frame[i] *= volume;

    result.suppressed = false;
    result.probability = 0.0f;
    if (params.noise_suppression && chain.denoiser) {
        // When suppression starts, or resumes after a pause, the state left from older audio is
        // cleared, so it does not colour the new frame.
        if (!chain.suppressed_previous) denoiser_reset(chain.denoiser);
        result.probability = suppress_noise(chain.denoiser, frame);
        result.suppressed = true;
    }
    chain.suppressed_previous = result.suppressed;

    // Measured after volume and suppression, so the gate and the published level both judge the
    // signal as it would be sent.
    result.level = frame_peak(frame);

    GateOutput& gated = chain.gated;
    voice_gate(chain.gate, frame, result.level, params, result.probability, result.suppressed,
               gated);
    result.open = chain.gate.open;

    result.packets = 0;
    for (int k = 0; k < gated.count; ++k) {
        float* out = gated.frames[k];
        // Gain comes before the limiter, which can then catch peaks the gain has raised. Both run
        // even without an encoder, so their state keeps up with the audio.
        if (params.automatic_gain) auto_gain(chain.agc, out);
        peak_limit(chain.limiter, out, frame_samples);
        if (!chain.encoder) continue;
        // Indexed by packets made, not by k: if the first of two frames fails to encode, the
        // second takes slot 0 and no gap is left.
        uint8_t* packet = result.packet[result.packets];
        opus_int32 bytes =
            opus_encode_float(chain.encoder, out, frame_samples, packet, max_packet_bytes);
        // Opus returns a negative code on failure; such a frame is skipped and the chain goes on.
        if (bytes <= 0) continue;
        result.bytes[result.packets++] = static_cast<int>(bytes);
    }
}

void capture_samples(CaptureModule& capture, const float* samples, size_t count) {
    CaptureChain& chain = capture.chain;
    chain.cutter.push(samples, count, [&capture, &chain](float* frame) {
        // One copy serves the whole frame, so a change by the tick never applies halfway through,
        // and the lock is not held while encoding or sending.
        const CaptureParams params = capture_params(capture);
        FrameResult result;
        capture_frame(chain, params, frame, result);
        capture.mic_level.store(result.level);
        capture.talking.store(result.open ? 1 : 0);
        const VoiceOutlet send = chain.outlets.send_voice;
        const VoiceInlet mic_test = chain.outlets.mic_test_voice;
        for (int k = 0; k < result.packets; ++k) {
            const auto length = static_cast<size_t>(result.bytes[k]);
            if (params.transmit_block == TransmitBlock::send && send)
                send(result.packet[k], length);
            // Independent of the transmit block, so the mic test also works while sending is
            // blocked; a packet may go to both outlets.
            if (params.mic_test && mic_test) mic_test(0, VoicePosition{}, result.packet[k], length);
        }
    });
}

CaptureParams capture_params(CaptureModule& capture) {
    std::lock_guard hold(capture.params_lock);
    return capture.params;
}

// With the devices closed no frame comes to overwrite these values, so the last level and an open
// gate would otherwise stay on show.
void capture_publish_closed(CaptureModule& capture) {
    capture.mic_level.store(0.0f);
    capture.talking.store(0);
}

void set_capture_params(const CaptureParams& params) {
    CaptureModule& capture = audio_engine().capture;
    std::lock_guard hold(capture.params_lock);
    capture.params = params;
}

float audio_mic_level() {
    return audio_engine().capture.mic_level.load();
}
bool is_sending() {
    return audio_engine().capture.talking.load() != 0;
}
