// What the one-at-a-time resolvers and the one-pass resolution share, so that
// both see a signature's anchors and judge them the same way.
#pragma once

#include "game/image/game_image.h"
#include "game/image/multi_scan.h"

#include <cstdint>
#include <vector>

// The pattern context of a text signature's steps.
inline constexpr PatternSignature empty_pattern{};

// The bytes a text signature's anchor text is searched as: the wide text's
// UTF-16 units when it is set, else the narrow text, with the terminating
// zero. Empty when the text has no characters.
std::vector<uint8_t> anchor_text_bytes(const TextSignature& signature);

// The steps in use, never more than the record holds.
inline uint64_t steps_in_use(uint64_t step_count) {
    return step_count < max_signature_steps ? step_count : max_signature_steps;
}

// Keeps the first result of a scan and notices a conflict.
struct Outcome {
    ResolveReport* report = nullptr;
    bool held = false;
    int64_t offset = 0;

    // False when the scan must stop: another anchor led elsewhere.
    bool take(uint32_t anchor, StepResult result);
    uintptr_t address(const GameImage& image) const {
        return held ? static_cast<uintptr_t>(image.loaded_base + static_cast<uint64_t>(offset)) : 0;
    }
};

// resolve_signatures with a chosen scan kernel, for tests of each kernel.
std::vector<uintptr_t> resolve_signatures_with(ScanKernel kernel, const GameImage& image,
                                               std::span<const SignatureEntry> entries,
                                               std::vector<ResolveReport>* reports);
