// The audio engine: devices, the capture chain, voice decode and the spatial
// mix. One record per load in the module record; every operation works on
// the current module's and is safe from any thread.
//
// The two device callbacks run on the device layer's own threads, which the
// sound server wakes every period; a callback that comes late is a gap the
// listener hears. What they may do:
//
// playback_callback, every 10 ms (480 frames, always that many):
//   - takes the speakers lock and no other, and never uses a decoder that
//     another thread may hold. Its other holders keep the lock short:
//     audio_push_voice (the relay's receive thread, and the capture thread
//     for the mic test) holds it twice a packet, to take the stream's
//     decoder out and to give it back with the samples, and decodes and
//     copies the decoder's state for the concealment in between without it;
//     audio_keep_speakers and audio_remove_all_speakers free the streams they
//     drop under it, the frame tick's setters and speaker_activity copy. How
//     long the callback waited for it, and how long each packet held it, is
//     counted and logged when the engine stops;
//   - allocates and frees nothing: the mixer's scratch is made for the 10 ms
//     period, and a queue keeps the chunks it empties (it would free one only
//     beyond 16 spare, more than its bounded length ever leaves);
//   - does not log, wait on a condition, sleep, or call the system, apart
//     from reading the steady clock when it found the lock taken;
//   - does bounded work: per stream one period of samples, a loss
//     concealment of 20 ms at an underrun from the stream's concealer, the
//     copy of its decoder after the latest packet, and, while an excess
//     stands, one scan of what is queued (at most 200 ms).
//
// capture_callback, every 20 ms (960 frames):
//   - copies the capture parameters under their own lock, runs the capture
//     chain (noise suppression and the encoder allocate nothing);
//   - hands each packet to the config's outlets, which today are not held to
//     these rules: the relay's takes the relay lock and allocates the frame
//     it queues, and the mic test's decodes and takes the speakers lock
//     twice, briefly (its first packet makes the stream and its decoders);
//   - does not log, wait on a condition or sleep.
//
// Neither callback takes the engine lock; the audio thread opens and closes
// the devices, and uninitialising a device waits for its callback to return.
#pragma once

#include "base/handoff.h"
#include "base/voice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One enumerated device. id is stable across runs and is what settings store.
struct DeviceEntry {
    std::string id;
    std::string name;
    bool is_default = false;
    std::array<unsigned char, 256> native_id{}; // the device layer's own id record
};

// One stream of the speaker activity list.
struct SpeakerReport {
    uint32_t id = 0;
    float distance = 0; // metres, at most 10 000 km; 0 when the position is not valid
    bool talking = false;
};

// Where the capture chain hands its packets, given at load. Called on the
// capture thread with no audio lock held; a null outlet drops the packets.
struct AudioConfig {
    VoiceOutlet send_voice = nullptr;    // each packet while voice may be sent
    VoiceInlet mic_test_voice = nullptr; // each packet during the mic test, as speaker 0
};

struct AudioEngine;

// The module record's making and ending: a fresh engine, stopped; destroy
// stops it first if it still runs.
AudioEngine* audio_engine_create();
void audio_engine_destroy(AudioEngine* engine);

// Load and unload: start and stop the audio thread.
void audio_start(const AudioConfig& config);
void audio_stop();

// Tick, every frame: wanted devices (empty id = system default) and enabled state.
void set_devices(const std::string& microphone_id, const std::string& speakers_id);
void set_enabled(bool enabled);
// Tick, every frame: the capture chain's parameters.
void set_capture_params(const CaptureParams& params);
// Tick, every frame: the mixer's inputs.
void set_listener_pose(const ListenerPose& pose);
void set_mix(float speaker_gain, float near_metres, float far_metres);
void set_link_fresh(bool fresh);
void set_speaker_gains(const SpeakerGains& gains);

// Options panel: device lists, errors and the microphone.
void audio_refresh_devices();
std::vector<DeviceEntry> audio_capture_devices();
std::vector<DeviceEntry> audio_playback_devices();
std::string audio_error_text();
bool audio_microphone_missing();
bool audio_speakers_missing();
float audio_mic_level(); // linear peak of the last frame; 0 while closed
bool is_sending();       // the voice gate is open

// Voice in: one Opus packet of a speaker (id 0 is the local mic test).
void audio_push_voice(uint32_t speaker_id, VoicePosition position, const uint8_t* packet,
                      size_t length);
// Forgets every stream whose id is neither 0 nor listed.
void audio_keep_speakers(const std::vector<uint32_t>& ids);
// Forgets every stream, the mic test too.
void audio_remove_all_speakers();
// One report per stream, ascending id.
std::vector<SpeakerReport> speaker_activity();
