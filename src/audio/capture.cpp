#include "audio/capture.h"

#include <opus.h>
#include <rnnoise.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {
constexpr int kRnnoiseFrame = 480;

// The denoiser lives as long as the module is in the process: made by the
// module's static initialisation and freed by its finalisation (dlclose).
struct ModuleDenoiser {
    DenoiseState* state = nullptr;
    ModuleDenoiser() {
        int size = rnnoise_get_size();
        if (size <= 0) return;
        state = static_cast<DenoiseState*>(std::malloc(static_cast<size_t>(size)));
        if (state && rnnoise_init(state, nullptr) != 0) {
            std::free(state);
            state = nullptr;
        }
    }
    ~ModuleDenoiser() { std::free(state); }
    ModuleDenoiser(const ModuleDenoiser&) = delete;
    ModuleDenoiser& operator=(const ModuleDenoiser&) = delete;
};
ModuleDenoiser denoiser; // before the chain that points at it

CaptureChain module_chain;

struct CaptureInput {
    std::mutex lock;
    CaptureParams params;
};
CaptureInput input;

std::atomic<float> mic_level{0.0f};
std::atomic<uint8_t> talking{0};

// Eight running maxima, so the compiler can vectorise the search.
float frame_peak(const float* frame) {
    float peaks[8] = {};
    for (int i = 0; i < kFrameSamples; i += 8)
        for (int j = 0; j < 8; ++j) peaks[j] = std::max(peaks[j], std::fabs(frame[i + j]));
    float peak = 0.0f;
    for (float p : peaks) peak = std::max(peak, p);
    return peak;
}

// Step 3: RNNoise on both halves at the 16-bit scale; the larger probability.
float suppress_noise(DenoiseState* state, float* frame) {
    for (int i = 0; i < kFrameSamples; ++i) frame[i] *= kRnnoiseScale;
    float first = rnnoise_process_frame(state, frame, frame);
    float second = rnnoise_process_frame(state, frame + kRnnoiseFrame, frame + kRnnoiseFrame);
    constexpr float kInverse = 1.0f / kRnnoiseScale;
    for (int i = 0; i < kFrameSamples; ++i) frame[i] *= kInverse;
    return std::max(first, second);
}
} // namespace

CaptureChain& capture_chain() {
    return module_chain;
}

DenoiseState* module_denoiser() {
    return denoiser.state;
}

void capture_reset(CaptureChain& chain, OpusEncoder* encoder, const AudioConfig& outlets) {
    if (chain.denoiser == nullptr) chain.denoiser = module_denoiser();
    chain.cutter.fill = 0;
    chain.suppressed_previous = false;
    chain.gate.open = false;
    chain.gate.hold = 0;
    std::fill(std::begin(chain.gate.previous), std::end(chain.gate.previous), 0.0f);
    chain.agc = AutoGain{};
    chain.limiter.channels = 1;
    chain.limiter.gain = 1.0f;
    chain.limiter.target.clear();
    chain.limiter.target.shrink_to_fit();
    chain.encoder = encoder;
    chain.outlets = outlets;
    chain.frames = 0;
}

void capture_frame(CaptureChain& chain, const CaptureParams& params, float* frame,
                   FrameResult& result) {
    ++chain.frames;
    const float volume = params.mic_volume;
    if (volume != 1.0f)
        for (int i = 0; i < kFrameSamples; ++i) frame[i] *= volume;

    result.suppressed = false;
    result.probability = 0.0f;
    if (params.noise_suppression && chain.denoiser) {
        if (!chain.suppressed_previous) rnnoise_init(chain.denoiser, nullptr);
        result.probability = suppress_noise(chain.denoiser, frame);
        result.suppressed = true;
    }
    chain.suppressed_previous = result.suppressed;

    result.level = frame_peak(frame);

    GateOutput& gated = chain.gated;
    voice_gate(chain.gate, frame, result.level, params, result.probability, result.suppressed,
               gated);
    result.open = chain.gate.open;

    result.packets = 0;
    for (int k = 0; k < gated.count; ++k) {
        float* out = gated.frames[k];
        if (params.automatic_gain) auto_gain(chain.agc, out);
        peak_limit(chain.limiter, out, kFrameSamples);
        if (!chain.encoder) continue;
        uint8_t* packet = result.packet[result.packets];
        opus_int32 bytes =
            opus_encode_float(chain.encoder, out, kFrameSamples, packet, kMaxPacketBytes);
        if (bytes <= 0) continue;
        result.bytes[result.packets++] = static_cast<int>(bytes);
    }
}

void capture_samples(CaptureChain& chain, const float* samples, size_t count) {
    chain.cutter.push(samples, count, [&chain](float* frame) {
        const CaptureParams params = capture_params();
        FrameResult result;
        capture_frame(chain, params, frame, result);
        mic_level.store(result.level);
        talking.store(result.open ? 1 : 0);
        const VoiceOutlet send = chain.outlets.send_voice;
        const VoiceInlet mic_test = chain.outlets.mic_test_voice;
        for (int k = 0; k < result.packets; ++k) {
            const auto length = static_cast<size_t>(result.bytes[k]);
            if (params.transmit_block == 0 && send) send(params.position, result.packet[k], length);
            if (params.mic_test && mic_test) mic_test(0, VoicePosition{}, result.packet[k], length);
        }
    });
}

CaptureParams capture_params() {
    std::lock_guard hold(input.lock);
    return input.params;
}

void capture_publish_closed() {
    mic_level.store(0.0f);
    talking.store(0);
}

void set_capture_params(const CaptureParams& params) {
    std::lock_guard hold(input.lock);
    input.params = params;
}

float audio_mic_level() {
    return mic_level.load();
}
bool is_sending() {
    return talking.load() != 0;
}
