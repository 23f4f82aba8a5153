// Unaligned little-endian loads from the game's file.
#pragma once

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the game image reader reads x64 files");

template <class T>
inline T load_le(const unsigned char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
