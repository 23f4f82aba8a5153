// The noise suppressor of the capture chain: one state, run on 480-sample
// frames at the 16-bit scale in place, each giving the frame's voice
// probability. denoiser_rnnoise.cpp builds it on RNNoise; it is the only
// file that sees the library.
#pragma once

struct Denoiser;

constexpr int denoiser_frame = 480;

// A fresh state with the built-in model, or null when it cannot be made.
Denoiser* denoiser_create();
// Makes the state fresh again, as just created, without allocating.
void denoiser_reset(Denoiser* denoiser);
// Denoises 480 samples scaled to 16 bits in place; their voice probability, 0..1.
float denoiser_process(Denoiser* denoiser, float* samples);
void denoiser_destroy(Denoiser* denoiser);
