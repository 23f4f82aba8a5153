// Voice frames as other players send them: speaker ids, positions and Opus
// packets of any content, decoded into the jitter buffers and mixed. The mix
// must stay finite and under the limiter's ceiling whatever arrives.
//
// Input: records of [id byte][valid byte][x y z as 12 bytes][length byte]
// [packet], until the bytes run out; every third record plays one period.
#include "audio/audio.h"
#include "audio/audio_engine.h"
#include "audio/mixer.h"
#include "base/module.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
void check_period() {
    float out[2 * 480] = {};
    mix_voices(audio_engine().speakers, out, 480);
    for (float s : out)
        if (!std::isfinite(s) || std::fabs(s) > 0.89f * 1.000001f) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh engine for every input, as a new load makes it.
    Module module;
    module.audio = audio_engine_create();
    set_current_module(&module);
    ListenerPose pose;
    pose.forward[2] = 1.0f;
    set_listener_pose(pose);
    set_mix(2.0f, 5.0f, 30.0f);
    size_t at = 0, records = 0;
    while (size - at >= 15) {
        const uint32_t id = data[at] % 4;
        VoicePosition position;
        position.valid = data[at + 1] & 1;
        std::memcpy(&position.x, data + at + 2, 4);
        std::memcpy(&position.y, data + at + 6, 4);
        std::memcpy(&position.z, data + at + 10, 4);
        const size_t length = std::min<size_t>(data[at + 14], size - at - 15);
        at += 15;
        audio_push_voice(id, position, data + at, length);
        at += length;
        if (++records % 3 == 0) check_period();
        if (records % 16 == 0) audio_keep_speakers({1, 2});
    }
    for (int i = 0; i < 8; ++i) check_period(); // play out and conceal
    (void)speaker_activity();
    audio_remove_all_speakers();
    set_current_module(nullptr);
    audio_engine_destroy(module.audio);
    return 0;
}
