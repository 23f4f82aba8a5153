// The frame tick as the host calls it, with a full room: both link blocks,
// voice chat on, 50 members in the relay client's list, a stream with
// activity for each of them and the nameplate icons on. The receivers are the
// module's own, none of them started and no network: the tick's cost is its
// own work and the copies it hands over. Beside it in the same run, as
// floors: the tick with an empty room, and a bare copy of the 50-member list
// as the relay client hands it out.
#include "audio/audio.h"
#include "bench_module.h"
#include "relay/relay_internal.h"
#include "settings/settings.h"
#include "shell/host.h"
#include "shell/link.h"
#include "shell/tick.h"

#include "summary_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int room_size = 50;
// Streams count as talking for 300 ms after their last packet, so every
// 4096 ticks (some 50 ms) they are given another, outside the timing.
constexpr benchmark::IterationCount refresh_every = 4096;

MumbleLink mumble{};
HostLink host{};

const HostApi& host_table() {
    static HostApi api = [] {
        HostApi a{};
        a.get_data_link = [](const char* name) -> void* {
            if (std::strcmp(name, "DL_MUMBLE_LINK") == 0) return &mumble;
            if (std::strcmp(name, "DL_NEXUS_LINK") == 0) return &host;
            return nullptr;
        };
        a.log = [](int32_t, const char*, const char*) {};
        return a;
    }();
    return api;
}

// What the game publishes for a player in a map.
void fill_links() {
    mumble.context.map_id = 50;
    const char16_t identity[] =
        u"{\"name\":\"Brannoc Speaker\",\"profession\":4,\"spec\":55,\"race\":3,\"map_id\":50,"
        u"\"world_id\":268435461,\"team_color_id\":0,\"commander\":false,\"fov\":0.873,"
        u"\"uisz\":1}";
    std::memcpy(mumble.identity, identity, sizeof identity);
    mumble.avatar_position[0] = 10, mumble.avatar_position[2] = 20;
    mumble.camera_front[2] = 1;
    host.in_gameplay = 1;
}

// Half of the room has an account id, a third is in the players list, and a
// few are muted or deafened.
std::vector<RoomMember> full_room() {
    std::vector<RoomMember> room;
    for (int i = 0; i < room_size; ++i) {
        RoomMember m;
        m.id = 100 + static_cast<uint32_t>(i);
        m.name = "Player Number " + std::to_string(i);
        if (i % 2 == 0) m.account = std::string(24, 'a') + std::to_string(10000000 + i);
        m.agent = 5000 + static_cast<uint32_t>(i);
        m.muted = i % 7 == 3;
        m.deafened = i % 11 == 5;
        room.push_back(m);
    }
    return room;
}

void set_room(const std::vector<RoomMember>& room) {
    RelayClient& relay = relay_client();
    std::lock_guard hold(relay.relay_lock);
    relay.state.connection.members = room;
}

// A stream for each member, talking now.
void keep_streams_talking(const std::vector<RoomMember>& room) {
    for (const RoomMember& m : room)
        audio_push_voice(m.id, {float(m.id % 13), 0, float(m.id % 17), true}, nullptr, 0);
}

void prepare(const std::vector<RoomMember>& room) {
    host_attach(&host_table());
    fill_links();
    Settings& s = settings();
    s.enabled = true;
    s.nameplate_icons = true;
    s.players.clear();
    for (size_t i = 0; i < room.size(); i += 3)
        s.players[room[i].account.empty() ? room[i].name : room[i].account] = {0.8f, i % 2 == 1};
    set_room(room);
    audio_remove_all_speakers();
    keep_streams_talking(room);
}

void tick(benchmark::State& state, int members) {
    BenchModule module;
    std::vector<RoomMember> room = full_room();
    room.resize(static_cast<size_t>(members));
    prepare(room);
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        frame_tick();
        if (++done % refresh_every == 0) {
            state.PauseTiming();
            keep_streams_talking(room);
            state.ResumeTiming();
        }
    }
}

void tick_full_room(benchmark::State& state) {
    tick(state, room_size);
}
void tick_empty_room(benchmark::State& state) {
    tick(state, 0);
}

void member_list_copy(benchmark::State& state) {
    set_room(full_room());
    for (auto _ : state) benchmark::DoNotOptimize(members());
}

// Each time as a multiple of the two floors.
void print_ratios(const RunTimes& times) {
    double empty = times.of("tick_empty_room"), copy = times.of("member_list_copy");
    if (empty <= 0 || copy <= 0) return;
    std::printf("\n%-20s %10s %14s %16s\n", "", "us", "x empty room", "x member copy");
    for (const std::string& name : times.order)
        std::printf("%-20s %10.2f %14.2f %16.2f\n", name.c_str(), times.of(name),
                    times.of(name) / empty, times.of(name) / copy);
    std::printf("target: the full-room tick at most 20 us\n");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("tick_full_room", tick_full_room)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("tick_empty_room", tick_empty_room)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("member_list_copy", member_list_copy)
        ->Unit(benchmark::kMicrosecond);
    SummaryReporter reporter(print_ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
