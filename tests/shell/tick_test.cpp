// The frame tick: what it hands to every subsystem for the cases that matter.
#include "shell/addon.h"
#include "shell/link.h"
#include "shell/shell_state.h"
#include "shell/tick.h"
#include "test_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// What the ports were given during one run of the tick, in call order.
struct Recorded {
    // The fixture's tick() empties this list before each run. The other members keep their values
    // until the next SetUp, so saves adds up over the ticks of one test.
    std::vector<std::string> calls;
    int saves = 0;
    Settings saved;
    // The outer optional tells whether set_intent was called at all, the inner one whether the
    // tick passed an intent or nullopt. Checking just one level would mix up "not called" with
    // "voice chat off".
    std::optional<std::optional<RelayIntent>> intent;
    ListenerPose pose;
    // The -1 marks a value that was not handed over; 0 would look like the gain of a deafened
    // user.
    float speaker_gain = -1, near_metres = -1, far_metres = -1;
    SpeakerGains gains;
    bool link_fresh = false;
    std::vector<NameplateState> nameplates;
    std::string microphone, speakers;
    bool enabled = false;
    CaptureParams capture;
};

// What the ports answer.
struct World {
    MumbleLink mumble{};
    HostLink host{};
    // When false, both link ports return null.
    bool links = true;
    uint32_t agent = 0;
    std::string account;
    std::vector<RoomMember> members;
    bool sending = false;
    std::vector<SpeakerReport> activity;
};

// The port lambdas have no captures and reach these two objects by name. SetUp replaces both, so
// nothing carries over between tests.
Recorded rec;
World world;

// The initialisers are matched by position, so they must follow the member order of TickPorts. The
// first two have the same type: swapping them would still compile and give the tick the wrong
// blocks.
const TickPorts ports = {
    [] { return world.links ? static_cast<const void*>(&world.mumble) : nullptr; },
    [] { return world.links ? static_cast<const void*>(&world.host) : nullptr; },
    [](Settings& s) {
        rec.calls.push_back("save_settings");
        rec.saves++;
        // A copy, so it keeps what was saved even if the tick or a later one changes the settings
        // afterwards.
        rec.saved = s;
    },
    [] {
        rec.calls.push_back("own_agent_id");
        return world.agent;
    },
    [] {
        rec.calls.push_back("account_id");
        return world.account;
    },
    [](const std::optional<RelayIntent>& intent) {
        rec.calls.push_back("set_intent");
        rec.intent = intent;
    },
    [](const ListenerPose& pose) {
        rec.calls.push_back("set_listener_pose");
        rec.pose = pose;
    },
    [](float gain, float near_metres, float far_metres) {
        rec.calls.push_back("set_mix");
        rec.speaker_gain = gain, rec.near_metres = near_metres, rec.far_metres = far_metres;
    },
    [] {
        rec.calls.push_back("members");
        return world.members;
    },
    [](const SpeakerGains& gains) {
        rec.calls.push_back("set_speaker_gains");
        rec.gains = gains;
    },
    [](bool fresh) {
        rec.calls.push_back("set_link_fresh");
        rec.link_fresh = fresh;
    },
    [] {
        rec.calls.push_back("is_sending");
        return world.sending;
    },
    [] {
        rec.calls.push_back("speaker_activity");
        return world.activity;
    },
    [](const std::vector<NameplateState>& states) {
        rec.calls.push_back("set_nameplate_states");
        rec.nameplates = states;
    },
    [](const std::string& microphone, const std::string& speakers) {
        rec.calls.push_back("set_devices");
        rec.microphone = microphone, rec.speakers = speakers;
    },
    [](bool enabled) {
        rec.calls.push_back("set_enabled");
        rec.enabled = enabled;
    },
    [](const CaptureParams& params) {
        rec.calls.push_back("set_capture_params");
        rec.capture = params;
    },
};

constexpr int64_t second_ns = 1'000'000'000;

class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        rec = Recorded();
        world = World();
        // The starting world has everything a room needs: gameplay, a nonzero map and a readable
        // name. A test then takes away the one condition it is about. The agent stays 0, so there
        // is no own icon until a test sets one.
        world.host.in_gameplay = 1;
        world.mumble.context.map_id = 1;
        const char16_t identity[] = u"{\"name\":\"Aeris\"}";
        // The size includes the terminator, and the rest of the block is zero from World().
        std::memcpy(world.mumble.identity, identity, sizeof identity);
        // Three different coordinates, so that swapped axes would show in the pose and the intent.
        world.mumble.avatar_position[0] = 1, world.mumble.avatar_position[1] = 2;
        world.mumble.avatar_position[2] = 3;
        world.mumble.camera_front[2] = 1;
    }
    void tick(int64_t now = 10 * second_ns) {
        rec.calls.clear();
        // current is changed by the tick when presses are applied, so a test can read the new mute
        // state from it. The state in shell lasts from one call to the next, which lets tests run
        // several frames in a row.
        run_tick(ports, current, shell, now);
    }
    TestModule module; // the key binds' flags and the tick's state start fresh
    ShellState& shell = shell_state();
    // Bound through shell, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    TickState& state = shell.tick;
    Settings current;
};

TEST_F(Tick, CallsEveryReceiverInOrder) {
    current.nameplate_icons = true;
    world.agent = 7;
    tick();
    // There is no save_settings in the list because no key was pressed. The order is part of the
    // check, so a new port call in the tick has to be added here.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "own_agent_id", "account_id", "set_intent", "set_listener_pose",
                             "set_mix", "members", "set_speaker_gains", "set_link_fresh",
                             "is_sending", "speaker_activity", "set_nameplate_states",
                             "set_devices", "set_enabled", "set_capture_params"}));
}

TEST_F(Tick, HandsOverTheIntentPoseMixAndCapture) {
    world.agent = 1234;
    world.account = "0123456789abcdef0123456789abcdef";
    current.server = 2;
    current.input_device = "micA";
    current.output_device = "spkA";
    current.speaker_volume = 1.5f;
    current.open_mic_open_db = -40;
    current.open_mic_close_db = -46;
    current.microphone_volume = 0.5f;
    current.open_mic = true;
    current.open_mic_hold_ms = 250;
    current.noise_suppression = false;
    shell.push_to_talk_held = 1;
    shell.mic_test = 1;
    tick();

    // The room is the key of map 1 with a zero address, and the position is the avatar's, not the
    // camera's.
    RelayIntent expected{
        2,     "6c87646ff7553914", false, "Aeris", "0123456789abcdef0123456789abcdef", 1234, false,
        false, {1.0f, 2.0f, 3.0f}};
    EXPECT_EQ(rec.intent, std::optional<RelayIntent>(expected));
    EXPECT_EQ(rec.pose.position[2], 3.0f);
    EXPECT_EQ(rec.pose.forward[2], 1.0f);
    EXPECT_EQ(rec.speaker_gain, 1.5f);
    // 360 inches of 0.0254 m make 9.144 m, and 1200 make 30.48 m.
    EXPECT_EQ(rec.near_metres, 360.0f * 0.0254f);
    EXPECT_EQ(rec.far_metres, 1200.0f * 0.0254f);
    EXPECT_TRUE(rec.link_fresh);
    EXPECT_EQ(rec.microphone, "micA");
    EXPECT_EQ(rec.speakers, "spkA");
    EXPECT_TRUE(rec.enabled);
    const CaptureParams& c = rec.capture;
    EXPECT_EQ(c.push_to_talk, 1);
    EXPECT_EQ(c.open_mic, 1);
    EXPECT_EQ(c.mic_volume, 0.5f);
    // Decibels become amplitude as 10^(dB/20): -40 dB gives 0.01 and -46 dB about 0.005. The close
    // level lies below the open one, so a voice hovering around one level does not keep switching
    // the microphone.
    EXPECT_EQ(c.open_threshold, std::pow(10.0f, -40.0f / 20.0f));
    EXPECT_EQ(c.close_threshold, std::pow(10.0f, -46.0f / 20.0f));
    EXPECT_EQ(c.hold_ms, 250.0f);
    EXPECT_EQ(c.noise_suppression, 0);
    // Not set above, so this is the default of the settings.
    EXPECT_EQ(c.automatic_gain, 1);
    EXPECT_EQ(c.mic_test, 1);
}

TEST_F(Tick, DisabledGivesNoIntentButStillTheMix) {
    current.enabled = false;
    world.members = {{5, "B", "", 55, false, false}};
    current.players["B"] = {0.5f, false};
    tick();
    // First make sure the port was called; the next line then checks that it was given nullopt.
    ASSERT_TRUE(rec.intent.has_value());
    EXPECT_EQ(*rec.intent, std::nullopt);
    EXPECT_TRUE(rec.nameplates.empty());
    EXPECT_FALSE(rec.enabled);
    EXPECT_EQ(rec.far_metres, 1200.0f * 0.0254f);
    // The volume set for a player is still looked up while voice chat is off.
    EXPECT_EQ(rec.gains, (SpeakerGains{{5, 0.5f}}));
    // The account id is needed for the intent alone, so without an intent it is not asked for.
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "account_id"), 0);
}

TEST_F(Tick, OutOfGameplayKeepsTheRoomForAQuarterSecond) {
    // This tick runs in gameplay and stores 10 s as the last gameplay time. The two below measure
    // 200 ms and 250 ms from it, as ticks out of gameplay do not renew it.
    tick(10 * second_ns);
    world.host.in_gameplay = 0;
    tick(10 * second_ns + 200'000'000);
    EXPECT_EQ(rec.intent->value().room, "6c87646ff7553914");
    EXPECT_TRUE(rec.link_fresh);
    tick(10 * second_ns + 250'000'000);
    // The room goes empty but the intent itself remains; just switching voice chat off turns it
    // into nullopt.
    EXPECT_EQ(rec.intent->value().room, "");
    EXPECT_FALSE(rec.link_fresh);
}

TEST_F(Tick, MapZeroGivesNoRoom) {
    world.mumble.context.map_id = 0;
    tick();
    EXPECT_EQ(rec.intent->value().room, "");
}

// What the capture chain is told about sending: the first reason that holds,
// in the order no room, not in gameplay, muted.
TEST_F(Tick, TheCaptureChainIsToldWhySendingIsBlocked) {
    struct Case {
        const char* name;
        void (*set)(World& world, Settings& settings);
        int64_t since_gameplay_ns; // since the host last said gameplay
        TransmitBlock block;
    };
    const auto out_of_gameplay = [](World& w, Settings&) { w.host.in_gameplay = 0; };
    // The rows with two reasons at once fix the order: muted in map 0 reports no_room, and muted
    // out of gameplay reports not_in_gameplay.
    const Case cases[] = {
        {"in a map, in gameplay", [](World&, Settings&) {}, 0, TransmitBlock::send},
        {"voice chat off", [](World&, Settings& s) { s.enabled = false; }, 0,
         TransmitBlock::no_room},
        {"map 0", [](World& w, Settings&) { w.mumble.context.map_id = 0; }, 0,
         TransmitBlock::no_room},
        {"out of gameplay, still fresh", out_of_gameplay, 200'000'000,
         TransmitBlock::not_in_gameplay},
        {"out of gameplay a quarter second", out_of_gameplay, 250'000'000, TransmitBlock::no_room},
        {"muted", [](World&, Settings& s) { s.muted = true; }, 0, TransmitBlock::muted},
        {"deafened", [](World&, Settings& s) { s.deafened = true; }, 0, TransmitBlock::muted},
        {"muted in map 0",
         [](World& w, Settings& s) {
             w.mumble.context.map_id = 0;
             s.muted = true;
         },
         0, TransmitBlock::no_room},
        {"muted out of gameplay",
         [](World& w, Settings& s) {
             w.host.in_gameplay = 0;
             s.muted = true;
         },
         200'000'000, TransmitBlock::not_in_gameplay},
    };
    // Each case alters the world, so the one built by SetUp is kept and put back before the next.
    const World in_a_map = world;
    for (const Case& c : cases) {
        world = in_a_map;
        current = Settings();
        state = TickState();
        c.set(world, current);
        // Set after the reset, which would otherwise wipe it. With 200 ms the time becomes 9.8 s:
        // the link is still fresh, the room remains, and the reason is not_in_gameplay. With 250
        // ms the room is gone, and that reason comes first.
        state.last_gameplay_time = 10 * second_ns - c.since_gameplay_ns;
        tick(10 * second_ns);
        EXPECT_EQ(rec.capture.transmit_block, c.block) << c.name;
    }
}

TEST_F(Tick, DeafenedSilencesAndIsAnnounced) {
    current.deafened = true;
    // The own icon needs an agent id; without it the deafened state would have no nameplate to
    // appear on.
    world.agent = 9;
    tick();
    EXPECT_EQ(rec.speaker_gain, 0.0f);
    EXPECT_TRUE(rec.intent->value().deafened);
    EXPECT_EQ(rec.nameplates, (std::vector<NameplateState>{{9, TalkState::deafened}}));
}

TEST_F(Tick, MutedIsAnnounced) {
    current.muted = true;
    tick();
    EXPECT_TRUE(rec.intent->value().muted);
}

TEST_F(Tick, PlayersAreLookedUpByAccountThenNameThenNumber) {
    world.members = {
        {1, "Named", "acct-1", 0, false, false}, // by account, not by name
        {2, "Bob", "", 0, false, false},         // by name
        {42, "", "", 0, false, false},           // by "#42"
        {3, "Nobody", "", 0, false, false},      // no entry: left out
        {4, "Muted", "", 0, false, false},       // muted entry: 0 whatever its volume
    };
    current.players["acct-1"] = {0.25f, false};
    current.players["Named"] = {2.0f, false};
    current.players["Bob"] = {1.5f, false};
    current.players["#42"] = {0.75f, false};
    current.players["Muted"] = {1.8f, true};
    tick();
    // The gains are ordered by speaker number, not in the order of the members, so 42 comes last
    // although it is third in the room.
    EXPECT_EQ(rec.gains, (SpeakerGains{{1, 0.25f}, {2, 1.5f}, {4, 0.0f}, {42, 0.75f}}));
    // The tick gets the settings by reference. A lookup with operator[] would insert a default
    // entry for Nobody, and a later save would write it out.
    EXPECT_EQ(current.players.size(), 5u); // nothing added by the lookup
}

TEST_F(Tick, NameplatesShowOwnAndMembersStates) {
    world.agent = 100;
    world.sending = true;
    world.members = {
        {1, "a", "", 11, false, false}, {2, "b", "", 12, true, false},
        {3, "c", "", 13, true, true},   {4, "d", "", 0, false, false}, // no agent: skipped
        {5, "e", "", 15, false, false},
    };
    // Speaker 5 has a positive number but a false flag and is expected silent, so the flag
    // decides, not the number.
    world.activity = {{1, 3.0f, true}, {5, 2.0f, false}};
    tick();
    // The own icon comes first, then the members in room order. Member 3 is both muted and
    // deafened, and deafened wins.
    EXPECT_EQ(rec.nameplates, (std::vector<NameplateState>{{100, TalkState::talking},
                                                           {11, TalkState::talking},
                                                           {12, TalkState::muted},
                                                           {13, TalkState::deafened},
                                                           {15, TalkState::silent}}));
}

TEST_F(Tick, CompetitiveModeListsOnlyTheOwnIcon) {
    world.agent = 100;
    world.mumble.context.ui_state = competitive_mode_bit;
    world.members = {{1, "a", "", 11, false, false}};
    tick();
    // The member has an agent and would be listed in any other mode. The own state is silent
    // because is_sending answers false.
    EXPECT_EQ(rec.nameplates, (std::vector<NameplateState>{{100, TalkState::silent}}));
}

TEST_F(Tick, NoOwnIconWithoutRoomOrAgentAndNoneWhenIconsAreOff) {
    world.members = {{1, "a", "", 11, false, false}};
    tick(); // no agent yet
    // The own icon depends on an agent and a room, the members' icons on neither: they stay in
    // this list and in the next one.
    EXPECT_EQ(rec.nameplates, (std::vector<NameplateState>{{11, TalkState::silent}}));
    world.agent = 100;
    world.mumble.context.map_id = 0;
    tick(); // no room
    EXPECT_EQ(rec.nameplates, (std::vector<NameplateState>{{11, TalkState::silent}}));
    current.nameplate_icons = false;
    tick();
    EXPECT_TRUE(rec.nameplates.empty());
}

TEST_F(Tick, OwnAgentKeepsTheLastNonzeroId) {
    world.agent = 1234;
    tick();
    // A 0 from the port means the id is not known at the moment, so the tick goes on using the
    // 1234 it stored before.
    world.agent = 0;
    tick();
    EXPECT_EQ(rec.intent->value().agent, 1234u);
    EXPECT_EQ(state.own_agent, 1234u);
}

TEST_F(Tick, TogglesPressedBetweenFramesAreAllAppliedInOrderWithOneSave) {
    on_mute_key("KB_MURMELO_MUTE", false);
    on_mute_key("KB_MURMELO_MUTE", true); // releases count nothing
    on_mute_key("KB_MURMELO_MUTE", false);
    on_deafen_key("KB_MURMELO_DEAFEN", false);
    tick();
    // Mute twice (back to unmuted), then deafen once.
    EXPECT_EQ(rec.saves, 1);
    EXPECT_FALSE(rec.saved.muted);
    EXPECT_TRUE(rec.saved.deafened);
    // Saving comes first, so the ports called after it already get the toggled state.
    EXPECT_EQ(rec.calls.front(), "save_settings");
    EXPECT_EQ(shell.mute_toggles.load(), 0);
    // No press is left, so the count of saves, which runs on across ticks, must not grow.
    tick();
    EXPECT_EQ(rec.saves, 1);

    // Deafened: a mute press undeafens and unmutes, and the following deafen deafens again.
    on_mute_key("KB_MURMELO_MUTE", false);
    on_deafen_key("KB_MURMELO_DEAFEN", false);
    tick();
    EXPECT_EQ(rec.saves, 2);
    EXPECT_FALSE(current.muted);
    EXPECT_TRUE(current.deafened);
}

TEST_F(Tick, PushToTalkReleasedBeforeAnyTickIsNotSeen) {
    on_talk_key("KB_MURMELO_TALK", false);
    // Push to talk is a held state and not a count, unlike mute and deafen: press and release
    // between two frames cancel out and leave 0.
    on_talk_key("KB_MURMELO_TALK", true);
    tick();
    EXPECT_EQ(rec.capture.push_to_talk, 0);
    on_talk_key("KB_MURMELO_TALK", false);
    tick();
    EXPECT_EQ(rec.capture.push_to_talk, 1);
}

TEST_F(Tick, WithoutBothLinksNothingHappensAndPressesStayCounted) {
    world.links = false;
    on_mute_key("KB_MURMELO_MUTE", false);
    tick();
    EXPECT_TRUE(rec.calls.empty());
    // The tick has to check the links before it takes the presses. Otherwise this one would be
    // lost instead of being applied when the links appear.
    EXPECT_EQ(shell.mute_toggles.load(), 1);
    world.links = true;
    tick();
    EXPECT_TRUE(current.muted);
    EXPECT_EQ(rec.saves, 1);
}

TEST_F(Tick, FreshForTheFirstQuarterSecondAfterLoad) {
    world.host.in_gameplay = 0;
    state.last_gameplay_time = 10 * second_ns; // the load time
    // The host has not reported gameplay here at all. Freshness comes from the stored time alone,
    // which load sets to its own moment.
    tick(10 * second_ns + 249'999'999);
    EXPECT_TRUE(rec.link_fresh);
    EXPECT_EQ(rec.intent->value().room, "6c87646ff7553914");
    tick(10 * second_ns + 250'000'000);
    EXPECT_FALSE(rec.link_fresh);
}

TEST_F(Tick, TheNameFollowsEveryChangeOfTheIdentity) {
    tick();
    EXPECT_EQ(rec.intent->value().name, "Aeris");
    // The tick must notice that the block has changed and read it again; a name kept from the
    // first frame would fail here.
    const char16_t other[] = u"{\"name\":\"Brannoc\"}";
    std::memcpy(world.mumble.identity, other, sizeof other);
    tick();
    EXPECT_EQ(rec.intent->value().name, "Brannoc");
    // This text is two units shorter than the one it replaces. The added zeros overwrite that
    // tail, so the block is again exactly what the first tick saw, and the old name must come
    // back.
    const char16_t first[] = u"{\"name\":\"Aeris\"}\0\0\0";
    std::memcpy(world.mumble.identity, first, sizeof first);
    tick();
    EXPECT_EQ(rec.intent->value().name, "Aeris");
}

TEST_F(Tick, ATalkingEntryAnywhereInTheActivityMakesTheMemberTalk) {
    current.nameplate_icons = true;
    world.members = {{5, "e", "", 15, false, false},
                     {1, "a", "", 11, false, false},
                     {3, "c", "", 13, false, false}};
    // Speaker 5 appears twice, first silent and then talking, and the list is not sorted. A lookup
    // that stopped at the first match, or a binary search, could miss the talking entry.
    world.activity = {{5, 1.0f, false}, {3, 2.0f, true}, {1, 3.0f, false}, {5, 1.0f, true}};
    tick();
    // The icons follow the order of the members, 5, 1, 3, and not that of the activity.
    EXPECT_EQ(rec.nameplates,
              (std::vector<NameplateState>{
                  {15, TalkState::talking}, {11, TalkState::silent}, {13, TalkState::talking}}));
}

TEST_F(Tick, AnIdentityThatIsNotJsonSendsAnEmptyName) {
    const char16_t identity[] = u"garbage";
    // The new text is shorter than the one from SetUp, so the block is cleared first to leave none
    // of the old JSON behind it.
    std::memset(world.mumble.identity, 0, sizeof world.mumble.identity);
    std::memcpy(world.mumble.identity, identity, sizeof identity);
    tick();
    // The intent is still sent, just without a name: value() would throw if it were nullopt.
    EXPECT_EQ(rec.intent->value().name, "");
}

} // namespace
