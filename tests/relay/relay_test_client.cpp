// One real relay client in a process of its own, for tests that need several
// in one room. Joins ROOM as NAME, waits until OTHERS members are listed,
// sends FRAMES voice frames from position X Y Z, waits to hear as many from
// each other member, reports on stdout and stays until stdin closes.
//
//   relay_test_client PORT ROOM NAME X Y Z OTHERS FRAMES
#include "relay_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: relay_test_client PORT ROOM NAME X Y Z OTHERS FRAMES\n");
        return 2;
    }
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    const size_t others = static_cast<size_t>(std::atoi(argv[7]));
    const int frames = std::atoi(argv[8]);
    TestModule module;
    relay_start(recording_config({{"Local", "127.0.0.1", port, false}}));
    RelayIntent intent = intent_for(argv[2]);
    intent.name = argv[3];
    for (int axis = 0; axis < 3; ++axis)
        intent.position[axis] = std::strtof(argv[4 + axis], nullptr);
    set_intent(intent);

    bool ready = eventually(
        [&] {
            return relay_state([](RelayState& r) { return r.connection.own_id.has_value(); }) &&
                   members().size() == others;
        },
        std::chrono::seconds(20));
    uint32_t own = relay_state([](RelayState& r) { return r.connection.own_id.value_or(0); });
    std::printf("ready %d %u", ready ? 1 : 0, own);
    for (const RoomMember& member : members())
        std::printf(" %u=%s", member.id, member.name.c_str());
    std::printf("\n");
    std::fflush(stdout);

    for (int i = 0; i < frames; ++i) {
        std::string packet = std::string(argv[3]) + "#" + std::to_string(i);
        relay_queue_voice(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto heard = [] {
        std::map<uint32_t, std::vector<PushedVoice>> by_speaker;
        for (PushedVoice& voice : audio_record().voices) by_speaker[voice.speaker].push_back(voice);
        return by_speaker;
    };
    eventually(
        [&] {
            auto by_speaker = heard();
            if (by_speaker.size() < others) return false;
            for (auto& [speaker, voices] : by_speaker)
                if (voices.size() < static_cast<size_t>(frames)) return false;
            return true;
        },
        std::chrono::seconds(20));
    for (auto& [speaker, voices] : heard()) {
        const PushedVoice& first = voices.front();
        std::printf("heard %u %zu %.3f %.3f %.3f %d %s\n", speaker, voices.size(), first.position.x,
                    first.position.y, first.position.z, first.position.valid ? 1 : 0,
                    first.packet.c_str());
    }
    std::printf("done\n");
    std::fflush(stdout);

    char byte;
    while (read(0, &byte, 1) > 0) {}
    relay_stop();
    return 0;
}
