// Until the engine is built, the audio side keeps what the tick hands it and
// reports nothing: no devices, no level, no speakers.
#include "audio/audio.h"

#include <mutex>

namespace {
// The lock guards every other field. Setters may run on different threads, and the strings and
// gains cannot be replaced atomically, so each setter holds it for the whole assignment.
struct AudioStore {
    std::mutex lock;
    std::string microphone_id, speakers_id;
    bool enabled = false;
    CaptureParams capture;
    ListenerPose pose;
    // These mix values, and the fresh link below, stand until the tick first sets its own.
    float speaker_gain = 1.0f, near_metres = 12.0f, far_metres = 40.0f;
    bool link_fresh = true;
    SpeakerGains gains;
};
AudioStore store;
} // namespace

void audio_start() {}
void audio_stop() {}

// Both ids change under one hold, so the pair always comes from the same call.
void set_devices(const std::string& microphone_id, const std::string& speakers_id) {
    std::lock_guard hold(store.lock);
    store.microphone_id = microphone_id;
    store.speakers_id = speakers_id;
}
void set_enabled(bool enabled) {
    std::lock_guard hold(store.lock);
    store.enabled = enabled;
}
void set_capture_params(const CaptureParams& params) {
    std::lock_guard hold(store.lock);
    store.capture = params;
}
void set_listener_pose(const ListenerPose& pose) {
    std::lock_guard hold(store.lock);
    store.pose = pose;
}
// Gain and both distances are stored together, so values of two calls never mix.
void set_mix(float speaker_gain, float near_metres, float far_metres) {
    std::lock_guard hold(store.lock);
    store.speaker_gain = speaker_gain;
    store.near_metres = near_metres;
    store.far_metres = far_metres;
}
void set_link_fresh(bool fresh) {
    std::lock_guard hold(store.lock);
    store.link_fresh = fresh;
}
void set_speaker_gains(const SpeakerGains& gains) {
    std::lock_guard hold(store.lock);
    store.gains = gains;
}

void audio_refresh_devices() {}
std::vector<DeviceEntry> audio_capture_devices() {
    return {};
}
std::vector<DeviceEntry> audio_playback_devices() {
    return {};
}
std::string audio_error_text() {
    return {};
}
bool audio_microphone_missing() {
    return false;
}
bool audio_speakers_missing() {
    return false;
}
// Zero is also what a closed microphone reports, so callers need no special case.
float audio_mic_level() {
    return 0.0f;
}
bool is_sending() {
    return false;
}

// The packet is neither read nor kept, so the caller may reuse its buffer at once.
void audio_push_voice(uint32_t, VoicePosition, const uint8_t*, size_t) {}
void audio_keep_speakers(const std::vector<uint32_t>&) {}
void audio_remove_all_speakers() {}
// With no streams there are no reports, even after voice has been pushed.
std::vector<SpeakerReport> speaker_activity() {
    return {};
}
