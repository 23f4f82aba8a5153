// Benchmarks of the audio path: the capture chain per 20 ms frame against the
// bare RNNoise and Opus calls on the same frames (the floor), audio_push_voice
// per packet, and mix_voices per 10 ms period with 1, 10 and 50 speakers.
// A summary with the ratios follows the table.
#include "audio/audio_engine.h"
#include "audio/capture.h"
#include "audio/denoiser.h"
#include "audio/mixer.h"
#include "audio/speakers.h"
#include "bench_module.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int test_frames = 50; // one second of test voice, used in turn

// A voice-like signal: harmonics of 140 Hz with a syllable envelope and some
// background noise, peak about 0.3.
const std::vector<float>& test_signal() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(static_cast<size_t>(test_frames) * frame_samples);
        std::mt19937 generator(11);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        for (size_t i = 0; i < s.size(); ++i) {
            double t = static_cast<double>(i) / 48000.0;
            double v = 0.0;
            for (int h = 1; h <= 12; ++h) v += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
            v *= 0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
            s[i] = static_cast<float>(0.12 * v) + noise(generator);
        }
        return s;
    }();
    return signal;
}
const float* frame_at(size_t k) {
    return test_signal().data() + (k % test_frames) * frame_samples;
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;
Encoder make_encoder() {
    int error = 0;
    Encoder encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(24000));
    return encoder;
}

CaptureParams sending(bool noise_suppression) {
    CaptureParams p;
    p.transmit_block = TransmitBlock::send;
    p.push_to_talk = 1; // the gate open: every frame is encoded
    p.noise_suppression = noise_suppression ? 1 : 0;
    p.automatic_gain = 1;
    return p;
}

// One chain with its own encoder and a denoiser of its own.
struct Chain {
    Encoder encoder = make_encoder();
    OwnedDenoiser denoiser;
    CaptureChain chain;
    explicit Chain(bool with_encoder = true) {
        chain.denoiser = denoiser.denoiser;
        capture_reset(chain, with_encoder ? encoder.get() : nullptr, {});
    }
    float frame[frame_samples];
    FrameResult result;
    void run(const CaptureParams& p, size_t k) {
        std::memcpy(frame, frame_at(k), sizeof frame);
        capture_frame(chain, p, frame, result);
        benchmark::DoNotOptimize(result.bytes[0]);
    }
};

// The floor: the bare library calls on the same frame (the denoiser is RNNoise
// with a call in front). It works on a copy prepared at its 16-bit scale; Opus encodes the given
// samples (in the interleaved run, exactly those the chain encoded, since the encoder's cost
// depends on the signal).
struct Floor {
    Encoder encoder = make_encoder();
    OwnedDenoiser owned;
    Denoiser* denoiser = owned.denoiser;
    std::vector<float> scaled;
    float frame[frame_samples];
    unsigned char packet[max_packet_bytes];
    Floor() {
        denoiser_reset(denoiser);
        scaled = test_signal();
        for (float& s : scaled) s *= denoiser_scale;
    }
    void run(bool noise_suppression, size_t k, const float* to_encode = nullptr) {
        const size_t at = (k % test_frames) * frame_samples;
        if (noise_suppression) {
            std::memcpy(frame, scaled.data() + at, sizeof frame);
            float a = denoiser_process(denoiser, frame);
            float b = denoiser_process(denoiser, frame + denoiser_frame);
            benchmark::DoNotOptimize(a + b);
        } else {
            std::memcpy(frame, frame_at(k), sizeof frame);
        }
        benchmark::DoNotOptimize(opus_encode_float(encoder.get(),
                                                   to_encode ? to_encode : frame_at(k),
                                                   frame_samples, packet, max_packet_bytes));
    }
};

void BM_CaptureChain(benchmark::State& state) {
    const bool ns = state.range(0) != 0;
    Chain chain;
    const CaptureParams p = sending(ns);
    size_t k = 0;
    for (auto _ : state) chain.run(p, k++);
}
BENCHMARK(BM_CaptureChain)->ArgName("ns")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_CaptureFloor(benchmark::State& state) {
    const bool ns = state.range(0) != 0;
    Floor floor;
    size_t k = 0;
    for (auto _ : state) floor.run(ns, k++);
}
BENCHMARK(BM_CaptureFloor)->ArgName("ns")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Chain and floor in turn on the same frame, each timed: the ratio comes from
// one run, immune to the machine's drift between benchmarks. Opus has the same
// samples to encode in both (the chain's output for that frame of the previous
// second, so that the order can alternate and neither side finds the other's
// data in the cache).
void BM_CaptureChainOverFloor(benchmark::State& state) {
    const bool ns = state.range(0) != 0;
    Chain chain;
    Floor floor;
    const CaptureParams p = sending(ns);
    std::vector<float> encoded(static_cast<size_t>(test_frames) * frame_samples);
    auto keep = [&](size_t k) {
        std::memcpy(encoded.data() + (k % test_frames) * frame_samples, chain.chain.gated.frames[0],
                    sizeof(float) * frame_samples);
    };
    size_t k = 0;
    for (; k < 2 * test_frames; ++k) { // settle the automatic gain, fill the samples to encode
        chain.run(p, k);
        keep(k);
    }
    using Clock = std::chrono::steady_clock;
    double chain_ns = 0, floor_ns = 0;
    for (auto _ : state) {
        const float* to_encode = encoded.data() + (k % test_frames) * frame_samples;
        if (k % 2 == 0) {
            auto t0 = Clock::now();
            chain.run(p, k);
            auto t1 = Clock::now();
            floor.run(ns, k, to_encode);
            auto t2 = Clock::now();
            chain_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
            floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        } else {
            auto t0 = Clock::now();
            floor.run(ns, k, to_encode);
            auto t1 = Clock::now();
            chain.run(p, k);
            auto t2 = Clock::now();
            floor_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
            chain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        }
        keep(k);
        ++k;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["chain_us"] = chain_ns / n / 1000.0;
    state.counters["floor_us"] = floor_ns / n / 1000.0;
    state.counters["ratio"] = chain_ns / floor_ns;
}
BENCHMARK(BM_CaptureChainOverFloor)
    ->ArgName("ns")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

// The chain's own stages alone (volume, level, gate, automatic gain,
// limiter), without noise suppression and without an encoder.
void BM_CaptureOwnStages(benchmark::State& state) {
    Chain chain(false);
    const CaptureParams p = sending(false);
    size_t k = 0;
    for (auto _ : state) chain.run(p, k++);
}
BENCHMARK(BM_CaptureOwnStages)->Unit(benchmark::kMicrosecond);

// The stages one by one, on frames of the test voice.
void BM_StageAutoGain(benchmark::State& state) {
    AutoGain agc;
    float frame[frame_samples];
    size_t k = 0;
    for (auto _ : state) {
        std::memcpy(frame, frame_at(k++), sizeof frame);
        auto_gain(agc, frame);
        benchmark::DoNotOptimize(frame[0]);
    }
}
BENCHMARK(BM_StageAutoGain)->Unit(benchmark::kMicrosecond);

void BM_StageLimiter(benchmark::State& state) {
    PeakLimiter limiter;
    float frame[frame_samples];
    const float boost = state.range(0) ? 4.0f : 1.0f; // 4: every frame over the ceiling
    size_t k = 0;
    for (auto _ : state) {
        const float* in = frame_at(k++);
        for (int i = 0; i < frame_samples; ++i) frame[i] = in[i] * boost;
        peak_limit(limiter, frame, frame_samples);
        benchmark::DoNotOptimize(frame[0]);
    }
}
BENCHMARK(BM_StageLimiter)->ArgName("over")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StageGate(benchmark::State& state) {
    VoiceGate gate;
    GateOutput out;
    CaptureParams p = sending(false);
    p.open_mic = 1;
    size_t k = 0;
    for (auto _ : state) {
        voice_gate(gate, frame_at(k++), 0.3f, p, 1.0f, false, out);
        benchmark::DoNotOptimize(out.count);
    }
}
BENCHMARK(BM_StageGate)->Unit(benchmark::kMicrosecond);

// ---- receive and mix

std::vector<std::vector<uint8_t>> packets() {
    Encoder encoder = make_encoder();
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < test_frames; ++k) {
        std::vector<uint8_t> p(max_packet_bytes);
        int n = opus_encode_float(encoder.get(), frame_at(static_cast<size_t>(k)), frame_samples,
                                  p.data(), max_packet_bytes);
        p.resize(static_cast<size_t>(n));
        out.push_back(std::move(p));
    }
    return out;
}

void BM_PushVoice(benchmark::State& state) {
    const auto list = packets();
    BenchModule module;
    VoicePosition position{3.0f, 0.0f, 4.0f, true};
    size_t k = 0;
    for (auto _ : state) {
        const auto& p = list[k++ % list.size()];
        audio_push_voice(7, position, p.data(), p.size());
    }
}
BENCHMARK(BM_PushVoice)->Unit(benchmark::kMicrosecond);

void BM_BareDecode(benchmark::State& state) {
    const auto list = packets();
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<float> pcm(decode_capacity);
    size_t k = 0;
    for (auto _ : state) {
        const auto& p = list[k++ % list.size()];
        benchmark::DoNotOptimize(opus_decode_float(
            decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), decode_capacity, 0));
    }
    opus_decoder_destroy(decoder);
}
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMicrosecond);

// n playing streams around the listener (some behind, filtered), their queues
// refilled outside the timing.
void BM_MixVoices(benchmark::State& state) {
    const auto speakers = static_cast<uint32_t>(state.range(0));
    const auto list = packets();
    BenchModule module;
    ListenerPose pose;
    pose.forward[2] = 1.0f;
    set_listener_pose(pose);
    set_mix(1.0f, 9.144f, 30.48f);
    set_link_fresh(true);
    set_speaker_gains({{3, 0.5f}});
    std::vector<float> samples(9600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.01f * static_cast<float>(std::sin(0.05 * i));
    for (uint32_t id = 1; id <= speakers; ++id) {
        const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(id) /
                            static_cast<float>(speakers);
        VoicePosition position{8.0f * std::cos(angle), 0.0f, 8.0f * std::sin(angle), true};
        audio_push_voice(id, position, list[0].data(), list[0].size());
    }
    SpeakersState& mixed = audio_engine().speakers;
    auto refill = [&] {
        std::lock_guard hold(mixed.lock);
        for (auto& [id, stream] : mixed.streams) {
            stream.queue.append(samples.data(), 9600 - stream.queue.size());
            stream.playing = true;
        }
    };
    refill();
    std::vector<float> out(2 * 480);
    int periods = 0;
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * sizeof(float));
        mix_voices(mixed, out.data(), 480);
        benchmark::DoNotOptimize(out.data());
        if (++periods == 18) { // 8640 of 9600 samples played
            state.PauseTiming();
            refill();
            periods = 0;
            state.ResumeTiming();
        }
    }
    state.counters["speakers"] = speakers;
}
BENCHMARK(BM_MixVoices)
    ->ArgName("speakers")
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time (ns per iteration) and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            ns[name] = run.GetAdjustedRealTime() * 1000.0; // microseconds -> ns
            for (const auto& [key, counter] : run.counters) counters[name][key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto has = [&](const std::string& name) { return reporter.ns.count(name) != 0; };
    std::printf("\nSummary\n");
    for (int ns : {1, 0}) {
        const std::string suffix = "/ns:" + std::to_string(ns);
        const std::string chain = "BM_CaptureChain" + suffix, floor = "BM_CaptureFloor" + suffix;
        const std::string both = "BM_CaptureChainOverFloor" + suffix + "/min_time:3.000";
        if (has(chain) && has(floor))
            std::printf(
                "capture frame, noise suppression %s: chain %.1f us, floor %.1f us (separate "
                "runs; Opus encodes the raw frame in the floor)\n",
                ns ? "on " : "off", reporter.ns[chain] / 1000, reporter.ns[floor] / 1000);
        if (reporter.counters.count(both)) {
            auto& c = reporter.counters[both];
            std::printf(
                "capture frame, noise suppression %s: interleaved chain %.1f us, floor %.1f us: "
                "the chain adds %+.1f %% (target at most 5 %%)\n",
                ns ? "on " : "off", c["chain_us"], c["floor_us"], 100.0 * (c["ratio"] - 1));
        }
    }
    if (has("BM_CaptureOwnStages") && has("BM_CaptureFloor/ns:1"))
        std::printf(
            "the chain's own stages alone: %.2f us a frame (%.1f %% of the floor with noise "
            "suppression, %.1f %% without)\n",
            reporter.ns["BM_CaptureOwnStages"] / 1000,
            100.0 * reporter.ns["BM_CaptureOwnStages"] / reporter.ns["BM_CaptureFloor/ns:1"],
            100.0 * reporter.ns["BM_CaptureOwnStages"] / reporter.ns["BM_CaptureFloor/ns:0"]);
    if (has("BM_PushVoice") && has("BM_BareDecode"))
        std::printf("audio_push_voice: %.2f us a packet (bare decode %.2f us)\n",
                    reporter.ns["BM_PushVoice"] / 1000, reporter.ns["BM_BareDecode"] / 1000);
    for (int n : {1, 10, 50}) {
        const std::string name = "BM_MixVoices/speakers:" + std::to_string(n);
        if (has(name))
            std::printf(
                "mix_voices, %2d speakers: %.2f us a 10 ms period, %.2f ns a speaker-sample%s\n", n,
                reporter.ns[name] / 1000, reporter.ns[name] / (n * 480.0),
                n == 50 ? (reporter.ns[name] < 200000 ? " (target under 200 us: met)"
                                                      : " (target under 200 us: MISSED)")
                        : "");
    }
    return 0;
}
