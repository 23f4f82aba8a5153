// A shared module holding the audio engine, for the unload test: it stands in
// for Murmelo.so with four plain entry points instead of the host's interface.
#include "audio/audio.h"
#include "audio/audio_engine.h"
#include "shell/host.h"
#include "shell/module.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
HostApi api{};
void* no_data_link(const char*) {
    return nullptr;
}
} // namespace

PROBE_EXPORT void probe_start(void (*log)(int32_t, const char*, const char*), const char* mic,
                              const char* speakers) {
    api.log = log;
    api.get_data_link = no_data_link;
    set_current_module(module_create());
    host_attach(&api);
    CaptureParams params;
    params.push_to_talk = 1; // the gate open for the mic test: capture, encode, decode, mix
    params.mic_test = 1;
    set_capture_params(params);
    set_devices(mic, speakers);
    set_enabled(true);
    AudioConfig config;
    config.mic_test_voice = audio_push_voice;
    audio_start(config);
}

PROBE_EXPORT size_t probe_speakers() {
    return speaker_activity().size();
}

PROBE_EXPORT const void* probe_denoiser() {
    return audio_engine().capture.denoiser.denoiser;
}

PROBE_EXPORT void probe_stop() {
    audio_stop();
    audio_remove_all_speakers();
    host_forget();
    Module* module = current_module();
    set_current_module(nullptr);
    module_destroy(module);
}
