// What travels with one voice packet between the audio engine and the relay
// client, which reach each other only through the functions load gives them.
#pragma once

#include <cstddef>
#include <cstdint>

// A speaker's position in metres; not valid places the voice on the listener.
struct VoicePosition {
    float x = 0, y = 0, z = 0;
    bool valid = false;
};

// A packet of the own voice on its way out; the relay client adds the position.
using VoiceOutlet = void (*)(const uint8_t* packet, size_t length);
// A packet of a speaker's voice with the speaker's position, on its way in.
using VoiceInlet = void (*)(uint32_t speaker_id, VoicePosition position, const uint8_t* packet,
                            size_t length);
