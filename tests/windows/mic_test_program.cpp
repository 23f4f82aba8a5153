// The module's microphone test on real devices, as a program of its own, so
// that tests/windows/mic_test.sh can run the same path on Linux (PulseAudio)
// and on Windows under Wine (WASAPI through Wine's PulseAudio driver) and
// compare: the audio engine opens the chosen devices, the capture chain runs
// with voice activation, noise suppression and automatic gain, and the user's
// own voice comes out of the speakers.
//
//   murmelo_mic_test --microphone NAME|--microphone-id ID
//                    --speakers NAME|--speakers-id ID --seconds S
//
// A NAME is looked up among the devices as the engine lists them; an ID goes
// to the engine as it is (a missing one opens the default). The module's log
// lines go to standard output.
#include "audio/audio.h"
#include "base/log.h"
#include "base/module.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void print_log(int32_t level, const char*, const char* text) {
    std::printf("%s %s\n", level == LogWarning ? "W:" : "I:", text);
    std::fflush(stdout);
}

// The id of the device named name, waiting for the engine's first listing.
bool find_device(bool capture, const std::string& name, std::string& id) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        std::vector<DeviceEntry> list =
            capture ? audio_capture_devices() : audio_playback_devices();
        for (const DeviceEntry& entry : list)
            if (entry.name == name) {
                id = entry.id;
                return true;
            }
        if (!list.empty() && attempt > 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "murmelo_mic_test: no %s named \"%s\"; the engine lists:\n",
                 capture ? "microphone" : "speakers", name.c_str());
    for (const DeviceEntry& entry : capture ? audio_capture_devices() : audio_playback_devices())
        std::fprintf(stderr, "  \"%s\" (%s)\n", entry.name.c_str(), entry.id.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::string microphone_name, microphone_id, speakers_name, speakers_id;
    double seconds = 5.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--microphone")
            microphone_name = value;
        else if (option == "--microphone-id")
            microphone_id = value;
        else if (option == "--speakers")
            speakers_name = value;
        else if (option == "--speakers-id")
            speakers_id = value;
        else if (option == "--seconds")
            seconds = std::atof(value.c_str());
        else {
            std::fprintf(stderr, "murmelo_mic_test: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // A module record of its own, for the log and the audio engine.
    Module module;
    module.host_log = print_log;
    module.audio = audio_engine_create();
    set_current_module(&module);
    auto finish = [&module](int status) {
        audio_stop();
        set_current_module(nullptr);
        audio_engine_destroy(module.audio);
        return status;
    };
    AudioConfig audio;
    audio.mic_test_voice = audio_push_voice; // the own voice back, as speaker 0
    audio_start(audio);                      // lists the devices at once, still disabled
    if (!microphone_name.empty() && !find_device(true, microphone_name, microphone_id))
        return finish(1);
    if (!speakers_name.empty() && !find_device(false, speakers_name, speakers_id)) return finish(1);

    CaptureParams params;
    params.transmit_block = TransmitBlock::no_room; // only the mic test hears it
    params.mic_test = 1;
    params.open_mic = 1;
    set_capture_params(params);
    set_mix(1.0f, 360 * 0.0254f, 1200 * 0.0254f);
    set_devices(microphone_id, speakers_id);
    set_enabled(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return finish(0);
}
