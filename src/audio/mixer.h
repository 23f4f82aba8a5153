// The spatial mixer: each stream's period weighed with its spatial gains,
// ramped from the previous period's, filtered when it comes from behind,
// summed and limited.
#pragma once

#include "audio/speakers.h"

#include <cstddef>

// Mixes every stream with sound into n zero-filled interleaved stereo frames
// and limits the sum; the caller holds state.lock.
void mix_locked(SpeakersState& state, float* output, size_t frames);

// The playback callback's work: takes the speakers lock and mixes.
void mix_voices(SpeakersState& speakers, float* output, size_t frames);
