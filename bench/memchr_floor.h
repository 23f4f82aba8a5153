// The floor the signature benchmarks measure against: one memchr pass over
// the executable sections of a game image, counting a rare byte.
#pragma once

#include "game/image/game_image.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

inline size_t memchr_floor_hits(const GameImage& image, uint8_t rare_byte) {
    size_t hits = 0;
    for (const ImageSection& s : image.sections) {
        if (!s.executable) continue;
        const uint8_t* p = s.data;
        const uint8_t* end = s.data + s.available;
        while (p < end) {
            const void* hit = std::memchr(p, rare_byte, static_cast<size_t>(end - p));
            if (hit == nullptr) break;
            ++hits;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
    }
    return hits;
}
