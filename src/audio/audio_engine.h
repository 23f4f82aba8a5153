// The audio engine's record: one per load in the module record, made by
// audio_engine_create and destroyed by audio_engine_destroy. Its parts each
// keep their own lock and say which thread touches what. The audio thread
// gets the record at its start and the device callbacks through the
// device's user data; the functions of audio.h, which the tick, the options
// panel, the relay client and the mic test call without it, reach it
// through the current module.
#pragma once

#include "audio/audio.h"
#include "audio/capture.h"
#include "audio/speakers.h"
#include "base/guard.h"
#include "base/module.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Everything the engine lock guards. audio_stop resets it to these values,
// all but the error text, so that the next start behaves like the first.
struct EngineState {
    bool running = false;
    bool wanted_enabled = false;
    bool applied_enabled = false;
    bool refresh_requested = true; // the first pass enumerates, even while disabled
    std::string wanted_mic_id, applied_mic_id;
    std::string wanted_speakers_id, applied_speakers_id;
    std::vector<DeviceEntry> capture_list, playback_list;
    std::string error_text;
    bool microphone_missing = false;
    bool speakers_missing = false;
};

// The tick and the options panel (render thread) and the audio thread meet
// here, under the engine lock.
struct EngineControl {
    std::mutex lock;
    std::condition_variable wake;
    EngineState state;
    std::thread thread; // started by audio_start, joined by audio_stop
};

struct AudioEngine {
    EngineControl control;
    // The audio thread's and the two device callbacks' work; off after a
    // failure in any of them. Cleared by audio_start.
    FailureGuard guard{"audio"};
    CaptureModule capture;
    SpeakersState speakers;
};

// The current module's engine.
inline AudioEngine& audio_engine() {
    return *current_module()->audio;
}
