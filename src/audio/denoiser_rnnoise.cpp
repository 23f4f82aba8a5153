// The denoiser on RNNoise: a Denoiser is the library's own state.
#include "audio/denoiser.h"

#include <rnnoise.h>

// Ties the shared constant to the frame size the library reads and writes.
static_assert(denoiser_frame == 480, "RNNoise works on 480-sample frames");

namespace {
DenoiseState* state_of(Denoiser* denoiser) {
    // The cast is valid only for pointers that denoiser_create returned.
    return reinterpret_cast<DenoiseState*>(denoiser);
}
} // namespace

Denoiser* denoiser_create() {
    return reinterpret_cast<Denoiser*>(rnnoise_create(nullptr));
}

void denoiser_reset(Denoiser* denoiser) {
    rnnoise_init(state_of(denoiser), nullptr);
}

float denoiser_process(Denoiser* denoiser, float* samples) {
    return rnnoise_process_frame(state_of(denoiser), samples, samples);
}

void denoiser_destroy(Denoiser* denoiser) {
    // Null is accepted here alone; reset and process need a live state.
    if (denoiser) rnnoise_destroy(state_of(denoiser));
}
