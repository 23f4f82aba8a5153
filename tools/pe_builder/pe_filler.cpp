#include "pe_filler.h"

#include <array>
#include <cstring>
#include <utility>

uint64_t PeFillerRandom::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

// The first fixed byte of a pattern (48, 8B, 4C, 85 ...) is common in code, so
// a byte search stops often.
void pe_fill_code(std::vector<uint8_t>& bytes, PeFillerRandom& random, uint32_t address_range) {
    static const std::pair<uint8_t, int> common[] = {
        {0x00, 120}, {0x48, 70}, {0x8B, 50}, {0x89, 30}, {0xCC, 30}, {0xFF, 30}, {0x24, 25},
        {0x44, 20},  {0x4C, 20}, {0x0F, 20}, {0xE8, 15}, {0x85, 15}, {0xC0, 15}, {0x8D, 15},
        {0x83, 15},  {0x01, 15}, {0x74, 10}, {0x10, 10}, {0x20, 10}, {0x08, 10}, {0xC3, 5}};
    std::array<uint8_t, 1024> table{};
    size_t n = 0;
    for (auto [value, weight] : common)
        for (int i = 0; i < weight; ++i) table[n++] = value;
    while (n < table.size()) table[n++] = static_cast<uint8_t>(random.next());
    for (uint8_t& b : bytes) b = table[random.next() % table.size()];
    // Code loads addresses with RIP-relative LEAs (48 8D modrm disp32) about
    // once in a hundred bytes, each of which a text search must look at.
    const uint8_t modrm[] = {0x05, 0x0D, 0x15, 0x1D, 0x35, 0x3D};
    const uint32_t range = address_range > 1 ? address_range : 2;
    for (size_t i = 0; i + 7 <= bytes.size(); i += 64 + random.next() % 72) {
        bytes[i] = 0x48, bytes[i + 1] = 0x8D, bytes[i + 2] = modrm[random.next() % 6];
        auto displacement = static_cast<int32_t>(static_cast<int64_t>(random.next() % range) -
                                                 static_cast<int64_t>(range / 2));
        std::memcpy(&bytes[i + 3], &displacement, 4);
    }
}

void pe_fill_text(std::vector<uint8_t>& bytes, PeFillerRandom& random) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint64_t r = random.next();
        bytes[i] = r % 12 == 0 ? 0 : static_cast<uint8_t>(' ' + (r >> 8) % 95);
    }
}
