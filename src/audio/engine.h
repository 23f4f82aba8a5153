// The audio engine's device side, for the engine and its tests.
#pragma once

#include "audio/audio.h"
#include "audio/miniaudio_config.h"

#include <string>

// The text form of a device id, stable across runs: the backend's own native
// id (PulseAudio sink or source name, ALSA device id, WASAPI endpoint id in
// UTF-8); numbers for backends whose ids are numbers.
std::string device_id_text(ma_backend backend, const ma_device_id& id);

// The device callbacks registered with miniaudio.
void capture_callback(ma_device* device, void* output, const void* input, ma_uint32 frames);
void playback_callback(ma_device* device, void* output, const void* input, ma_uint32 frames);
