// The spatial mixer: spatial_gains as a table of cases, the
// setters' clamps, the per-period gain ramps, the behind filter and the
// playback limiter.
#include "audio_test_util.h"
#include "base/units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace audio_test;

namespace {

// The far ear's gain of a voice straight to one side, fully panned.
constexpr float far_side = 0.22123174f;

// Going through apply_mix puts the ranges under the same clamps as the engine's; 20 and 40 m pass
// unchanged. Only forward[2] is set, so the listener looks along +z and has +x on the right.
MixerParams facing_z(float near_m, float far_m) {
    MixerParams m;
    apply_mix(m, 1.0f, near_m, far_m);
    m.pose.forward[2] = 1.0f;
    return m;
}

// One call of spatial_gains: its three arguments, then the five results expected. The helper that
// fills the table lists its values by position, so a change of member order has to be made there
// too.
struct Case {
    const char* name;
    MixerParams params;
    uint32_t id;
    VoicePosition position;
    // left and right hold the whole gain with speaker and player volume in it. distance_gain is
    // the range fade alone, so it stays 1 for a deafened listener whose ears both get 0.
    float distance, distance_gain, left, right, lowpass;
};

std::vector<Case> cases() {
    const float near = 360 * metres_per_game_unit,
                far = 1200 * metres_per_game_unit; // settings defaults
    const float half = (near + far) / 2.0f;
    std::vector<Case> table;
    auto add = [&](const char* name, MixerParams m, uint32_t id, VoicePosition p, float distance,
                   float dg, float l, float r, float lp) {
        table.push_back({name, m, id, p, distance, dg, l, r, lp});
    };
    const MixerParams defaults = facing_z(near, far);
    add("near, ahead", defaults, 1, {0, 0, 5, true}, 5, 1, 1, 1, 1);
    add("at the near range", defaults, 1, {0, 0, near, true}, near, 1, 1, 1, 1);
    // A straight fade would give 0.5 here as well. The case 3 m above tells the curves apart:
    // (3.0414 - 2) / 4 = 0.2603 of the way, and 1 - (3t² - 2t³) gives 0.832, where a straight line
    // would give 0.740.
    add("half way", defaults, 1, {0, 0, half, true}, half, 0.5f, 0.5f, 0.5f, 1);
    add("at the far range", defaults, 1, {0, 0, far, true}, far, 0, 0, 0, 1);
    add("beyond far", defaults, 1, {0, 0, 50, true}, 50, 0, 0, 0, 1);

    const MixerParams wide = facing_z(20, 40);
    add("10 m ahead", wide, 1, {0, 0, 10, true}, 10, 1, 1, 1, 1);
    // Panning only lowers the far ear. The near ear stays at 1, so a voice to one side is no
    // louder there than one straight ahead.
    add("10 m right", wide, 1, {10, 0, 0, true}, 10, 1, far_side, 1, 1);
    add("10 m left", wide, 1, {-10, 0, 0, true}, 10, 1, 1, far_side, 1);
    // A lowpass of 1 lets the voice through unchanged; smaller values filter more. Behind the
    // listener both ears drop to 0.7 and the filter coefficient to 0.28.
    add("10 m behind", wide, 1, {0, 0, -10, true}, 10, 1, 0.7f, 0.7f, 0.28f);
    // Direction weight 0.5 at 2.5 m horizontal: half the quieting and the
    // filter of behind, half the pan of the side.
    add("2.5 m behind", wide, 1, {0, 0, -2.5f, true}, 2.5f, 1, 0.85f, 0.85f, 0.64f);
    // The pan is halved, not the loss in gain: the midpoint between 1 and far_side would be 0.611,
    // while the pan curve gives 0.642.
    add("2.5 m right", wide, 1, {2.5f, 0, 0, true}, 2.5f, 1, 0.64203952f, 1, 1);
    add("0.9 m right: no direction", wide, 1, {0.9f, 0, 0, true}, 0.9f, 1, 1, 1, 1);
    // 3.041 m away, between ranges of 2 and 6 m: 0.832 on the smooth fade.
    add("3 m above, 0.5 m to the side", facing_z(2, 6), 1, {0.5f, 3, 0, true}, 3.0413813f,
        0.8319532f, 0.8319532f, 0.8319532f, 1);
    {
        // The listener stands 500 m out to prove that the position is not used. Were it compared,
        // the speaker would be far past the 40 m range and silent; without a valid position the
        // voice plays centred at full volume.
        MixerParams far_listener = wide;
        far_listener.pose.position[0] = 500;
        add("no valid position", far_listener, 1, {0, 0, -10, false}, 0, 1, 1, 1, 1);
    }
    {
        // Only the horizontal part of forward counts, scaled to unit length. The pitch of -3 and
        // the length of 5 must leave the pan as it is for a plain +z.
        MixerParams unnormalised = wide;
        unnormalised.pose.forward[2] = 5.0f;
        unnormalised.pose.forward[1] = -3.0f;
        add("forward not unit length", unnormalised, 1, {10, 0, 0, true}, 10, 1, far_side, 1, 1);
        // Looking straight up leaves no horizontal part to scale, so direction is dropped instead
        // of dividing by zero. The distance is still measured.
        MixerParams up = wide;
        up.pose.forward[2] = 0.0f;
        up.pose.forward[1] = 1.0f;
        add("forward straight up: no direction", up, 1, {10, 0, 0, true}, 10, 1, 1, 1, 1);
    }
    {
        MixerParams deaf = wide;
        apply_mix(deaf, 0.0f, 20, 40);
        add("deafened", deaf, 1, {0, 0, 1, true}, 1, 1, 0, 0, 1);
        // Id 0 is the mic test, which has no position. Deafening silences it too, unlike the stale
        // link below, which mutes other players but lets the mic test through.
        add("deafened, mic test", deaf, 0, {}, 0, 1, 0, 0, 1);
        MixerParams half_volume = wide;
        apply_mix(half_volume, 0.5f, 20, 40);
        add("speaker volume 50 %", half_volume, 1, {0, 0, 1, true}, 1, 1, 0.5f, 0.5f, 1);
    }
    {
        MixerParams stale = wide;
        stale.link_fresh = false;
        add("stale link", stale, 1, {0, 0, 1, true}, 1, 1, 0, 0, 1);
        add("stale link, mic test", stale, 0, {}, 0, 1, 1, 1, 1);
    }
    {
        MixerParams volumes = wide;
        // Player volumes multiply the panned gains and may exceed 1: 2.0 on a voice to the right
        // gives 2 on the right and 0.442 on the left. A player without an entry counts as 1.
        volumes.gains = {{3, 0.0f}, {4, 2.0f}};
        add("player volume 0", volumes, 3, {0, 0, 1, true}, 1, 1, 0, 0, 1);
        add("player volume 2.0", volumes, 4, {0, 0, 1, true}, 1, 1, 2, 2, 1);
        add("player without entry", volumes, 5, {0, 0, 1, true}, 1, 1, 1, 1, 1);
        add("player volume 2.0, right", volumes, 4, {10, 0, 0, true}, 10, 1, 2 * far_side, 2, 1);
    }
    {
        // Numbers that are not numbers, from a peer or the game's memory.
        const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
        // A position that is not finite is handled like an invalid one, centred and at full
        // volume. An infinite distance therefore does not mean silence, whereas a huge finite one
        // does.
        add("position not a number", wide, 1, {nan, 0, 10, true}, 0, 1, 1, 1, 1);
        add("position infinitely far", wide, 1, {0, 0, -inf, true}, 0, 1, 1, 1, 1);
        MixerParams lost = wide;
        lost.pose.position[1] = nan;
        add("listener position not a number", lost, 1, {10, 0, 0, true}, 0, 1, 1, 1, 1);
        MixerParams spun = wide;
        // A broken forward vector costs only the direction; the distance of 10 m is still right
        // because both positions are finite.
        spun.pose.forward[0] = inf;
        add("forward infinite: no direction", spun, 1, {10, 0, 0, true}, 10, 1, 1, 1, 1);
        MixerParams odd = wide;
        // A volume that is not finite mutes the player. It falls back neither to the default of 1
        // nor to a large gain.
        odd.gains = {{6, nan}, {7, inf}};
        add("player volume not a number", odd, 6, {0, 0, 1, true}, 1, 1, 0, 0, 1);
        add("player volume infinite", odd, 7, {0, 0, 1, true}, 1, 1, 0, 0, 1);
    }
    {
        MixerParams moved = wide;
        moved.pose.position[0] = 100;
        moved.pose.position[1] = 5;
        moved.pose.position[2] = -7;
        // Only the offset counts: (100, 5, -17) minus (100, 5, -7) is (0, 0, -10), the same as the
        // case behind a listener at the origin.
        add("listener elsewhere, speaker 10 m behind", moved, 1, {100, 5, -17, true}, 10, 1, 0.7f,
            0.7f, 0.28f);
    }
    return table;
}

} // namespace

TEST(SpatialGains, TableOfCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        SpatialGains g = spatial_gains(c.params, c.id, c.position);
        EXPECT_NEAR(g.distance, c.distance, 1e-4f);
        EXPECT_NEAR(g.distance_gain, c.distance_gain, 1e-5f);
        EXPECT_NEAR(g.left, c.left, 1e-5f);
        EXPECT_NEAR(g.right, c.right, 1e-5f);
        EXPECT_NEAR(g.lowpass, c.lowpass, 1e-6f);
    }
}

// Positions at the ends of the float range, from a hostile peer or a misread
// game: every gain stays finite and in its range, whatever the pose.
TEST(SpatialGains, HostilePositionsGiveFiniteGains) {
    // Squaring 3e38 overflows a float, and so does the offset between +3e38 and -3e38, although
    // each coordinate is finite. At the other end, the square of the smallest denormal is 0.
    const float big = 3e38f, top = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Entries 0 and 4 are picked by index after the loops, as the farthest and the closest case,
    // so keep their places when adding positions.
    const VoicePosition positions[] = {
        {big, 0, big, true},     {-big, 0, -big, true},     {top, top, top, true},
        {-top, 0, top, true},    {tiny, tiny, -tiny, true}, {top, -tiny, 1e-40f, true},
        {big, -big, 0.5f, true}, {0, top, 0, true},
    };
    MixerParams at_origin = facing_z(20, 40);
    MixerParams far_away = facing_z(20, 40);
    far_away.pose.position[0] = -big;
    far_away.pose.position[2] = big;
    far_away.pose.forward[0] = top;
    far_away.pose.forward[2] = -top;
    MixerParams diagonal = facing_z(20, 40); // facing +x+z: both offsets add up
    diagonal.pose.forward[0] = 1.0f;
    MixerParams tiny_forward = facing_z(20, 40);
    // Squared in float this length is 0, so a plain normalisation would divide by zero.
    tiny_forward.pose.forward[2] = tiny;
    MixerParams huge_ranges;
    // With near equal to far the fade has no width, and a distance right at the range would give 0
    // / 0. The speaker gain of 2 also moves the upper limit that the ears are checked against.
    apply_mix(huge_ranges, 2.0f, 1e30f, 1e30f); // far - 2 is far itself as a float
    for (const MixerParams* params :
         {&at_origin, &far_away, &diagonal, &tiny_forward, &huge_ranges}) {
        for (const VoicePosition& position : positions) {
            SCOPED_TRACE(::testing::Message()
                         << position.x << " " << position.y << " " << position.z << " from "
                         << params->pose.position[0] << " " << params->pose.position[2]);
            SpatialGains g = spatial_gains(*params, 1, position);
            // These checks also catch a result that is not a number, because each comparison with
            // one is false.
            EXPECT_TRUE(g.distance >= 0.0f && g.distance <= farthest_metres) << g.distance;
            EXPECT_TRUE(g.distance_gain >= 0.0f && g.distance_gain <= 1.0f) << g.distance_gain;
            EXPECT_TRUE(g.left >= 0.0f && g.left <= params->speaker_gain) << g.left;
            EXPECT_TRUE(g.right >= 0.0f && g.right <= params->speaker_gain) << g.right;
            EXPECT_TRUE(g.lowpass >= 0.28f && g.lowpass <= 1.0f) << g.lowpass;
        }
    }
    // Far beyond the far range is silent; denormally close is at full volume.
    SpatialGains far = spatial_gains(at_origin, 1, positions[0]);
    EXPECT_EQ(far.distance, farthest_metres);
    EXPECT_EQ(far.left, 0.0f);
    EXPECT_EQ(far.right, 0.0f);
    SpatialGains near = spatial_gains(at_origin, 1, positions[4]);
    EXPECT_NEAR(near.left, 1.0f, 1e-6f);
    EXPECT_NEAR(near.right, 1.0f, 1e-6f);
    // A forward vector at the end of the range still points.
    MixerParams long_forward = facing_z(20, 40);
    // The square of this length overflows, yet the vector is finite and has a clear direction, so
    // it must pan fully. An infinite one has none.
    long_forward.pose.forward[2] = top;
    SpatialGains right = spatial_gains(long_forward, 1, {10, 0, 0, true});
    EXPECT_NEAR(right.left, far_side, 1e-5f);
    EXPECT_NEAR(right.right, 1.0f, 1e-5f);
}

// Fixes the sign of the pan. In (x, z) the right-hand side of forward (0, 1) is (1, 0), and that
// of (1, 0) is (0, -1); a mirrored formula would swap the ears in both checks.
TEST(SpatialGains, RightOfAListenerFacingPlusZIsPlusX) {
    MixerParams m = facing_z(20, 40);
    SpatialGains right = spatial_gains(m, 1, {10, 0, 0, true});
    EXPECT_GT(right.right, right.left);
    m.pose.forward[0] = 1.0f; // facing +x: +z is on the left
    m.pose.forward[2] = 0.0f;
    SpatialGains left = spatial_gains(m, 1, {0, 0, 10, true});
    EXPECT_GT(left.left, left.right);
}

TEST(SetMix, Clamps) {
    MixerParams m;
    // The far range is clamped first, to at least 2, and near is then limited to between 0 and far
    // - 2. Here far goes from 1 to 2, which leaves 0 for near.
    apply_mix(m, 1.0f, 12.0f, 1.0f);
    EXPECT_EQ(m.far_metres, 2.0f);
    EXPECT_EQ(m.near_metres, 0.0f);
    apply_mix(m, 1.0f, 50.0f, 40.0f);
    EXPECT_EQ(m.far_metres, 40.0f);
    EXPECT_EQ(m.near_metres, 38.0f);
    apply_mix(m, -1.0f, -3.0f, 40.0f);
    EXPECT_EQ(m.speaker_gain, 0.0f);
    EXPECT_EQ(m.near_metres, 0.0f);
    // Values inside the limits come through exactly, and a speaker gain above 1 is allowed.
    apply_mix(m, 1.5f, 9.144f, 30.48f);
    EXPECT_EQ(m.speaker_gain, 1.5f);
    EXPECT_EQ(m.near_metres, 9.144f);
    EXPECT_EQ(m.far_metres, 30.48f);
    // Not-a-number takes the lower limit of each setting. The earlier calls left other values in
    // m, so this also shows that the old ones are not kept.
    apply_mix(m, std::nanf(""), std::nanf(""), std::nanf(""));
    EXPECT_EQ(m.speaker_gain, 0.0f);
    EXPECT_EQ(m.far_metres, 2.0f);
    EXPECT_EQ(m.near_metres, 0.0f);
    // A near range inside the clamp never gives a fade over less than 2 m.
    apply_mix(m, 1.0f, 100.0f, 3.0f);
    // Near is cut from 100 to 1, so a speaker at 2 m is in the middle of the fade.
    EXPECT_EQ(m.far_metres - m.near_metres, 2.0f);
    SpatialGains g = spatial_gains(m, 1, {0, 0, 2.0f, true});
    EXPECT_NEAR(g.distance_gain, 0.5f, 1e-6f);
}

TEST(SetMix, BeforeTheFirstTick) {
    MixerParams m;
    EXPECT_EQ(m.speaker_gain, 1.0f);
    EXPECT_EQ(m.near_metres, 12.0f);
    EXPECT_EQ(m.far_metres, 40.0f);
    EXPECT_TRUE(m.link_fresh);
    EXPECT_TRUE(m.gains.empty());
}

// ---- mix_voices

namespace {

// Runs the mixer inside a live module with the listener at +z and ranges of 20 and 40 m, as in the
// wide cases above. The tests reach into the engine's speaker state and hold its lock while they
// do.
class MixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        packet = encode(sine(960, 0.1f, 600.0f)).at(0);
        ListenerPose pose;
        pose.forward[2] = 1.0f;
        set_listener_pose(pose);
        set_mix(1.0f, 20.0f, 40.0f);
    }
    // A stream already playing past its ramp-in, its queue holding a constant.
    void constant_stream(uint32_t id, VoicePosition position, float value, size_t count,
                         float previous_gain = 0.0f) {
        // A real packet creates the stream by the normal path; its decoded audio is then replaced
        // by a constant, so that each output sample can be worked out by hand. Calling this again
        // for the same id swaps the remaining samples too.
        audio_push_voice(id, position, packet.data(), packet.size());
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        SpeakerStream& s = state.streams.at(id);
        s.queue.pop(s.queue.size());
        std::vector<float> samples(count, value);
        s.queue.append(samples.data(), count);
        // Skips the wait for enough queued audio, and a ramp-in already at fade_samples keeps the
        // start fade from scaling the first samples.
        s.playing = true;
        s.ramp_in = fade_samples;
        // The next period ramps from these gains. Passing the gain the position will give makes
        // the output flat from the first frame; 0 makes the voice rise from silence.
        s.previous_left_gain = s.previous_right_gain = previous_gain;
    }
    // Changes the position without a packet, which would add decoded audio to the constant queue.
    void move(uint32_t id, VoicePosition position) {
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        state.streams.at(id).position = position;
    }
    TestModule module{fake_clock};
    Packet packet;
};

} // namespace

TEST_F(MixerTest, GainsRampLinearlyAcrossOnePeriodAndEndOnTheNewGains) {
    constant_stream(1, {0, 0, 10, true}, 0.25f, 4800);
    std::vector<float> out = mix_period();
    for (size_t i = 0; i < 480; ++i) {
        // Counting from i + 1 makes the last frame land exactly on the new gain, so the next
        // period carries on without a step. Frame 239 is half way, at 0.125.
        const float t = static_cast<float>(i + 1) / 480.0f;
        ASSERT_FLOAT_EQ(out[2 * i], 0.25f * t) << i;
        ASSERT_FLOAT_EQ(out[2 * i + 1], 0.25f * t) << i;
    }
    EXPECT_FLOAT_EQ(out[2 * 479], 0.25f);
    move(1, {10, 0, 0, true}); // turns to the right: left falls to 0.2212
    out = mix_period();
    for (size_t i = 0; i < 480; ++i) {
        const float t = static_cast<float>(i + 1) / 480.0f;
        // This ramp starts from the gain of 1 where the last one ended: at frame 239 the left ear
        // is at 0.25 * 0.611 = 0.153.
        ASSERT_NEAR(out[2 * i], 0.25f * (1.0f + t * (far_side - 1.0f)), 1e-6f) << i;
        ASSERT_NEAR(out[2 * i + 1], 0.25f, 1e-6f) << i;
    }
    EXPECT_NEAR(out[2 * 479], 0.25f * far_side, 1e-6f);
    out = mix_period(); // steady: the new gains throughout
    for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[2 * i], 0.25f * far_side, 1e-6f);
}

TEST_F(MixerTest, VoicesFromBehindPassTheOnePoleLowPass) {
    constant_stream(1, {0, 0, -10, true}, 0.25f, 4800, 0.7f);
    std::vector<float> out = mix_period();
    float state = 0.0f;
    for (size_t i = 0; i < 480; ++i) {
        // The filter runs on the voice before the ear gains. The first frame gives 0.25 * 0.28 =
        // 0.07, heard as 0.049; the second gives 0.1204, heard as 0.084.
        state += (0.25f - state) * 0.28f;
        ASSERT_NEAR(out[2 * i], state * 0.7f, 1e-6f) << i;
        ASSERT_NEAR(out[2 * i + 1], state * 0.7f, 1e-6f) << i;
    }
}

TEST_F(MixerTest, PlayerVolumeTwoDoublesTheVoiceBeforeTheLimiter) {
    set_speaker_gains({{1, 2.0f}, {2, 0.0f}});
    constant_stream(1, {0, 0, 1, true}, 0.2f, 4800, 2.0f);
    constant_stream(2, {0, 0, 1, true}, 0.3f, 4800, 0.0f); // muted player
    std::vector<float> out = mix_period();
    // 0.2 doubled is 0.4, below the ceiling, so the limiter leaves it alone. If the muted player
    // leaked in, the sum would be higher.
    for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[2 * i], 0.4f, 1e-6f);
    // The new table has no entry for player 2, whose stream still holds samples: it ramps from
    // silence back to gain 1 during this period and adds to the load on the limiter.
    set_speaker_gains({{1, 2.0f}});
    constant_stream(1, {0, 0, 1, true}, 0.6f, 4800, 2.0f); // 1.2 before the limiter
    out = mix_period();
    // The factor allows a few rounding steps of a float above the ceiling. The lower bound that
    // follows shows that the limiter does not push the voice down further than needed.
    EXPECT_LE(peak_of(out), 0.89f * 1.0000003f);
    EXPECT_GT(peak_of(out), 0.8f);
}

TEST_F(MixerTest, ManyLoudVoicesStayUnderTheCeilingAndTheLimiterReleasesIn100ms) {
    for (uint32_t id = 1; id <= 20; ++id)
        constant_stream(id, {static_cast<float>(id) - 10.0f, 0, 2, true}, 0.6f, 960 * 5, 1.0f);
    float peak = 0.0f;
    for (int period = 0; period < 10; ++period) peak = std::max(peak, peak_of(mix_period()));
    EXPECT_LE(peak, 0.89f * 1.0000003f);
    EXPECT_GT(peak, 0.85f);
    float low = 0.0f;
    {
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        // Eleven of the voices are at x of 0 or more and reach the right ear in full, 6.6 in sum.
        // Holding that under 0.89 takes a gain of at most 0.135, hence the bound of 0.2.
        low = state.limiter.gain;
        for (auto& [id, s] : state.streams) s.queue.pop(s.queue.size());
    }
    EXPECT_LT(low, 0.2f);
    audio_remove_all_speakers();
    // Silence: the gain climbs by 1/4800 a frame; under 100 ms it is back at 1.
    const int periods = static_cast<int>(std::ceil((1.0f - low) * 4800.0f / 480.0f));
    for (int period = 0; period < periods; ++period) mix_period();
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    EXPECT_NEAR(state.limiter.gain, 1.0f, 1e-3f);
    EXPECT_EQ(state.limiter.channels, 2);
}

// One peer far out at the end of the float range: the mix stays finite, the
// other voice is heard, and so is the first once it is back in range.
TEST_F(MixerTest, AHostilePositionLeavesTheMixFinite) {
    ListenerPose diagonal; // facing +x+z, where both offsets add up
    diagonal.forward[0] = diagonal.forward[2] = 1.0f;
    set_listener_pose(diagonal);
    constant_stream(1, {3e38f, 0, 3e38f, true}, 0.25f, 4800, 1.0f);
    constant_stream(2, {3.5f, 0, 3.5f, true}, 0.25f, 4800, 1.0f); // straight ahead
    auto finite = [](const std::vector<float>& out) {
        return std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); });
    };
    std::vector<float> out = mix_period();
    EXPECT_TRUE(finite(out));
    // Only the last frame is checked, because stream 1 is still fading out in the frames before
    // it.
    EXPECT_NEAR(out[2 * 479], 0.25f, 1e-6f); // stream 2 alone: stream 1 ramped to silence
    move(1, {-3.5f, 0, -3.5f, true});        // back, straight behind the listener
    // The first period ramps stream 1 up from silence and fills its low-pass; the second is
    // steady. Its gain behind the listener is at least 0.7, so the sum is about 0.425 or more,
    // well over the bound.
    out = mix_period();
    out = mix_period();
    EXPECT_TRUE(finite(out));
    EXPECT_GT(out[2 * 479], 0.25f + 0.1f);
}

// A stream whose filter state is not a number plays on, finite, from a fresh filter.
TEST_F(MixerTest, AFilterStateThatIsNotANumberStartsAfresh) {
    constant_stream(1, {0, 0, -10, true}, 0.25f, 4800, 0.7f); // behind: filtered
    {
        SpeakersState& state = audio_engine().speakers;
        std::lock_guard hold(state.lock);
        // Each new filter state is computed from the old one, so a single bad value would
        // otherwise spoil every later sample of the stream. The expected curve starts from 0, like
        // a new filter.
        state.streams.at(1).lowpass_state = std::nanf("");
    }
    std::vector<float> out = mix_period();
    float filtered = 0.0f;
    for (size_t i = 0; i < 480; ++i) {
        filtered += (0.25f - filtered) * 0.28f;
        ASSERT_NEAR(out[2 * i], filtered * 0.7f, 1e-6f) << i;
    }
}

TEST_F(MixerTest, SetSpeakerGainsReplacesTheWholeTable) {
    set_speaker_gains({{1, 0.5f}, {2, 0.25f}});
    set_speaker_gains({{2, 0.75f}});
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    // Comparing the whole table shows both that player 2 has the new value and that player 1 is
    // gone, which puts that player back at the default volume of 1.
    EXPECT_EQ(state.mix.gains, (SpeakerGains{{2, 0.75f}}));
}
