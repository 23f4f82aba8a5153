// The play-out on one stream, fed with raw samples on an exact timeline: a
// sender makes a 20 ms frame every other 10 ms tick, a network decides when
// each arrives (in order), and the playback takes a 10 ms period every tick.
// What the stream holds, sheds and plays is checked in samples.
#include "audio/speakers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <vector>

// Counts the allocations of the code under test while `counting` is set.
namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
} // namespace

void* operator new(size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    if (p && counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr int64_t tick_ns = 10'000'000;
constexpr size_t period_frames = 480;

// The talker's voice: 160 ms loud, 80 ms of silence, over and over. Each loud
// sample differs from every other, so that the played voice can be checked
// sample by sample: 0.25 + 1e-7 a sample, counted over the loud ones.
struct Voice {
    size_t loud = 7680, quiet = 3840;
    bool pauses = true;
    float at(size_t i) const {
        if (pauses && i % (loud + quiet) >= loud) return 0.0f;
        const size_t n = pauses ? i / (loud + quiet) * loud + i % (loud + quiet) : i;
        return 0.25f + 1e-7f * static_cast<float>(n % 1'500'000);
    }
};

// One talker heard by one stream. arrival(k) gives the tick at which frame k
// (made at tick 2k) arrives; the network keeps their order.
struct Line {
    SpeakerStream stream;
    Voice voice;
    size_t frame_samples = 960;
    int ticks_per_frame = 2;
    std::function<int64_t(int64_t)> arrival = [](int64_t k) { return 2 * k; };
    std::function<bool(int64_t)> unsent = [](int64_t) { return false; }; // the talker paused
    int64_t tick = 0, next_frame = 0, last_arrival = 0;
    std::vector<float> played;      // every sample of the stream's periods, 0 where it had none
    std::vector<size_t> on_arrival; // the queue after each frame that came while playing

    // Frames that arrive up to this tick, then one playback period.
    void step(size_t period = period_frames) {
        deliver();
        std::vector<float> out(period, 0.0f);
        const size_t count = speaker_read(stream, out.data(), period);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0.0f);
        played.insert(played.end(), out.begin(), out.end());
        ++tick;
    }
    void deliver() {
        for (;;) {
            const int64_t at =
                std::max({arrival(next_frame), next_frame * ticks_per_frame, last_arrival});
            if (at > tick) return;
            if (unsent(next_frame)) {
                ++next_frame;
                continue;
            }
            std::vector<float> frame(frame_samples);
            for (size_t i = 0; i < frame_samples; ++i)
                frame[i] = voice.at(static_cast<size_t>(next_frame) * frame_samples + i);
            speaker_receive(stream, frame.data(), frame.size(), 1'000'000'000'000 + tick * tick_ns);
            if (stream.playing) on_arrival.push_back(stream.queue.size());
            last_arrival = at;
            ++next_frame;
        }
    }
    void run_seconds(double seconds) {
        for (int64_t end = tick + static_cast<int64_t>(seconds * 100); tick < end;) step();
    }
    // The queue a frame finds on arrival, over the last `frames` of them.
    std::pair<size_t, size_t> recent_arrival_levels(size_t frames) const {
        auto from = on_arrival.end() - static_cast<std::ptrdiff_t>(frames);
        auto [low, high] = std::minmax_element(from, on_arrival.end());
        return {*low, *high};
    }
};

struct SteadyCase {
    const char* name;
    size_t frame_samples;
    int ticks_per_frame;
    bool paired_periods; // the sound server asks for two periods every other tick
    int64_t shed;        // what stood above the start level when the stream started
};

} // namespace

TEST(PlayoutTest, ASteadyStreamStaysAtItsStartLevelAndShedsNothing) {
    // 40 ms frames start the stream at their second, 80 ms, and the 20 ms
    // beyond the start level go once.
    for (const SteadyCase& c : {SteadyCase{"20 ms frames", 960, 2, false, 0},
                                SteadyCase{"40 ms frames", 1920, 4, false, 960},
                                SteadyCase{"periods in pairs", 960, 2, true, 0}}) {
        SCOPED_TRACE(c.name);
        Line line;
        line.frame_samples = c.frame_samples;
        line.ticks_per_frame = c.ticks_per_frame;
        const int per = c.ticks_per_frame;
        line.arrival = [per](int64_t k) { return per * k; };
        for (int t = 0; t < 2000; ++t) {
            if (!c.paired_periods) {
                line.step();
            } else if (t % 2 == 0) {
                line.deliver();
                ++line.tick;
            } else {
                line.step(2 * period_frames); // this tick's period and the one before
            }
        }
        const Playout& p = line.stream.playout;
        EXPECT_EQ(p.dry, 0);
        EXPECT_EQ(p.shed, c.shed);
        EXPECT_EQ(p.jitter, 0);
        EXPECT_EQ(p.target, 2880);
        EXPECT_EQ(line.recent_arrival_levels(400), std::make_pair(size_t{2880}, size_t{2880}));
        EXPECT_EQ(playout_excess(line.stream), 0);
    }
}

TEST(PlayoutTest, AStreamThatRanDryOnceComesBackToItsLevelWithinThreeSeconds) {
    // Frames 300 to 307 (due at ticks 600 to 614) are held by a stall and come
    // together with frame 308 at tick 616.
    Line line;
    line.arrival = [](int64_t k) { return k >= 300 && k < 308 ? 616 : 2 * k; };
    line.run_seconds(6.0);
    EXPECT_EQ(line.stream.playout.dry, 0);
    line.run_seconds(0.2);
    const Playout& p = line.stream.playout;
    // The queue's 40 ms covered the stall's first 40 ms; the stream ran dry at
    // tick 604 and played again when the held frames came, which it keeps as
    // 120 ms more delay.
    EXPECT_EQ(p.dry, 120 * 48);
    EXPECT_EQ(line.recent_arrival_levels(1).first, 2880u + 120 * 48);
    EXPECT_EQ(p.shed, 0);

    line.run_seconds(2.8); // 3 s after the stall
    EXPECT_EQ(p.shed, 120 * 48);
    EXPECT_EQ(line.recent_arrival_levels(20), std::make_pair(size_t{2880}, size_t{2880}));
    line.run_seconds(10.0);
    EXPECT_EQ(line.recent_arrival_levels(400), std::make_pair(size_t{2880}, size_t{2880}));
    EXPECT_EQ(p.dry, 120 * 48);
    EXPECT_EQ(p.shed, 120 * 48);
}

TEST(PlayoutTest, AStallsBurstIsShedInThePausesWithoutLosingAnySampleOfTheVoice) {
    // Frames 300 to 308 held until tick 618: ten frames at once, 9600
    // samples, just under the overflow limit, so that no trim takes them.
    Line line;
    line.arrival = [](int64_t k) { return k >= 300 && k < 309 ? 618 : 2 * k; };
    line.run_seconds(6.3);
    const Playout& p = line.stream.playout;
    EXPECT_EQ(p.dry, 140 * 48);
    const size_t after_restart = line.played.size();
    line.run_seconds(3.0);
    EXPECT_EQ(p.shed, 140 * 48);
    EXPECT_EQ(line.recent_arrival_levels(50), std::make_pair(size_t{2880}, size_t{2880}));

    // Every stretch of voice whole, one after the other: what went was
    // silence, and the fades began and ended in it.
    const std::vector<float>& out = line.played;
    size_t i = after_restart;
    while (out[i] != 0.0f) ++i; // past the stretch the restart ramped in
    int64_t expected_start = -1;
    int whole = 0;
    for (;;) {
        while (i < out.size() && out[i] == 0.0f) ++i;
        size_t end = i;
        while (end < out.size() && out[end] != 0.0f) ++end;
        if (end == out.size()) break;
        const int64_t start = std::lround((out[i] - 0.25f) / 1e-7f);
        ASSERT_EQ(start % 7680, 0) << i;
        if (expected_start >= 0) {
            ASSERT_EQ(start, expected_start) << i;
        }
        ASSERT_EQ(end - i, 7680u) << i;
        for (size_t j = 0; j < 7680; ++j)
            ASSERT_EQ(out[i + j], line.voice.at(static_cast<size_t>(start / 7680 * 11520) + j))
                << i + j;
        expected_start = start + 7680;
        ++whole;
        i = end;
    }
    EXPECT_GT(whole, 10);
}

TEST(PlayoutTest, AVoiceWithoutAPauseLosesItsExcessTenMillisecondsASecond) {
    Line line;
    line.voice.pauses = false;
    line.arrival = [](int64_t k) { return k >= 300 && k < 309 ? 618 : 2 * k; };
    line.run_seconds(6.3);
    const Playout& p = line.stream.playout;
    EXPECT_EQ(p.dry, 140 * 48);
    std::vector<int64_t> drops; // ticks at which 480 samples went
    int64_t shed = p.shed;
    for (int t = 0; t < 2000; ++t) {
        line.step();
        if (p.shed != shed) {
            EXPECT_EQ(p.shed - shed, 480);
            drops.push_back(line.tick);
            shed = p.shed;
        }
    }
    ASSERT_EQ(drops.size(), 14u);
    for (size_t k = 1; k < drops.size(); ++k) EXPECT_GE(drops[k] - drops[k - 1], 100);
    EXPECT_EQ(line.recent_arrival_levels(50), std::make_pair(size_t{2880}, size_t{2880}));
}

TEST(PlayoutTest, JitterRaisesTheTargetAndItFallsWhenTheNetworkCalms) {
    // One frame in `every` is late; the frames behind it wait for it, so each
    // late one makes a run of lateness 20 ms apart. At 10 s a 160 ms stall
    // leaves an excess to shed; at 20 s the network calms.
    struct JitterCase {
        const char* name;
        int every;
        int64_t late_ticks;
        int32_t jitter; // the 95th percentile of a window of 250 frames
        size_t settled; // the queue a frame on time finds once shed
    };
    for (const JitterCase& c : {JitterCase{"every 4th 40 ms late", 4, 4, 1920, 4800},
                                JitterCase{"every 10th 20 ms late", 10, 2, 960, 3840},
                                // The deepest dip keeps it above the target.
                                JitterCase{"every 50th 60 ms late", 50, 6, 960, 4320}}) {
        SCOPED_TRACE(c.name);
        Line line;
        line.arrival = [c](int64_t k) {
            if (k >= 500 && k < 508) return int64_t{1016};
            return 2 * k + (k % c.every == 1 && k < 1000 ? c.late_ticks : 0);
        };
        line.run_seconds(17.0);
        const Playout& p = line.stream.playout;
        const int64_t dry = p.dry;
        EXPECT_GT(p.shed, 0);
        line.run_seconds(3.0);
        EXPECT_EQ(p.jitter, c.jitter);
        EXPECT_EQ(p.target, 2880 + c.jitter);
        EXPECT_EQ(line.recent_arrival_levels(100).second, c.settled);
        EXPECT_EQ(p.dry, dry); // settled: the jitter costs no dry time
        // 5 s on, the window holds only frames on time.
        line.run_seconds(5.1);
        EXPECT_EQ(p.jitter, 0);
        EXPECT_EQ(p.target, 2880);
        line.run_seconds(3.0);
        EXPECT_EQ(line.recent_arrival_levels(100), std::make_pair(size_t{2880}, size_t{2880}));
        EXPECT_EQ(p.dry, dry);
    }
}

TEST(PlayoutTest, ATrimKeepsTheStartLevelOrTheTargetTheJitterAskedForBeforeTheBurst) {
    // Eleven frames held by a stall of 200 ms: at once they pass the overflow
    // limit with the last. On a jittery network the trim keeps the target as
    // it stood before the stall, so that the next late frame finds its
    // cushion. The stall's own lateness, which in a window of 160 frames is
    // more than a twentieth, does not raise it.
    struct TrimCase {
        const char* name;
        int every;          // one frame in `every` 40 ms late, 0 for none
        int64_t first_held; // the stall holds this frame and the ten after it
        size_t kept;
    };
    for (const TrimCase& c :
         {TrimCase{"calm", 0, 150, 2880}, TrimCase{"every 4th 40 ms late", 4, 500, 4800}}) {
        SCOPED_TRACE(c.name);
        Line line;
        line.voice.pauses = false;
        const int64_t burst = 2 * (c.first_held + 10);
        line.arrival = [c, burst](int64_t k) {
            if (k >= c.first_held && k <= c.first_held + 10) return burst;
            return 2 * k + (c.every && k % c.every == 1 ? 4 : 0);
        };
        while (line.tick < burst) line.step();
        EXPECT_EQ(line.stream.playout.target, static_cast<int32_t>(c.kept));
        EXPECT_EQ(line.stream.queue.size(), 0u);
        line.deliver();
        EXPECT_EQ(line.stream.queue.size(), c.kept);
    }
}

TEST(PlayoutTest, APauseOfTheTalkerIsNoDrySpellAndAStallIs) {
    // After 3 s of talk (frames 0 to 149) a gap: the talker pauses, so that
    // frames are missing and the next come one by one (or two at once, with
    // voice activation's first frame), or the network holds frames that then
    // come at once.
    struct GapCase {
        const char* name;
        std::function<bool(int64_t)> unsent;
        std::function<int64_t(int64_t)> arrival;
        int64_t dry;
        int64_t shed; // the dry spell, or what came at once beyond the start level
    };
    auto pause = [](int64_t k) { return k >= 150 && k < 200; };
    const GapCase cases[] = {
        {"a pause of 1 s", pause, [](int64_t k) { return 2 * k; }, 0, 0},
        {"a pause of 100 ms, then two frames at once",
         [](int64_t k) { return k >= 150 && k < 155; },
         [](int64_t k) { return k == 155 ? 312 : 2 * k; }, 0, 0},
        {"a stall of 100 ms", [](int64_t) { return false; },
         [](int64_t k) { return k >= 150 && k < 155 ? 310 : 2 * k; }, 60 * 48, 60 * 48},
        // The gap is the pause and the stall together; the timeline moved by
        // the pause alone.
        {"a pause of 100 ms, then a stall of 100 ms", [](int64_t k) { return k >= 150 && k < 155; },
         [](int64_t k) { return k >= 155 && k < 160 ? 320 : 2 * k; }, 0, 3 * 960},
        // A stall 100 ms into the new talk, before its pause was told.
        {"a pause of 100 ms, then a stall within the talk's first frames",
         [](int64_t k) { return k >= 150 && k < 155; },
         [](int64_t k) { return k >= 160 && k < 163 ? 326 : 2 * k; }, 20 * 48, 20 * 48},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.unsent = c.unsent;
        line.arrival = c.arrival;
        line.run_seconds(4.0);
        const Playout& p = line.stream.playout;
        EXPECT_EQ(p.dry, c.dry);
        EXPECT_EQ(p.jitter, 0);
        line.run_seconds(4.0);
        EXPECT_EQ(p.jitter, 0);
        EXPECT_EQ(p.shed, c.shed);
        EXPECT_EQ(line.recent_arrival_levels(100), std::make_pair(size_t{2880}, size_t{2880}));
    }
}

TEST(PlayoutTest, RandomJitterIsMeasuredWithinItsRangeAndCostsNoDryTimeOnceSettled) {
    // Each frame delayed by 0 to 80 ms at random (in 10 ms steps), kept in
    // order: gaps of more than 30 ms come every few frames, none a pause.
    std::mt19937 random(22);
    std::vector<int64_t> delay(3000);
    for (int64_t& d : delay) d = std::uniform_int_distribution<int64_t>(0, 8)(random);
    Line line;
    line.arrival = [&delay](int64_t k) { return 2 * k + delay[static_cast<size_t>(k)]; };
    line.run_seconds(20.0);
    const Playout& p = line.stream.playout;
    EXPECT_GE(p.jitter, 40 * 48);
    EXPECT_LE(p.jitter, 80 * 48);
    EXPECT_EQ(p.target, 2880 + p.jitter);
    const int64_t dry = p.dry;
    line.run_seconds(30.0);
    EXPECT_GE(p.jitter, 40 * 48);
    EXPECT_LE(p.jitter, 80 * 48);
    EXPECT_LE(p.dry - dry, 30 * 48 * 10); // at most 1 % of the 30 s
}

TEST(PlayoutTest, ANewTalkStartsAtItsThirdFrame) {
    // 3 s of talk, 1 s without frames, then talk again.
    Line line;
    line.voice.pauses = false;
    line.unsent = [](int64_t k) { return k >= 150 && k < 200; };
    line.run_seconds(4.0);
    EXPECT_EQ(line.stream.queue.size(), 0u);
    EXPECT_FALSE(line.stream.playing);
    const size_t before = line.played.size();
    line.run_seconds(0.7);
    // Frames at ticks 400, 402 and 404: the third starts the stream at tick 404.
    const auto first = std::find_if(line.played.begin() + static_cast<std::ptrdiff_t>(before),
                                    line.played.end(), [](float s) { return s != 0; });
    EXPECT_EQ(first - line.played.begin() - static_cast<std::ptrdiff_t>(before),
              4 * 480 + 1); // its first sample ramps in from 0
}

TEST(PlayoutTest, ThePlaybackPathAllocatesNothing) {
    // Underruns, sheds in pauses and forced ones, a trim and steady play; the
    // playback periods alone are counted.
    Line line;
    line.voice.pauses = false;
    line.arrival = [](int64_t k) {
        if (k >= 200 && k < 215) return int64_t{430};
        if (k >= 400 && k < 405) return int64_t{810};
        return 2 * k + (k % 7 == 3 ? 3 : 0);
    };
    line.run_seconds(1.0); // the queue's chunks exist once it has held its most
    std::vector<float> out(period_frames);
    int during_reads = 0;
    for (int t = 0; t < 2500; ++t) {
        line.deliver();
        allocations = 0;
        counting = true;
        speaker_read(line.stream, out.data(), period_frames);
        counting = false;
        during_reads += allocations.load();
        ++line.tick;
    }
    EXPECT_GT(line.stream.playout.shed, 0);
    EXPECT_GT(line.stream.playout.dry, 0);
    EXPECT_EQ(during_reads, 0);
}

TEST(PlayoutTest, LockWaitsFallIntoDecadeBuckets) {
    struct Wait {
        int64_t ns;
        int bucket;
    };
    LockWaits waits;
    for (const Wait& w : {Wait{0, 0}, Wait{10'000, 0}, Wait{10'001, 1}, Wait{100'000, 1},
                          Wait{100'001, 2}, Wait{1'000'001, 3}, Wait{10'000'000, 3},
                          Wait{10'000'001, 4}, Wait{int64_t{1} << 50, 4}}) {
        int64_t before[lock_wait_buckets];
        std::copy(waits.counts, waits.counts + lock_wait_buckets, before);
        lock_waits_count(waits.counts, waits.longest_ns, w.ns);
        for (int b = 0; b < lock_wait_buckets; ++b)
            EXPECT_EQ(waits.counts[b] - before[b], b == w.bucket ? 1 : 0) << w.ns;
    }
    EXPECT_EQ(waits.longest_ns, int64_t{1} << 50);
}
